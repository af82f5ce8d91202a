#!/bin/sh
# Makes VideoProbeStream.h264, the H.264 picture the start-up probe decodes: High profile, level
# 4.0, 4:2:0 8-bit, picture order count type 2, one reference frame, 1920 x 1056 without cropping,
# one IDR picture in four slices, no SEI. Needs Debian's ffmpeg with libx264.
set -e
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1056:rate=1 -frames:v 1 \
  -c:v libx264 -profile:v high -level 4.0 -pix_fmt yuv420p -crf 32 \
  -x264-params slices=4:ref=1:bframes=0 -bsf:v filter_units=remove_types=6 \
  -f h264 VideoProbeStream.h264
