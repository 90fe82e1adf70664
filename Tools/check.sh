#!/usr/bin/env bash
# Installs what this machine lacks (Tools/setup.sh), builds everything (host
# tools, host modules and PE32+ images of every variant) and runs the whole
# test suite, on the default preset and, with AddressSanitizer and
# UndefinedBehaviorSanitizer, on the sanitize preset.
#
# The two presets build and test side by side, each in its own tree, with
# as many jobs as the machine has processors; each one's output goes to
# build/<preset>/check.log and is shown when both are done (in full when it
# failed). A kept tree is configured again only when the presets changed:
# the build itself re-runs CMake when a CMake file changes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash Tools/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
presets=(default sanitize)

check_preset() {
  local preset=$1 tree=build/$1
  if [ ! -f "$tree/CMakeCache.txt" ] || [ CMakePresets.json -nt "$tree/CMakeCache.txt" ]; then
    cmake --preset "$preset"
  fi
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

start=$SECONDS
pids=()
for preset in "${presets[@]}"; do
  mkdir -p "build/$preset"
  check_preset "$preset" >"build/$preset/check.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!presets[@]}"; do
  preset=${presets[$i]}
  if wait "${pids[$i]}"; then
    echo "=== ${preset}: passed"
    grep -E '^(100% tests passed|Total Test time)' "build/$preset/check.log" || true
  else
    failed=1
    echo "=== ${preset}: FAILED (build/$preset/check.log)"
    cat "build/$preset/check.log"
  fi
done
echo "check: $((SECONDS - start)) s"
exit "$failed"
