// The video decoding layer: codec and hardware-type vocabulary, the process-wide video settings,
// the capability word, the decoder factory and decode entry, and the start-up probe.
#pragma once

#include <cstdint>

// Codec numbers.
enum : uint8_t {
    VIDEO_CODEC_NONE = 0,
    VIDEO_CODEC_PASSTHROUGH = 1,
    VIDEO_CODEC_OPENH264 = 2,
    VIDEO_CODEC_NV_H264 = 3,
    VIDEO_CODEC_FFMPEG_FORWARD = 4,  // no name: the FFMPEG operations through forwarding slots
    VIDEO_CODEC_MF_H264 = 6,
    VIDEO_CODEC_QSV_H264 = 7,
    VIDEO_CODEC_VP8 = 8,
    VIDEO_CODEC_VP9 = 9,
    VIDEO_CODEC_AUTO_H264 = 10,
    VIDEO_CODEC_FFMPEG = 11,
    VIDEO_CODEC_AMF_H264 = 12,
    VIDEO_CODEC_SVT_AV1 = 13,
    VIDEO_CODEC_DAV1D = 14,
    VIDEO_CODEC_AMF_AV1 = 15,
    VIDEO_CODEC_NV_AV1 = 16,
    VIDEO_CODEC_AUTO_AV1 = 17,
};

// Hardware types (the program's own numbers).
enum : int32_t {
    VIDEO_HW_NOHW = 0,
    VIDEO_HW_AUTO = 1,
    VIDEO_HW_DXVA2 = 2,
    VIDEO_HW_CUDA = 3,
    VIDEO_HW_QSV = 4,
    VIDEO_HW_D3D11VA = 5,
    VIDEO_HW_VULKAN = 6,
    VIDEO_HW_OTHER = 255,
};

// Capability bits that this layer sets or tests.
enum : uint32_t {
    VIDEO_CAP_PASSTHROUGH_DECODE = 0x2,
    VIDEO_CAP_SOFTWARE_H264_DECODE = 0x8,
    VIDEO_CAP_HARDWARE_H264_DECODE = 0x20,
    VIDEO_CAP_ANY_H264_DECODE = 0x80,
    VIDEO_CAP_SOFTWARE_AV1_DECODE = 0x200000,
    VIDEO_CAP_ANY_AV1_DECODE = 0x2000000,
};

// The capability word reported to the server (names: VideoCapabilityName of the desktop
// description).
extern uint32_t VideoCapabilities;

// A decoded picture: 4 bytes per pixel, blue, green, red, alpha. The caller zeroes it before a
// decode; a decode that yields no picture yet (the decoder holds frames back) leaves pixels null.
struct VideoFrame {
    uint8_t* pixels;
    uint64_t size;
    uint16_t width;
    uint16_t height;
    uint32_t stride;
};

// Decode flag: the caller supplies the pixel buffer (pixels, size) of the frame.
enum : uint32_t { VIDEO_DECODE_CALLER_BUFFER = 1 };

struct VideoCodecOps {
    void* (*create)(uint8_t codec, uint16_t width, uint16_t height, int32_t flags);
    bool (*decode)(void* context, const uint8_t* data, uint32_t length, VideoFrame* frame, uint32_t flags);
    void (*destroy)(void* context);
    void* reserved;
};

struct VideoDecodeContext {
    uint8_t codec;  // the codec whose operations were chosen
    uint16_t width;
    uint16_t height;
    VideoCodecOps ops;
    void* state;
};

// Logs "[Video] " and the text (one line).
void VideoLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Slot index (0-18) of the video settings; -1 outside.
int32_t VideoGetSetting(int32_t index);
void VideoSetSetting(int32_t index, int32_t value);
// Text slot 0-2 (at most 15 characters); slot 1 also sets the hardware type number.
void VideoSetStringSetting(int32_t index, const char* text);
const char* VideoGetStringSetting(int32_t index);
// The codec chosen by the probe.
extern int32_t VideoSelectedCodec;
// Puts every setting back to its initial value (process start).
void VideoSettingsReset();

const char* VideoCodecName(uint32_t codec);          // null for numbers without a name
const char* VideoHardwareTypeName(int32_t type);     // "unknown" for other numbers
uint32_t VideoParseHardwareTypes(const char* text);  // mask of 1 << type

// Tries the H.264 decoder candidates on the probe stream and returns the fastest pair (codec in
// the low 32 bits, hardware type in the high 32 bits); stores the updated word as VideoCapabilities.
uint64_t VideoProbeDecoders(uint32_t capabilities);

// The configuration of connection set-up: the settings, the capability word, the probe.
void VideoConfigureFromSettings();

VideoDecodeContext* VideoCreateDecodeContext(uint8_t codec, uint16_t width, uint16_t height, int32_t flags);
// 0 success, 1 a hardware failure counted against the budget, 2 any other failure.
int VideoDecodeFrame(VideoDecodeContext* context, const uint8_t* data, uint32_t length, VideoFrame* frame);
// Ends a stream: the destroy operation, then the record.
void VideoDestroyDecodeContext(VideoDecodeContext* context);

// The probe's H.264 picture (1920 x 1056).
extern const uint8_t VideoProbeStream[];
extern const uint32_t VideoProbeStreamSize;
