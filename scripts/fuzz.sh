#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for a while, as many at once as there
# are processors to use (nproc).
#
#   scripts/fuzz.sh [seconds] [build-dir]
#
# seconds: how long each target runs (default 20). build-dir: the fuzz build
# (default build-fuzz), configured with clang-19 and QM_FUZZ=ON and built
# here when needed. Each target starts from its checked-in seeds
# (fuzz/corpus/<reader>/), copied to a scratch folder so that the inputs it
# finds never land in the tree, with its token list (fuzz/dict/<reader>.dict).
# QM_FUZZ_ONLY="json_text manifest" runs only the targets named; QM_JOBS sets
# the build's parallel jobs.
#
# Prints each target's executions and coverage (libFuzzer's cov and ft) and
# fails when any target reports a finding (crash, sanitizer report, leak,
# timeout, out of memory, or an input that took a second or more: a reader
# whose cost grows faster than its input shows so on inputs this short);
# the finding's input and log are kept in the scratch folder, whose path is
# printed.
set -euo pipefail

seconds=${1:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$here/build-fuzz}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [seconds] [build-dir]" >&2; exit 2; }

# The longest input a target is handed: 4096 bytes, or what its file
# fuzz/<reader>.max_len says (enough for the forms it reads: a path past the
# 4096-byte limit, an image header with segments before its frame, CSV text
# past its delimiter sample, a stored credential past its 8192-byte cap),
# short enough to keep the runs quick.
max_len_of() {
  local file="$here/fuzz/$1.max_len"
  if [ -f "$file" ]; then cat "$file"; else echo 4096; fi
}
# Every target has its seeds, so the seed folders name them all.
targets=(${QM_FUZZ_ONLY:-$(cd "$here/fuzz/corpus" && ls)})

configure() {
  if [ -f "$build/CMakeCache.txt" ] && grep -q '^QM_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    return
  fi
  echo "[fuzz] configuring $build"
  CC=clang-19 CXX=clang++-19 cmake -S "$here" -B "$build" -G Ninja -DQM_WERROR=ON -DQM_FUZZ=ON \
    >/dev/null
}

build_targets() {
  echo "[fuzz] building the fuzz targets"
  local jobs=()
  [ -n "${QM_JOBS:-}" ] && jobs=(-j "$QM_JOBS")
  ninja -C "$build" "${jobs[@]}" qm_fuzzers | grep -v '^\[' || true
  for t in "${targets[@]}"; do
    [ -x "$build/fuzz/qm_fuzz_$t" ] || { echo "[fuzz] qm_fuzz_$t did not build" >&2; exit 1; }
  done
}

# "executions cov ft" from a libFuzzer log.
figures() {
  local log=$1 runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  echo "${runs:-?} ${cov:-?} ${ft:-?}"
}

run_target() {
  local t=$1 dir=$2
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  cp "$here/fuzz/corpus/$t/"* "$dir/corpus/$t/"
  local dict=()
  [ -f "$here/fuzz/dict/$t.dict" ] && dict=(-dict="$here/fuzz/dict/$t.dict")
  # libFuzzer counts whole seconds from its start and stops once past its
  # limit: a limit of N ends the run N + 1 s after it began.
  "$build/fuzz/qm_fuzz_$t" "$dir/corpus/$t" "${dict[@]}" \
    -max_total_time="$((seconds > 1 ? seconds - 1 : 1))" -max_len="$(max_len_of "$t")" \
    -timeout=10 -rss_limit_mb=2048 -report_slow_units=1 -print_final_stats=1 -artifact_prefix="$dir/findings/$t/" \
    >"$dir/$t.log" 2>&1 || return 1
  # libFuzzer only reports a slow input (seeds included) and goes on: its
  # "Slowest unit" line, and the input kept as slow-unit-<sha1>. It is timed
  # again once every target has ended (slow_again), so that a stall of a
  # loaded machine is not taken for a slow reader.
  if compgen -G "$dir/findings/$t/slow-unit-*" >/dev/null; then touch "$dir/$t.slow"; fi
}

# Whether one of the target's slow inputs, run alone, still takes a second
# or more; its time is added to the target's log.
slow_again() {
  local t=$1 dir=$2 unit ms
  for unit in "$dir/findings/$t"/slow-unit-*; do
    ms=$("$build/fuzz/qm_fuzz_$t" "$unit" 2>&1 | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p')
    echo "[fuzz] $(basename "$unit") alone: ${ms:-?} ms" >>"$dir/$t.log"
    if [ -z "$ms" ] || ((ms >= 1000)); then
      echo "[fuzz] an input took a second or more: $(grep -m1 'Slowest unit' "$dir/$t.log")" \
        >>"$dir/$t.log"
      return 0
    fi
  done
  return 1
}

configure
build_targets

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qm-fuzz.XXXXXX")
# As many targets at once as there are processors to use; each leaves a
# mark when it ends without a finding.
running=0
for t in "${targets[@]}"; do
  if ((running >= $(nproc))); then
    wait -n || true
    running=$((running - 1))
  fi
  (run_target "$t" "$scratch" && touch "$scratch/$t.ok") &
  running=$((running + 1))
done
wait || true
for t in "${targets[@]}"; do
  if [ -f "$scratch/$t.slow" ] && slow_again "$t" "$scratch"; then rm -f "$scratch/$t.ok"; fi
done

failed=()
printf '%-16s %12s %8s %8s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  if [ -f "$scratch/$t.ok" ]; then result=ok; else result=FINDING; failed+=("$t"); fi
  read -r runs cov ft < <(figures "$scratch/$t.log")
  printf '%-16s %12s %8s %8s  %s\n' "$t" "$runs" "$cov" "$ft" "$result"
done

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "[fuzz] qm_fuzz_$t found a fault; its log ends:" >&2
    tail -n 30 "$scratch/$t.log" >&2
    echo "[fuzz] input kept in $scratch/findings/$t/" >&2
  done
  exit 1
fi
rm -rf "$scratch"
echo "[fuzz] ${#targets[@]} targets, ${seconds} s each: no finding"
