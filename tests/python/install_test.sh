#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and imports the installed module from there:
# it must load the library installed beside it, and its stubs must be next to it.
#
#   install_test.sh CMAKE BUILD_DIR PYTHON MODULE_DIR [CONFIG]
set -euo pipefail
cmake=$1 build=$2 python=$3 module_dir=$4 config=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvan-python-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
config_args=()
if [ -n "$config" ]; then config_args=(--config "$config"); fi
"$cmake" --install "$build" --prefix "$work/prefix" "${config_args[@]}" >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }

site=$work/prefix/$module_dir
[ -f "$site/zorvan_ipc.pyi" ] || { echo "FAILED: no zorvan_ipc.pyi in $site"; exit 1; }
cd "$work"
env -u PYTHONPATH PYTHONPATH="$site" "$python" - "$work/prefix" <<'PY'
import sys
import zorvan_ipc

prefix = sys.argv[1]
assert zorvan_ipc.__file__.startswith(prefix + "/"), zorvan_ipc.__file__
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libzorvan_ipc.so" in line}
assert libraries and all(p.startswith(prefix + "/") for p in libraries), libraries
with zorvan_ipc.Region.create("installed", 4096) as region:
    memoryview(region)[:5] = b"hello"
    assert bytes(memoryview(region)[:5]) == b"hello"
print("installed module works:", zorvan_ipc.__file__)
PY
