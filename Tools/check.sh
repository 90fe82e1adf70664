#!/usr/bin/env bash
# Installs what this machine lacks (Tools/setup.sh), checks the layout of
# every C and C++ file (Tools/format.sh --check) and which part of the tree
# includes which (Tools/check-includes.py), builds everything (host
# tools, host modules and PE32+ images of every variant) and runs the whole
# test suite, on the default preset and, with AddressSanitizer and
# UndefinedBehaviorSanitizer, on the sanitize preset.
#
# The two presets build and test side by side, each in its own tree, with
# as many jobs as the machine has processors; each one's output goes to
# build/<preset>/check.log and is shown when both are done (in full when it
# failed). A kept tree is configured again only when the presets changed:
# the build itself re-runs CMake when a CMake file changes.
#
# The OVMF cases (label ovmf) boot real firmware under QEMU and run the
# shipped image, which both trees build alike: they run once, from the
# default tree, as a lane of their own (build/default/ovmf.log) after the
# rest, and their time is reported apart from the check's own.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
bash Tools/setup.sh

# The layout of every C and C++ file (Tools/format.sh), checked beside the
# builds (build/format.log). A file that differs fails the check; the builds
# and tests run all the same.
mkdir -p build
bash Tools/format.sh --check >build/format.log 2>&1 &
format_pid=$!

jobs=$(nproc 2>/dev/null || echo 2)
presets=(default sanitize)

check_preset() {
  local preset=$1 tree=build/$1
  if [ ! -f "$tree/CMakeCache.txt" ] || [ CMakePresets.json -nt "$tree/CMakeCache.txt" ]; then
    cmake --preset "$preset"
  fi
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then touch build/default/ovmf.ready; fi
  ctest --preset "$preset" -j "$jobs" -LE ovmf
}

rm -f build/default/ovmf.ready
pids=()
for preset in "${presets[@]}"; do
  mkdir -p "build/$preset"
  check_preset "$preset" >"build/$preset/check.log" 2>&1 &
  pids+=($!)
done

failed=0
if wait "$format_pid"; then
  echo "=== format: every file as clang-format lays it out"
else
  failed=1
  cat build/format.log
  echo "=== format: FAILED (the files above differ; bash Tools/format.sh rewrites them)"
fi

# Which part of the tree may include which (each simulator wing's README).
if python3 Tools/check-includes.py >build/includes.log 2>&1; then
  echo "=== includes: every file includes only what its wing allows"
else
  failed=1
  cat build/includes.log
  echo "=== includes: FAILED (Tools/check-includes.py)"
fi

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
echo "check: $((SECONDS - start)) s (without the OVMF lane)"

# The OVMF lane, once the default tree is built and the check's own tests
# are done: its boots then have the machine to themselves, and take no
# cores from the check's own tests.
if [ -f build/default/ovmf.ready ]; then
  lane_start=$SECONDS
  if ctest --preset default -j "$jobs" -L ovmf >build/default/ovmf.log 2>&1; then
    echo "=== ovmf lane: passed"
    grep -E '^100% tests passed' build/default/ovmf.log || true
  else
    failed=1
    echo "=== ovmf lane: FAILED (build/default/ovmf.log)"
    cat build/default/ovmf.log
  fi
  echo "ovmf lane: $((SECONDS - lane_start)) s"
  echo "check with the OVMF lane: $((SECONDS - start)) s"
fi
exit "$failed"
