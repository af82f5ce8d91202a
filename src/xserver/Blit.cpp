/*
 * Copies, expands, extracts and fills pixel rectangles held in rows of 32-bit units, with
 * positions and widths in bits and strides in units. Each routine splits a row into units, works
 * out the new bits and merges them through a mask, so bits outside the rectangle stay as they
 * were. The raster operation arrives as and/xor pairs meaning (dst & and) ^ xor; BlitBits instead
 * derives its pair from the source bits and RasterFunctionTable. Nothing is kept between calls but
 * the expansion tables.
 */
#include "xserver/Software.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace kvlc::xserver {

namespace {

// Mask of bits lo to hi - 1, with lo in 0..31 and hi in 1..32; SpanMask(4, 8) is 0xf0. Shifting a
// 32-bit value by 32 is undefined, hence the test on hi.
inline uint32_t SpanMask(int lo, int hi) {
    uint32_t upper = hi >= 32 ? 0xffffffffu : (1u << hi) - 1;
    return upper & ~((1u << lo) - 1);
}

// Bits [pos, pos + n) of a row, n in 1..32, least significant first. Units at or past `end`
// (when given) read as zeros; only units holding requested bits are read.
inline uint32_t FetchBits(const uint32_t* row, int64_t pos, int n, const uint32_t* end) {
    const uint32_t* u = row + (pos >> 5);
    int off = int(pos & 31);
    uint32_t v = (end && u >= end) ? 0 : *u;
    v >>= off;
    // With pos 28 and n 8, four bits come from this unit and four from the next. Testing off also
    // avoids a shift by 32.
    if (off && off + n > 32) {
        const uint32_t* next = u + 1;
        v |= ((end && next >= end) ? 0 : *next) << (32 - off);
    }
    return n >= 32 ? v : v & ((1u << n) - 1);
}

// Each table is indexed by the stipple bits of one unit, 32 / bpp of them, and gives a mask over
// that unit's pixels.
struct ExpandTables {
    std::array<uint32_t, 256> bpp4;
    std::array<uint32_t, 16> bpp8;
    std::array<uint32_t, 4> bpp16;
    std::array<uint32_t, 2> bpp32;
    ExpandTables() {
        for (uint32_t i = 0; i < 256; ++i) bpp4[i] = StippleExpand(i, 4);
        for (uint32_t i = 0; i < 16; ++i) bpp8[i] = StippleExpand(i, 8);
        for (uint32_t i = 0; i < 4; ++i) bpp16[i] = StippleExpand(i, 16);
        bpp32 = {0, 0xffffffffu};
    }
    const uint32_t* For(int bpp) const {
        switch (bpp) {
            case 4: return bpp4.data();
            case 8: return bpp8.data();
            case 16: return bpp16.data();
            default: return bpp32.data();
        }
    }
};

const ExpandTables& Tables() {
    static const ExpandTables tables;
    return tables;
}

}  // namespace

