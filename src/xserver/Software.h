// The software rendering layer: pixel storage, raster functions, blits, stipples, fills, copies
// and the software screen procedures.
#pragma once

#include "xserver/GC.h"
#include "xserver/Region.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace kvlc::xserver {

struct PixmapRecord;
struct WindowRecord;
struct ScreenRecord;

// Per-GC state of the software layer (a private of the software GC key).
struct SoftwareGCState {
    uint32_t fgAnd, fgXor, bgAnd, bgXor;
    uint32_t fgBits, bgBits, planeBits;
    uint32_t dashCycle;
};

struct DrawableStorage {
    uint32_t* base;
    int stride;  // in 32-bit units
    int bpp;
    int xOffset, yOffset;
};

// Storage of 8, 16 or 32 bits per pixel as integers: WithPixelType calls f with a value of the
// pixel's type and returns true, or returns false for other sizes; PixelAt is (x, y)'s address.
template <class F>
inline bool WithPixelType(int bpp, F&& f) {
    switch (bpp) {
        case 8: f(uint8_t{}); return true;
        case 16: f(uint16_t{}); return true;
        case 32: f(uint32_t{}); return true;
        default: return false;
    }
}
template <typename P>
inline P* PixelAt(const DrawableStorage& st, int x, int y) {
    return reinterpret_cast<P*>(st.base + ptrdiff_t(y + st.yOffset) * st.stride) + (x + st.xOffset);
}
// Stores value into n pixels from p: runs of a 16-byte lane or more as one unaligned lane at each
// end and aligned lanes between them (the ends overlap the body), shorter runs pixel by pixel.
template <typename P>
inline void FillPixels(P* p, int n, P value) {
    constexpr int Lane = 16 / int(sizeof(P));
    if (n < Lane) {
        for (; n > 0; --n) *p++ = value;
        return;
    }
    uint32_t word = value;
    if constexpr (sizeof(P) == 1) word *= 0x01010101u;
    if constexpr (sizeof(P) == 2) word *= 0x00010001u;
    const __m128i v = _mm_set1_epi32(int(word));
    P* const end = p + n;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    auto* a = reinterpret_cast<__m128i*>((reinterpret_cast<uintptr_t>(p) + 16) & ~uintptr_t(15));
    auto* const last = reinterpret_cast<__m128i*>(end - Lane);
    for (; a + 4 <= last; a += 4) {
        _mm_store_si128(a, v);
        _mm_store_si128(a + 1, v);
        _mm_store_si128(a + 2, v);
        _mm_store_si128(a + 3, v);
    }
    for (; a < last; ++a) _mm_store_si128(a, v);
    _mm_storeu_si128(last, v);
}
// One solid pixel value of one size: stored for a plain copy (and-mask 0), merged otherwise.
template <typename P, bool Copy>
struct SolidPen {
    using Pixel = P;
    static constexpr bool copy = Copy;
    const DrawableStorage& st;
    P andMask, xorMask;

    void Put(P* p) const {
        if constexpr (Copy)
            *p = xorMask;
        else
            *p = P((*p & andMask) ^ xorMask);
    }
    void Point(int x, int y) const { Put(PixelAt<P>(st, x, y)); }
};
// Calls body(pen) with the pen of the storage's pixel size and these masks; false for other sizes.
template <class Body>
inline bool WithSolidPen(const DrawableStorage& st, uint32_t andMask, uint32_t xorMask, Body&& body) {
    return WithPixelType(st.bpp, [&](auto type) {
        using P = decltype(type);
        if (P(andMask) == 0)
            body(SolidPen<P, true>{st, 0, P(xorMask)});
        else
            body(SolidPen<P, false>{st, P(andMask), P(xorMask)});
    });
}

struct RasterRow {
    uint32_t ca1, cx1, ca2, cx2;
};
extern const RasterRow RasterFunctionTable[16];

bool LookupDrawableStorage(DrawableHeader* drawable, DrawableStorage* out);
SoftwareGCState* SoftwareState(GCRecord* gc);
uint32_t WidenPixel(uint32_t value, int bpp);
uint32_t RasterAnd(int function, uint32_t value, uint32_t planes);
uint32_t RasterXor(int function, uint32_t value, uint32_t planes);
int StippleRop(int function, uint32_t fgBits, uint32_t bgBits, bool opaque);
// Entry i of the expansion table for n = 32 / bpp pixels per unit.
uint32_t StippleExpand(uint32_t bits, int bpp);
void SoftwareValidateGC(GCRecord* gc, uint32_t changes, DrawableHeader* drawable);

void BlitBits(const uint32_t* src, int srcStride, int srcX, uint32_t* dst, int dstStride, int dstX, int width,
              int height, int function, uint32_t planes, int bpp, bool reverse, bool upsideDown);
void ExpandStipple(const uint32_t* src, int srcStride, int srcX, uint32_t* dst, int dstStride, int dstX, int dstBpp,
                   int width, int height, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd, uint32_t bgXor);
