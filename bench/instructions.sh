#!/usr/bin/env bash
# instructions.sh - instructions per 4096-byte DFU block on the loader's thread, counted by
# callgrind over the block benchmark (a release build in build-bench: ./run bench makes it).
#
#   bench/instructions.sh [BUILD_DIR]
set -euo pipefail
build=${1:-"$(dirname "$0")/../build-bench"}
out=$(mktemp)
trap 'rm -f "$out" "$out.log"' EXIT
# Only the calling thread's instructions inside HostBlock count: the writer and the bus's threads
# are the machine's, and the block's own cost is what the loader pays.
valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*HostBlock*' \
    "$build/bench_host" --micro --benchmark_filter='^host_block/' --benchmark_color=false >"$out.log" 2>&1
blocks=$(sed -n 's/.*blocks timed: //p' "$out.log")
instructions=$(sed -n 's/.*Collected : //p' "$out.log")
awk -v i="$instructions" -v b="$blocks" 'BEGIN {
    per = i / b
    printf "instructions per 4096-byte DFU block: %.0f (%d blocks), target <= 30000: %s\n", per, b, per <= 30000 ? "met" : "NOT MET"
}'
