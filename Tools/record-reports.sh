#!/usr/bin/env bash
# Records the JSON report (with the trace) of a broad set of scenarios, on
# every build variant, on both loaders (the host build and the PE32+ image)
# and on every board file, one file per scenario in OUTDIR. Run it before and
# after a change that must not change behaviour, then compare the two
# folders with `diff -r`.
#
#   bash Tools/record-reports.sh OUTDIR [BUILD_BIN]   (default build/default/bin)
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:?usage: record-reports.sh OUTDIR [BUILD_BIN]}
bin=${2:-build/default/bin}
sim="$bin/brisel-sim"
mkdir -p "$out"

variants=$("$sim" --help | awk '/^Build variants/{on=1; next} on && /^  [^ ]/ {print $1}')

# Scenario name, then the arguments that set it up.
scenarios=(
  "load|load"
  "warm|reset warm"
  "cold|reset cold"
  "shutdown|reset shutdown"
  "type7|reset 7"
  "warm-promoted|reset warm --variable 1"
  "warm-full|reset warm --variable 1 --full-reset true"
  "cold-full|reset cold --full-reset true"
  "cmos-level|reset warm --cmos 0x7A=0x40 --cmos 0x6F=0x06"
  "level-hob|reset warm --level-hob 0x80000040"
  "patched|reset cold --patch PcdDebugPrintErrorLevel=0x80000040"
  "ready-uarts|reset warm --cmos 0x7A=0x40 --uart 0x3F8=ready --uart 0x2F8=ready --superio 2=1 --superio 3=1"
  "stuck|reset warm --cmos 0x7A=0x40 --uart 0x3F8=stuck"
  "absent|reset warm --cmos 0x7A=0x40 --uart 0x2F8=absent"
  "fifo-off|reset warm --cmos 0x7A=0x40 --uart 0x3F8=fifo-off"
  "no-pcd|reset cold --no-pcd-service"
  "no-variable|reset warm --no-variable-service"
  "variable-fails|reset warm --variable-read-fails"
  "no-config|load --no-config-table"
  "protocol-present|load --reset-protocol-present"
  "fail-install|load --fail-install"
  "tpl-callback|load --tpl 8"
  "tpl-notify|reset warm --tpl 16"
  "exit-cold|reset cold --exit-boot-services --full-reset true"
  "virtual-warm|reset warm --virtual --cmos 0x7A=0x40"
  "virtual-shutdown|reset shutdown --virtual --pm 0x60=0x00 --pm 0x61=0x08"
)

# The jobs are written as lines "FILE ARGS..." and run in parallel.
jobs=()
run() {  # file, then brisel-sim's arguments
  jobs+=("$*")
}

for variant in $variants; do
  for entry in "${scenarios[@]}"; do
    name=${entry%%|*}; args=${entry#*|}
    # shellcheck disable=SC2086
    run "$out/host-$variant-$name.json" --variant "$variant" $args
    # shellcheck disable=SC2086
    run "$out/image-$variant-$name.json" --image "$bin/image/Brisel-$variant.efi" $args
  done
done

for board in boards/*.json; do
  variant=$(basename "$board" .json)
  for entry in "load|load" "warm|reset warm --cmos 0x7A=0x40" "virtual|reset warm --virtual --cmos 0x7A=0x40"; do
    name=${entry%%|*}; args=${entry#*|}
    # shellcheck disable=SC2086
    run "$out/host-board-$variant-$name.json" --variant "$variant" --board "$board" $args
    # shellcheck disable=SC2086
    run "$out/image-board-$variant-$name.json" --image "$bin/image/Brisel-$variant.efi" --board "$board" $args
  done
done
one() {  # file, then brisel-sim's arguments
  local file=$1; shift
  # A scenario that brisel-sim refuses still records its message and status.
  if ! "$sim" --json --trace "$@" >"$file" 2>"$file.err"; then
    echo "exit $?" >>"$file.err"
  fi
  [ -s "$file.err" ] || rm -f "$file.err"
}
export -f one
export sim
printf '%s\n' "${jobs[@]}" | xargs -P "$(nproc)" -L 1 bash -c 'one "$@"' _
echo "recorded $(ls "$out" | wc -l) files in $out"
