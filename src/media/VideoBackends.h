// The decoder kinds behind the video layer's operation tables, and the conversion of decoded
// pictures to 4-byte B, G, R, A pixels. Portable (FFmpeg, dav1d, libyuv).
#pragma once

#include <cstdint>

#include "media/Video.h"

// Operation tables. The FFMPEG table is writable; codec 4's operations call whatever it holds.
extern VideoCodecOps FFmpegOps;
extern const VideoCodecOps FFmpegForwardOps;
extern const VideoCodecOps Dav1dOps;
extern const VideoCodecOps PassthroughOps;

// True when an FFMPEG decoder state holds a hardware device.
bool FFmpegDecoderHasDevice(const void* state);
// Whether a context's decoder decodes on a hardware device (its failures count against the
// hardware budget): FFMPEG with a device, unless the platform hooks answer.
bool VideoDecoderOnHardware(const VideoDecodeContext* context);
// The video layer's hardware devices: a run-time seam (foundation/util/Seam.h) where a test
// stands in a device this machine lacks.
struct VideoPlatformHooks {
    bool (*decoderOnHardware)(const VideoDecodeContext* context) = nullptr;
};
// Replaces the whole set.
void SetVideoPlatformHooks(const VideoPlatformHooks& hooks);
VideoPlatformHooks GetVideoPlatformHooks();

// Colour of a picture: range and matrix coefficients.
enum VideoMatrix : int { VIDEO_MATRIX_BT601 = 0, VIDEO_MATRIX_BT709 = 1, VIDEO_MATRIX_BT2020 = 2 };
struct VideoColour {
    bool fullRange;
    VideoMatrix matrix;
};

// Converts a picture of an FFmpeg pixel format (planar 4:2:0, 4:2:2, 4:4:4 or grey of 8 or 10
// bits, or NV12) into B, G, R, A rows, in parallel stripes for large pictures. False (logged)
// for another format or a failing stripe.
bool VideoConvertToPixels(int format, const uint8_t* const planes[3], const int strides[3], uint8_t* destination,
                          int destinationStride, int width, int height, VideoColour colour);

// The stripes of a conversion: count, and the first row and row count of stripe i.
struct VideoStripes {
    int count;
    int height;  // of every stripe but the last
    int last;    // rows of the last stripe
};
VideoStripes VideoStripePlan(int threads, int width, int height);
