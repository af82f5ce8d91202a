// Portable members of the pixel routine table, the table itself and its dispatcher.
#include "media/PixelRoutines.h"

#include <cstring>

#include "media/PixelRoutineMembers.h"
#include "media/PixelRoutinesScalar.h"

namespace pixel_portable {

// Converts rows of pixels between interleaved layouts and planar YCoCg in plain scalar code, and
// owns the table through which these routines are called. The portable functions fill the table at
// static initialization, so a call through a slot works before anything is installed.
// PixelRoutinesInstall then overlays extension-specific members in rising tiers, where the last
// write to a slot wins. PixelRoutinesSetFeatures stores the feature word first, because
// PixelRoutinesInit reads it back. SIMD members hand leftover pixels and unhandled orders to the
// portable functions, so a change to their arithmetic must be made in both places.
void YCoCgPlanarToPixels(int32_t order, uint8_t* pixels, const uint8_t* y, const uint8_t* co, const uint8_t* cg,
                         int32_t n) {
    // The check must come before the layout lookup, since order indexes kPixelLayouts directly. An
    // invalid order leaves the output untouched.
    if (!PixelOrderValid(order)) return;
    const PixelLayout L = kPixelLayouts[order];
    // Widening i to size_t before the multiplication keeps the byte offset from overflowing 32
    // bits on huge counts.
    for (int32_t i = 0; i < n; ++i) PixelFromYCoCg(L, pixels + size_t(i) * L.bytes, y[i], co[i], cg[i]);
}

void YCoCgPlanarDeltaToPixels(int32_t order, uint8_t* pixels, const uint8_t* y, const uint8_t* co, const uint8_t* cg,
                              int32_t n) {
    if (!PixelOrderValid(order)) return;
    // Sums start at zero for each call, so the first delta is the value itself. They wrap modulo
    // 256: deltas 10, 5, 250 decode to 10, 15, 9.
    uint8_t sums[3] = {0, 0, 0};
    PixelYCoCgDeltaFrom(kPixelLayouts[order], pixels, y, co, cg, 0, n, sums);
}

void PixelsToYCoCgPlanar(int32_t order, const uint8_t* pixels, uint8_t* y, uint8_t* co, uint8_t* cg, int32_t n) {
    if (!PixelOrderValid(order)) return;
    const PixelLayout L = kPixelLayouts[order];
    // The transform is reversible although it wraps. R=100, G=50, B=30 gives Co=186, Cg=143,
    // Y=121, and the inverse step returns 100, 50, 30.
    for (int32_t i = 0; i < n; ++i) PixelToYCoCg(L, pixels + size_t(i) * L.bytes, y[i], co[i], cg[i]);
}

void PixelsToYCoCgPlanarDelta(int32_t order, const uint8_t* pixels, uint8_t* y, uint8_t* co, uint8_t* cg, int32_t n) {
    if (!PixelOrderValid(order)) return;
    uint8_t prev[3] = {0, 0, 0};
    PixelToYCoCgDeltaFrom(kPixelLayouts[order], pixels, y, co, cg, 0, n, prev);
}

// The first K bytes stay as they are, and each later byte adds the already decoded byte K places
// back, so the work must run upwards. With K=2, the bytes 1, 2, 3, 4 become 1, 2, 4, 6.
void DeltaDecode1(uint8_t* b, uint64_t count) { PixelDeltaFrom<1>(b, 0, count); }
void DeltaDecode2(uint8_t* b, uint64_t count) { PixelDeltaFrom<2>(b, 0, count); }
void DeltaDecode3(uint8_t* b, uint64_t count) { PixelDeltaFrom<3>(b, 0, count); }
void DeltaDecode4(uint8_t* b, uint64_t count) { PixelDeltaFrom<4>(b, 0, count); }
// Packing in place works because a whole group is read before its byte is written, and the write
// index never passes the read index. Values are added without masking, so each must fit its bit
// width. The values 1, 0, 1, 1 pack to 13.
void Pack1BitIndices(uint8_t* b, uint64_t count) { PixelPackFrom<1>(b, 0, count); }
void Pack2BitIndices(uint8_t* b, uint64_t count) { PixelPackFrom<2>(b, 0, count); }
void Pack4BitIndices(uint8_t* b, uint64_t count) { PixelPackFrom<4>(b, 0, count); }

void ReverseBitsInBytes(uint8_t* destination, const uint8_t* source, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        unsigned v = source[i];
        // Swaps neighbouring bits, then pairs, then nibbles: 0x13 becomes 0x23, 0x8C and finally
        // 0xC8.
        v = ((v >> 1) & 0x55) | ((v & 0x55) << 1);
        v = ((v >> 2) & 0x33) | ((v & 0x33) << 2);
        v = ((v >> 4) & 0x0F) | ((v & 0x0F) << 4);
        destination[i] = uint8_t(v);
    }
}

