/*
 * Paints rectangles and horizontal spans into a drawable's pixel memory using a graphics context's
 * solid, tile or stipple fill. The entry points that take lists cut each shape against the
 * composite clip and pass the pieces to FillRectangle, which does no clipping itself and picks a
 * painter by fill style. TileFill and StippleFill walk the area in bands of source rows and pieces
 * of source columns, wrapping to the source's start after the first. Solid spans can bypass
 * FillRectangle and go straight into the pixels.
 */
#include "xserver/Pixmap.h"
#include "xserver/Software.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace kvlc::xserver {

namespace {

// C++ gives a remainder the sign of the dividend, so a negative one is moved up into 0..m-1:
// PositiveMod(-3, 8) is -3 + 8 = 5. m must be positive.
inline int PositiveMod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return int(r < 0 ? r + m : r);
}

bool PixmapStorage(PixmapRecord* p, DrawableStorage* out) {
    return p && p->drawable.width > 0 && p->drawable.height > 0 && LookupDrawableStorage(&p->drawable, out);
}

}  // namespace

// dstX, width, tileWidth and xRot count bits, while strides count 32-bit words. dst points at the
// first row to paint, and a tile corner lies at bit xRot, row yRot relative to it.
void TileFill(uint32_t* dst, int dstStride, int dstX, int width, int height, const uint32_t* tile, int tileStride,
              int tileWidth, int tileHeight, int function, uint32_t planes, int bpp, int xRot, int yRot) {
    if (width <= 0 || height <= 0 || tileWidth <= 0 || tileHeight <= 0) return;
    int ty = PositiveMod(-int64_t(yRot), tileHeight);
    // A plain copy of byte-aligned rows: blit one period of the tile, then repeat the row's
    // own bytes (each row is periodic with the tile width). Same pixels, fewer blits.
    const bool replicate = function == 3 && planes == 0xffffffffu && dstX % 8 == 0 && width % 8 == 0 &&
                           tileWidth % 8 == 0 && width > 2 * tileWidth;
    int row = 0;
    while (row < height) {
        // A band ends where the tile's rows run out, so one blit covers adjacent tile rows. With
        // height 10, tileHeight 4 and ty 3 the bands are 1, 4, 4 and 1 rows.
        int band = std::min(height - row, tileHeight - ty);
        int tx = PositiveMod(int64_t(dstX) - xRot, tileWidth);
        int done = 0;
        const int limit = replicate ? tileWidth : width;
        while (done < limit) {
            int piece = std::min(limit - done, tileWidth - tx);
            BlitBits(tile + ptrdiff_t(ty) * tileStride, tileStride, tx, dst + ptrdiff_t(row) * dstStride, dstStride,
                     dstX + done, piece, band, function, planes, bpp, false, false);
            done += piece;
            tx = 0;
        }
        if (replicate) {
            const size_t period = size_t(tileWidth) / 8, total = size_t(width) / 8;
            for (int r = 0; r < band; ++r) {
                auto* bytes = reinterpret_cast<uint8_t*>(dst + ptrdiff_t(row + r) * dstStride) + dstX / 8;
                // The filled part doubles until the row is done: period 4 and total 22 copy 4, 8
                // and 6 bytes. n never exceeds filled, so the memcpy ranges do not overlap, and
                // filled is a multiple of the period before each copy, which keeps the tile in
                // phase.
                size_t filled = period;
                while (filled < total) {
                    size_t n = std::min(filled, total - filled);
                    std::memcpy(bytes + filled, bytes, n);
                    filled += n;
                }
            }
        }
        row += band;
        ty = 0;
    }
}

