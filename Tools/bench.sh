#!/usr/bin/env bash
# Runs the benchmarks on the default preset's build and prints their figures:
# the console's throughput in simulated time as a fraction of the line rate
# at each speed, and the instructions a rejected debug message costs from
# its calling site to its return (callgrind).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target console-throughput-bench debug-message-cost Brisel-host-default
bin=build/default/bin

"$bin/console-throughput-bench" --benchmark_counters_tabular=true

calls=1000
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='RejectedDebugMessage*' \
  "$bin/debug-message-cost" "$calls" >/dev/null 2>&1
total=$(awk '/^summary:/ {print $2}' "$out")
echo "rejected debug message: $((total / calls)) instructions from the calling site to the return ($total over $calls calls)"
