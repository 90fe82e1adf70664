#!/usr/bin/env bash
# Formats every C and C++ file in the tree with clang-format, or with
# --check only reports the files whose layout differs and fails. The host
# side (simulator, firmware core, QEMU firmware, tools, tests) follows the
# root .clang-format; the driver's folders carry their own file with the
# firmware kit's layout, and clang-format takes the nearest one.
#
#   bash Tools/format.sh            rewrite the files in place
#   bash Tools/format.sh --check    change nothing; exit 1 when a file differs
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run -Werror)
elif [ $# -gt 0 ]; then
  echo "usage: format.sh [--check]" >&2
  exit 2
fi

git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r -n 32 -P "$(nproc 2>/dev/null || echo 2)" clang-format-14 "${mode[@]}"