void ExtractPlane(const uint32_t* src, int srcStride, int srcX, int srcBpp, uint32_t* dst, int dstStride, int dstX,
                  int width, int height, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd, uint32_t bgXor,
                  uint32_t planeMask);

void SolidFillBits(uint32_t* dst, int dstStride, int dstX, int bpp, int width, int height, uint32_t andMask,
                   uint32_t xorMask);
void TileFill(uint32_t* dst, int dstStride, int dstX, int width, int height, const uint32_t* tile, int tileStride,
              int tileWidth, int tileHeight, int function, uint32_t planes, int bpp, int xRot, int yRot);
void StippleFill(uint32_t* dst, int dstStride, int dstX, int bpp, int width, int height, const uint32_t* stipple,
                 int stipStride, int stipWidth, int stipHeight, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd,
                 uint32_t bgXor, int xRot, int yRot);
void FillRectangle(DrawableHeader* drawable, GCRecord* gc, int x, int y, int width, int height);
void SolidFillClippedBox(DrawableHeader* drawable, const Region* clip, int x1, int y1, int x2, int y2, uint32_t andMask,
                         uint32_t xorMask);
void SoftwarePolyFillRectangle(DrawableHeader* drawable, GCRecord* gc, int count, const XRectangle* rects);
void SoftwareFillSpans(DrawableHeader* drawable, GCRecord* gc, int count, const Point16* points, const int32_t* widths,
                       bool sorted);

// GC clip functions and the composite clip.
void DestroyGCClipState(GCRecord* gc);
void ChangeGCClip(GCRecord* gc, int kind, void* value, int count);
void ClearGCClip(GCRecord* gc);
void CopyGCClip(GCRecord* destination, GCRecord* source);
void ComputeCompositeClip(GCRecord* gc, DrawableHeader* drawable);

Region* BitmapToRegion(PixmapRecord* bitmap);

// Copies with clipping, box order and graphics exposures.
using CopyProc = void (*)(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx,
                          int dy, bool reverse, bool upsideDown, uint32_t bitPlane, void* closure);
Region* CopyWithExposures(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                          int height, int dstX, int dstY, CopyProc copyProc, uint32_t bitPlane);
void CopyRegionOrdered(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Region* region, int dx, int dy,
                       CopyProc copyProc, uint32_t bitPlane);
Region* HandleCopyExposures(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                            int height, int dstX, int dstY);
constexpr int PaintBackground = 0;
constexpr int PaintBorder = 1;

Region* SoftwareCopyArea(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                         int height, int dstX, int dstY);
Region* SoftwareCopyPlane(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                          int height, int dstX, int dstY, uint32_t bitPlane);
void CopyBoxes(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx, int dy,
               bool reverse, bool upsideDown, uint32_t bitPlane, void* closure);
void CopyBitmapToDeep(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx,
                      int dy, bool reverse, bool upsideDown, uint32_t bitPlane, void* closure);
void CopyPlaneToBitmap(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx,
                       int dy, bool reverse, bool upsideDown, uint32_t bitPlane, void* closure);
void SoftwarePutImage(DrawableHeader* drawable, GCRecord* gc, int depth, int x, int y, int width, int height,
                      int leftPad, int format, const uint8_t* data);
void PutPixelRows(DrawableHeader* drawable, const Region* clip, int function, uint32_t planes, int x, int y, int width,
                  int height, const uint32_t* data, int stride);
void PutBitmapRows(DrawableHeader* drawable, const Region* clip, uint32_t fg, uint32_t bg, uint32_t planes,
                   int function, bool opaque, int x, int y, int width, int height, const uint32_t* data, int stride,
                   int leftPad);
void SoftwareSetSpans(DrawableHeader* drawable, GCRecord* gc, const uint8_t* data, const Point16* points,
                      const int32_t* widths, int count, bool sorted);

// Bytes of PutImage data a request must carry for these parameters.
size_t PutImageDataBytes(int depth, int bpp, int width, int height, int leftPad, int format);

// Software screen procedures.
PixmapRecord* SoftwareWindowPixmap(WindowRecord* window);
void SoftwareAssignWindowPixmap(WindowRecord* window, PixmapRecord* pixmap);
void SoftwareReadImage(DrawableHeader* drawable, int x, int y, int width, int height, int format, uint32_t planeMask,
                       uint8_t* out);
void SoftwareReadSpans(DrawableHeader* drawable, int maxWidth, const void* points, const int32_t* widths, int count,
                       uint8_t* out);
void SoftwareMoveWindowBits(WindowRecord* window, int oldX, int oldY, Region* oldRegion);
bool SoftwareInitGC(GCRecord* gc);
bool SoftwareShutdownScreen(ScreenRecord* screen);
extern const GCFuncTable SoftwareGCFuncs;
extern const GCOpsTable SoftwareGCOps;

}  // namespace kvlc::xserver
