# Sourced by the scripts that need an X server of their own.
# start_xvfb SCREEN FILE: starts Xvfb on a free display with screen SCREEN (WxHxD), its display
# number written to FILE; sets xvfb_pid and exports DISPLAY. Returns 1 when it did not start.
start_xvfb() {
  exec 9>"$2"
  Xvfb -displayfd 9 -screen 0 "$1" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$2" ] && break; sleep 0.1; done
  exec 9>&-
  local display
  display=$(head -n1 "$2")
  [ -n "$display" ] || return 1
  export DISPLAY=":$display"
}