namespace {

// 32-bit pixels and a stipple whose width is a power of two up to 32: each row's stipple bits
// repeated to a 32-pixel pattern.
void StipplePattern32(uint32_t* dst, int dstStride, int dstX, int width, int height, const uint32_t* stipple,
                      int stipStride, int stipWidth, int stipHeight, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd,
                      uint32_t bgXor, int xRot, int yRot) {
    const bool transparent = bgAnd == 0xffffffffu && bgXor == 0;
    const bool copy = fgAnd == 0 && bgAnd == 0;
    const int pixels = width / 32, first = dstX / 32;
    const uint32_t widthMask = stipWidth == 32 ? 0xffffffffu : (1u << stipWidth) - 1;
    const int sx = PositiveMod(int64_t(first) - xRot, stipWidth);
    int sy = PositiveMod(-int64_t(yRot), stipHeight);
    for (int r = 0; r < height; ++r, sy = sy + 1 == stipHeight ? 0 : sy + 1) {
        uint32_t bits = stipple[ptrdiff_t(sy) * stipStride] & widthMask;
        // Doubling fills the word exactly because stipWidth is a power of two: width 8 is copied
        // at shifts 8 and 16. The rotation then brings stipple column sx to bit 0, the first pixel
        // painted. It is skipped for sx 0, where a shift by 32 would be undefined.
        for (int w = stipWidth; w < 32; w *= 2) bits |= bits << w;
        uint32_t pattern = sx ? (bits >> sx) | (bits << (32 - sx)) : bits;
        uint32_t* d = dst + ptrdiff_t(r) * dstStride + first;
        if (copy) {
            // With both and-masks zero the old pixels play no part, so 32 finished pixels are
            // built once per row and copied along it.
            uint32_t block[32];
            for (int b = 0; b < 32; ++b) block[b] = (pattern >> b) & 1 ? fgXor : bgXor;
            for (int j = 0; j < pixels; j += 32) std::memcpy(d + j, block, sizeof(uint32_t) * std::min(32, pixels - j));
        } else if (transparent) {
            // Only the pixels of set bits are touched.
            for (int j = 0; j < pixels; j += 32) {
                uint32_t set = pattern;
                // A short last block drops the bits past the end: with 40 pixels the second block
                // keeps the low 8. The loop then clears the lowest set bit on each turn.
                if (pixels - j < 32) set &= (1u << (pixels - j)) - 1;
                for (; set; set &= set - 1) {
                    uint32_t* p = d + j + std::countr_zero(set);
                    *p = (*p & fgAnd) ^ fgXor;
                }
            }
        } else {
            for (int j = 0; j < pixels; ++j)
                d[j] = (pattern >> (j & 31)) & 1 ? (d[j] & fgAnd) ^ fgXor : (d[j] & bgAnd) ^ bgXor;
        }
    }
}

}  // namespace

void StippleFill(uint32_t* dst, int dstStride, int dstX, int bpp, int width, int height, const uint32_t* stipple,
                 int stipStride, int stipWidth, int stipHeight, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd,
                 uint32_t bgXor, int xRot, int yRot) {
    if (width <= 0 || height <= 0 || stipWidth <= 0 || stipHeight <= 0 || bpp <= 0) return;
    // The power-of-two test also accepts 0, which the check above has already ruled out.
    if (bpp == 32 && stipWidth <= 32 && (stipWidth & (stipWidth - 1)) == 0) {
        StipplePattern32(dst, dstStride, dstX, width, height, stipple, stipStride, stipWidth, stipHeight, fgAnd, fgXor,
                         bgAnd, bgXor, xRot, yRot);
        return;
    }
    int sy = PositiveMod(-int64_t(yRot), stipHeight);
    int row = 0;
    while (row < height) {
        int band = std::min(height - row, stipHeight - sy);
        int sx = PositiveMod(int64_t(dstX / bpp) - xRot, stipWidth);
        int done = 0;
        while (done < width) {
            // width and done are bits but sx and stipWidth are pixels, hence the factor bpp. At 8
            // bits with stipWidth 10 and sx 7 the first piece is at most 24 bits and later ones at
            // most 80.
            int piece = std::min(width - done, bpp * (stipWidth - sx));
            ExpandStipple(stipple + ptrdiff_t(sy) * stipStride, stipStride, sx, dst + ptrdiff_t(row) * dstStride,
                          dstStride, dstX + done, bpp, piece, band, fgAnd, fgXor, bgAnd, bgXor);
            done += piece;
            sx = 0;
        }
        row += band;
        sy = 0;
    }
}

