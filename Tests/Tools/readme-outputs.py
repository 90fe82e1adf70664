#!/usr/bin/env python3
"""Checks that what the README shows a command printing is what it prints.

  readme-outputs.py README.md BIN

Each block of the README that follows a line
  <!-- the output of: brisel-sim ARGS -->
must be, line for line, what BIN/brisel-sim ARGS prints today (the build
folder in its paths written as build/default/bin). Exits 1 naming each
block that differs, with what the command prints now.
"""
import shlex
import subprocess
import sys

MARKER = "<!-- the output of: brisel-sim "


def blocks(lines):
    for i, line in enumerate(lines):
        if not line.startswith(MARKER):
            continue
        args = shlex.split(line[len(MARKER):].rsplit("-->", 1)[0])
        start = i + 1
        while not lines[start].startswith("```"):
            start += 1
        end = start + 1
        while not lines[end].startswith("```"):
            end += 1
        yield args, lines[start + 1:end]


def main():
    readme, bin_dir = sys.argv[1], sys.argv[2].rstrip("/")
    lines = open(readme).read().split("\n")
    failed = 0
    found = 0
    for args, shown in blocks(lines):
        found += 1
        run = subprocess.run([bin_dir + "/brisel-sim"] + args, capture_output=True, text=True)
        printed = run.stdout.replace(bin_dir + "/", "build/default/bin/").rstrip("\n").split("\n")
        if printed != shown:
            failed = 1
            print(f"README: the output of brisel-sim {' '.join(args)} is now:\n" + "\n".join(printed))
    if found == 0:
        print("README: no block marked with " + MARKER)
        failed = 1
    sys.exit(failed)


if __name__ == "__main__":
    main()
