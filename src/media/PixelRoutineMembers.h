// The members of the pixel routine table, one namespace per instruction set. Callers use the
// table; the dispatcher and the tests that compare members name them here.
#pragma once

#include <cstdint>

// These macros fix one signature per kind of routine, so a member has the same type in each
// namespace and can stand in for another. They end without a semicolon; the declaration supplies
// it.
#define KVLC_PIXEL_YCOCG_TO_PIXELS(name) \
    void name(int32_t order, uint8_t* pixels, const uint8_t* y, const uint8_t* co, const uint8_t* cg, int32_t n)
#define KVLC_PIXEL_PIXELS_TO_YCOCG(name) \
    void name(int32_t order, const uint8_t* pixels, uint8_t* y, uint8_t* co, uint8_t* cg, int32_t n)
// Works in place on a single buffer, with a 64-bit count.
#define KVLC_PIXEL_BYTES(name) void name(uint8_t* buffer, uint64_t count)
#define KVLC_PIXEL_REVERSE(name) void name(uint8_t* destination, const uint8_t* source, int32_t count)
// Takes no order argument: the order is part of the name, with one function for each of the orders
// 0 to 5.
#define KVLC_PIXEL_PACK24(name) void name(uint8_t* destination, const uint8_t* source, uint32_t n)
// Unlike the packing direction, one function serves the orders, taking the order at run time.
#define KVLC_PIXEL_WIDEN24(name) void name(int32_t order, uint8_t* destination, const uint8_t* source, uint32_t n)

namespace pixel_portable {
// This namespace declares each routine named in the sets below, so it can fill any table entry
// that an instruction set lacks.
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarDeltaToPixels);
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarToPixels);
// The JPEG decoder calls this through the table once per output row, with n as the row's width in
// pixels.
KVLC_PIXEL_YCOCG_TO_PIXELS(JpegYCoCgToPixels);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanarDelta);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanar);
// The JPEG encoder calls this once per source row, giving it three separate planes of n bytes.
KVLC_PIXEL_PIXELS_TO_YCOCG(JpegPixelsToYCoCg);
KVLC_PIXEL_BYTES(DeltaDecode1);
KVLC_PIXEL_BYTES(DeltaDecode2);
KVLC_PIXEL_BYTES(DeltaDecode3);
KVLC_PIXEL_BYTES(DeltaDecode4);
KVLC_PIXEL_BYTES(Pack1BitIndices);
KVLC_PIXEL_BYTES(Pack2BitIndices);
KVLC_PIXEL_BYTES(Pack4BitIndices);
KVLC_PIXEL_REVERSE(ReverseBitsInBytes);
KVLC_PIXEL_PACK24(PixelsToRgb24Order0);
KVLC_PIXEL_PACK24(PixelsToRgb24Order1);
KVLC_PIXEL_PACK24(PixelsToRgb24Order2);
KVLC_PIXEL_PACK24(PixelsToRgb24Order3);
KVLC_PIXEL_PACK24(PixelsToRgb24Order4);
KVLC_PIXEL_PACK24(PixelsToRgb24Order5);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder0);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder1);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder2);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder3);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder4);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder5);
KVLC_PIXEL_WIDEN24(Rgb24ToPixels);
// Continues PixelsToRgb24Delta from a previous pixel (prev holds its R, G, B).
void PixelsToRgb24DeltaFrom(int32_t order, uint8_t* destination, const uint8_t* source, uint32_t n, uint8_t prev[3]);
}  // namespace pixel_portable

namespace pixel_sse2 {
// Has no JpegPixelsToYCoCg, no 24-bit packing and no Rgb24ToPixels; the first SIMD members for
// those are in pixel_ssse3.
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarDeltaToPixels);
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarToPixels);
KVLC_PIXEL_YCOCG_TO_PIXELS(JpegYCoCgToPixels);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanarDelta);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanar);
KVLC_PIXEL_BYTES(DeltaDecode1);
KVLC_PIXEL_BYTES(DeltaDecode2);
KVLC_PIXEL_BYTES(DeltaDecode3);
// The only SIMD member for DeltaDecode4, as Pack4BitIndices below is for its routine; later sets
// do not redeclare either.
KVLC_PIXEL_BYTES(DeltaDecode4);
KVLC_PIXEL_BYTES(Pack1BitIndices);
KVLC_PIXEL_BYTES(Pack2BitIndices);
KVLC_PIXEL_BYTES(Pack4BitIndices);
KVLC_PIXEL_REVERSE(ReverseBitsInBytes);
}  // namespace pixel_sse2

namespace pixel_ssse3 {
KVLC_PIXEL_BYTES(DeltaDecode1);
KVLC_PIXEL_BYTES(DeltaDecode2);
KVLC_PIXEL_BYTES(DeltaDecode3);
KVLC_PIXEL_PIXELS_TO_YCOCG(JpegPixelsToYCoCg);
// Only orders 2 and 3, the 4-byte layouts with X last, have SIMD packing. Orders 0, 1, 4 and 5
// exist only in pixel_portable.
KVLC_PIXEL_PACK24(PixelsToRgb24Order2);
KVLC_PIXEL_PACK24(PixelsToRgb24Order3);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder2);
KVLC_PIXEL_PACK24(PixelsToRgb24DeltaOrder3);
KVLC_PIXEL_WIDEN24(Rgb24ToPixels);
}  // namespace pixel_ssse3

namespace pixel_sse41 {
// A partial set: choosing members by the newest instruction set alone would leave gaps, so each
// routine needs its own choice.
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarDeltaToPixels);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanarDelta);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanar);
}  // namespace pixel_sse41

namespace pixel_avx {
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarDeltaToPixels);
// The newest member for this routine, since pixel_avx2 does not declare it.
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarToPixels);
KVLC_PIXEL_YCOCG_TO_PIXELS(JpegYCoCgToPixels);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanarDelta);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanar);
KVLC_PIXEL_PIXELS_TO_YCOCG(JpegPixelsToYCoCg);
}  // namespace pixel_avx

namespace pixel_avx2 {
KVLC_PIXEL_YCOCG_TO_PIXELS(YCoCgPlanarDeltaToPixels);
KVLC_PIXEL_YCOCG_TO_PIXELS(JpegYCoCgToPixels);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanarDelta);
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanar);
KVLC_PIXEL_PIXELS_TO_YCOCG(JpegPixelsToYCoCg);
// Of the four DeltaDecode routines only this one has an AVX2 member; 2 and 3 stop at pixel_ssse3.
KVLC_PIXEL_BYTES(DeltaDecode1);
KVLC_PIXEL_BYTES(Pack1BitIndices);
KVLC_PIXEL_BYTES(Pack2BitIndices);
KVLC_PIXEL_REVERSE(ReverseBitsInBytes);
}  // namespace pixel_avx2

namespace pixel_gfni {
// Shares its signature with the portable, SSE2 and AVX2 members, so tests can compare their
// results directly.
KVLC_PIXEL_REVERSE(ReverseBitsInBytes);
}  // namespace pixel_gfni
