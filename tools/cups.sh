# Sourced by the scripts that need a print service of their own.
# start_cups DIR: starts a private cupsd whose configuration, spool and output live in DIR (made
# afresh), reached through a socket there. Queues: "kvlc_raw" (the default) and "kvlc_PDF_raw",
# raw queues whose last job replaces DIR/out/<queue> byte for byte (each job also kept as
# DIR/out/<queue>.job<id>), and a cups-pdf queue named in
# KVLC_CUPS_PDF_QUEUE whose PDF files land in DIR/out/cups-pdf. Sets cups_pid and exports
# CUPS_SERVER (before the Wine prefix starts: Wine's spooler lists the queues it finds there),
# KVLC_CUPS_OUT and KVLC_CUPS_PDF_QUEUE. Returns 1 when it did not start.
# stop_cups: ends that cupsd and removes the cups-pdf queue's settings file.
#
# cups-pdf reads its settings only from /etc/cups, one file per device ("cups-pdf:/NAME" reads
# cups-pdf-NAME.conf): the name carries a hash of DIR so that two build trees never share that file.
start_cups() {
  local dir=$1 f q
  rm -rf "$dir"
  mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" \
    "$dir/out/cups-pdf" "$dir/cups-pdf-spool" "$dir/bin/backend"
  chmod 755 "$dir" "$dir/out"
  chmod 777 "$dir/out/cups-pdf"

  # The service's own programs, and one backend more: "kvlcfile:PATH" replaces PATH with the job's
  # bytes in one move and keeps them as PATH.job<id> (owner-only, so the service runs it as root).
  for f in /usr/lib/cups/*; do [ "$f" = /usr/lib/cups/backend ] || ln -s "$f" "$dir/bin/"; done
  for f in /usr/lib/cups/backend/*; do ln -s "$f" "$dir/bin/backend/"; done
  printf '%s\n' '#!/bin/sh' \
    '[ $# -eq 0 ] && { echo "file kvlcfile \"Unknown\" \"Test output file\""; exit 0; }' \
    'out=${DEVICE_URI#kvlcfile:}' \
    'if [ $# -ge 6 ]; then cat "$6" >"$out.part"; else cat >"$out.part"; fi || exit 1' \
    'chmod 644 "$out.part" && cp "$out.part" "$out.job$1" && mv -f "$out.part" "$out"' \
    >"$dir/bin/backend/kvlcfile"
  chmod 700 "$dir/bin/backend/kvlcfile"

  cat >"$dir/cups-files.conf" <<EOF
ServerRoot $dir/etc
ServerBin $dir/bin
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/printcap
SystemGroup root
EOF
  cat >"$dir/cupsd.conf" <<EOF
Listen $dir/cups.sock
LogLevel ${KVLC_CUPS_LOGLEVEL:-warn}
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
PreserveJobFiles No
PreserveJobHistory Yes
MaxJobs 0
# A job whose backend fails is dropped; the queue stays enabled, so one test's failure does not
# leave every later job pending.
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/stdout" 2>&1 &
  cups_pid=$!
  export CUPS_SERVER="$dir/cups.sock"
  # lpstat -r answers 0 either way: its text tells.
  for _ in $(seq 100); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.1; done
  lpstat -r 2>/dev/null | grep -q "is running" || return 1

  for q in kvlc_raw kvlc_PDF_raw; do
    lpadmin -p "$q" -v "kvlcfile:$dir/out/$q" -E -o printer-is-shared=false || return 1
  done
  lpadmin -d kvlc_raw || return 1
  KVLC_CUPS_PDF_QUEUE="kvlc_cups_pdf_$(printf '%s' "$dir" | md5sum | cut -c1-8)"
  cups_pdf_conf="/etc/cups/cups-pdf-$KVLC_CUPS_PDF_QUEUE.conf"
  cat >"$cups_pdf_conf" <<EOF
Out $dir/out/cups-pdf
AnonDirName $dir/out/cups-pdf
Spool $dir/cups-pdf-spool
Log $dir/log
UserPrefix
TitlePref 1
EOF
  lpadmin -p "$KVLC_CUPS_PDF_QUEUE" -v "cups-pdf:/$KVLC_CUPS_PDF_QUEUE" -E -o printer-is-shared=false \
    -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null || return 1
  export KVLC_CUPS_OUT="$dir/out" KVLC_CUPS_PDF_QUEUE
}

stop_cups() {
  [ -n "${cups_pid:-}" ] && kill "$cups_pid" >/dev/null 2>&1 && wait "$cups_pid" 2>/dev/null
  [ -n "${cups_pdf_conf:-}" ] && rm -f "$cups_pdf_conf"
  cups_pid=""
}
