#!/usr/bin/env bash
# Draws the README's waveform with Tools/vcd-picture.py: the warm reset's
# message on both UARTs at 115200 bit/s (the first one's characters as
# text) and the reset that follows, from brisel-sim's VCD of the default
# variant. Writes docs/reset-message.svg (the same file every time), or OUT.
#
#   bash Tools/readme-picture.sh [OUT [BRISEL_SIM]]   (default: build/default/bin/brisel-sim)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out=$(realpath -m "${1:-$root/docs/reset-message.svg}")
sim=$(realpath -m "${2:-$root/build/default/bin/brisel-sim}")

vcd="$(mktemp --suffix=.vcd)"
trap 'rm -f "$vcd"' EXIT
"$sim" --print-level 0x40 --vcd "$vcd" reset warm >/dev/null
mkdir -p "$(dirname "$out")"
python3 "$root/Tools/vcd-picture.py" "$vcd" "$out" --from 0 --to 4400000 \
  --title "brisel-sim --print-level 0x40 --vcd out.vcd reset warm" --text uart_3f8_data \
  firmware_reset_system cpu_tpl uart_3f8_tx uart_3f8_data uart_2f8_tx port_cf9 port_cf9_write board_reset
