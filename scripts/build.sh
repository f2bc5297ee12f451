#!/usr/bin/env bash
# Configures and builds the project, one compiler job per processor.
# Usage: scripts/build.sh [build-dir] [cmake options...] [-- targets...]
# Without targets everything is built.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$here/build"}
shift || true
options=()
while (($#)) && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
shift || true  # the "--"
targets=("$@")
cmake -S "$here" -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}
