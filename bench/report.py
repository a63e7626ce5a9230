#!/usr/bin/env python3
"""Reads the JSON that the benchmark binaries wrote and prints the medians, the ratios of the
library to its hand-written baselines, and whether each target is met.

Usage: report.py [--markdown OUT.md] RESULT.json...

Every ratio compares medians of the repetitions of one run of one binary. Single-threaded
work that never waits (byte access, creation, holding 1,000 regions) is compared on CPU time,
which a busy machine disturbs least; work that waits on another thread or process (attach,
served throughput, the 64-process scale run, the wake-up ping-pong, the channel between two
processes) is compared on wall-clock time.

The exit status is 1 when a benchmark reported an error (a failed call, a wrong mapping,
descriptors or mappings not returned, attaches not served) and 0 otherwise: a missed
performance target is reported, not failed.
"""

import argparse
import json
import os
import platform
import statistics
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
KIB = 1024
MIB = 1024 * KIB
# The message sizes of bench_channel's size sweep.
SWEEP_SIZES = [64 * 4**i for i in range(9)]


def load(paths):
    runs = {}  # run_name -> list of iteration entries
    errors = []
    context = None
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        # count_channel_syscalls.sh --json: the calls of each side, per mode.
        for entry in data.get("channel_syscalls", []):
            runs.setdefault("channel_syscalls", []).append(entry)
        if "benchmarks" not in data:
            continue
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                errors.append(f"{b.get('name')}: {b.get('error_message')}")
                continue
            if b.get("run_type", "iteration") != "iteration":
                continue
            runs.setdefault(b["run_name"], []).append(b)
    return runs, errors, context or {}


def median(runs, name, field):
    entries = runs.get(name)
    if not entries:
        return None
    if field in ("real_time", "cpu_time"):
        values = [e[field] * TO_NS[e.get("time_unit", "ns")] for e in entries]
    else:
        values = [e[field] for e in entries if field in e]
    return statistics.median(values) if values else None


def fmt_ns(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.2f} ns"


def fmt_rate(per_second, unit):
    if per_second is None:
        return "n/a"
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if per_second >= scale:
            return f"{per_second / scale:.2f} {prefix}{unit}/s"
    return f"{per_second:.2f} {unit}/s"


def size_label(size):
    if size >= MIB:
        return f"{size // MIB} MiB"
    if size >= KIB:
        return f"{size // KIB} KiB"
    return f"{size} B"


class Table:
    def __init__(self):
        self.rows = []
        self.missed = []

    def add(self, figure, library, baseline, ratio, target, met):
        verdict = "n/a" if met is None else ("met" if met else "MISSED")
        self.rows.append((figure, library, baseline, ratio, target, verdict))
        if met is False:
            self.missed.append(figure)


def byte_access(runs, t):
    for op, lib, base in (
        ("set_bytes", "BM_SetBytes_Library", "BM_SetBytes_Memcpy"),
        ("get_bytes copy", "BM_GetBytesCopy_Library", "BM_GetBytesCopy_Memcpy"),
    ):
        for size in (64, 4 * KIB, MIB, 64 * MIB):
            lib_ns = median(runs, f"{lib}/{size}", "cpu_time")
            base_ns = median(runs, f"{base}/{size}", "cpu_time")
            if lib_ns is None or base_ns is None:
                continue
            figure = f"{op} {size_label(size)} vs memcpy"
            if size < 4 * KIB:
                added = lib_ns - base_ns
                t.add(figure, fmt_ns(lib_ns), fmt_ns(base_ns), f"{added:+.2f} ns/call",
                      "<= +1 ns/call", added <= 1.0)
            else:
                # Throughput ratio: same bytes, so the inverse ratio of the times.
                ratio = base_ns / lib_ns
                goal = 0.97 if size == 4 * KIB else 0.95
                t.add(figure, fmt_rate(size / lib_ns * 1e9, "B"),
                      fmt_rate(size / base_ns * 1e9, "B"), f"{ratio:.3f}", f">= {goal}",
                      ratio >= goal)
    direct = median(runs, "BM_GetBytesDirect_Library", "cpu_time")
    if direct is not None:
        t.add("get_bytes direct", fmt_rate(1e9 / direct, "call"), "", "", "", None)


def time_ratio(runs, t, figure, lib, base, field, target=None):
    lib_ns = median(runs, lib, field)
    base_ns = median(runs, base, field)
    if lib_ns is None or base_ns is None:
        return
    ratio = lib_ns / base_ns
    met = None if target is None else ratio <= target
    t.add(figure, fmt_ns(lib_ns), fmt_ns(base_ns), f"{ratio:.2f}x",
          "" if target is None else f"<= {target}x", met)


def served(runs, t):
    lib = "BM_Served_Library/real_time/threads:8"
    base = "BM_Served_Hand/real_time/threads:8"
    lib_rate = median(runs, lib, "items_per_second")
    base_rate = median(runs, base, "items_per_second")
    if lib_rate is None or base_rate is None:
        return
    ratio = lib_rate / base_rate
    t.add("served throughput, 8 client threads", fmt_rate(lib_rate, "attach"),
          fmt_rate(base_rate, "attach"), f"{ratio:.2f}", ">= 0.95", ratio >= 0.95)


