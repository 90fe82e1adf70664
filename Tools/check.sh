#!/usr/bin/env bash
# Installs what this machine lacks (Tools/setup.sh), checks the layout of
# every C and C++ file (Tools/format.sh --check), builds everything (host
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
# default tree, as a lane of their own beside the rest (build/default/ovmf.log)
# at a lower priority, and their time is reported apart from the check's own.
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
  if [ "$preset" = default ]; then
    run_ovmf_lane >build/default/ovmf.log 2>&1 &
    echo $! >build/default/ovmf.pid
  fi
  ctest --preset "$preset" -j "$jobs" -LE ovmf
}

run_ovmf_lane() {
  local lane_start=$SECONDS status=0
  # At a lower priority: the lane's QEMU runs take the cores the check
  # leaves idle and yield those it is using, so the check's own time is
  # what it would be without the lane. Each boot's bound (60 to 90 s of
  # real time, against about 15 s alone) leaves room for the wait.
  nice -n 10 ctest --preset default -j "$jobs" -L ovmf || status=$?
  echo "ovmf lane: $((SECONDS - lane_start)) s"
  echo "$status" >build/default/ovmf.status
}

rm -f build/default/ovmf.pid build/default/ovmf.status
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

# The OVMF lane, started when the default tree was built.
if [ -f build/default/ovmf.pid ]; then
  ovmf_pid=$(cat build/default/ovmf.pid)
  rm -f build/default/ovmf.pid
  while kill -0 "$ovmf_pid" 2>/dev/null; do sleep 1; done
  if [ "$(cat build/default/ovmf.status 2>/dev/null)" = 0 ]; then
    echo "=== ovmf lane: passed"
    grep -E '^(100% tests passed|ovmf lane:)' build/default/ovmf.log || true
  else
    failed=1
    echo "=== ovmf lane: FAILED (build/default/ovmf.log)"
    cat build/default/ovmf.log
  fi
  echo "check with the OVMF lane: $((SECONDS - start)) s"
fi
exit "$failed"
