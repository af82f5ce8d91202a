// The image coder: coded image data of image packets and GetImage replies to pixels and back.
#pragma once

#include <cstdint>

#include "media/PixelOrder.h"

// Codings of an image (ImageRecord::flags, and the flags byte of an image packet).
enum : uint32_t {
    ImagePalette = 0x01,
    ImageDelta = 0x02,
    ImageFailed = 0x04,  // set by the client in a received packet; not a coding
    ImageYCoCg = 0x08,
    ImageJpeg = 0x10,
    ImageZlib = 0x20,
    ImageJpegBottomUp = 0x100,
    ImageJpegYCoCg = 0x200,
    ImageJpegArithmetic = 0x400,
    ImageJpegDeringing = 0x800,
};

using ImageReleaseFn = void (*)(void* pointer, uint32_t length, void* context);

// The working record of the coder. Buffers the coder makes are owned by the record through their
// release function and context; the record's user releases them (coded first, then pixels).
struct ImageRecord {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t depth = 0;       // 1, 4, 8, 16, 24 or 32 (low 6 bits)
    int32_t pixelOrder = 0;  // PixelOrder of the pixel buffer (depth 24, planar YCoCg, JPEG)
    uint32_t flags = 0;
    int32_t jpegSubsampling = 0;  // 0 4:4:4, 1 4:2:2, 2 4:2:0, 4 4:4:0
    int32_t jpegQuality = 0;      // 1-100; 0 = no JPEG
    uint8_t* pixels = nullptr;
    uint32_t pixelsLength = 0;
    ImageReleaseFn pixelsRelease = nullptr;
    void* pixelsReleaseContext = nullptr;
    uint8_t* coded = nullptr;
    uint32_t codedLength = 0;
    ImageReleaseFn codedRelease = nullptr;
    void* codedReleaseContext = nullptr;
    uint32_t pixelsMayBeOverwritten = 0;
    uint8_t* scratch = nullptr;  // 3 bytes per pixel for 24-bit packing without overwriting
};

// The largest pixel buffer the decoder makes or fills (256 MB; an 8192 x 8192 image of 4-byte pixels).
inline constexpr uint32_t kImageDecodeLimit = 256u << 20;

// Decodes the coded data into pixels. A caller-supplied pixel buffer must hold the decoded image
// (pixelsLength is checked). False for data that cannot be decoded: short or corrupt data, sizes
// beyond kImageDecodeLimit, a buffer too small, an unknown depth, or no memory. The record then
// owns no pixels from the decoder. The coded data is not released (delta coding undoes in place).
bool ImageDecode(ImageRecord* record);

// Codes the pixels with the requested palette (0x01) and zlib (0x20) codings where they make the
// data smaller; always succeeds (at worst the coded data is the pixels themselves).
bool ImageEncode(ImageRecord* record);

// Releases the coded and then the pixel buffer through their release functions and clears them.
void ImageRecordRelease(ImageRecord* record);

// Size in bytes of the raw (uncoded) data of an image, 0 for an unknown depth; 64-bit so that
// no size wraps.
uint64_t ImageRawSize(uint32_t width, uint32_t height, int32_t depth);

// Copies packed decoded rows into rows of the X pixmap layout of the depth (rows of
// PixmapBytePad bytes); depth 24 widens R, G, B to B, G, R, 0.
void ConvertImageRows(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height, int32_t depth);

namespace kvlc::xserver {
// X server core: the length in bytes of a row of `width` pixels under the pixmap format of the
// depth (0 when the depth has none).
int PixmapBytePad(int width, int depth);
}  // namespace kvlc::xserver
