#!/bin/sh
# Every test carries at least one label, so that `ctest -L <component>` runs the whole of a
# component and `-LE` can leave a group out. Lists the tests that have none.
set -eu
build_dir=$1
unlabelled=$(ctest --test-dir "$build_dir" -N -LE '.' | grep -E '^ *Test +#' || true)
if [ -n "$unlabelled" ]; then
    echo "tests without a label:"
    echo "$unlabelled"
    exit 1
fi
echo "every test has a label"
