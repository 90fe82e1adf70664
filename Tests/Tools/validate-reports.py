#!/usr/bin/env python3
"""Validates brisel-sim's JSON reports against docs/report.schema.json with
python3-jsonschema (Draft 2020-12), a validator we did not write.

  validate-reports.py SCHEMA BIN BOARDS

Runs a set of scenarios that together reach every field of the report and
every kind of trace entry (the traces kept short: the validator takes a
quarter of a millisecond an entry) (with and without --trace, the host build and the
image, a PCI board, a fault, a hang, a shutdown) and validates each report;
then checks that the schema refuses reports that are not: a field it does
not know, an outcome that is none, a trace entry of no kind. Exits 1 naming
each failure.
"""
import json
import subprocess
import sys

import jsonschema


def main():
    schema_path, bin_dir, boards = sys.argv[1], sys.argv[2].rstrip("/"), sys.argv[3]
    schema = json.load(open(schema_path))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    sim = bin_dir + "/brisel-sim"
    image = bin_dir + "/image/Brisel-default.efi"
    scenarios = [
        ["load"],
        ["--print-level", "0x40", "reset", "warm"],
        ["--trace", "reset", "warm"],
        ["--trace", "--variable", "1", "--full-reset", "true", "--virtual", "reset", "cold"],
        ["--trace", "reset", "shutdown"],
        ["--fail-install", "load"],
        ["--uart", "0x3F8=absent", "--uart", "0x2F8=stuck", "--print-level", "0x40", "reset", "warm"],
        ["--trace", "--exit-boot-services", "--tpl", "31", "load"],
        ["--trace", "--variant", "assert-deadloop", "--fail-install", "--watchdog", "100", "load"],
        ["--trace", "--variant", "pci-uart-bridge2", "--board", boards + "/pci-uart-bridge2.json", "load"],
        ["--trace", "--variant", "pci-uart-mmio", "--board", boards + "/pci-uart-mmio.json", "--print-level", "0x40", "--virtual", "reset", "warm"],
        ["--trace", "--image", image, "reset", "warm"],
    ]
    failures = 0
    kinds, outcomes = set(), set()
    reports = []
    for args in scenarios:
        run = subprocess.run([sim, "--json"] + args, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"brisel-sim {' '.join(args)}: exit status {run.returncode}: {run.stderr}")
            failures += 1
            continue
        report = json.loads(run.stdout)
        reports.append(report)
        outcomes.add(report["outcome"])
        kinds.update(e["kind"] for e in report.get("trace", []))
        for error in validator.iter_errors(report):
            print(f"brisel-sim {' '.join(args)}: {error.json_path}: {error.message}")
            failures += 1
    for wanted in ["io", "mmio", "service", "event", "cpu", "fault", "hang", "reset"]:
        if wanted not in kinds:
            print(f"no scenario gave a trace entry of kind {wanted}")
            failures += 1
    for wanted in ["loaded", "warm-reset", "full-reset", "power-off", "fault", "hang"]:
        if wanted not in outcomes:
            print(f"no scenario ended in {wanted}")
            failures += 1

    # What the schema must refuse.
    base = next(r for r in reports if "trace" in r)
    bad = []
    unknown = dict(base, surprise=1)
    bad.append(("a field the schema does not know", unknown))
    bad.append(("an outcome that is none", dict(base, outcome="rebooted")))
    no_kind = json.loads(json.dumps(base))
    no_kind["trace"][0]["kind"] = "dma"
    bad.append(("a trace entry of no kind", no_kind))
    wide = json.loads(json.dumps(base))
    next(e for e in wide["trace"] if e["kind"] == "io")["width"] = 12
    bad.append(("a port access 12 bits wide", wide))
    for what, report in bad:
        if validator.is_valid(report):
            print(f"the schema accepts {what}")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
