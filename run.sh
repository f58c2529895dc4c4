#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the server in the
# current directory, which holds its data. Arguments are passed to the server.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps"
if [ ! -f "$here/src/main.cpp" ]; then
  echo "run.sh: the server is not built yet." >&2
  exit 1
fi
(cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release --target server)
exec "$here/build/release/server" "$@"
