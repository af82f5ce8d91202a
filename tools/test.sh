#!/usr/bin/env bash
# The one test command: installs what is missing, builds, starts one Xvfb and one Wine prefix,
# runs every test (native, under Wine, and the sanitizer build with short fuzz passes), then
# stops everything it started. Exits non-zero when any test failed.
#
# Environment: KVLC_JOBS (parallel jobs), KVLC_NO_SANITIZE=1 to skip the sanitizer build,
# KVLC_TESTS=<regex> to run only the tests whose names match (in both builds).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${KVLC_JOBS:-$(nproc)}
start=$(date +%s)

bash tools/install-deps.sh || { echo "test: installing dependencies failed"; exit 2; }

build=build
# The developer aids answer the client's boxes in tests (KVLC_ANSWERS).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVLC_DEVELOPER=ON >/dev/null || exit 2
cmake --build "$build" -j "$jobs" || exit 2

san=0
if [ "${KVLC_NO_SANITIZE:-0}" != 1 ]; then
  san=1
  CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKVLC_WIN32=OFF -DKVLC_SANITIZE=ON -DKVLC_FUZZ=ON -DKVLC_BENCH=OFF >/dev/null || exit 2
  cmake --build build-san -j "$jobs" || exit 2
fi

# --- one X server and one Wine prefix for the whole run ------------------------------------
xvfb_pid=""
wine_dir=/usr/lib/wine
export WINEPREFIX="$top/$build/wineprefix"
alone_prefix="$top/$build/wineprefix-alone"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
export LANG=${LANG:-C.UTF-8}
# Tests that compare with a reference server fail without it here (skipped only when run by hand).
export KVLC_TEST_COMMAND=1
# A test that nears its time-out says where it was waiting (each test's own time-out comes from the
# build; this is ctest's --timeout below). Python programs learn it through tools/timeout.
export KVLC_TEST_TIMEOUT=600
export PYTHONPATH="$top/tools/timeout${PYTHONPATH:+:$PYTHONPATH}"
pulse_pid=""
cups_pid=""
alone_xvfb_pid=""
cleanup() {
  "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX="$alone_prefix" "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
  stop_cups
  [ -n "$pulse_pid" ] && kill "$pulse_pid" >/dev/null 2>&1 && wait "$pulse_pid" 2>/dev/null
  for pid in "$xvfb_pid" "$alone_xvfb_pid"; do
    [ -n "$pid" ] && kill "$pid" >/dev/null 2>&1 && wait "$pid" 2>/dev/null
  done
  rm -f "$fdfile"
}
fdfile=$(mktemp)
trap cleanup EXIT INT TERM

. tools/xvfb.sh
. tools/cups.sh
. tools/no-aslr.sh
# Two displays: the tests that need a display to themselves run one at a time on the second one
# (tools/alone.sh), with a Wine prefix of their own, beside the others on the first.
start_xvfb 1920x1080x24 "$fdfile" || { echo "test: Xvfb did not start"; exit 2; }
alone_xvfb_pid=$xvfb_pid
export KVLC_ALONE_DISPLAY=$DISPLAY
start_xvfb 1920x1080x24 "$fdfile" || { echo "test: Xvfb did not start"; exit 2; }

