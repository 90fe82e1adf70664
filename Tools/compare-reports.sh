#!/usr/bin/env bash
# Compares two folders written by Tools/record-reports.sh, scenario by
# scenario, ignoring what legitimately moves from run to run: the pointer
# that ConvertPointer was handed (a host address) and the module's file
# name (another tree's build folder). Prints each scenario that differs and
# exits 1 if any does.
#
#   bash Tools/compare-reports.sh BEFORE AFTER
set -euo pipefail
exec python3 - "$@" <<'PY'
import json, os, sys

before, after = sys.argv[1], sys.argv[2]

def load(path):
    if path.endswith(".err"):
        return open(path).read()
    with open(path) as f:
        text = f.read()
    try:
        report = json.loads(text)
    except ValueError:
        return text
    report.pop("module", None)
    for entry in report.get("trace", []):
        if entry.get("name") == "ConvertPointer":
            entry.pop("value", None)
    return report

names = sorted(set(os.listdir(before)) | set(os.listdir(after)))
differing = 0
for name in names:
    a, b = os.path.join(before, name), os.path.join(after, name)
    if not os.path.exists(a) or not os.path.exists(b):
        print(f"{name}: only in {'after' if os.path.exists(b) else 'before'}")
        differing += 1
    elif load(a) != load(b):
        print(f"{name}: differs")
        differing += 1
print(f"{len(names)} scenarios, {differing} differ")
sys.exit(1 if differing else 0)
PY
