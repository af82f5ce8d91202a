#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent and quiet; returns at once when everything is already there.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  cmake ninja-build ccache g++ pkg-config clang libclang-rt-14-dev libomp-14-dev
  # Win32 world: winelib and an X server for the windows
  wine64 wine64-tools xvfb xauth x11-utils xdotool
  # Wine's own fonts (GDI+'s generic sans-serif family: the copy overlay and the watermark)
  fonts-wine
  # screenshots of the X screen (the demo, the presenter's pixel tests)
  x11-apps netpbm
  # tests and benchmarks
  catch2 libbenchmark-dev python3
  # source formatting (tools/format.sh)
  clang-format
  # the session test server (tools/testserver): chunk compression
  python3-lz4 python3-zstandard
  # the copy audit's JPEG images decoded by the test server
  python3-pil
  # request-trace stamp files decoded by the tests
  python3-cbor2
  # libraries of the portable world
  libssl-dev openssl libcurl4-openssl-dev libzstd-dev liblz4-dev zlib1g-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libyuv-dev libdav1d-dev
  libavcodec-dev libavutil-dev libopus-dev libpixman-1-dev libminizip-dev
  libcjson-dev libusb-1.0-0-dev
  # the public USB id list (vendor and product names built into the client)
  usb.ids
  # the X reference server's client side (and its shared-memory images), Mesa for WGL under Wine
  libx11-dev libxext-dev libxrender-dev libxcb1-dev libgl1-mesa-dri
  # Mesa's off-screen library: Wine draws GL into memory device contexts (GLX pixmaps) only with it
  libosmesa6
  # Khronos' GL registry (gl.xml): the GLX tests' command layouts are generated from it
  khronos-api
  # real peers of the network and sound tests; fixture making
  dante-server tinyproxy pulseaudio pulseaudio-utils ffmpeg
  # zip archives made and read by other tools for the zip stream tests
  zip libarchive-tools
  # an authenticating HTTP proxy (Basic, Digest, NTLM) for the proxy tunnel tests
  squid
  # the PC/SC service (no reader) and its client library for the smart-card status monitor
  pcscd libpcsclite-dev
  # the channels' audio DSP and smart-card service, the USB channel (FreeRDP 2 and WinPR 2, called
  # through narrow bridges); sox makes the reference ADPCM blocks of the sound tests
  freerdp2-dev libfreerdp-client2-2 libwinpr2-dev sox
  # a virtual smart card and reader for the PC/SC tests, and a card tool driving them
  vsmartcard-vpcd vsmartcard-vpicc opensc
  # a print service of the tests' own (raw and PDF queues) and the tools that read its output
  cups-daemon cups-client cups-core-drivers printer-driver-cups-pdf ghostscript poppler-utils
  # the reference server's window redirection and damage events (client side)
  libxcomposite-dev libxdamage-dev
  # a headless browser that runs the performance panel's page in its test
  chromium-headless-shell
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Services installed by the packages are started by the tests that need them, never at boot.
for svc in danted tinyproxy squid pcscd cups cups-browsed; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
