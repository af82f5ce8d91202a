#!/bin/sh
# Runs a test that needs the display to itself (the pointer, the focus, the stacking, what the
# screen shows): alone.sh <command> [arguments]. The test command keeps a second X display and
# Wine prefix for these tests (KVLC_ALONE_DISPLAY, KVLC_ALONE_WINEPREFIX), used by one test at a
# time (resource lock display_alone), so that they run beside the other tests instead of stopping
# them. Without that pair (ctest by hand) the test runs on the current display and prefix.
if [ -n "${KVLC_ALONE_DISPLAY:-}" ] && [ -n "${KVLC_ALONE_WINEPREFIX:-}" ]; then
  DISPLAY=$KVLC_ALONE_DISPLAY
  WINEPREFIX=$KVLC_ALONE_WINEPREFIX
  export DISPLAY WINEPREFIX
fi
exec "$@"