void BlitBits(const uint32_t* src, int srcStride, int srcX, uint32_t* dst, int dstStride, int dstX, int width,
              int height, int function, uint32_t planes, int, bool reverse, bool upsideDown) {
    if (width <= 0 || height <= 0) return;
    const RasterRow& r = RasterFunctionTable[function & 15];
    // Bits outside planes get a1 = 0, x1 = 1, a2 = 0 and x2 = 0, which makes the formula below
    // return the destination bit.
    const uint32_t a1 = r.ca1 & planes, x1 = r.cx1 | ~planes, a2 = r.ca2 & planes, x2 = r.cx2 & planes;

    // Function 3 is GXcopy. With all planes and whole bytes, rows can go through memcpy, which
    // needs disjoint spans; overlapping ones fall through to the unit loop.
    if (function == 3 && planes == 0xffffffffu && (srcX | dstX | width) % 8 == 0) {
        const auto* s = reinterpret_cast<const uint8_t*>(src) + srcX / 8;
        auto* d = reinterpret_cast<uint8_t*>(dst) + dstX / 8;
        size_t n = size_t(width) / 8;
        if (s + n <= d || d + n <= s) {
            for (int i = 0; i < height; ++i) {
                int row = upsideDown ? height - 1 - i : i;
                std::memcpy(d + ptrdiff_t(row) * dstStride * 4, s + ptrdiff_t(row) * srcStride * 4, n);
            }
            return;
        }
    }

    // The result ignores the destination only when both are zero, which also takes a full plane
    // mask. Whole units can then be stored without being read.
    const bool invariant = a1 == 0 && x1 == 0;
    const int du0 = dstX >> 5, du1 = (dstX + width - 1) >> 5;
    for (int i = 0; i < height; ++i) {
        int row = upsideDown ? height - 1 - i : i;
        const uint32_t* s = src + ptrdiff_t(row) * srcStride;
        uint32_t* d = dst + ptrdiff_t(row) * dstStride;
        for (int step = 0, units = du1 - du0 + 1; step < units; ++step) {
            // When source and destination overlap, the direction decides whether source units are
            // read before they are overwritten: moving bits right within a row needs reverse.
            int k = reverse ? du1 - step : du0 + step;
            int lo = k == du0 ? (dstX & 31) : 0;
            int hi = k == du1 ? ((dstX + width - 1) & 31) + 1 : 32;
            // The source bit that matches bit lo of unit k: dstX 40 gives k 1 and lo 8, so spos is
            // srcX.
            int64_t spos = int64_t(srcX) + (int64_t(k) * 32 + lo - dstX);
            uint32_t sv = FetchBits(s, spos, hi - lo, nullptr) << lo;
            uint32_t m = SpanMask(lo, hi);
            uint32_t res;
            if (invariant) {
                res = (sv & a2) ^ x2;
                if (m == 0xffffffffu) {
                    d[k] = res;
                    continue;
                }
            } else {
                uint32_t dv = d[k];
                res = (dv & ((sv & a1) ^ x1)) ^ ((sv & a2) ^ x2);
            }
            d[k] = (d[k] & ~m) | (res & m);
        }
    }
}

void ExpandStipple(const uint32_t* src, int srcStride, int srcX, uint32_t* dst, int dstStride, int dstX, int dstBpp,
                   int width, int height, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd, uint32_t bgXor) {
    if (width <= 0 || height <= 0) return;
    if (dstBpp != 4 && dstBpp != 8 && dstBpp != 16 && dstBpp != 32) return;
    const uint32_t* table = Tables().For(dstBpp);
    const uint32_t* end = srcStride > 0 ? src + ptrdiff_t(srcStride) * height : nullptr;
    const bool copy = fgAnd == 0 && bgAnd == 0;
    // Clear stipple bits then leave the destination alone, so units without a foreground bit are
    // skipped.
    const bool transparent = bgAnd == 0xffffffffu && bgXor == 0;
    const int n = 32 / dstBpp;
    const int pix0 = dstX / dstBpp;
    const int du0 = dstX >> 5, du1 = (dstX + width - 1) >> 5;
    for (int row = 0; row < height; ++row) {
        const uint32_t* s = src + ptrdiff_t(row) * srcStride;
        uint32_t* d = dst + ptrdiff_t(row) * dstStride;
        for (int k = du0; k <= du1; ++k) {
            int lo = k == du0 ? (dstX & 31) : 0;
            int hi = k == du1 ? ((dstX + width - 1) & 31) + 1 : 32;
            // The same span in pixels. At 8 bpp with dstX 16 and a span reaching the unit's end,
            // plo is 2 and phi 4, so two stipple bits are fetched and shifted up by 2 to fit the
            // table index.
            int plo = lo / dstBpp, phi = (hi + dstBpp - 1) / dstBpp;
            int64_t spos = int64_t(srcX) + (int64_t(k) * n + plo - pix0);
            uint32_t bits = FetchBits(s, spos, phi - plo, end) << plo;
            uint32_t w = table[bits];
            uint32_t m = SpanMask(lo, hi);
            if (transparent) {
                w &= m;
                if (!w) continue;
                uint32_t dv = d[k];
                d[k] = (dv & ~w) | (((dv & fgAnd) ^ fgXor) & w);
            } else if (copy) {
                uint32_t res = (w & fgXor) | (~w & bgXor);
                d[k] = m == 0xffffffffu ? res : (d[k] & ~m) | (res & m);
            } else {
                uint32_t dv = d[k];
                uint32_t res = (w & ((dv & fgAnd) ^ fgXor)) | (~w & ((dv & bgAnd) ^ bgXor));
                d[k] = (dv & ~m) | (res & m);
            }
        }
    }
}