namespace {
template <int Order>
void ToRgb24(uint8_t* d, const uint8_t* s, uint32_t n) {
    constexpr PixelLayout L = kPixelLayouts[Order];
    // Order 0 needs no reordering, so the row is copied whole. memmove permits overlapping
    // buffers.
    if (Order == 0) {
        if (d != s) std::memmove(d, s, size_t(n) * 3);
        return;
    }
    for (uint32_t i = 0; i < n; ++i, d += 3, s += L.bytes) {
        // All three channels are read before any is written, so a row can be packed onto itself.
        uint8_t r = s[L.r], g = s[L.g], b = s[L.b];
        d[0] = r, d[1] = g, d[2] = b;
    }
}
}  // namespace

void PixelsToRgb24Order0(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24<0>(d, s, n); }
void PixelsToRgb24Order1(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24<1>(d, s, n); }
void PixelsToRgb24Order2(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24<2>(d, s, n); }
void PixelsToRgb24Order3(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24<3>(d, s, n); }
void PixelsToRgb24Order4(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24<4>(d, s, n); }
void PixelsToRgb24Order5(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24<5>(d, s, n); }

// Does not check the order, so the caller must pass a valid one. On return prev holds the last
// pixel's raw channels, which lets a caller continue a row from the middle. Red values 10 then 7
// are written as 10 and 253.
void PixelsToRgb24DeltaFrom(int32_t order, uint8_t* d, const uint8_t* s, uint32_t n, uint8_t prev[3]) {
    const PixelLayout L = kPixelLayouts[order];
    for (uint32_t i = 0; i < n; ++i, d += 3, s += L.bytes) {
        uint8_t r = s[L.r], g = s[L.g], b = s[L.b];
        d[0] = uint8_t(r - prev[0]);
        d[1] = uint8_t(g - prev[1]);
        d[2] = uint8_t(b - prev[2]);
        prev[0] = r, prev[1] = g, prev[2] = b;
    }
}

namespace {
template <int Order>
void ToRgb24Delta(uint8_t* d, const uint8_t* s, uint32_t n) {
    uint8_t prev[3] = {0, 0, 0};
    PixelsToRgb24DeltaFrom(Order, d, s, n, prev);
}
}  // namespace

void PixelsToRgb24DeltaOrder0(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24Delta<0>(d, s, n); }
void PixelsToRgb24DeltaOrder1(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24Delta<1>(d, s, n); }
void PixelsToRgb24DeltaOrder2(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24Delta<2>(d, s, n); }
void PixelsToRgb24DeltaOrder3(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24Delta<3>(d, s, n); }
void PixelsToRgb24DeltaOrder4(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24Delta<4>(d, s, n); }
void PixelsToRgb24DeltaOrder5(uint8_t* d, const uint8_t* s, uint32_t n) { ToRgb24Delta<5>(d, s, n); }

void Rgb24ToPixels(int32_t order, uint8_t* d, const uint8_t* s, uint32_t n) {
    // Only these orders are written with a four-byte step and a filler byte; others leave the
    // destination untouched. Output outgrows input, so the buffers must not be the same: the first
    // pixel would overwrite the second one's red.
    if (order < 2 || order > 5) return;
    const PixelLayout L = kPixelLayouts[order];
    for (uint32_t i = 0; i < n; ++i, d += 4, s += 3) {
        d[L.r] = s[0];
        d[L.g] = s[1];
        d[L.b] = s[2];
        d[L.x] = 0;
    }
}

void JpegPixelsToYCoCg(int32_t order, const uint8_t* pixels, uint8_t* y, uint8_t* o, uint8_t* g, int32_t n) {
    if (!PixelOrderValid(order)) return;
    const PixelLayout L = kPixelLayouts[order];
    for (int32_t i = 0; i < n; ++i, pixels += L.bytes) {
        int r = pixels[L.r], gr = pixels[L.g], b = pixels[L.b];
        // The shifts round down, so low bits can be lost. R=200, G=100, B=50 gives e=50 and d=-50,
        // stored as Y=100, o=178, g=78. Both differences stay within -128..127, so adding 128
        // never wraps.
        int e = (r - gr) >> 1;
        int d = (b - gr - e) >> 1;
        y[i] = uint8_t(gr + e + d);
        o[i] = uint8_t(e + 128);
        g[i] = uint8_t(d + 128);
    }
}

