#!/usr/bin/env bash
# A line and branch coverage report of the test run, in HTML, for the people who work on the
# driver and the stand-in: ./run coverage builds the tests instrumented (build-coverage/, no
# optimisation, so that every line and branch maps to its source), runs them, and writes
# build-coverage/coverage/index.html, a page per source file with its lines and branches.
# The figures are for reading: nothing fails on them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-coverage"
REPORT="$BUILD/coverage"
JOBS=$(nproc 2>/dev/null || echo 2)

# The machine's threads run the same code at once: counters are updated atomically, or a
# count can come out negative.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i386.cmake" -DCMAKE_BUILD_TYPE=Coverage \
    -DCMAKE_C_FLAGS_COVERAGE="-O0 -g --coverage -fprofile-update=prefer-atomic" -DCMAKE_CXX_FLAGS_COVERAGE="-O0 -g --coverage -fprofile-update=prefer-atomic" \
    -DCMAKE_EXE_LINKER_FLAGS_COVERAGE="--coverage" -DCMAKE_SHARED_LINKER_FLAGS_COVERAGE="--coverage" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Counts of an earlier run would add up with this one's.
find "$BUILD" -name '*.gcda' -delete
echo "== tests, instrumented build"
# The runs on dfudrv.sys execute the file's own code, which carries no counters.
status=0
(cd "$BUILD" && ctest -j "$(( JOBS * 2 ))" -E '@dfudrv\.sys' --timeout 600 --output-on-failure) || status=$?

rm -rf "$REPORT"
mkdir -p "$REPORT"
echo "== report"
gcovr --root "$ROOT" --object-directory "$BUILD" -j "$JOBS" \
    --exclude "$ROOT/tests/" --exclude "$ROOT/fuzz/" --exclude "$ROOT/bench/" --exclude "$BUILD/" \
    --exclude-unreachable-branches --html-details "$REPORT/index.html" --html-title "Test coverage" \
    --print-summary
echo "report: $REPORT/index.html"
# A failed test leaves its counts incomplete: say so by the exit code, after the report.
exit "$status"
