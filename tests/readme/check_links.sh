#!/usr/bin/env bash
# Checks the links of Markdown files: every relative link must lead to a file or directory
# that exists, and a link with a #fragment into a Markdown file (or into the same file) to a
# heading of that file. Links inside fenced code blocks and inline code are not links; links
# with a scheme (https:, mailto:) are not checked.
#
# A heading's anchor is made as GitHub makes it: lower case, every character but letters,
# digits, spaces, '-' and '_' dropped, spaces made '-', and "-1", "-2"... added to repeats.
#
#   check_links.sh FILE.md...
set -euo pipefail
export LC_ALL=C

[ $# -gt 0 ] || { echo "usage: check_links.sh FILE.md..." >&2; exit 2; }

failures=0
links=0

# The anchors of a Markdown file, one a line.
anchors_of() {
    awk '
        /^(```|~~~)/ { fence = !fence; next }
        fence { next }
        /^#+ / {
            h = $0
            sub(/^#+ +/, "", h); sub(/ +#* *$/, "", h)
            a = tolower(h)
            gsub(/[^a-z0-9 _-]/, "", a)
            gsub(/ /, "-", a)
            if (a in seen) { seen[a]++; a = a "-" seen[a] } else { seen[a] = 0 }
            print a
        }
    ' "$1"
}

# The link targets of a Markdown file: "LINE TARGET" a line.
links_of() {
    awk '
        /^(```|~~~)/ { fence = !fence; next }
        fence { next }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)   # inline code holds no links
            while (match(line, /\]\([^) ]+\)/)) {
                print NR, substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
            }
        }
    ' "$1"
}

for file in "$@"; do
    [ -f "$file" ] || { echo "FAILED: $file does not exist" >&2; failures=$((failures + 1)); continue; }
    dir=$(dirname "$file")
    while read -r line target; do
        links=$((links + 1))
        case $target in
            *:*) continue ;;   # https:, mailto:
        esac
        path=${target%%#*}
        fragment=
        [[ $target == *#* ]] && fragment=${target#*#}
        if [ -z "$path" ]; then
            resolved=$file
        else
            resolved=$dir/$path
        fi
        if [ ! -e "$resolved" ]; then
            echo "FAILED: $file:$line: $target: $resolved does not exist" >&2
            failures=$((failures + 1))
            continue
        fi
        if [ -n "$fragment" ]; then
            if [[ $resolved != *.md ]]; then
                echo "FAILED: $file:$line: $target: an anchor into a file that is not Markdown" >&2
                failures=$((failures + 1))
            elif ! anchors_of "$resolved" | grep -qxF -- "$fragment"; then
                echo "FAILED: $file:$line: $target: $resolved has no heading with that anchor" >&2
                failures=$((failures + 1))
            fi
        fi
    done < <(links_of "$file")
done

echo "$links links in $# files checked, $failures failed"
[ "$failures" = 0 ]
