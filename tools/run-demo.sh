#!/usr/bin/env bash
# Builds the client, starts the test server's demo session on loopback, runs the client under
# Wine against it (pinned to the server's generated certificate) and stops the server after.
# On the display in DISPLAY the session stays until its window is closed; without DISPLAY an Xvfb
# is started for the run, the session ends by itself and a screenshot of the Xvfb screen is
# written to build/demo-screenshot.png. Arguments are passed to the client.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVLC_DEVELOPER=ON >/dev/null
cmake --build build --target kvlc
export WINEPREFIX=${WINEPREFIX:-$top/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree=;mshtml="
# The client's boxes and dialogs are answered with their default buttons and logged; set
# KVLC_ANSWERS to choose other answers ("box=2,106=34026", see src/shell/MessageBoxes.h).
export KVLC_ANSWERS=${KVLC_ANSWERS:-default}
. tools/no-aslr.sh

work=$(mktemp -d)
server_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    # Wine's helper processes hold the display: end them before the X server they use.
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
  exec 9>"$work/display"
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  exec 9>&-
  export DISPLAY=":$(head -n1 "$work/display")"
fi
[ -f "$WINEPREFIX/system.reg" ] || "${no_aslr[@]}" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1

stay=--stay
[ -n "$xvfb_pid" ] && stay=""
/usr/bin/python3 tools/testserver/server.py --demo $stay --events "$work/events" >"$work/server" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server" ] && break; sleep 0.1; done
read -r port certfp < <(/usr/bin/python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).readline()); print(d["port"], d["certfp"])' "$work/server")
echo "run-demo: demo session on 127.0.0.1:$port"

status=0
# The client keeps its settings and logs in its start folder: build/demo, not the project's root.
mkdir -p build/demo
(cd build/demo && exec "${no_aslr[@]}" /usr/lib/wine/wine64 ../src/app/kvlc.exe.so -server "127.0.0.1:$port" -certfp "$certfp" -cookie demo "$@") &
client_pid=$!
if [ -n "$xvfb_pid" ]; then
  # After the demo scene the server pauses 8 s before it ends the session: the screenshot is
  # taken 5 s into that pause (Direct2D's first frame under Wine's software renderer takes seconds).
  for _ in $(seq 600); do
    grep -q '"seconds": 8.0' "$work/events" 2>/dev/null && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 5
  if xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >build/demo-screenshot.png; then
    echo "run-demo: screenshot in build/demo-screenshot.png"
  else
    echo "run-demo: no screenshot"
  fi
fi
wait "$client_pid" || status=$?

echo "run-demo: what the server saw:"
/usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    kind = e.pop("event")
    print("  %-8s %s" % (kind, " ".join("%s=%s" % kv for kv in e.items())))
' "$work/events"
echo "run-demo: the client exited with $status"
exit $status
