#!/usr/bin/env bash
# Counts the system calls the library makes per operation, with strace, and prints them:
#
#   bench/count_syscalls.sh SYSCALL_OPS [--check]
#
# SYSCALL_OPS is the syscall_ops program (bench/syscall_ops.cpp). Operations: create + delete,
# attach by path + delete (the client's calls only), set_bytes + get_bytes of 4 KiB, and the
# server's calls per attach. With --check the status is 1 when a count is above its limit
# (create 7, attach 11, bytes 0, server 4) or the attach opens or reads anything under /proc;
# 77 when strace is missing.
set -euo pipefail

ops=${1:?usage: count_syscalls.sh SYSCALL_OPS [--check]}
check=${2:-}
count=200
if ! command -v strace >/dev/null 2>&1; then
    echo "strace is not installed: no system calls counted"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one mode under strace -f; prints the lines between the markers, without the
# "<... resumed>" halves of calls that another thread's line interrupted.
trace() {
    local mode=$1
    strace -f -qq -o "$work/$mode.trace" "$ops" "$mode" "$count" "$work" >/dev/null
    awk '
        /getppid\(/ { n++; next }
        n == 1 && !/resumed>/ && !/\+\+\+|---/ { print }
    ' "$work/$mode.trace"
}

# The calls of the main thread (whose id is the process id) or of the other threads.
main_pid() { head -1 "$work/$1.trace" | awk '{ print $1 }'; }

per_op() { awk -v n="$count" -v t="$1" 'BEGIN { printf "%.2f", t / n }'; }

status=0
report() {
    local label=$1 total=$2 limit=$3
    local each
    each=$(per_op "$total")
    printf '%-34s %6s calls per operation (limit %s)\n' "$label" "$each" "$limit"
    if awk -v e="$each" -v l="$limit" 'BEGIN { exit !(e > l) }'; then
        echo "  over the limit"
        status=1
    fi
}

trace create >"$work/create.lines"
report "create + delete" "$(wc -l <"$work/create.lines")" 7

trace attach >"$work/attach.lines"
pid=$(main_pid attach)
grep "^$pid " "$work/attach.lines" >"$work/attach.client" || true
# Attach: 11, two of them (shutdown, FIONREAD) so that letting go of the connection never waits
# on descriptors a hostile server queued behind its answer.
report "attach by path + delete (client)" "$(wc -l <"$work/attach.client")" 11
if grep -q '/proc' "$work/attach.client"; then
    echo "  the attach opens or reads /proc:"
    grep '/proc' "$work/attach.client" | head -3
    status=1
fi

trace bytes >"$work/bytes.lines"
report "set_bytes + get_bytes 4 KiB" "$(wc -l <"$work/bytes.lines")" 0

trace serve >"$work/serve.lines"
pid=$(main_pid serve)
grep -v "^$pid " "$work/serve.lines" >"$work/serve.server" || true
report "server, per attach" "$(wc -l <"$work/serve.server")" 4

echo "calls seen per operation (first of each):"
for f in create.lines attach.client serve.server; do
    printf '  %-14s' "${f%%.*}:"
    awk '{ sub(/^[0-9]+ +/, ""); sub(/\(.*/, ""); print }' "$work/$f" | awk '!seen[$0]++' |
        head -12 | tr '\n' ' '
    echo
done
if [[ $check == --check ]]; then
    exit $status
fi
