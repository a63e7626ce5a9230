#!/usr/bin/env python3
"""Costs seen from Python: slice copies through a region's memoryview against copies between
bytes objects of the same size, and attach by path from Python against the C++ figure.

    PYTHONPATH=<module dir> python3 bench/python_bench.py [--bench-attach BENCH_ATTACH]

With --bench-attach, the C++ benchmark binary is run for BM_AttachPath_Library (attach by path
and delete, against a server in the same process) and its median is printed beside Python's.
Figures are medians over repetitions of wall-clock time per operation.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import timeit

import zorvan_ipc

SIZES = [("4 KiB", 4096), ("1 MiB", 1 << 20)]


def per_op_ns(statement, setup_globals, repetitions, min_time):
    timer = timeit.Timer(statement, globals=setup_globals)
    number, _ = timer.autorange()
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= min_time:
            break
        number *= 2
    runs = [timer.timeit(number) / number * 1e9 for _ in range(repetitions)]
    return statistics.median(runs)


def copies(region, repetitions, min_time):
    view = memoryview(region)
    rows = []
    for label, size in SIZES:
        source = bytes(range(256)) * (size // 256)
        scratch = bytearray(size)
        env = {"view": view, "source": source, "scratch": scratch, "size": size}
        cases = [
            ("region -> bytes: bytes(view[:n])", "bytes(view[:size])"),
            ("bytes -> region: view[:n] = b", "view[:size] = source"),
            ("bytes -> bytes: bytes(bytearray)", "bytes(scratch)"),
            ("bytes -> bytearray: ba[:] = b", "scratch[:] = source"),
        ]
        for name, statement in cases:
            ns = per_op_ns(statement, env, repetitions, min_time)
            rows.append((label, name, ns, size / ns))  # bytes per ns = GB/s
    view.release()
    return rows


def python_attach(repetitions, min_time):
    directory = tempfile.mkdtemp(prefix="zorvan-bench.", dir="/tmp")
    path = os.path.join(directory, "attach.sock")
    region = zorvan_ipc.Region.create("bench-attach", 1 << 20)
    mark = memoryview(region)
    mark[0] = mark[-1] = 0x5A
    mark.release()
    region.serve(path)
    try:
        attach = zorvan_ipc.Region.attach

        # As bench_attach does: check the bytes at both ends of the attached mapping.
        def once():
            peer = attach(path)
            view = memoryview(peer)
            ok = view[0] == 0x5A and view[-1] == 0x5A
            view.release()
            peer.close()
            if not ok:
                raise RuntimeError("the attached mapping shows the wrong bytes")

        return per_op_ns("once()", {"once": once}, repetitions, min_time)
    finally:
        region.close()
        os.rmdir(directory)


def cpp_attach(binary, repetitions, min_time):
    out = subprocess.run(
        [binary, "--benchmark_filter=^BM_AttachPath_Library$",
         "--benchmark_repetitions=%d" % repetitions, "--benchmark_min_time=%g" % min_time,
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    data = json.loads(out[out.index("{"):])
    for run in data["benchmarks"]:
        if run.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[run["time_unit"]]
            return run["real_time"] * scale
    raise RuntimeError("no median in bench_attach's output")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench-attach", help="the bench_attach binary (C++ figure)")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--min-time", type=float, default=0.1)
    args = parser.parse_args()
    zorvan_ipc.set_log_level("warning")  # as the C++ benchmarks: no Info lines per attach

    with zorvan_ipc.Region.create("bench-copy", 1 << 20) as region:
        rows = copies(region, args.repetitions, args.min_time)
    print("Python %s, zorvan_ipc from %s" % (sys.version.split()[0], zorvan_ipc.__file__))
    print()
    print("| Size | Copy | ns per copy | GB/s |")
    print("|---|---|---:|---:|")
    for label, name, ns, rate in rows:
        print("| %s | %s | %.0f | %.2f |" % (label, name, ns, rate))
    print()
    py_ns = python_attach(args.repetitions, args.min_time)
    print("| Attach by path + close | us per attach |")
    print("|---|---:|")
    print("| Python: Region.attach(path), read both ends, close() | %.1f |" % (py_ns / 1e3))
    if args.bench_attach:
        cpp_ns = cpp_attach(args.bench_attach, args.repetitions, args.min_time)
        print("| C++: attach_ashmem(path), read both ends, delete (bench_attach) | %.1f |"
              % (cpp_ns / 1e3))
        print()
        print("Python / C++: %.2f" % (py_ns / cpp_ns))
    return 0


if __name__ == "__main__":
    sys.exit(main())