# One sound server: a private socket and cookie, a 48-kHz null sink whose monitor records what the
# client plays (without rewinds, which would rewrite what the monitor already gave), and a second
# one fed with a 440-Hz tone whose monitor is what the client captures. Wine's winmm reaches it
# through PULSE_SERVER. As root (CI) PulseAudio warns and runs. It runs at a raised, real-time
# priority where that is allowed: Wine's sound driver keeps its own clock and drops what a starved
# sound server has not taken, so a loaded machine would lose sound rather than play it late.
pulse_dir="$top/$build/pulse"
rm -rf "$pulse_dir"
mkdir -p -m 700 "$pulse_dir" "$pulse_dir/.config/pulse"
head -c 256 /dev/urandom >"$pulse_dir/cookie"
chmod 600 "$pulse_dir/cookie"
printf 'default-sample-rate = 48000\nexit-idle-time = -1\nhigh-priority = yes\nnice-level = -11\nrealtime-scheduling = yes\nrealtime-priority = 5\n' >"$pulse_dir/.config/pulse/daemon.conf"
cat >"$pulse_dir/default.pa" <<EOF
load-module module-native-protocol-unix socket=$pulse_dir/native auth-cookie=$pulse_dir/cookie
load-module module-null-sink sink_name=kvlc rate=48000 channels=2 norewinds=1
load-module module-null-sink sink_name=kvlc_mic rate=48000 channels=1
load-module module-sine sink=kvlc_mic frequency=440
set-default-sink kvlc
set-default-source kvlc_mic.monitor
EOF
HOME="$pulse_dir" XDG_RUNTIME_DIR="$pulse_dir" XDG_CONFIG_HOME="$pulse_dir/.config" \
  pulseaudio -n -F "$pulse_dir/default.pa" --daemonize=no --use-pid-file=no --disallow-exit \
  --exit-idle-time=-1 --log-target=file:"$pulse_dir/log" >/dev/null 2>&1 &
pulse_pid=$!
export PULSE_SERVER="unix:$pulse_dir/native" PULSE_COOKIE="$pulse_dir/cookie"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { echo "test: PulseAudio did not start (see $pulse_dir/log)"; exit 2; }

# One print service (private configuration, spool and output under the build tree); Wine's spooler
# lists its queues, so it runs before the prefix starts.
start_cups "$top/$build/cups" || { echo "test: cupsd did not start (see $build/cups/log)"; exit 2; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "${no_aslr[@]}" "$wine_dir/wine64" wineboot -i >/dev/null 2>&1
fi
"${no_aslr[@]}" "$wine_dir/wine64" wineboot -u >/dev/null 2>&1 || true
# Wine's managed windows wait up to two seconds each, at every hide, for a window manager Xvfb
# does not have. The test programs below make and destroy many top-level windows and check nothing
# of a window manager: their windows are unmanaged.
unmanaged="$top/$build/unmanaged.reg"
printf 'REGEDIT4\n' >"$unmanaged"
for program in test_x_windows_win32 test_main_window_win32 test_main_window_startup_win32 test_modeless_dialogs_win32 \
  test_capture_win32 test_branded_box_win32 test_direct2d_win32 test_full_screen_win32 test_cursors_win32 test_clipboard_win32 \
  test_session_dialogs_win32 test_notice_viewer_win32 test_session_lock_win32 test_xdmcp_chooser_win32 \
  test_progress_dialog_win32 test_performance_panel_win32 test_destination_checks_win32 test_foundation_win32 \
  test_session_road; do
  printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s.exe\\X11 Driver]\n"Managed"="N"\n' \
    "$program" >>"$unmanaged"
done
"${no_aslr[@]}" "$wine_dir/wine64" reg import "$unmanaged" >/dev/null 2>&1 || true
# The second prefix starts as a copy of the first once its server has written the registry (files
# hard-linked: a file the tests change in place was shared before as well); both servers then stay.
"$wine_dir/wineserver" -w
rm -rf "$alone_prefix"
cp -al "$WINEPREFIX" "$alone_prefix" || { echo "test: copying the Wine prefix failed"; exit 2; }
for f in "$alone_prefix"/*.reg; do cp --remove-destination "$WINEPREFIX/${f##*/}" "$f"; done
export KVLC_ALONE_WINEPREFIX="$alone_prefix"
"$wine_dir/wineserver" -p >/dev/null 2>&1
WINEPREFIX="$alone_prefix" "$wine_dir/wineserver" -p >/dev/null 2>&1

# --- tests ----------------------------------------------------------------------------------
status=0
filter=()
[ -n "${KVLC_TESTS:-}" ] && filter=(-R "$KVLC_TESTS")
# Every Wine process of the tests starts without address-space randomization (tools/no-aslr.sh).
"${no_aslr[@]}" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "${filter[@]}" || status=1
if [ $san = 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-san -j "$jobs" --output-on-failure --timeout 600 "${filter[@]}" || status=1
fi

echo "test: finished in $(( $(date +%s) - start ))s, status $status"
exit $status