// x and y share the coordinates of the drawable's own x and y; the storage offsets turn them into
// positions in memory. The caller must have clipped the rectangle.
void FillRectangle(DrawableHeader* drawable, GCRecord* gc, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    DrawableStorage st;
    SoftwareGCState* s = SoftwareState(gc);
    if (!s || !LookupDrawableStorage(drawable, &st)) return;
    const int bpp = st.bpp;
    uint32_t* row = st.base + ptrdiff_t(y + st.yOffset) * st.stride;
    const int dstX = bpp * (x + st.xOffset);
    switch (FillStyleOf(gc)) {
        case FillSolid:
            // A zero and-mask means the result is just fgXor, a plain store that pixman_fill can
            // do. It returns false for pixel sizes it cannot handle, and SolidFillBits then does
            // the work.
            if (s->fgAnd == 0 && w >= 8 &&
                pixman_fill(st.base, st.stride, bpp, x + st.xOffset, y + st.yOffset, w, h, s->fgXor))
                return;
            SolidFillBits(row, st.stride, dstX, bpp, w * bpp, h, s->fgAnd, s->fgXor);
            return;
        case FillTiled: {
            DrawableStorage t;
            if (TileIsPixel(gc) || !PixmapStorage(gc->tile.pixmap, &t)) return;
            const PixmapRecord* tile = gc->tile.pixmap;
            // The storage offset is in both dstX and xRot, so it cancels in the phase. yRot has y
            // subtracted because row already points at the first line: with tileOriginY 2,
            // drawable y 100, y 107 and a tile 4 high, yRot is -5 and painting starts at tile row
            // 1.
            TileFill(row, st.stride, dstX, w * bpp, h, t.base, t.stride, t.bpp * tile->drawable.width,
                     tile->drawable.height, gc->function, s->planeBits, bpp,
                     bpp * (st.xOffset + gc->tileOriginX + drawable->x), gc->tileOriginY + drawable->y - y);
            return;
        }
        default: {
            DrawableStorage t;
            if (!PixmapStorage(gc->stipple, &t)) return;
            const PixmapRecord* stip = gc->stipple;
            const bool opaque = FillStyleOf(gc) == FillOpaqueStippled;
            if (bpp == 1) {
                TileFill(row, st.stride, dstX, w, h, t.base, t.stride, stip->drawable.width, stip->drawable.height,
                         StippleRop(gc->function, s->fgBits, s->bgBits, opaque), s->planeBits, 1,
                         st.xOffset + gc->tileOriginX + drawable->x, gc->tileOriginY + drawable->y - y);
            } else {
                // For a transparent stipple the background pair is all ones and 0, since (d &
                // 0xffffffff) ^ 0 leaves d as it was.
                StippleFill(row, st.stride, dstX, bpp, w * bpp, h, t.base, t.stride, stip->drawable.width,
                            stip->drawable.height, s->fgAnd, s->fgXor, opaque ? s->bgAnd : 0xffffffffu,
                            opaque ? s->bgXor : 0, st.xOffset + gc->tileOriginX + drawable->x,
                            gc->tileOriginY + drawable->y - y);
            }
            return;
        }
    }
}

void SolidFillClippedBox(DrawableHeader* drawable, const Region* clip, int x1, int y1, int x2, int y2, uint32_t andMask,
                         uint32_t xorMask) {
    DrawableStorage st;
    if (!LookupDrawableStorage(drawable, &st)) return;
    const Box* boxes = RegionBoxesOrExtents(clip);
    long n = RegionBoxCount(clip);
    for (long i = 0; i < n; ++i) {
        int bx1 = std::max<int>(x1, boxes[i].x1), by1 = std::max<int>(y1, boxes[i].y1);
        int bx2 = std::min<int>(x2, boxes[i].x2), by2 = std::min<int>(y2, boxes[i].y2);
        if (bx1 >= bx2 || by1 >= by2) continue;
        int w = bx2 - bx1, h = by2 - by1;
        if (andMask == 0 && w >= 8 &&
            pixman_fill(st.base, st.stride, st.bpp, bx1 + st.xOffset, by1 + st.yOffset, w, h, xorMask))
            continue;
        SolidFillBits(st.base + ptrdiff_t(by1 + st.yOffset) * st.stride, st.stride, st.bpp * (bx1 + st.xOffset), st.bpp,
                      w * st.bpp, h, andMask, xorMask);
    }
}

