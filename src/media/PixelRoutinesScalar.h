// Scalar steps shared by the portable members and by the tails of the SIMD members.
//
// Everything here has internal linkage on purpose: the SIMD units are compiled with their own
// instruction-set options, and an inline function with external linkage could be emitted by such
// a unit and then picked by the linker for callers on processors without that extension.
#pragma once

#include <cstdint>

#include "media/PixelOrder.h"

namespace {  // NOLINT: see above

inline uint8_t PixelHalf(uint8_t x) { return uint8_t(x >> 1); }

// byte[i] += byte[i - K] for i from start (at least K) to count - 1.
template <int K>
inline void PixelDeltaFrom(uint8_t* b, uint64_t start, uint64_t count) {
    for (uint64_t i = start < K ? K : start; i < count; ++i) b[i] = uint8_t(b[i] + b[i - K]);
}

// Packs the values from index start (a multiple of 8 / B) on, B bits each, least significant first.
template <int B>
inline void PixelPackFrom(uint8_t* b, uint64_t start, uint64_t count) {
    constexpr int per = 8 / B;
    for (uint64_t i = start; i < count; i += per) {
        unsigned v = 0;
        for (int k = 0; k < per && i + k < count; ++k) v += unsigned(b[i + k]) << (k * B);
        b[i / per] = uint8_t(v);
    }
}

inline void PixelFromYCoCg(const PixelLayout& L, uint8_t* p, uint8_t y, uint8_t co, uint8_t cg) {
    uint8_t g = uint8_t(y - PixelHalf(cg));
    uint8_t t = uint8_t(cg + g);
    uint8_t r = uint8_t(t - PixelHalf(co));
    p[L.r] = r;
    p[L.g] = g;
    p[L.b] = uint8_t(co + r);
    if (L.x >= 0) p[L.x] = 0;
}

inline void PixelToYCoCg(const PixelLayout& L, const uint8_t* p, uint8_t& y, uint8_t& co, uint8_t& cg) {
    uint8_t r = p[L.r], g = p[L.g], b = p[L.b];
    co = uint8_t(b - r);
    uint8_t t = uint8_t(r + PixelHalf(co));
    cg = uint8_t(t - g);
    y = uint8_t(g + PixelHalf(cg));
}

// Planar YCoCg with delta to pixels, continuing from the running sums s[3] (Y, Co, Cg).
inline void PixelYCoCgDeltaFrom(const PixelLayout& L, uint8_t* px, const uint8_t* y, const uint8_t* co,
                                const uint8_t* cg, int32_t from, int32_t n, uint8_t s[3]) {
    for (int32_t i = from; i < n; ++i) {
        s[0] = uint8_t(s[0] + y[i]);
        s[1] = uint8_t(s[1] + co[i]);
        s[2] = uint8_t(s[2] + cg[i]);
        PixelFromYCoCg(L, px + size_t(i) * L.bytes, s[0], s[1], s[2]);
    }
}

// Pixels to planar YCoCg with delta, continuing from the previous plane values prev[3].
inline void PixelToYCoCgDeltaFrom(const PixelLayout& L, const uint8_t* px, uint8_t* y, uint8_t* co, uint8_t* cg,
                                  int32_t from, int32_t n, uint8_t prev[3]) {
    for (int32_t i = from; i < n; ++i) {
        uint8_t l, o, c;
        PixelToYCoCg(L, px + size_t(i) * L.bytes, l, o, c);
        y[i] = uint8_t(l - prev[0]);
        co[i] = uint8_t(o - prev[1]);
        cg[i] = uint8_t(c - prev[2]);
        prev[0] = l, prev[1] = o, prev[2] = c;
    }
}

}  // namespace