void ExtractPlane(const uint32_t* src, int srcStride, int srcX, int srcBpp, uint32_t* dst, int dstStride, int dstX,
                  int width, int height, uint32_t fgAnd, uint32_t fgXor, uint32_t bgAnd, uint32_t bgXor,
                  uint32_t planeMask) {
    if (width <= 0 || height <= 0 || srcBpp <= 0 || srcBpp > 32) return;
    uint32_t pm = planeMask & (srcBpp >= 32 ? 0xffffffffu : (1u << srcBpp) - 1);
    // Width counts source bits: 80 at 8 bpp is 10 pixels, each becoming one destination bit.
    int npix = width / srcBpp;
    for (int row = 0; row < height; ++row) {
        const uint32_t* s = src + ptrdiff_t(row) * srcStride;
        uint32_t* d = dst + ptrdiff_t(row) * dstStride;
        int unit = dstX >> 5;
        uint32_t acc = 0, touched = 0, old = npix > 0 ? d[unit] : 0;
        for (int i = 0; i < npix; ++i) {
            int db = dstX + i;
            // Gathered bits are stored only when a further pixel falls in the next unit, so no
            // unit past the last pixel is read or written.
            if ((db >> 5) != unit) {
                d[unit] = (d[unit] & ~touched) | acc;
                unit = db >> 5;
                acc = touched = 0;
                old = d[unit];
            }
            uint32_t v = FetchBits(s, int64_t(srcX) + int64_t(i) * srcBpp, srcBpp, nullptr);
            int bit = db & 31;
            uint32_t b = (old >> bit) & 1;
            uint32_t nb = (v & pm) ? ((b & fgAnd) ^ fgXor) : ((b & bgAnd) ^ bgXor);
            acc |= (nb & 1) << bit;
            touched |= 1u << bit;
        }
        if (touched) d[unit] = (d[unit] & ~touched) | acc;
    }
}

void SolidFillBits(uint32_t* dst, int dstStride, int dstX, int, int width, int height, uint32_t andMask,
                   uint32_t xorMask) {
    if (width <= 0 || height <= 0) return;
    const int du0 = dstX >> 5, du1 = (dstX + width - 1) >> 5;
    // For dstX 8 and width 48 the masks are 0xffffff00 and 0x00ffffff. If the span fits in one
    // unit, startMask is cut at both ends and endMask goes unused.
    const uint32_t startMask = SpanMask(dstX & 31, du0 == du1 ? ((dstX + width - 1) & 31) + 1 : 32);
    const uint32_t endMask = SpanMask(0, ((dstX + width - 1) & 31) + 1);
    for (int row = 0; row < height; ++row) {
        uint32_t* d = dst + ptrdiff_t(row) * dstStride;
        d[du0] = (d[du0] & ~startMask) | (((d[du0] & andMask) ^ xorMask) & startMask);
        if (du0 == du1) continue;
        if (andMask == 0) {
            for (int k = du0 + 1; k < du1; ++k) d[k] = xorMask;
        } else {
            for (int k = du0 + 1; k < du1; ++k) d[k] = (d[k] & andMask) ^ xorMask;
        }
        d[du1] = (d[du1] & ~endMask) | (((d[du1] & andMask) ^ xorMask) & endMask);
    }
}

}  // namespace kvlc::xserver
