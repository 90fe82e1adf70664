#!/usr/bin/env bash
# Fuzzes one target with libFuzzer's -jobs: each job is one fuzzing process
# that runs from the seeds for the time given, as many at once as -workers
# says. They all write the inputs they find to one fresh CORPUS and do not
# read each other's (-reload=0: reading thousands of new files every second
# cost more than the fuzzing). Each job logs to WORK/fuzz-N.log; libFuzzer
# shows the log of a job that failed, whose input it writes where
# -artifact_prefix says. Then the inputs that all the jobs executed are
# counted.
#
# Usage: fuzz-jobs.sh CORPUS WORK FUZZER OPTIONS... [SEED FOLDERS...]
set -uo pipefail
corpus=$1 work=$2
shift 2
rm -rf "$corpus" "$work" && mkdir -p "$corpus" "$work" && cd "$work" || exit 1
"$@"
status=$?
cat fuzz-*.log | awk '/^stat::number_of_executed_units:/ { n += $2; jobs++ }
  END { printf "%d jobs executed %d inputs in all\n", jobs, n }'
exit "$status"