def scale(runs, t, problems):
    expected = 64 * 100
    lib = "BM_Scale64x100_Library/iterations:1/manual_time"
    base = "BM_Scale64x100_Hand/iterations:1/manual_time"
    for name, label in ((lib, "library"), (base, "hand-written")):
        for e in runs.get(name, []):
            if e.get("served") != expected or e.get("refused", 0) or e.get("failed", 0):
                problems.append(f"{label} scale run served {e.get('served')} of {expected}")
    lib_runs = runs.get(lib, [])
    if lib_runs:
        served_min = min(int(e.get("served", 0)) for e in lib_runs)
        refused = max(int(e.get("refused", 0)) for e in lib_runs)
        lib_ns = median(runs, lib, "real_time")
        base_ns = median(runs, base, "real_time")
        ratio = f"{lib_ns / base_ns:.2f}x" if base_ns else ""
        t.add(f"64 processes x 100 attaches ({len(lib_runs)} runs)",
              f"{served_min} of {expected} served, {refused} refused, {fmt_ns(lib_ns)}",
              fmt_ns(base_ns), ratio, f"{expected} of {expected}", served_min == expected)
    for name, label in (("BM_Hold1000_Library", "library"), ("BM_Hold1000_Memfd", "memfd")):
        for e in runs.get(name, []):
            if e.get("fds_left", 0) or e.get("maps_left", 0):
                problems.append(f"{label}: 1,000 regions left {e.get('fds_left')} descriptors "
                                f"and {e.get('maps_left')} mappings behind")
    if "BM_Hold1000_Library" in runs:
        left = max(abs(e.get("fds_left", 0)) + abs(e.get("maps_left", 0))
                   for e in runs["BM_Hold1000_Library"])
        lib_ns = median(runs, "BM_Hold1000_Library", "cpu_time")
        base_ns = median(runs, "BM_Hold1000_Memfd", "cpu_time")
        ratio = f"{lib_ns / base_ns:.2f}x" if base_ns else ""
        t.add("create, hold and delete 1,000 regions",
              f"{fmt_ns(lib_ns)}, fds and maps back: {'yes' if left == 0 else 'NO'}",
              fmt_ns(base_ns), ratio, "all returned", left == 0)


def wake(runs, t):
    lib = median(runs, "BM_PingPong_Library/real_time", "real_time")
    hand = median(runs, "BM_PingPong_HandFutex/real_time", "real_time")
    sock = median(runs, "BM_PingPong_Socket/real_time", "real_time")
    if lib is None:
        return
    if hand is not None:
        ratio = lib / hand
        t.add("cross-process ping-pong vs futex by hand", fmt_rate(1e9 / lib, " round trips"),
              fmt_rate(1e9 / hand, " round trips"), f"{ratio:.2f}x", "<= 1.1x", ratio <= 1.1)
    if sock is not None:
        t.add("cross-process ping-pong vs 1-byte Unix socket", fmt_rate(1e9 / lib, " round trips"),
              fmt_rate(1e9 / sock, " round trips"), f"{sock / lib:.2f}x as many", "", None)


