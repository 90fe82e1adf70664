#!/usr/bin/env python3
"""Checks which part of the tree may include which.

The simulator's wings (Sim/<Wing>/) each say in their README.md, on one
line "May include: A, B, ...", which other parts of the tree their files
include; a wing's own files are always allowed. Beside that, the simulator
and the firmware core are written from hardware and firmware documents and
never include the driver's modules: from Include/ they take only the
platform's definitions and the host connector, never the kit's library
interfaces (Include/Library/). Firmware/ includes nothing of Sim/.

Prints one line for each include that breaks a rule and exits 1, or exits
0 when there is none.

  python3 Tools/check-includes.py
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
MAY_INCLUDE = re.compile(r'^May include:\s*(.*)$', re.M)
DRIVER = ("ResetDxe/", "Library/", "MdePkg/", "Override/", "Kit/")


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".h", ".cpp"))


def includes(path):
    for kind, name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
        yield kind, name


def wing_rules(sim):
    rules = {}
    for wing in sorted(p for p in sim.iterdir() if p.is_dir()):
        readme = wing / "README.md"
        if not readme.is_file():
            rules[wing.name] = None
            continue
        found = MAY_INCLUDE.search(readme.read_text(encoding="utf-8"))
        allowed = [] if found is None else [a.strip() for a in found.group(1).split(",") if a.strip()]
        rules[wing.name] = [a if a.endswith("/") else a + "/" for a in allowed if a.lower() != "nothing"]
    return rules


def main():
    problems = []
    sim = ROOT / "Sim"
    rules = wing_rules(sim)
    for wing, allowed in rules.items():
        if allowed is None:
            problems.append(f"Sim/{wing}/README.md: missing (a wing says what it may include)")
    for path in sources(sim):
        rel = path.relative_to(ROOT).as_posix()
        parts = rel.split("/")
        wing = parts[1] if len(parts) > 2 else None
        if wing is None:
            problems.append(f"{rel}: a simulator file outside the wings")
            continue
        own = f"Sim/{wing}/"
        allowed = rules.get(wing) or []
        for kind, name in includes(path):
            if kind == "<":
                if name.startswith("Library/") or name.startswith(DRIVER):
                    problems.append(f"{rel}: includes <{name}>, a header of the driver's modules")
                continue
            if name.startswith(own) or any(name.startswith(a) for a in allowed):
                continue
            if name.startswith(DRIVER):
                problems.append(f'{rel}: includes "{name}", a header of the driver\'s modules')
            else:
                problems.append(f'{rel}: includes "{name}", which Sim/{wing}/README.md does not allow')
    for path in sources(ROOT / "Firmware"):
        rel = path.relative_to(ROOT).as_posix()
        for kind, name in includes(path):
            if kind == '"' and (name.startswith("Sim/") or name.startswith(DRIVER)):
                problems.append(f'{rel}: includes "{name}": the firmware core reaches no machine and no driver')
            if kind == "<" and name.startswith("Library/"):
                problems.append(f"{rel}: includes <{name}>, a header of the driver's modules")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
