#!/bin/sh
# Checks the layout (clang-format) and the names (clang-tidy) of the project's own C++ files.
#   scripts/check_style.sh          check; non-zero exit on any finding
#   scripts/check_style.sh --fix    rewrite the layout in place (names are fixed by hand)
# The name check needs build/compile_commands.json (written by scripts/build.sh); set BUILD_DIR
# to use another build folder.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
FOLDERS="engine shared plugin editor framework abi tools tests bench"

files=$(for d in $FOLDERS; do [ -d "$d" ] && find "$d" \( -name '*.cpp' -o -name '*.h' -o -name '*.inl' -o -name '*.c' \) \
    -not -path '*/generated/*'; done | sort)

if [ "${1:-}" = "--fix" ]; then
    echo "$files" | xargs clang-format -i
    exit 0
fi

status=0
if ! echo "$files" | xargs clang-format --dry-run --Werror 2>/tmp/pelmor-format.$$; then
    grep 'error:' /tmp/pelmor-format.$$ | head -n 20 >&2
    echo "check_style: layout differs from .clang-format (scripts/check_style.sh --fix)" >&2
    status=1
fi
rm -f /tmp/pelmor-format.$$

if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
    echo "check_style: $BUILD_DIR/compile_commands.json missing (run scripts/build.sh)" >&2
    exit 1
fi
root=$(pwd)
pattern="$root/($(echo $FOLDERS | tr ' ' '|'))/"
tidy_log=$(mktemp)
if ! run-clang-tidy -p "$BUILD_DIR" -quiet -extra-arg=-Wno-unknown-warning-option -j "$(nproc)" "$pattern" \
    >"$tidy_log" 2>&1; then
    tidy_failed=1
else
    tidy_failed=0
fi
# Strip colour codes; keep the findings.
out=$(sed 's/\x1b\[[0-9;]*m//g' "$tidy_log" | grep -E '(warning|error):' | sort -u || true)
rm -f "$tidy_log"
if [ -n "$out" ] || [ "$tidy_failed" -ne 0 ]; then
    [ -n "$out" ] && echo "$out" | head -n 40 >&2
    echo "check_style: names do not follow STYLE.md (or clang-tidy failed)" >&2
    status=1
fi
exit $status
