#!/usr/bin/env bash
# Runs every fuzzer built in BUILD_DIR for SECONDS each, JOBS at a time, and prints one line per
# fuzzer as it ends: executions, time, coverage (cov/ft of libFuzzer's last status line) and
# crashes.
# Each fuzzer starts from its seeds in fuzz/corpus/NAME and grows a working corpus of its own in
# BUILD_DIR/fuzz-corpus/NAME. An input that made it fail is copied to fuzz/regressions/NAME, where
# the ordinary test build replays it; the run then fails.
# With KZ_FUZZ_SEED set, every fuzzer draws its mutations from that seed and starts from its
# seeds alone (the working corpus is emptied first), so that runs of one tree follow nearly the
# same path: what a target does by chance of its own (unpredictable file names, the clock,
# threads) still lets them part after a while.
#   fuzz/run.sh BUILD_DIR SECONDS JOBS
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 3 ]; then echo "usage: fuzz/run.sh BUILD_DIR SECONDS JOBS" >&2; exit 2; fi
build=$1 seconds=$2 jobs=$3
for count in seconds jobs; do
  [[ ${!count} =~ ^[1-9][0-9]{0,6}$ ]] ||
    { echo "fuzz/run.sh: ${count^^}: '${!count}' is not a whole number from 1 to 9999999" >&2; exit 2; }
done
# The targets' machine roots go to memory where there is a tmpfs: the INI and session targets
# write, rename and map files on every input.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

run_one() {  # run_one EXECUTABLE
  local exe=$1 name
  name=$(basename "$exe" _fuzzer)
  local corpus="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts" "fuzz/corpus/$name"
  rm -f "$artifacts"/*
  local seed=()
  if [ -n "${KZ_FUZZ_SEED:-}" ]; then
    seed=(-seed="$KZ_FUZZ_SEED")
    rm -f "$corpus"/*
  fi
  "$exe" "${seed[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$name" \
    >"$build/fuzz-$name.log" 2>&1
}

summary() {  # summary NAME: the figures of its log; false when it found something
  local name=$1 log="$build/fuzz-$1.log" artifacts="$build/fuzz-artifacts/$1"
  local runs time status found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  status=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  found=$(find "$artifacts" -type f | wc -l)
  printf '%-18s executions %-10s time %-6s %-22s crashes %s\n' \
    "$name" "${runs:-?}" "${time:-?}s" "${status:-cov: ? ft: ?}" "$found"
  if [ "$found" -gt 0 ]; then
    mkdir -p "fuzz/regressions/$name"
    cp "$artifacts"/* "fuzz/regressions/$name/"
    echo "  kept in fuzz/regressions/$name: $(cd "$artifacts" && ls | tr '\n' ' ')(log: $log)"
    return 1
  fi
  grep -q '^Done [0-9]* runs' "$log" || { echo "  did not finish (log: $log)"; return 1; }
}

fuzz_one() {  # fuzz_one EXECUTABLE: runs it and prints its line; false when it found something
  run_one "$1"
  summary "$(basename "$1" _fuzzer)"
}

fuzzers=("$build"/fuzz/*_fuzzer)
[ -x "${fuzzers[0]}" ] || { echo "fuzz/run.sh: no fuzzer built in $build/fuzz" >&2; exit 1; }
echo "fuzzing ${#fuzzers[@]} targets for ${seconds}s each, $jobs at a time"
status=0 running=0
for exe in "${fuzzers[@]}"; do
  fuzz_one "$exe" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
