#!/usr/bin/env bash
# Sets everything up, builds and runs every test, in stages that each report
# their wall and processor time (the summary at the end, also on failure):
#
#   install    the Debian and npm packages the build and the tests need
#   format     every C++ file as the pinned clang-format writes it
#   configure  two build folders, both with warnings as errors:
#                build-asan  everything with clang, every test under
#                            AddressSanitizer and UBSan, with the test hooks
#                            (QM_TEST_HOOKS) and the fuzz targets (QM_FUZZ)
#                build       the program, its tests and the benchmarks as
#                            released, with g++: optimised, without the test
#                            hooks (so without the *_hooks_test.cc files)
#   build      both folders
#   tests      every test of build-asan
#   rel-tests  every test of build: the program people run, built by the
#              other compiler (whose order of evaluation and lifetimes of
#              temporaries differ from clang's)
#   fuzz       every fuzz target of build-asan, about two minutes in all
#              (scripts/fuzz.sh)
#   bench      the search benchmark of build on a notebook of 1,000 pages
#   linear     every reader of outside bytes at doubling sizes up to 512 KiB:
#              fails when a reader's cost grows faster than its input
#              (bench/linear_bench.cc; --full measures up to each cap)
#   host-bench the paired-host transport's transfers beside curl's, at 64 MiB
#   backup-bench a backup and a restore beside restic's, on a notebook of 20 MiB
#
# Compiler jobs and test runs follow the processors this script may use
# (nproc), so `taskset -c 0,1 scripts/test.sh` measures a two-core machine.
# One sanitizer test more runs than there are processors, and two released
# ones for each: many tests spend part of their time waiting on a child
# process, a socket or the disk.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
test_jobs=$((jobs + 1))
asan=$here/build-asan
plain=$here/build
# The compilers of the sanitizer build: clang, which also builds the fuzz
# targets (libFuzzer) from the same objects. The released program is always
# built with the system's g++, so both compilers keep the tree warning-free.
asan_cc=clang-19
asan_cxx=clang++-19

# ---- stage timing -----------------------------------------------------------

ticks=$(getconf CLK_TCK)
report=()

# Processor time of this shell and every child it has waited for, in seconds.
cpu_seconds() {
  awk -v t="$ticks" '{ printf "%.1f", ($14 + $15 + $16 + $17) / t }' "/proc/$$/stat"
}

# stage <name> <command...>: runs the command as the named stage.
stage() {
  local name=$1
  shift
  echo "[test] stage $name"
  current=$name
  local wall0=$EPOCHREALTIME cpu0
  cpu0=$(cpu_seconds)
  "$@"
  current=
  report+=("$(awk -v n="$name" -v w0="$wall0" -v w1="$EPOCHREALTIME" -v c0="$cpu0" \
    -v c1="$(cpu_seconds)" 'BEGIN { printf "%-10s %8.1f s %8.1f s", n, w1 - w0, c1 - c0 }')")
}

