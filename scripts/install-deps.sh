#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages this project needs that are not installed yet; does
# nothing when all are there. Run as root, or as a user who may use sudo.
#
#   scripts/install-deps.sh [demo|test|all]    (default: all)
#
#   demo  the library, zorvan-shm and the demo (cmake --workflow --preset demo)
#   test  demo's, plus what the test suite uses (cmake --workflow --preset test)
#   all   test's, plus the benchmarks (and matplotlib for their plot), the sanitizers,
#         valgrind, the fuzzer and the Android compile check: everything .ci/run runs
#
# This is the project's one list of packages: .ci/run calls this script. CMake 3.25 or later
# is needed (Debian 12, Ubuntu 24.04 and later ship it).
set -euo pipefail

demo_packages=(cmake g++ make)
test_packages=(pkg-config libgtest-dev libgmock-dev strace
               python3-dev python3-pybind11 python3-numpy python3-pytest groff-base)
all_packages=(libbenchmark-dev python3-matplotlib
              clang clang-14 libclang-rt-14-dev libc++-14-dev valgrind)

case ${1:-all} in
    demo) packages=("${demo_packages[@]}") ;;
    test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
    all) packages=("${demo_packages[@]}" "${test_packages[@]}" "${all_packages[@]}") ;;
    *)
        echo "usage: $0 [demo|test|all]" >&2
        exit 2
        ;;
esac

missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

as_root=()
if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
        echo "$0: missing packages: ${missing[*]}; run this script as root to install them" >&2
        exit 1
    fi
    as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
