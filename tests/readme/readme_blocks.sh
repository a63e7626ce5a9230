#!/usr/bin/env bash
# Takes the fenced code blocks out of Markdown files and checks each one by its language tag:
#
#   cpp     a whole C++17 program: compiled against this build (warnings are errors), then run
#   c       a whole C99 program: compiled with cc -std=c99, then run (when a C compiler is found)
#   python  run with the interpreter the build chose for the module (when the module is built),
#           the module and the library copied where the runner's user can read them
#   other   not checked (shell sessions, CMake lines, log lines)
#
# A block preceded by <!-- excerpt: PATH --> is part of a larger file instead: PATH must
# exist under the source tree, every code line of the block must be a line of it, and a
# source file (not a header) must be one this build compiles (it is in compile_commands.json).
#
# Programs run with a time limit, as another user when this runs as root (nobody, through
# setpriv), so that they show that they work for any user, with /tmp as their scratch space.
# To check a new language, add a run_LANG function and name its file extension in ext_of.
#
#   readme_blocks.sh README.md docs/*.md   (the rest comes from ZORVAN_* variables set by CMake)
#
# Every file named must exist; a file without code blocks is fine, but when none of them has
# any the check is skipped (exit status 77).
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: readme_blocks.sh FILE.md..." >&2; exit 2; }
src=${ZORVAN_SOURCE_DIR:?}
limit=60

work=$(mktemp -d /tmp/zorvan-readme.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# The library the programs load, where every user can read it; the build tree may not be.
mkdir "$work/lib"
cp "${ZORVAN_LIBRARY:?}" "$work/lib/${ZORVAN_LIBRARY_SONAME:?}"
chmod -R a+rX "$work"

runner=()
if [ "$(id -u)" = 0 ] && [ -x /usr/bin/setpriv ]; then
    runner=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

failures=0
checked=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

ext_of() {
    case $1 in
        cpp) echo cpp ;;
        c) echo c ;;
        python) echo py ;;
        *) echo "" ;;
    esac
}

# Runs a built program (or a command) with the time limit, as the runner's user.
run_program() {
    local what=$1
    shift
    local status=0
    (cd "$work" && env -u TMPDIR timeout "$limit" "${runner[@]}" "$@") \
        >"$work/run.log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        cat "$work/run.log" >&2
        fail "$what: exit status $status"
    fi
}

# $1: the block's file, $2: a name for messages.
# Compiles block file $1 (shown as $2) with compiler $3 and flags $4 against the built library,
# then runs it.
compile_and_run() {
    local exe=${1%.*}
    # shellcheck disable=SC2086  # the flags are lists of words
    if ! "$3" $4 -Wall -Wextra -Werror -I"${ZORVAN_INCLUDE_DIR:?}" "$1" -o "$exe" \
        ${ZORVAN_LDFLAGS:-} "$work/lib/$ZORVAN_LIBRARY_SONAME" -Wl,-rpath,"$work/lib" -pthread \
        >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        fail "$2 does not compile"
        return
    fi
    chmod a+rx "$exe"
    run_program "$2" "$exe"
}

run_cpp() {
    compile_and_run "$1" "$2" "${ZORVAN_CXX:?}" "-std=c++17 ${ZORVAN_CXXFLAGS:-}"
}

run_c() {
    if [ -z "${ZORVAN_CC:-}" ]; then
        echo "$2: no C compiler found; not checked"
        return
    fi
    compile_and_run "$1" "$2" "$ZORVAN_CC" "-std=c99 ${ZORVAN_CFLAGS:-}"
}

run_python() {
    if [ -z "${ZORVAN_PYTHON:-}" ]; then
        echo "$2: no Python interpreter found; not checked"
        return
    fi
    # The module too where every user can read it, loading the library copied above.
    if [ -n "${ZORVAN_PYTHON_MODULE:-}" ] && [ ! -d "$work/py" ]; then
        mkdir "$work/py"
        cp "$ZORVAN_PYTHON_MODULE" "$work/py/"
        chmod -R a+rX "$work/py"
    fi
    run_program "$2" env PYTHONPATH="$work/py" LD_LIBRARY_PATH="$work/lib" \
        PYTHONDONTWRITEBYTECODE=1 "$ZORVAN_PYTHON" "$1"
}

# Every code line of the block (what comes before a // comment, blanks squeezed) is a line of
# the file; and a compiled language's file is one the build compiles.
check_excerpt() {
    local block=$1 lang=$2 path=$3 name=$4
    local file="$src/$path"
    if [ ! -f "$file" ]; then
        fail "$name points at $path, which does not exist"
        return
    fi
    # A header is checked through the files that include it.
    if [[ $path =~ \.(cpp|cc|c)$ ]]; then
        grep -qF "\"file\": \"$file\"" "${ZORVAN_COMPILE_COMMANDS:?}" ||
            fail "$name points at $path, which the build does not compile"
    fi
    local squeeze='s|//.*||; s/[[:space:]]+/ /g; s/^ //; s/ $//'
    local missing
    missing=$(grep -vxF -f <(sed -E "$squeeze" "$file" | grep -v '^$') \
        <(sed -E "$squeeze" "$block" | grep -v '^$') || true)
    if [ -n "$missing" ]; then
        echo "$missing" >&2
        fail "$name has lines that $path does not"
    fi
}

# The blocks of file $1: "NUMBER LANG LINE EXCERPT" in $2/blocks, each block's text in
# $2/block-N.
extract_blocks() {
    awk -v dir="$2" '
        /^```/ && !inside {
            inside = 1; n++; lang = substr($0, 4); sub(/[[:space:]].*/, "", lang)
            excerpt = "-"
            if (match(previous, /<!-- excerpt: [^ ]+ -->/)) {
                excerpt = substr(previous, RSTART + 14, RLENGTH - 18)
            }
            print n, (lang == "" ? "-" : lang), NR, excerpt > (dir "/blocks")
            printf "" > (dir "/block-" n)
            next
        }
        /^```/ && inside { inside = 0; previous = ""; next }
        inside { print > (dir "/block-" n); next }
        /[^[:space:]]/ { previous = $0 }
    ' "$1"
}

files=0
blocks_found=0
for doc in "$@"; do
    if [ ! -f "$doc" ]; then
        fail "$doc does not exist"
        continue
    fi
    files=$((files + 1))
    # Each file's blocks in a directory of their own, where its programs are built.
    fdir="$work/file-$files"
    mkdir "$fdir"
    chmod 0755 "$fdir"
    extract_blocks "$doc" "$fdir"
    [ -f "$fdir/blocks" ] || continue
    blocks_found=1
    while read -r n lang line excerpt; do
        ext=$(ext_of "$lang")
        [ -n "$ext" ] || continue
        name="${doc#"$src"/} line $line ($lang)"
        block="$fdir/block-$n.$ext"
        mv "$fdir/block-$n" "$block"
        checked=$((checked + 1))
        before=$failures
        if [ "$excerpt" != - ]; then
            check_excerpt "$block" "$lang" "$excerpt" "$name"
        else
            "run_$lang" "$block" "$name"
        fi
        if [ "$failures" = "$before" ]; then
            how=""
            [ "$excerpt" != - ] || [ ${#runner[@]} = 0 ] || how=", run as uid 65534"
            echo "$name: ok$how"
        fi
    done <"$fdir/blocks"
done

if [ "$blocks_found" = 0 ] && [ "$failures" = 0 ]; then
    echo "no code blocks in $*"
    exit 77
fi
echo "$checked blocks in $files files checked, $failures failed"
[ "$failures" = 0 ]