summary() {
  local status=$?
  [ -n "${test_scratch:-}" ] && rm -rf "$test_scratch"
  local total
  total=$(awk -v w0="$start_wall" -v w1="$EPOCHREALTIME" -v c1="$(cpu_seconds)" \
    'BEGIN { printf "%-10s %8.1f s %8.1f s", "total", w1 - w0, c1 }')
  echo "[test] ---- times on $jobs processor(s) ---------------------"
  echo "[test] stage          wall  processor"
  local line
  for line in "${report[@]}"; do echo "[test] $line"; done
  echo "[test] $total"
  local dirs=()
  for d in "$asan" "$plain"; do [ -d "$d" ] && dirs+=("$d"); done
  if ((${#dirs[@]})); then
    echo "[test] build folders: $(du -sch "${dirs[@]}" | tail -1 | cut -f1)" \
      "($(du -sh "${dirs[@]}" | sed "s#$here/##" | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }'))"
  fi
  if ((status == 0)); then
    echo "[test] all passed"
  else
    echo "[test] FAILED${current:+ in stage $current}"
  fi
}

start_wall=$EPOCHREALTIME
current=
trap summary EXIT

# ---- the stages -------------------------------------------------------------

configure() {
  # Line tables are all the sanitizers' reports need, and unoptimised code
  # compiles fastest. The tests' own code goes without line tables (a failed
  # expectation names its line itself) and without UBSan, which guards the
  # libraries: some 30% less of its compile time; AddressSanitizer still
  # checks every byte it reads of what the libraries hand back. The
  # released program is optimised as usual, without debug information.
  # The two folders are configured side by side: each cmake spends most of
  # its time waiting on the compiler checks and pkg-config it starts one at
  # a time.
  cmake -S "$here" -B "$asan" -G Ninja -DCMAKE_C_COMPILER="$asan_cc" -DCMAKE_CXX_COMPILER="$asan_cxx" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DQM_TEST_CODE_FLAGS="-g0 -fno-sanitize=undefined" \
    -DQM_SANITIZE=ON -DQM_WERROR=ON -DQM_TEST_HOOKS=ON -DQM_FUZZ=ON >/dev/null &
  local asan_cmake=$!
  cmake -S "$here" -B "$plain" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQM_WERROR=ON -DQM_TEST_HOOKS=OFF >/dev/null &
  local plain_cmake=$!
  local status=0
  wait "$asan_cmake" || status=$?
  wait "$plain_cmake" || status=$?
  return "$status"
}

build() {
  cmake --build "$asan" --parallel "$jobs"
  cmake --build "$plain" --parallel "$jobs"
}

# The tests' temporary folders (TMPDIR) go to a memory file system where
# the machine has one: the tests commit SQLite transactions and write
# bundles by the thousand, and each commit's wait for the disk is time in
# which nothing runs. The programs' behaviour is the same there (the kill
# tests kill processes, not the machine); the folder goes when the run ends.
# A folder whose files cannot be run (mounted noexec) would not do: some
# tests run scripts they write there.
test_scratch=
make_test_scratch() {
  test_scratch=$(mktemp -d /dev/shm/qm-tests.XXXXXX 2>/dev/null) || return 0
  printf '#!/bin/sh\n' >"$test_scratch/runs" && chmod +x "$test_scratch/runs" &&
    "$test_scratch/runs" 2>/dev/null && rm "$test_scratch/runs" && return 0
  rm -rf "$test_scratch"
  test_scratch=
}
in_test_scratch() {
  if [ -n "$test_scratch" ]; then TMPDIR=$test_scratch "$@"; else "$@"; fi
}

# AddressSanitizer keeps freed blocks poisoned in a quarantine of 16 MiB
# rather than its 256 MiB: a use after free is still caught until the next
# 16 MiB of frees push the block out, and the hundreds of program processes
# the tests start reuse freed memory sooner instead of faulting in fresh
# pages for up to 256 MiB of it, which cost a fifth of the headless suites'
# time.
run_tests() {
  (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1 \
     in_test_scratch ctest --output-on-failure -j "$test_jobs")
}

# The released build's tests wait on child processes and sockets more than
# the sanitizer build's, which keep the processors busy: twice as
# many run at once. The front end's tests do not depend on the build, and the
# sanitizer stage has run them.
run_release_tests() {
  (cd "$plain" && in_test_scratch ctest --output-on-failure -j "$((2 * jobs))" -E '^qm_web_tests$')
}

# Every fuzz target for an equal share of about two minutes of wall time on
# the processors there are, less a second for each run's start and end (20 s
# each at most, 3 s at least: a thousand executions or more under the
# sanitizers, enough for the shallow faults a change brings), so that the
# stage stays short as targets are added; each target's seeds also run as a
# test of their own.
fuzz_all() {
  local targets seconds
  targets=$(ls "$here/fuzz/corpus" | wc -l)
  seconds=$((120 * jobs / targets - 1))
  ((seconds > 20)) && seconds=20
  ((seconds < 3)) && seconds=3
  "$here/scripts/fuzz.sh" "$seconds" "$asan"
}

# The tree as the pinned clang-format writes it (.clang-format), which
# install-deps.sh installs: a file it would change fails the stage, with
# each line it would change named.
check_format() {
  (cd "$here" && git ls-files -z '*.cc' '*.h' |
    xargs -0 -n 64 -P "$jobs" clang-format-19 --dry-run --Werror) ||
    { echo "[test] the files above are not as clang-format-19 writes them (clang-format-19 -i)"; return 1; }
}

# Test support stays out of the program: only tests, fuzz targets and
# benchmarks may include testing/.
if git -C "$here" grep -n '#include "testing/' -- '*.cc' '*.h' ':!testing/' ':!*_test.cc' ':!fuzz/' ':!bench/'; then echo "[test] the files above include test support (testing/)"; exit 1; fi
# Libraries compile in unity batches, where an anonymous namespace is shared
# by every file of the batch: a file keeps its helpers in a namespace named
# after it.
if git -C "$here" grep -nE '^\s*namespace \{' -- '*.cc' '*.h' ':!testing/' ':!*_test.cc' ':!fuzz/' ':!bench/'; then echo "[test] the files above keep helpers in 'namespace {', not in a namespace named after the file"; exit 1; fi
# A file's helpers are its own: no file reaches into the `<name>_detail` or
# `<ns>::detail` namespace of another (scripts/check_private_reaches.sh).
"$here/scripts/check_private_reaches.sh" "$here" || exit 1
stage install "$here/scripts/install-deps.sh"
# The tests start python3 hundreds of times (the object store's fixture and
# its other client, the archive and snapshot readers). Where python3 on PATH
# is a version manager's shim (pyenv's, a shell script that looks up the
# interpreter: about 0.2 s of each start), the interpreter's own folder goes
# first on PATH, so that every start is the interpreter's alone.
PATH="$(python3 -c 'import os, sys; print(os.path.dirname(sys.executable))'):$PATH"
export PATH
stage format check_format
stage configure configure
stage build build
make_test_scratch
stage tests run_tests
stage rel-tests run_release_tests
stage fuzz fuzz_all
stage bench "$plain/bench/qm_search_query_bench" --pages=1000
stage linear "$plain/bench/qm_linear_bench"
stage host-bench "$plain/bench/qm_host_transport_bench" --mib=64
stage backup-bench "$plain/bench/qm_backup_bench" --mib=20 --repetitions=1