void SoftwarePolyFillRectangle(DrawableHeader* drawable, GCRecord* gc, int count, const XRectangle* rects) {
    const Region* clip = gc->compositeClip;
    if (!clip || !RegionNotEmpty(clip)) return;
    const Box& ext = clip->extents;
    const Box* boxes = RegionBoxesOrExtents(clip);
    long n = RegionBoxCount(clip);
    for (int i = 0; i < count; ++i) {
        // Rectangles arrive relative to the drawable, and adding its origin puts them in the
        // clip's coordinates.
        int x1 = rects[i].x + drawable->x, y1 = rects[i].y + drawable->y;
        int x2 = x1 + rects[i].width, y2 = y1 + rects[i].height;
        x1 = std::max<int>(x1, ext.x1);
        y1 = std::max<int>(y1, ext.y1);
        x2 = std::min<int>(x2, ext.x2);
        y2 = std::min<int>(y2, ext.y2);
        if (x1 >= x2 || y1 >= y2) continue;
        // A region of one box equals its extents, so the cut above was enough.
        if (n == 1) {
            FillRectangle(drawable, gc, x1, y1, x2 - x1, y2 - y1);
            continue;
        }
        // Region boxes do not overlap, so no pixel of a rectangle is painted twice, which matters
        // when the function reads the old pixel.
        for (long b = 0; b < n; ++b) {
            int bx1 = std::max<int>(x1, boxes[b].x1), by1 = std::max<int>(y1, boxes[b].y1);
            int bx2 = std::min<int>(x2, boxes[b].x2), by2 = std::min<int>(y2, boxes[b].y2);
            if (bx1 < bx2 && by1 < by2) FillRectangle(drawable, gc, bx1, by1, bx2 - bx1, by2 - by1);
        }
    }
}

namespace {

// The clipped pieces of spans, each as fill(x, y, width).
template <class Fill>
void FillSpanRuns(const Box& ext, const Box* boxes, long n, int count, const Point16* points, const int32_t* widths,
                  Fill&& fill) {
    for (int i = 0; i < count; ++i) {
        int y = points[i].y;
        if (y < ext.y1 || y >= ext.y2) continue;
        // The end is summed in 64 bits because a start plus a 32-bit width can pass the int range.
        // A zero or negative width leaves x2 no greater than x1 and is dropped, so fill sees
        // positive widths only.
        int64_t x1 = std::max<int64_t>(points[i].x, ext.x1);
        int64_t x2 = std::min<int64_t>(int64_t(points[i].x) + widths[i], ext.x2);
        if (x1 >= x2) continue;
        if (n == 1) {
            fill(int(x1), y, int(x2 - x1));
            continue;
        }
        for (long b = 0; b < n; ++b) {
            if (boxes[b].y1 > y || y >= boxes[b].y2) continue;
            int64_t bx1 = std::max<int64_t>(x1, boxes[b].x1), bx2 = std::min<int64_t>(x2, boxes[b].x2);
            if (bx1 < bx2) fill(int(bx1), y, int(bx2 - bx1));
        }
    }
}

}  // namespace

// Points are taken to be in the clip's coordinates already, as no drawable origin is added. The
// unnamed flag is ignored: spans are clipped one by one, whatever their order.
void SoftwareFillSpans(DrawableHeader* drawable, GCRecord* gc, int count, const Point16* points, const int32_t* widths,
                       bool) {
    const Region* clip = gc->compositeClip;
    if (!clip || !RegionNotEmpty(clip)) return;
    const Box& ext = clip->extents;
    const Box* boxes = RegionBoxesOrExtents(clip);
    long n = RegionBoxCount(clip);
    // Solid spans of whole-integer pixels are written in place; the rest go through the fills.
    SoftwareGCState* s = SoftwareState(gc);
    DrawableStorage st;
    // A true result from WithPixelType must mean the spans are written, because it ends the call;
    // a false one sends them all through FillRectangle below.
    if (FillStyleOf(gc) == FillSolid && s && LookupDrawableStorage(drawable, &st) &&
        WithPixelType(st.bpp, [&](auto type) {
            using P = decltype(type);
            const P a = P(s->fgAnd), xr = P(s->fgXor);
            FillSpanRuns(ext, boxes, n, count, points, widths, [&](int x, int y, int w) {
                P* p = PixelAt<P>(st, x, y);
                if (a == 0)
                    FillPixels(p, w, xr);
                else
                    for (P* end = p + w; p < end; ++p) *p = P((*p & a) ^ xr);
            });
        }))
        return;
    FillSpanRuns(ext, boxes, n, count, points, widths,
                 [&](int x, int y, int w) { FillRectangle(drawable, gc, x, y, w, 1); });
}

}  // namespace kvlc::xserver