void JpegYCoCgToPixels(int32_t order, uint8_t* pixels, const uint8_t* y, const uint8_t* o, const uint8_t* g,
                       int32_t n) {
    if (!PixelOrderValid(order)) return;
    const PixelLayout L = kPixelLayouts[order];
    for (int32_t i = 0; i < n; ++i, pixels += L.bytes) {
        int yy = y[i], oo = o[i], gg = g[i];
        // The constants remove the 128 bias of o and g; in red the two cancel. All three sums stay
        // within -512..511, so masking to ten bits is unambiguous: -10 becomes entry 1014, which
        // holds 0.
        pixels[L.r] = PixelClampTable[(yy + oo - gg) & 0x3FF];
        pixels[L.g] = PixelClampTable[(yy - oo - gg + 256) & 0x3FF];
        pixels[L.b] = PixelClampTable[(yy + gg - 128) & 0x3FF];
        if (L.x >= 0) pixels[L.x] = 0;
    }
}

}  // namespace pixel_portable

namespace P = pixel_portable;

// The list is positional and must follow the member order of PixelRoutineTable. Swapping two
// entries of the same type, such as the index packers, would still compile.
#define KVLC_PORTABLE_MEMBERS                                                                                          \
    P::YCoCgPlanarDeltaToPixels, nullptr, P::DeltaDecode1, P::DeltaDecode2, P::DeltaDecode3, P::DeltaDecode4,          \
        P::PixelsToYCoCgPlanarDelta, P::Pack4BitIndices, P::Pack1BitIndices, P::PixelsToYCoCgPlanar,                   \
        P::Pack2BitIndices, P::YCoCgPlanarToPixels, P::ReverseBitsInBytes, P::JpegYCoCgToPixels, P::JpegPixelsToYCoCg, \
        {P::PixelsToRgb24Order0, P::PixelsToRgb24Order1, P::PixelsToRgb24Order2,                                       \
         P::PixelsToRgb24Order3, P::PixelsToRgb24Order4, P::PixelsToRgb24Order5},                                      \
        {P::PixelsToRgb24DeltaOrder0, P::PixelsToRgb24DeltaOrder1, P::PixelsToRgb24DeltaOrder2,                        \
         P::PixelsToRgb24DeltaOrder3, P::PixelsToRgb24DeltaOrder4, P::PixelsToRgb24DeltaOrder5},                       \
        P::Rgb24ToPixels,

constinit PixelRoutineTable PixelRoutines = {KVLC_PORTABLE_MEMBERS};

std::atomic<uint32_t> PixelCpuFeatures{0};

