#!/usr/bin/env bash
# Counts, with strace, the system calls each side of a channel makes per message, and prints
# them:
#
#   bench/count_channel_syscalls.sh CHANNEL_SYSCALLS [--json OUT.json] [--count N]
#
# CHANNEL_SYSCALLS is the channel_syscalls program (bench/channel_syscalls.cpp): a publisher
# sends N 64 B messages (default 10,000) to a subscriber in another process, on two pinned
# CPUs, once with the subscriber blocking in receive() and once polling with peek(..., 0).
# Each side's calls are those its main thread makes between its two getppid() markers; calls
# of other threads anywhere between the first marker and the last are shown apart. The goal
# is under 0.01 calls per message on each side. --json writes the figures for report.py.
# Status 77 when strace is missing, 1 when a run failed.
set -euo pipefail

prog=${1:?usage: count_channel_syscalls.sh CHANNEL_SYSCALLS [--json OUT.json] [--count N]}
shift
json=
count=10000
while [[ $# -gt 0 ]]; do
    case $1 in
        --json) json=$2; shift 2 ;;
        --count) count=$2; shift 2 ;;
        *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done
if ! command -v strace >/dev/null 2>&1; then
    echo "strace is not installed: no system calls counted"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "publisher CALLS", "subscriber CALLS" and "others CALLS" for one trace, then the
# calls each side made, by name, most frequent first.
split_trace() {
    awk -v main="$1" '
        / resumed>/ || /\+\+\+|---/ { next }
        {
            tid = $1
            call = $2; sub(/\(.*/, "", call)
            if (call == "getppid") {
                marks[tid]++
                if (first == 0) { first = NR }
                last = NR
                next
            }
            line[NR] = tid; name[NR] = call
            if (marks[tid] == 1) { inside[NR] = 1 }
        }
        END {
            for (i = 1; i <= NR; i++) {
                if (!(i in line)) { continue }
                tid = line[i]
                if (marks[tid] == 2) {
                    if (!(i in inside)) { continue }
                    side = tid == main ? "publisher" : "subscriber"
                } else if (i > first && i < last) {
                    side = "others"
                } else {
                    continue
                }
                total[side]++
                calls[side "\t" name[i]]++
            }
            printf "publisher %d\nsubscriber %d\nothers %d\n", total["publisher"], total["subscriber"], total["others"]
            for (k in calls) { printf "call\t%s\t%d\n", k, calls[k] }
        }
    ' "$2"
}

# strace -f writes the calls in the order they were made: a call counts for a side when its
# main thread made it after its first marker and before its second.
status=0
results=()
for mode in blocking polling; do
    trace=$work/$mode.trace
    if ! strace -f -qq -o "$trace" "$prog" "$mode" "$count" "$work" >/dev/null; then
        echo "$mode: the run failed"
        status=1
        continue
    fi
    main=$(head -1 "$trace" | awk '{ print $1 }')
    split_trace "$main" "$trace" >"$work/$mode.split"
    pub=$(awk '$1 == "publisher" { print $2 }' "$work/$mode.split")
    subs=$(awk '$1 == "subscriber" { print $2 }' "$work/$mode.split")
    others=$(awk '$1 == "others" { print $2 }' "$work/$mode.split")
    pub_each=$(awk -v t="$pub" -v n="$count" 'BEGIN { printf "%.4f", t / n }')
    sub_each=$(awk -v t="$subs" -v n="$count" 'BEGIN { printf "%.4f", t / n }')
    printf '%-9s publisher %8s calls per message (%d over %d), subscriber %8s (%d), other threads %d\n' \
        "$mode" "$pub_each" "$pub" "$count" "$sub_each" "$subs" "$others"
    for side in publisher subscriber; do
        printf '          %-10s ' "$side:"
        awk -F'\t' -v s="$side" '$1 == "call" && $2 == s { print $4, $3 }' "$work/$mode.split" |
            sort -rn | head -6 | awk '{ printf "%s %s  ", $2, $1 }'
        echo
    done
    results+=("{\"mode\": \"$mode\", \"messages\": $count, \"publisher\": $pub, \"subscriber\": $subs, \"others\": $others}")
done
if [[ -n $json ]]; then
    (IFS=,; echo "{\"channel_syscalls\": [${results[*]}]}") >"$json"
fi
exit $status
