#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, checks what landed there, builds the examples
# against that prefix (with find_package or with pkg-config) and runs the producer/consumer
# pair. Exit status 77 means skipped.
#
#   install_test.sh MODE BUILD_DIR SOURCE_DIR CMAKE GENERATOR CXX CXXFLAGS LDFLAGS LIBDIR VERSION [CONFIG]
set -euo pipefail

mode=$1 build=$2 src=$3 cmake=$4 generator=$5 cxx=$6 cxxflags=$7 ldflags=$8
libdir=$9 version=${10} config=${11:-}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvan-install-test.XXXXXX")
producer_pid=
cleanup() {
    if [ -n "$producer_pid" ]; then kill "$producer_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

config_args=()
if [ -n "$config" ]; then config_args=(--config "$config"); fi
"$cmake" --install "$build" --prefix "$prefix" "${config_args[@]}" >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install"; }

# --- what the install put where ---------------------------------------------------------
major=${version%%.*}
for f in "$libdir/libzorvan_ipc.so.$version" \
         include/zorvan/ipc.h include/zorvan/log.h include/zorvan/export.h include/zorvan/region.h \
         include/zorvan/channel.h include/zorvan/ipc/AndroidAshmem.h \
         include/zorvan/ipc/SharedMemory.h include/zorvan/ipc/Channel.h \
         "$libdir/cmake/ZorvanIPC/ZorvanIPCConfig.cmake" \
         "$libdir/cmake/ZorvanIPC/ZorvanIPCConfigVersion.cmake" \
         "$libdir/pkgconfig/zorvan_ipc.pc"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
if [ "${ZORVAN_EXPECT_TOOL:-1}" = 1 ]; then
    [ -x "$prefix/bin/zorvan-shm" ] || fail "not installed: bin/zorvan-shm"
fi
# The documentation, the README beside docs/ as in the source tree (the tool's help and man
# page point at docs/cli.md).
docdir=${ZORVAN_DOCDIR:?}
for f in README.md docs/cli.md docs/api.md; do
    [ -f "$prefix/$docdir/$f" ] || fail "not installed: $docdir/$f"
done
cmp -s "$src/docs/cli.md" "$prefix/$docdir/docs/cli.md" || fail "$docdir/docs/cli.md differs from the source"
# The development link points at the SONAME link, which points at the real file.
[ "$(readlink "$prefix/$libdir/libzorvan_ipc.so")" = "libzorvan_ipc.so.$major" ] ||
    fail "libzorvan_ipc.so does not point at libzorvan_ipc.so.$major"
[ "$(readlink "$prefix/$libdir/libzorvan_ipc.so.$major")" = "libzorvan_ipc.so.$version" ] ||
    fail "libzorvan_ipc.so.$major does not point at libzorvan_ipc.so.$version"
# Nothing installed may point back into the build or source tree.
if grep -rlF -e "$build" -e "$src" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
    fail "installed package files name the build or source tree"
fi
# Nor hand the library's private headers to users.
[ ! -e "$prefix/include/platform" ] || fail "private headers installed"

# --- the examples, built against the prefix ----------------------------------------------
bin=$work/examples
case $mode in
    find_package)
        "$cmake" -S "$src/examples" -B "$bin" -G "$generator" \
            -DCMAKE_BUILD_TYPE="${config:-Debug}" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
            -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/configure.log" ||
            { cat "$work/configure.log"; fail "configuring the examples with find_package"; }
        grep -q "ZorvanIPC_DIR:PATH=$prefix/$libdir/cmake/ZorvanIPC" "$bin/CMakeCache.txt" ||
            fail "find_package did not pick the installed package"
        "$cmake" --build "$bin" >"$work/build.log" ||
            { cat "$work/build.log"; fail "building the examples with find_package"; }
        # The installed tool finds the installed library by itself.
        if [ "${ZORVAN_EXPECT_TOOL:-1}" = 1 ]; then
            env -u LD_LIBRARY_PATH TMPDIR="$work" "$prefix/bin/zorvan-shm" demo \
                >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "the installed zorvan-shm demo"; }
        fi
        ;;
    pkg-config)
        command -v pkg-config >/dev/null || { echo "pkg-config is not installed: skipped"; exit 77; }
        mkdir -p "$bin"
        export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
        make -C "$bin" -f "$src/examples/Makefile" \
            CXX="$cxx" CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" >"$work/build.log" 2>&1 ||
            { cat "$work/build.log"; fail "building the examples with pkg-config"; }
        # The README's command line, word for word but for the compiler and its flags; the
        # program finds the library through its run path, without LD_LIBRARY_PATH. The README
        # must still print it so.
        for line in 'export PKG_CONFIG_PATH=/opt/zorvan/lib/pkgconfig' \
                    'c++ -std=c++17 myapp.cpp $(pkg-config --cflags --libs zorvan_ipc) \' \
                    '    -Wl,-rpath,$(pkg-config --variable=libdir zorvan_ipc) -o myapp'; do
            grep -qxF -- "$line" "$src/README.md" ||
                fail "the README no longer shows the pkg-config command this test runs: $line"
        done
        mkdir -p "$work/readme"
        cp "$src/examples/producer.cpp" "$work/readme/myapp.cpp"
        cp "$src/examples/mailbox.h" "$work/readme/"
        (cd "$work/readme" &&
            "$cxx" $cxxflags -std=c++17 myapp.cpp $(pkg-config --cflags --libs zorvan_ipc) \
                -Wl,-rpath,$(pkg-config --variable=libdir zorvan_ipc) $ldflags -o myapp) \
            >"$work/readme.log" 2>&1 || { cat "$work/readme.log"; fail "the README's pkg-config command"; }
        status=0
        env -u LD_LIBRARY_PATH "$work/readme/myapp" >"$work/readme.log" 2>&1 || status=$?
        [ "$status" = 2 ] && grep -q "usage:" "$work/readme.log" ||
            { cat "$work/readme.log"; fail "the program built as the README shows does not start"; }
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac

# The programs load the installed library, not the one in the build tree.
if command -v ldd >/dev/null; then
    # Read ldd's whole output first: with pipefail, grep -q closing the pipe early can fail ldd.
    loaded=$(ldd "$bin/zorvan_example_producer")
    grep -q "libzorvan_ipc.so.$major => $prefix/$libdir/" <<<"$loaded" ||
        { echo "$loaded"; fail "the producer does not load the installed library"; }
fi

# --- the pair ------------------------------------------------------------------------------
socket=$work/mailbox.sock
message="hello through $mode"
unset LD_LIBRARY_PATH
timeout 120 "$bin/zorvan_example_producer" "$socket" "$message" >"$work/producer.log" 2>&1 &
producer_pid=$!
timeout 120 "$bin/zorvan_example_consumer" "$socket" >"$work/consumer.log" 2>&1 ||
    { cat "$work/producer.log" "$work/consumer.log"; fail "the consumer"; }
status=0
wait "$producer_pid" || status=$?
producer_pid=
[ "$status" = 0 ] || { cat "$work/producer.log" "$work/consumer.log"; fail "the producer (status $status)"; }

grep -qxF "consumer: read \"$message\"" "$work/consumer.log" ||
    { cat "$work/consumer.log"; fail "the consumer did not read the message"; }
grep -qxF "producer: got the reply \"got \"$message\"\"" "$work/producer.log" ||
    { cat "$work/producer.log"; fail "the producer did not get the reply"; }
[ ! -e "$socket" ] || fail "the producer left its socket file"
echo "install and $mode build: OK"
