#!/bin/sh
# Makes the video stream of the drawing scene (run once; the results are committed): three 64 x 48
# H.264 pictures without B-frames (each access unit gives its picture at once), Annex B with an
# access unit delimiter in front of every picture, and the last picture as 4-byte B, G, R, A
# (chroma taken from the nearest sample, as the decoders do). Needs Debian's ffmpeg with libx264.
set -e
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=64x48:rate=10" -frames:v 3 -c:v libx264 \
  -pix_fmt yuv420p -profile:v high -x264-params "aud=1:bframes=0:keyint=30" \
  -bsf:v filter_units=remove_types=6 -f h264 scene_video.h264
ffmpeg -hide_banner -loglevel error -y -i scene_video.h264 -vf "select=eq(n\,2),scale=flags=neighbor+accurate_rnd+full_chroma_int" \
  -pix_fmt bgra -frames:v 1 -f rawvideo scene_video.last.bgra
