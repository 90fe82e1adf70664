#!/usr/bin/env bash
# The dead loop after an assertion report is released as on a board: a
# debugger attaches to the spinning driver, sets the loop's counter and
# detaches; the driver then signals 0x4C456E64 ("LEnd") on port 0xE8 and the
# caller carries on.
#
# Usage: dead-loop-release.sh BRISEL_SIM
set -euo pipefail
sim=$1
out=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -f "$out"' EXIT

# The installation fails, its assertion report enters the dead loop of the
# variant that has one; no watchdog, so only the debugger can end it.
"$sim" --variant assert-deadloop --fail-install --watchdog 0 --json --trace load >"$out" &
pid=$!

released=no
for _ in $(seq 1 100); do
  sleep 0.1
  if gdb -batch -nx -p "$pid" -ex 'frame function CpuDeadLoop' -ex 'set var Index = 1' >/dev/null 2>&1; then
    released=yes
    break
  fi
done
[ "$released" = yes ] || { echo "the driver never reached the dead loop"; exit 1; }

wait "$pid"

python3 - "$out" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
io = [e for e in report["trace"] if e["kind"] == "io" and e["dir"] == "out"]
signals = [(e["port"], e["value"]) for e in io if e["port"] in (0xCB0, 0xE8)]
expected = [(0xCB0, 0xD2), (0xCB0, 0xD2), (0xE8, 0x4C6F6F70), (0xE8, 0x4C456E64)]
assert signals == expected, f"diagnostic port writes: {signals}"
# The caller carried on: the load ended with the installation's error.
assert report["load_status"] == 0x8000000000000009, report["load_status"]
assert report["outcome"] == "loaded", report["outcome"]
print("released")
PY
