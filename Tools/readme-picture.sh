#!/usr/bin/env bash
# Draws the README's waveform: the warm reset's message on both UARTs at
# 115200 bit/s and the reset that follows, from brisel-sim's VCD of the
# default variant. Run after a build of the default preset; writes
# docs/reset-message.svg (the same file every time).
set -euo pipefail
cd "$(dirname "$0")/.."

vcd="$(mktemp --suffix=.vcd)"
trap 'rm -f "$vcd"' EXIT
build/default/bin/brisel-sim --cmos 0x7A=0x40 --vcd "$vcd" reset warm >/dev/null
mkdir -p docs
python3 Tools/vcd-picture.py "$vcd" docs/reset-message.svg --from 0 --to 4400000 \
  --title "brisel-sim --cmos 0x7A=0x40 --vcd out.vcd reset warm" \
  firmware_reset_system cpu_tpl uart_3f8_tx uart_2f8_tx port_cf9 port_cf9_write board_reset
