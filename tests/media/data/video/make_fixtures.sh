#!/bin/sh
# Makes the small video streams of the decoder tests (run once; the results are committed).
# H.264 as Annex B with an access unit delimiter in front of every picture; AV1 in IVF.
# Needs Debian's ffmpeg with libx264 and libaom.
set -e
cd "$(dirname "$0")"
src="testsrc2=size=64x48:rate=10"
x264() {  # name pix_fmt profile [extra x264 params] [extra ffmpeg options]
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$src" -frames:v 8 -c:v libx264 \
    -pix_fmt "$2" -profile:v "$3" -x264-params "aud=1:bframes=2:keyint=30${4}" $5 \
    -bsf:v filter_units=remove_types=6 -f h264 "$1.h264"
}
x264 h264_420 yuv420p high
x264 h264_422 yuv422p high422
x264 h264_444 yuv444p high444
x264 h264_420p10 yuv420p10le high10
x264 h264_420_full yuv420p high "" "-color_range pc"
x264 h264_420_bt709 yuv420p high "" "-colorspace bt709 -color_primaries bt709 -color_trc bt709"
# The same scene at another size: appended to h264_420 it changes the picture size mid-stream.
src="testsrc2=size=80x64:rate=10"
x264 h264_420_80x64 yuv420p high
src="testsrc2=size=64x48:rate=10"
aom() {  # name pix_fmt
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$src" -frames:v 6 -c:v libaom-av1 \
    -pix_fmt "$2" -cpu-used 8 -crf 40 -lag-in-frames 0 -f ivf "$1.ivf"
}
aom av1_420 yuv420p
aom av1_444 yuv444p
aom av1_422 yuv422p
aom av1_420p10 yuv420p10le
# The reference pictures: what the decoders are expected to show, as 4-byte B, G, R, A
# (chroma taken from the nearest sample, as the decoders do).
for f in h264_420 h264_422 h264_444 h264_420p10 h264_420_full h264_420_bt709 av1_420 av1_422 av1_444 av1_420p10; do
  ext=h264; case $f in av1*) ext=ivf;; esac
  ffmpeg -hide_banner -loglevel error -y -i "$f.$ext" -frames:v 1 -vf scale=flags=neighbor+accurate_rnd+full_chroma_int -pix_fmt bgra -f rawvideo "$f.first.bgra"
done
