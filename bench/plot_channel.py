#!/usr/bin/env python3
"""Draws bench_channel's latency percentiles and size sweep as one SVG of two panels.

Usage: plot_channel.py --out CHANNEL.svg RESULT.json...

RESULT.json are files that bench_channel wrote with --benchmark_out (Google Benchmark's JSON);
run_benchmarks writes results/bench_channel.json (the percentiles) and
results/bench_channel_sweep.json (the sweep). Left: the one-way latency of a 64 B message with
a polling subscriber, half the round trip, at the 50th, 99th and 99.9th percentiles, the
channel beside two atomics on their own cache lines. Right: the bytes per second of a one-way
stream against the message size, 64 B to 4 MiB, the channel beside a single-producer
single-consumer ring written by hand, both axes logarithmic. Each point is the median over the
repetitions; the error bars and bands go from the smallest to the largest.
"""

import argparse
import json
import statistics
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

PERCENTILES = [("p50", "p50_ns"), ("p99", "p99_ns"), ("p99.9", "p999_ns")]
LATENCY = [("channel, peek(..., 0)", "BM_LatencyPercentiles_ChannelPolling/real_time"),
           ("two cache lines by hand", "BM_LatencyPercentiles_HandCacheLine/real_time")]
SWEEP = [("channel, loan + memcpy / peek + memcpy", "BM_SizeSweep_Channel"),
         ("SPSC ring by hand, memcpy in and out", "BM_SizeSweep_HandSpscRing")]
COLOURS = ["#1f77b4", "#ff7f0e"]


def load(paths):
    """The iterations of every benchmark run, by run name, and the first file's context."""
    runs = {}
    context = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            if b.get("error_occurred"):
                raise SystemExit(f"{path}: {b.get('name')} failed: {b.get('error_message')}")
            runs.setdefault(b["run_name"], []).append(b)
    return runs, context


def spread(entries, field):
    """Median, smallest and largest of `field` over the repetitions, or None."""
    values = [e[field] for e in entries if field in e]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def size_label(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


def ns_label(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def latency_panel(ax, runs):
    width = 0.8 / len(LATENCY)
    drawn = False
    for n, (label, name) in enumerate(LATENCY):
        points = [spread(runs.get(name, []), field) for _, field in PERCENTILES]
        if any(p is None for p in points):
            continue
        drawn = True
        xs = [i + (n - (len(LATENCY) - 1) / 2) * width for i in range(len(PERCENTILES))]
        medians = [p[0] for p in points]
        below = [p[0] - p[1] for p in points]
        above = [p[2] - p[0] for p in points]
        bars = ax.bar(xs, medians, width, label=label, color=COLOURS[n],
                      yerr=[below, above], capsize=3)
        ax.bar_label(bars, labels=[ns_label(m) for m in medians], padding=2, fontsize=7)
    ax.set_xticks(range(len(PERCENTILES)), [p for p, _ in PERCENTILES])
    ax.set_yscale("log")
    ax.set_ylabel("one-way latency, ns (half the round trip)")
    ax.set_title("64 B ping-pong between two processes, polling")
    ax.grid(axis="y", which="both", alpha=0.3)
    if drawn:
        ax.legend(fontsize=8, loc="upper left")
    return drawn


def sweep_panel(ax, runs):
    drawn = False
    sizes_seen = set()
    for n, (label, prefix) in enumerate(SWEEP):
        points = []
        for run_name, entries in runs.items():
            parts = run_name.split("/")
            if parts[0] != prefix or len(parts) < 2 or not parts[1].isdigit():
                continue
            p = spread(entries, "bytes_per_second")
            if p is not None:
                points.append((int(parts[1]), p))
        if not points:
            continue
        drawn = True
        points.sort()
        sizes = [size for size, _ in points]
        sizes_seen.update(sizes)
        ax.plot(sizes, [p[0] for _, p in points], marker="o", label=label, color=COLOURS[n])
        ax.fill_between(sizes, [p[1] for _, p in points], [p[2] for _, p in points],
                        color=COLOURS[n], alpha=0.2, linewidth=0)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    if sizes_seen:
        ticks = sorted(sizes_seen)
        ax.set_xticks(ticks, [size_label(s) for s in ticks], rotation=45, fontsize=8)
        ax.minorticks_off()
    ax.set_xlabel("message size")
    ax.set_ylabel("bytes per second, one way")
    ax.set_title("One-way stream between two processes")
    ax.grid(which="both", alpha=0.3)
    if drawn:
        ax.legend(fontsize=8, loc="lower right")
    return drawn


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="the SVG file to write")
    parser.add_argument("results", nargs="+", help="bench_channel's JSON output")
    args = parser.parse_args()

    runs, context = load(args.results)
    plt.rcParams["svg.hashsalt"] = "zorvan-bench"  # the same ids in every drawing
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5))
    have_latency = latency_panel(left, runs)
    have_sweep = sweep_panel(right, runs)
    if not have_latency and not have_sweep:
        print("plot_channel.py: no percentile or sweep results in " + ", ".join(args.results),
              file=sys.stderr)
        return 1
    repetitions = {len(entries) for entries in runs.values()}
    fig.suptitle(f"zorvan_ipc channels: {context.get('num_cpus', '?')} CPUs, "
                 f"{context.get('date', '')[:10]}; medians of "
                 f"{'/'.join(str(r) for r in sorted(repetitions))} repetitions, "
                 "bars and bands from the smallest to the largest", fontsize=10)
    fig.tight_layout()
    fig.savefig(args.out, format="svg", metadata={"Date": None})
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
