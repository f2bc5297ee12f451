#!/usr/bin/env bash
# Sets everything up, builds the program and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -- quillmark
exec "$here/build/desktop/quillmark" "$@"
