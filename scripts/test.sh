#!/usr/bin/env bash
# Sets everything up and runs every test: once in a normal build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=$(nproc)

echo "[test] normal build"
"$here/scripts/build.sh" "$here/build" -DQM_WERROR=ON
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

echo "[test] sanitizer build"
"$here/scripts/build.sh" "$here/build-asan" -DQM_SANITIZE=ON -DQM_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")
echo "[test] all passed"