def channel(runs, t):
    """The channel between two pinned processes against the same traffic written by hand."""
    lib = median(runs, "BM_Latency_ChannelPolling/real_time", "real_time")
    hand = median(runs, "BM_Latency_HandCacheLine/real_time", "real_time")
    if lib is not None and hand is not None:
        ratio = lib / hand
        t.add("channel 64 B one-way latency, polling (RTT/2) vs cache-line ping-pong",
              fmt_ns(lib / 2), fmt_ns(hand / 2), f"{ratio:.2f}x", "<= 1.5x", ratio <= 1.5)
    lib = median(runs, "BM_Throughput_Channel/manual_time", "items_per_second")
    for base, label, goal in (("BM_Throughput_HandSpscRing/manual_time", "SPSC ring by hand", 0.7),
                              ("BM_Throughput_UnixSocket/manual_time", "Unix stream socket", 10)):
        rate = median(runs, base, "items_per_second")
        if lib is None or rate is None:
            continue
        ratio = lib / rate
        t.add(f"channel 64 B throughput vs {label}", fmt_rate(lib, "msg"), fmt_rate(rate, "msg"),
              f"{ratio:.2f}", f">= {goal}", ratio >= goal)
    for pct, field in (("p50", "p50_ns"), ("p99", "p99_ns"), ("p99.9", "p999_ns")):
        lib = median(runs, "BM_LatencyPercentiles_ChannelPolling/real_time", field)
        hand = median(runs, "BM_LatencyPercentiles_HandCacheLine/real_time", field)
        if lib is not None and hand is not None:
            t.add(f"channel 64 B one-way latency {pct}, polling, vs cache-line ping-pong",
                  fmt_ns(lib), fmt_ns(hand), f"{lib / hand:.2f}x", "", None)
    lib = "BM_BlockingRoundTrip_Channel/manual_time"
    hand = "BM_BlockingRoundTrip_HandFutex/manual_time"
    time_ratio(runs, t, "channel blocking round trip (each side asleep) vs futex ping-pong",
               lib, hand, "real_time", 1.1)
    sleeps = []
    for name in (lib, hand):
        main_sleeps = median(runs, name, "main_sleeps")
        peer_sleeps = median(runs, name, "peer_sleeps")
        sleeps.append(None if main_sleeps is None or peer_sleeps is None
                      else (main_sleeps, peer_sleeps))
    if sleeps[0] is not None and sleeps[1] is not None:
        # Each side must have slept once per message it waited for, else the figure is not
        # that of a wake-up.
        asleep = all(min(pair) >= 0.9 for pair in sleeps)
        t.add("blocking round trip: sleeps per round trip (this process, peer)",
              "%.2f, %.2f" % sleeps[0], "%.2f, %.2f" % sleeps[1], "", ">= 0.9 each", asleep)
    lib = median(runs, "BM_Large_Channel/manual_time", "bytes_per_second")
    for base, label, goal in (("BM_Large_TwoMemcpy/real_time", "two memcpy", 0.9),
                              ("BM_Large_HandSpscRing/manual_time", "ring of 1 MiB slots by hand",
                               None)):
        rate = median(runs, base, "bytes_per_second")
        if lib is None or rate is None:
            continue
        ratio = lib / rate
        t.add(f"channel 1 MiB loan/peek + memcpy vs {label}", fmt_rate(lib, "B"),
              fmt_rate(rate, "B"), f"{ratio:.2f}", "" if goal is None else f">= {goal}",
              None if goal is None else ratio >= goal)
    for size in SWEEP_SIZES:
        lib = median(runs, f"BM_SizeSweep_Channel/{size}/manual_time", "bytes_per_second")
        hand = median(runs, f"BM_SizeSweep_HandSpscRing/{size}/manual_time", "bytes_per_second")
        if lib is None or hand is None:
            continue
        t.add(f"channel stream of {size_label(size)} messages vs SPSC ring by hand",
              fmt_rate(lib, "B"), fmt_rate(hand, "B"), f"{lib / hand:.2f}", "", None)
    for entry in runs.get("channel_syscalls", []):
        n = entry["messages"]
        pub = entry["publisher"] / n
        sub = entry["subscriber"] / n
        t.add(f"channel system calls per 64 B message, {entry['mode']} subscriber "
              f"({n} messages, strace)", f"publisher {pub:.4f}, subscriber {sub:.4f}",
              f"other threads: {entry.get('others', 0)} calls", "", "< 0.01 each side",
              pub < 0.01 and sub < 0.01)


def ls_scan(runs, t):
    command = median(runs, "BM_Ls1000_Command/real_time", "real_time")
    scan = median(runs, "BM_Ls1000_Scan/real_time", "real_time")
    if command is None:
        return
    t.add("zorvan-shm ls among 1,000 holding processes", fmt_ns(command),
          f"scan alone: {fmt_ns(scan)}" if scan is not None else "", "", "< 1 s",
          command < 1e9)


def machine(context, build_type):
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{cpu}, {context.get('num_cpus', os.cpu_count())} CPUs, Linux "
            f"{platform.release()}, {context.get('date', '')}, "
            f"{build_type or 'unknown'} build")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", help="also write the table to this file")
    parser.add_argument("--build-type", help="the build type of the library, for the header")
    parser.add_argument("results", nargs="+")
    args = parser.parse_args()

    runs, errors, context = load(args.results)
    table = Table()
    byte_access(runs, table)
    time_ratio(runs, table, "create_ashmem 1 MiB + delete vs memfd", "BM_Create_Library",
               "BM_Create_Memfd", "cpu_time", 1.1)
    time_ratio(runs, table, "create_ashmem 1 MiB + delete vs memfd, size sealed",
               "BM_Create_Library", "BM_Create_MemfdSealed", "cpu_time", 1.1)
    time_ratio(runs, table, "create_ashmem 1 MiB + delete vs shm_open", "BM_Create_Library",
               "BM_Create_ShmOpen", "cpu_time")
    time_ratio(runs, table, "attach_ashmem(path) + delete", "BM_AttachPath_Library",
               "BM_AttachPath_Hand", "real_time", 1.05)
    time_ratio(runs, table, "attach_ashmem(path) + delete vs the same calls by hand",
               "BM_AttachPath_Library", "BM_AttachPath_HandChecked", "real_time", 1.05)
    time_ratio(runs, table, "attach_ashmem(path), Info lines to /dev/null",
               "BM_AttachPath_LibraryInfoLog", "BM_AttachPath_Hand", "real_time")
    served(runs, table)
    wake(runs, table)
    channel(runs, table)
    ls_scan(runs, table)
    problems = list(errors)
    scale(runs, table, problems)

    lines = [f"Machine: {machine(context, args.build_type)}", "",
             "| Figure | Library (median) | Hand-written (median) | Ratio | Target | |",
             "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(row) + " |" for row in table.rows]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(text)
    if table.missed:
        print("Targets missed: " + "; ".join(table.missed))
    for problem in problems:
        print("ERROR: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
