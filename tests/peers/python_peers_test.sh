#!/usr/bin/env bash
# The Python standard-library peers in examples/ against zorvan-shm, both ways: zorvan-shm
# attaches to a plain memfd that Python serves (and refuses one whose size cannot be sealed),
# and Python attaches to what zorvan-shm serves. Every byte read back is compared.
#
# Usage: python_peers_test.sh ZORVAN_SHM PYTHON EXAMPLES_DIR   (PYTHON empty: skipped)
set -u

zorvan_shm=$1
python=$2
examples=$3

if [[ -z $python ]]; then
    echo "SKIPPED: no python3 of version 3.9 or later found (socket.send_fds needs it)"
    exit 77
fi
if [[ -e /dev/ashmem ]]; then
    echo "SKIPPED: /dev/ashmem is present; regions come from the driver, not from memfds"
    exit 77
fi

dir=$(mktemp -d)
started=()
cleanup() {
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# expect LABEL ACTUAL EXPECTED
expect() {
    if [[ $2 != "$3" ]]; then
        fail "$1"
        echo "  expected: $(printf '%q' "$3")"
        echo "  got:      $(printf '%q' "$2")"
    else
        echo "ok: $1"
    fi
}

# Waits until the file $1 holds a line starting with $2 (the peer is ready), or the peer
# whose pid is $3 has ended.
wait_for_line() {
    for _ in $(seq 200); do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "^$2" "$1" 2>/dev/null
}

# Runs the Python server in the background: wait_for_line on $dir/NAME.out.
serve_python() {
    local name=$1
    shift
    "$python" "$examples/serve_memfd.py" "$dir/$name.sock" "$@" >"$dir/$name.out" 2>&1 &
    server=$!
    started+=("$server")
    wait_for_line "$dir/$name.out" "serving " "$server" || fail "serve_memfd.py did not start: $(cat "$dir/$name.out")"
}

# Waits for the Python server to end and checks its exit status and last line.
expect_python_server_end() {
    local name=$1 last=$2 status
    wait "$server"
    status=$?
    expect "serve_memfd.py ($name) exit status" "$status" 0
    expect "serve_memfd.py ($name) last line" "$(tail -n 1 "$dir/$name.out")" "$last"
}

echo "== zorvan-shm attaches to a plain memfd that Python serves"
serve_python plain --name "py frames: any name" --size 20000 --text "hello from python" --clients 4
expect "info" "$("$zorvan_shm" info --socket "$dir/plain.sock" 2>"$dir/info.err")" \
    'name=py frames: any name size=20000 writable=yes'
expect "read what Python wrote" \
    "$("$zorvan_shm" read --socket "$dir/plain.sock" --offset 0 --length 17 2>>"$dir/info.err")" \
    "hello from python"
printf 'from zorvan-shm' | "$zorvan_shm" write --log-level warning --socket "$dir/plain.sock" --offset 19985 \
    2>>"$dir/info.err" || fail "write to the Python memfd: $(cat "$dir/info.err")"
# The write stays in the memfd after that client's mapping has gone: the next one reads it.
expect "read back the write, up to the last byte" \
    "$("$zorvan_shm" read --socket "$dir/plain.sock" --offset 19985 --length 15 \
        2>>"$dir/info.err")" "from zorvan-shm"
expect_python_server_end plain "served 4; size sealed: yes"

echo "== zorvan-shm refuses a memfd made without MFD_ALLOW_SEALING"
serve_python unsealable --no-sealing --size 4096 --clients 1
# -v: the library's own line about the failure too, beside the tool's one-line reason.
"$zorvan_shm" info -v --socket "$dir/unsealable.sock" >"$dir/refused.out" 2>"$dir/refused.err"
expect "info exit status" "$?" 1
expect "info prints nothing on stdout" "$(cat "$dir/refused.out")" ""
grep -q "cannot be sealed (F_SEAL_SHRINK|F_SEAL_GROW).*Operation not permitted" \
    "$dir/refused.err" || fail "no line about the seal: $(cat "$dir/refused.err")"
expect_python_server_end unsealable "served 1; size sealed: no"

echo "== Python attaches to what zorvan-shm serves"
"$zorvan_shm" serve --socket "$dir/zs.sock" --size 64K --name "zorvan frames" \
    >"$dir/zs.out" 2>&1 &
zs=$!
started+=("$zs")
wait_for_line "$dir/zs.out" "serving region" "$zs" || fail "zorvan-shm serve did not start"
attach() {
    "$python" "$examples/attach_region.py" "$dir/zs.sock" "$@"
}
expect "attach_region.py info" "$(attach)" $'name=zorvan frames\nsize=65536\nwritable=yes'
printf 'from zorvan-shm' | "$zorvan_shm" write --log-level warning --socket "$dir/zs.sock" --offset 8192 2>/dev/null \
    || fail "zorvan-shm write"
expect "Python reads zorvan-shm's write" "$(attach --read 8192 15)" "from zorvan-shm"
attach --write 65525 "from python" || fail "attach_region.py --write"
expect "zorvan-shm reads Python's write" \
    "$("$zorvan_shm" read --socket "$dir/zs.sock" --offset 65525 --length 11 2>/dev/null)" \
    "from python"
kill -TERM "$zs"
wait "$zs"

echo "== Python attaches read-only to a region served read-only"
"$zorvan_shm" serve --socket "$dir/ro.sock" --size 4K --read-only >"$dir/ro.out" 2>&1 &
ro=$!
started+=("$ro")
wait_for_line "$dir/ro.out" "serving region" "$ro" || fail "zorvan-shm serve --read-only did not start"
expect "writable" "$("$python" "$examples/attach_region.py" "$dir/ro.sock" | tail -n 1)" \
    "writable=no"
"$python" "$examples/attach_region.py" "$dir/ro.sock" --write 0 "x" 2>"$dir/ro.err"
expect "--write to a read-only region exit status" "$?" 1
expect "its message" "$(cat "$dir/ro.err")" "attach_region: the region is read-only"
kill -TERM "$ro"
wait "$ro"

exit $failed