void PixelRoutinesInstall(uint32_t w) {
    PixelRoutineTable& t = PixelRoutines;
    // Start again from the portable members, so that a lower cap takes effect on every slot. Each
    // write replaces a member with one that gives the same bytes.
    static const PixelRoutineTable portable = {KVLC_PORTABLE_MEMBERS};
    // Only these slots need a reset, because the SSE2 block and the closing bit-reversal chain
    // write the others unconditionally. A slot dropped from the SSE2 block must be added here.
    t.JpegPixelsToYCoCg.set(portable.JpegPixelsToYCoCg.get());
    for (int k = 0; k < 6; ++k) {
        t.PixelsToRgb24[k].set(portable.PixelsToRgb24[k].get());
        t.PixelsToRgb24Delta[k].set(portable.PixelsToRgb24Delta[k].get());
    }
    t.Rgb24ToPixels.set(portable.Rgb24ToPixels.get());
    namespace S2 = pixel_sse2;
    t.YCoCgPlanarDeltaToPixels.set(S2::YCoCgPlanarDeltaToPixels);
    t.DeltaDecode1.set(S2::DeltaDecode1);
    t.DeltaDecode2.set(S2::DeltaDecode2);
    t.DeltaDecode3.set(S2::DeltaDecode3);
    t.DeltaDecode4.set(S2::DeltaDecode4);
    t.PixelsToYCoCgPlanarDelta.set(S2::PixelsToYCoCgPlanarDelta);
    t.Pack4BitIndices.set(S2::Pack4BitIndices);
    t.Pack1BitIndices.set(S2::Pack1BitIndices);
    t.PixelsToYCoCgPlanar.set(S2::PixelsToYCoCgPlanar);
    t.Pack2BitIndices.set(S2::Pack2BitIndices);
    t.YCoCgPlanarToPixels.set(S2::YCoCgPlanarToPixels);
    t.JpegYCoCgToPixels.set(S2::JpegYCoCgToPixels);
    // Orders other than 2 and 3 keep their portable RGB24 packers, and DeltaDecode4 keeps its SSE2
    // member.
    if (w & CPU_SSSE3) {
        namespace S3 = pixel_ssse3;
        t.DeltaDecode1.set(S3::DeltaDecode1);
        t.DeltaDecode2.set(S3::DeltaDecode2);
        t.DeltaDecode3.set(S3::DeltaDecode3);
        t.JpegPixelsToYCoCg.set(S3::JpegPixelsToYCoCg);
        t.PixelsToRgb24[2].set(S3::PixelsToRgb24Order2);
        t.PixelsToRgb24[3].set(S3::PixelsToRgb24Order3);
        t.PixelsToRgb24Delta[2].set(S3::PixelsToRgb24DeltaOrder2);
        t.PixelsToRgb24Delta[3].set(S3::PixelsToRgb24DeltaOrder3);
        t.Rgb24ToPixels.set(S3::Rgb24ToPixels);
    }
    if (w & CPU_SSE41) {
        namespace S4 = pixel_sse41;
        t.YCoCgPlanarDeltaToPixels.set(S4::YCoCgPlanarDeltaToPixels);
        t.PixelsToYCoCgPlanarDelta.set(S4::PixelsToYCoCgPlanarDelta);
        t.PixelsToYCoCgPlanar.set(S4::PixelsToYCoCgPlanar);
    }
    // Must follow the SSE4.1 block, whose three slots it replaces.
    if (w & CPU_AVX) {
        namespace A = pixel_avx;
        t.YCoCgPlanarDeltaToPixels.set(A::YCoCgPlanarDeltaToPixels);
        t.PixelsToYCoCgPlanarDelta.set(A::PixelsToYCoCgPlanarDelta);
        t.PixelsToYCoCgPlanar.set(A::PixelsToYCoCgPlanar);
        t.YCoCgPlanarToPixels.set(A::YCoCgPlanarToPixels);
        t.JpegYCoCgToPixels.set(A::JpegYCoCgToPixels);
        t.JpegPixelsToYCoCg.set(A::JpegPixelsToYCoCg);
    }
    if (w & CPU_AVX2) {
        namespace A2 = pixel_avx2;
        t.YCoCgPlanarDeltaToPixels.set(A2::YCoCgPlanarDeltaToPixels);
        t.DeltaDecode1.set(A2::DeltaDecode1);
        t.Pack1BitIndices.set(A2::Pack1BitIndices);
        t.Pack2BitIndices.set(A2::Pack2BitIndices);
        // With CPU_HALFAVX set, these four slots keep what the earlier tiers chose.
        if (!(w & CPU_HALFAVX)) {
            t.PixelsToYCoCgPlanarDelta.set(A2::PixelsToYCoCgPlanarDelta);
            t.PixelsToYCoCgPlanar.set(A2::PixelsToYCoCgPlanar);
            t.JpegYCoCgToPixels.set(A2::JpegYCoCgToPixels);
            t.JpegPixelsToYCoCg.set(A2::JpegPixelsToYCoCg);
        }
    }
    // GFNI takes precedence over AVX2 here, whatever CPU_HALFAVX says.
    if (w & CPU_GFNI)
        t.ReverseBitsInBytes.set(pixel_gfni::ReverseBitsInBytes);
    else if (w & CPU_AVX2)
        t.ReverseBitsInBytes.set(pixel_avx2::ReverseBitsInBytes);
    else
        t.ReverseBitsInBytes.set(S2::ReverseBitsInBytes);
}

void PixelRoutinesInit() { PixelRoutinesInstall(PixelCpuFeatures.load(std::memory_order_relaxed)); }

void PixelRoutinesSetFeatures(uint32_t word) {
    PixelCpuFeatures.store(word, std::memory_order_relaxed);
    PixelRoutinesInit();
}
