#!/usr/bin/env bash
# Runs the benchmarks on the default preset's build and prints their tables,
# then one line per figure, "figure NAME VALUE", for comparing two trees:
#
#   rejected-message-instructions   instructions a message that the settled
#                                   print level rejects costs from its calling
#                                   site to its return (callgrind, host build)
#   image-size-of-image             SizeOfImage of the default variant's image
#   sim-port-accesses-per-second    port accesses per second of wall time of a
#   image-port-accesses-per-second  whole brisel-sim run (host build, image)
#                                   that makes about a million of them
#   image-slowdown-under-load       that run's time on the image beside two
#                                   busy loops per processor over its time
#                                   alone
#   json-trace-peak-kib             peak resident memory of that run on the
#                                   host build with --trace --json
#   console-line-rate-BAUD          the console's throughput in simulated time
#                                   as a fraction of the line rate, at 115200,
#                                   57600, 19200 and 9600 bit/s
#
# Wall-time figures are the best of three runs; on a shared machine they vary.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in valgrind /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench.sh: $tool is missing; bash Tools/setup.sh installs it" >&2
    exit 1
  fi
done

cmake --preset default >/dev/null
cmake --build --preset default --target console-throughput-bench debug-message-cost brisel-sim \
  Brisel-host-default Brisel-image-default
bin=build/default/bin
sim="$bin/brisel-sim"
image="$bin/image/Brisel-default.efi"
tmp=$(mktemp -d)
busy=()
stop_busy() {
  if [ "${#busy[@]}" -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
trap 'stop_busy; rm -rf "$tmp"' EXIT

figures=()
figure() { figures+=("figure $1 $2"); }

# Console throughput at the four speeds CMOS selects.
"$bin/console-throughput-bench" --benchmark_counters_tabular=true \
  --benchmark_out="$tmp/console.json" --benchmark_out_format=json
while read -r baud fraction; do
  figure "console-line-rate-$baud" "$fraction"
done < <(awk -F': ' '
  /"baud":/ { gsub(/,/, "", $2); baud = sprintf("%.0f", $2) }
  /"line_rate_fraction":/ { gsub(/,/, "", $2); printf "%s %.5f\n", baud, $2 }' "$tmp/console.json")

# The rejected debug message.
calls=1000
valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" --toggle-collect='RejectedDebugMessage*' \
  "$bin/debug-message-cost" "$calls" >/dev/null 2>&1
total=$(awk '/^summary:/ {print $2}' "$tmp/callgrind.out")
echo "rejected debug message: $((total / calls)) instructions from the calling site to the return ($total over $calls calls)"
figure rejected-message-instructions "$((total / calls))"

# The shipped image's size.
size_of_image=$("$sim" image-report --json "$image" | awk -F': ' '/"size_of_image":/ {gsub(/,/, "", $2); print $2}')
echo "image: SizeOfImage $size_of_image bytes"
figure image-size-of-image "$size_of_image"

# Both UARTs stuck, the print level at 0x80000042 and a failed protocol
# installation: the status line and the report wait out the console's
# bounded waits, about a million port accesses (counted, whatever the
# console's waits are).
scenario=(--level-hob 0x80000042 --fail-install --uart 0x3F8=stuck --uart 0x2F8=stuck load)

# Port accesses of one run (counted in its trace), and the best wall time of
# three runs without the trace.
port_accesses() { "$sim" "$@" --trace | awk '$2 ~ /^(in|out)(8|16|32)$/ {n++} END {print n + 0}'; }
best_seconds() {
  local best="" start end
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
  done
  echo "$best"
}
rate() {
  local accesses ns
  accesses=$(port_accesses "$@")
  ns=$(best_seconds "$sim" "$@")
  echo "$accesses $ns" | awk '{printf "%d %d %.0f\n", $1, $2 / 1000000, $1 / ($2 / 1e9)}'
}

read -r accesses ms per_second < <(rate "${scenario[@]}")
echo "simulator, host build: $accesses port accesses in $ms ms, $per_second per second"
figure sim-port-accesses-per-second "$per_second"

read -r accesses ms per_second < <(rate --image "$image" "${scenario[@]}")
echo "simulator, image: $accesses port accesses in $ms ms, $per_second per second"
figure image-port-accesses-per-second "$per_second"

# The same run on the image with every processor shared by two busy loops,
# as on a machine busy with a parallel build and its tests. The image's
# process then gets about half a core, and each crossing also waits until
# brisel-sim has one: a run that crossed at every access, not once per
# lease, would take many times its share. A process that only computes,
# timed alone and beside the same loops, shows what the share alone costs
# (the other load on the machine counts too).
compute=(awk 'BEGIN { for (i = 0; i < 1e8; i++); }')
compute_ns=$(best_seconds "${compute[@]}")
for ((i = 0; i < 2 * $(nproc); i++)); do
  (while :; do :; done) &
  busy+=($!)
done
loaded_ns=$(best_seconds "$sim" --image "$image" "${scenario[@]}")
compute_loaded_ns=$(best_seconds "${compute[@]}")
stop_busy
slowdown=$(echo "$loaded_ns $ms" | awk '{printf "%.2f", $1 / 1e6 / $2}')
echo "simulator, image, beside $((2 * $(nproc))) busy loops: $((loaded_ns / 1000000)) ms, $slowdown times as long as alone"
echo "a process that only computes, beside the same loops: $(echo "$compute_loaded_ns $compute_ns" |
  awk '{printf "%.2f", $1 / $2}') times as long as alone"
figure image-slowdown-under-load "$slowdown"

/usr/bin/time -f '%M' -o "$tmp/peak" "$sim" "${scenario[@]}" --trace --json >/dev/null
peak=$(cat "$tmp/peak")
echo "simulator, host build, --trace --json: peak resident memory $peak KiB"
figure json-trace-peak-kib "$peak"

printf '%s\n' "${figures[@]}"
