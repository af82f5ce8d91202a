#!/usr/bin/env bash
# Builds the client and runs it under Wine on the current X display against the demo session.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kvlc
export WINEPREFIX=${WINEPREFIX:-$top/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree=;mshtml="
if [ -z "${DISPLAY:-}" ]; then
  echo "run-demo: no X display (set DISPLAY)"; exit 2
fi
exec /usr/lib/wine/wine64 build/src/shell/kvlc.exe.so "$@"
