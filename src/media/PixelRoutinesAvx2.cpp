// AVX2 members of the pixel routine table (compiled with -mavx2): 32-byte steps for the byte
// routines, 32 pixels a step for the forward lossless transforms and both JPEG conversions, and the
// delta lossless inverse as the 128-bit routine in VEX encoding.
#define KVLC_PIXEL_NS pixel_avx2
#define KVLC_ALL_4BYTE_ORDERS
#define KVLC_EMIT_YCOCG_DELTA_TO_PIXELS
#include "media/PixelRoutinesSimd.inc"

namespace {  // NOLINT: built for AVX2 only, see PixelRoutinesScalar.h

using W = __m256i;

// Processes 32 bytes or pixels a step with AVX2 and finishes each row with scalar code, so counts
// below 32 also work. The entry points at the end turn the runtime pixel order into a template
// argument and pass orders without a vector version to the portable functions. Many of the byte
// instructions used work within each 128-bit lane separately, which is why explicit lane permutes
// appear wherever data must cross the middle or return to pixel order. In delta coding, the last
// values of one step feed the next step and then the scalar tail.
inline W Load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const W*>(p)); }
inline void Store32(uint8_t* p, W v) { _mm256_storeu_si256(reinterpret_cast<W*>(p), v); }

// Computes a running sum by doubling: shifts of 1, 2, 4 and 8 bytes leave each byte holding the
// sum of its lane up to itself. Four ones become 1, 2, 2, 2 after the first step and 1, 2, 3, 4
// after the second.
inline void DeltaDecode1Avx2(uint8_t* b, uint64_t count) {
    uint64_t i = 0;
    W carry = _mm256_setzero_si256();
    const W last = _mm256_set1_epi8(15);
    for (; i + 32 <= count; i += 32) {
        W x = Load32(b + i);
        x = _mm256_add_epi8(x, _mm256_slli_si256(x, 1));
        x = _mm256_add_epi8(x, _mm256_slli_si256(x, 2));
        x = _mm256_add_epi8(x, _mm256_slli_si256(x, 4));
        x = _mm256_add_epi8(x, _mm256_slli_si256(x, 8));
        // The byte shifts do not cross lanes, so the low lane's total, its byte 15, is spread over
        // the lane and added to the high lane separately.
        W lanes = _mm256_shuffle_epi8(x, last);
        x = _mm256_add_epi8(x, _mm256_permute2x128_si256(lanes, lanes, 0x08));  // low lane's sum into the high lane
        x = _mm256_add_epi8(x, carry);
        Store32(b + i, x);
        lanes = _mm256_shuffle_epi8(x, last);
        // Byte 31 is now the sum of everything decoded so far. Selector 0x11 copies the high lane
        // into both halves, so the next step can add it to all 32 bytes.
        carry = _mm256_permute2x128_si256(lanes, lanes, 0x11);
    }
    // The tail reads b[i - 1], which the loop has already stored in decoded form.
    PixelDeltaFrom<1>(b, i, count);
}

// Merges neighbours three times, giving 2, 4 and then 8 index bits per wider lane. The bytes 1, 0,
// 1, 1, 0, 0, 0, 1 become 1, 3, 0, 2, then 13, 8, then 141. Masking back to 8 bits after each
// merge matches the scalar version's truncation, even for input bytes above 1.
inline void Pack1Avx2(uint8_t* b, uint64_t count) {
    uint64_t i = 0;
    const W m16 = _mm256_set1_epi16(0xFF), m32 = _mm256_set1_epi32(0xFF), m64 = _mm256_set1_epi64x(0xFF);
    alignas(32) uint8_t tmp[32];
    for (; i + 32 <= count; i += 32) {
        W x = Load32(b + i);
        W w = _mm256_and_si256(_mm256_add_epi16(_mm256_and_si256(x, m16),
                                                _mm256_and_si256(_mm256_srli_epi16(x, 7), _mm256_set1_epi16(0x1FE))),
                               m16);
        W d = _mm256_and_si256(_mm256_add_epi32(_mm256_and_si256(w, m32),
                                                _mm256_and_si256(_mm256_srli_epi32(w, 14), _mm256_set1_epi32(0x3FC))),
                               m32);
        W q = _mm256_and_si256(_mm256_add_epi64(_mm256_and_si256(d, m64),
                                                _mm256_and_si256(_mm256_srli_epi64(d, 28), _mm256_set1_epi64x(0xFF0))),
                               m64);
        _mm256_store_si256(reinterpret_cast<W*>(tmp), q);
        // Each 64-bit lane yields one byte. The 32 inputs are already loaded and the output lies
        // at or below them, so no unread input is overwritten.
        uint8_t* o = b + i / 8;
        o[0] = tmp[0], o[1] = tmp[8], o[2] = tmp[16], o[3] = tmp[24];
    }
    // i is a multiple of 32 here, so the tail starts on a whole output byte.
    PixelPackFrom<1>(b, i, count);
}

inline void Pack2Avx2(uint8_t* b, uint64_t count) {
    uint64_t i = 0;
    const W m32 = _mm256_set1_epi32(0xFF);
    alignas(32) uint8_t tmp[32];
    for (; i + 32 <= count; i += 32) {
        W d = Load32(b + i);
        // Moves bytes 1, 2 and 3 of each dword down to bit positions 2, 4 and 6 and adds them to
        // byte 0. The values 2, 3, 1, 1 give 2 + 12 + 16 + 64 = 94.
        W r = _mm256_add_epi32(_mm256_and_si256(d, m32),
                               _mm256_and_si256(_mm256_srli_epi32(d, 6), _mm256_set1_epi32(0x3FC)));
        r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srli_epi32(d, 12), _mm256_set1_epi32(0xFF0)));
        r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srli_epi32(d, 18), _mm256_set1_epi32(0x3FC0)));
        // Results must be cut to 8 bits before the packs below, which would otherwise saturate
        // where the scalar code truncates.
        r = _mm256_and_si256(r, m32);
        r = _mm256_packus_epi16(_mm256_packs_epi32(r, r), r);  // per lane: its 4 results in bytes 0-3
        _mm256_store_si256(reinterpret_cast<W*>(tmp), r);
        // The packs work per lane, so the second four results start at byte 16 of tmp rather than
        // byte 4.
        std::memcpy(b + i / 4, tmp, 4);
        std::memcpy(b + i / 4 + 4, tmp + 16, 4);
    }
    PixelPackFrom<2>(b, i, count);
}

inline void ReverseBitsAvx2(uint8_t* d, const uint8_t* s, int32_t count) {
    int32_t i = 0;
    const W m1 = _mm256_set1_epi8(0x55), m2 = _mm256_set1_epi8(0x33), m4 = _mm256_set1_epi8(0x0F);
    for (; i + 32 <= count; i += 32) {
        W x = Load32(s + i);
        // There is no 8-bit shift, so 16-bit shifts carry bits between neighbouring bytes. Masking
        // after the right shift and before the left shift removes them.
        x = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x, 1), m1),
                            _mm256_slli_epi16(_mm256_and_si256(x, m1), 1));
        x = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x, 2), m2),
                            _mm256_slli_epi16(_mm256_and_si256(x, m2), 2));
        x = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x, 4), m4),
                            _mm256_slli_epi16(_mm256_and_si256(x, m4), 4));
        Store32(d + i, x);
    }
    if (i < count) pixel_portable::ReverseBitsInBytes(d + i, s + i, count - i);
}

// 32 pixels of 4 bytes (128 bytes) -> the byte planes of order O's R, G and B, in pixel order.
template <int O>
inline void LoadRgb32(const uint8_t* s, W& r, W& g, W& b) {
    constexpr PixelLayout L = kPixelLayouts[O];
    // In each lane: byte k of its four pixels as dword k.
    const W gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2,
                                      6, 10, 14, 3, 7, 11, 15);
    W p0 = _mm256_shuffle_epi8(Load32(s), gather), p1 = _mm256_shuffle_epi8(Load32(s + 32), gather);
    W p2 = _mm256_shuffle_epi8(Load32(s + 64), gather), p3 = _mm256_shuffle_epi8(Load32(s + 96), gather);
    // Together with the 64-bit unpacks below, this transposes dwords so that equal byte positions
    // from all four registers end up in one plane.
    const W a = _mm256_unpacklo_epi32(p0, p1), c = _mm256_unpacklo_epi32(p2, p3);
    const W e = _mm256_unpackhi_epi32(p0, p1), f = _mm256_unpackhi_epi32(p2, p3);
    // Plane k holds groups of four pixels 0, 2, 4, 6 in its low lane and 1, 3, 5, 7 in its high one.
    W plane[4] = {_mm256_unpacklo_epi64(a, c), _mm256_unpackhi_epi64(a, c), _mm256_unpacklo_epi64(e, f),
                  _mm256_unpackhi_epi64(e, f)};
    // Restores pixel order: group 1 sits at dword 4, group 2 at dword 1, and so on. Only the three
    // colour planes are permuted, as the filler is dropped.
    const W order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    r = _mm256_permutevar8x32_epi32(plane[L.r], order);
    g = _mm256_permutevar8x32_epi32(plane[L.g], order);
    b = _mm256_permutevar8x32_epi32(plane[L.b], order);
}

// The byte planes R, G and B of 32 pixels -> 32 pixels of order O, filler 0.
template <int O>
inline void StoreRgb32(uint8_t* d, W r, W g, W b) {
    constexpr PixelLayout L = kPixelLayouts[O];
    W p[4];
    // The four layout positions must be distinct and cover 0 to 3, otherwise an element of p stays
    // unset. Only four-byte orders qualify.
    p[L.r] = r;
    p[L.g] = g;
    p[L.b] = b;
    p[L.x] = _mm256_setzero_si256();
    const W lo01 = _mm256_unpacklo_epi8(p[0], p[1]), hi01 = _mm256_unpackhi_epi8(p[0], p[1]);
    const W lo23 = _mm256_unpacklo_epi8(p[2], p[3]), hi23 = _mm256_unpackhi_epi8(p[2], p[3]);
    // Pixels 0-3 with 16-19, 4-7 with 20-23, 8-11 with 24-27, 12-15 with 28-31.
    const W q0 = _mm256_unpacklo_epi16(lo01, lo23), q1 = _mm256_unpackhi_epi16(lo01, lo23);
    const W q2 = _mm256_unpacklo_epi16(hi01, hi23), q3 = _mm256_unpackhi_epi16(hi01, hi23);
    // Selector 0x20 joins the low lanes, which hold pixels 0 to 15 across the first two stores;
    // 0x31 joins the high lanes for pixels 16 to 31.
    Store32(d, _mm256_permute2x128_si256(q0, q1, 0x20));
    Store32(d + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
    Store32(d + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
    Store32(d + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
}

// Halves unsigned bytes like PixelHalf. The 16-bit shift drags the upper byte's low bit into bit 7
// of the lower byte, and the mask clears it: 0x0103 shifts to 0x0081 and ends as 0x0001.
inline W Half32(W x) { return _mm256_and_si256(_mm256_srli_epi16(x, 1), _mm256_set1_epi8(0x7F)); }

// x with every byte moved up one place across the lanes, the first taken from byte 31 of prev.
inline W PreviousBytes(W x, W prev) { return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(prev, x, 0x21), 15); }

// Byte 31 belongs to the last pixel of a step, which is the predecessor the scalar tail needs.
inline uint8_t LastByte32(W x) { return uint8_t(_mm256_extract_epi8(x, 31)); }

// Pixels to lossless planar YCoCg, 32 pixels a step; Delta writes each plane's differences.
template <int O, bool Delta>
void PixelsToYCoCg32(const uint8_t* px, uint8_t* y, uint8_t* co, uint8_t* cg, int32_t n) {
    int32_t i = 0;
    // Zero predecessors make the first pixel's differences equal its plain values, as in the
    // portable member.
    W py = _mm256_setzero_si256(), po = py, pg = py;
    for (; i + 32 <= n; i += 32) {
        W R, G, B;
        LoadRgb32<O>(px + size_t(i) * 4, R, G, B);
        // Follows the steps of PixelToYCoCg with the same wrap modulo 256. The order is fixed, as
        // Cg needs Co and Y needs Cg.
        W Co = _mm256_sub_epi8(B, R);
        W Cg = _mm256_sub_epi8(_mm256_add_epi8(R, Half32(Co)), G);
        W Y = _mm256_add_epi8(G, Half32(Cg));
        if (Delta) {
            const W dy = _mm256_sub_epi8(Y, PreviousBytes(Y, py));
            const W dco = _mm256_sub_epi8(Co, PreviousBytes(Co, po));
            const W dcg = _mm256_sub_epi8(Cg, PreviousBytes(Cg, pg));
            // Keeps the plain values before the differences replace them, since the next step must
            // subtract values and not deltas. Y values 10, 12, 9 are written as 10, 2, 253.
            py = Y, po = Co, pg = Cg;
            Y = dy, Co = dco, Cg = dcg;
        }
        Store32(y + i, Y);
        Store32(co + i, Co);
        Store32(cg + i, Cg);
    }
    if (Delta) {
        // If no vector step ran, these bytes are still zero and the scalar code simply starts a
        // fresh row.
        uint8_t prev[3] = {LastByte32(py), LastByte32(po), LastByte32(pg)};
        PixelToYCoCgDeltaFrom(kPixelLayouts[O], px, y, co, cg, i, n, prev);
    } else {
        for (; i < n; ++i) PixelToYCoCg(kPixelLayouts[O], px + size_t(i) * 4, y[i], co[i], cg[i]);
    }
}

// JPEG YCoCg samples to pixels in 16-bit lanes, 32 pixels a step; the packs saturate exactly like
// the clamp table and put the pixels back in order.
template <int O>
void JpegToPixels32(uint8_t* px, const uint8_t* y, const uint8_t* o, const uint8_t* g, int32_t n) {
    int32_t i = 0;
    const W z = _mm256_setzero_si256(), k256 = _mm256_set1_epi16(256), k128 = _mm256_set1_epi16(128);
    for (; i + 32 <= n; i += 32) {
        const W Y = Load32(y + i), Oo = Load32(o + i), Gg = Load32(g + i);
        W c[3][2];
        for (int h = 0; h < 2; ++h) {
            // Unpacking with zero widens bytes to 16 bits, enough for every sum here. Each half
            // takes eight bytes from both lanes, and packing the two halves together undoes that
            // interleaving.
            const W y16 = h ? _mm256_unpackhi_epi8(Y, z) : _mm256_unpacklo_epi8(Y, z);
            const W o16 = h ? _mm256_unpackhi_epi8(Oo, z) : _mm256_unpacklo_epi8(Oo, z);
            const W g16 = h ? _mm256_unpackhi_epi8(Gg, z) : _mm256_unpacklo_epi8(Gg, z);
            c[0][h] = _mm256_sub_epi16(_mm256_add_epi16(y16, o16), g16);
            // Green needs the 256 because both o and g carry a bias of 128. For y=10, o=200, g=128
            // the three channels are 82, -62 and 10, and the pack turns -62 into 0.
            c[1][h] = _mm256_add_epi16(_mm256_sub_epi16(_mm256_sub_epi16(y16, o16), g16), k256);
            c[2][h] = _mm256_sub_epi16(_mm256_add_epi16(y16, g16), k128);
        }
        StoreRgb32<O>(px + size_t(i) * 4, _mm256_packus_epi16(c[0][0], c[0][1]), _mm256_packus_epi16(c[1][0], c[1][1]),
                      _mm256_packus_epi16(c[2][0], c[2][1]));
    }
    if (i < n) pixel_portable::JpegYCoCgToPixels(O, px + size_t(i) * 4, y + i, o + i, g + i, n - i);
}

// Pixels to JPEG YCoCg samples in 16-bit lanes, 32 pixels a step (arithmetic shifts halve towards
// minus infinity).
template <int O>
void JpegFromPixels32(const uint8_t* px, uint8_t* y, uint8_t* o, uint8_t* g, int32_t n) {
    int32_t i = 0;
    const W z = _mm256_setzero_si256(), k128 = _mm256_set1_epi16(128), k255 = _mm256_set1_epi16(255);
    for (; i + 32 <= n; i += 32) {
        W R, G, B;
        LoadRgb32<O>(px + size_t(i) * 4, R, G, B);
        W out[3][2];
        for (int h = 0; h < 2; ++h) {
            const W r16 = h ? _mm256_unpackhi_epi8(R, z) : _mm256_unpacklo_epi8(R, z);
            const W g16 = h ? _mm256_unpackhi_epi8(G, z) : _mm256_unpacklo_epi8(G, z);
            const W b16 = h ? _mm256_unpackhi_epi8(B, z) : _mm256_unpacklo_epi8(B, z);
            // The shift must be arithmetic to match the portable code: a difference of -5 becomes
            // -3. A logical shift would turn negative differences into large positive ones.
            const W e = _mm256_srai_epi16(_mm256_sub_epi16(r16, g16), 1);
            const W d = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_sub_epi16(b16, g16), e), 1);
            // Masking reproduces the portable cast to uint8_t and leaves the pack below nothing to
            // saturate.
            out[0][h] = _mm256_and_si256(_mm256_add_epi16(_mm256_add_epi16(g16, e), d), k255);
            out[1][h] = _mm256_and_si256(_mm256_add_epi16(e, k128), k255);
            out[2][h] = _mm256_and_si256(_mm256_add_epi16(d, k128), k255);
        }
        Store32(y + i, _mm256_packus_epi16(out[0][0], out[0][1]));
        Store32(o + i, _mm256_packus_epi16(out[1][0], out[1][1]));
        Store32(g + i, _mm256_packus_epi16(out[2][0], out[2][1]));
    }
    // Pixels do not depend on one another here, so the portable member can take over at any index
    // without carried state.
    if (i < n) pixel_portable::JpegPixelsToYCoCg(O, px + size_t(i) * 4, y + i, o + i, g + i, n - i);
}

}  // namespace

namespace pixel_avx2 {
// Orders 2 to 5 take the four-byte vector path. Any other order reaches the portable function,
// which also rejects invalid ones.
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanar) {
    switch (order) {
        case 2: return PixelsToYCoCg32<2, false>(pixels, y, co, cg, n);
        case 3: return PixelsToYCoCg32<3, false>(pixels, y, co, cg, n);
        case 4: return PixelsToYCoCg32<4, false>(pixels, y, co, cg, n);
        case 5: return PixelsToYCoCg32<5, false>(pixels, y, co, cg, n);
    }
    pixel_portable::PixelsToYCoCgPlanar(order, pixels, y, co, cg, n);
}
KVLC_PIXEL_PIXELS_TO_YCOCG(PixelsToYCoCgPlanarDelta) {
    switch (order) {
        case 2: return PixelsToYCoCg32<2, true>(pixels, y, co, cg, n);
        case 3: return PixelsToYCoCg32<3, true>(pixels, y, co, cg, n);
        case 4: return PixelsToYCoCg32<4, true>(pixels, y, co, cg, n);
        case 5: return PixelsToYCoCg32<5, true>(pixels, y, co, cg, n);
    }
    pixel_portable::PixelsToYCoCgPlanarDelta(order, pixels, y, co, cg, n);
}
// Only orders 2 and 3 have a vector version here. Orders 4 and 5 give the same bytes through the
// portable function.
KVLC_PIXEL_YCOCG_TO_PIXELS(JpegYCoCgToPixels) {
    if (order == 2) return JpegToPixels32<2>(pixels, y, co, cg, n);
    if (order == 3) return JpegToPixels32<3>(pixels, y, co, cg, n);
    pixel_portable::JpegYCoCgToPixels(order, pixels, y, co, cg, n);
}
KVLC_PIXEL_PIXELS_TO_YCOCG(JpegPixelsToYCoCg) {
    switch (order) {
        case 2: return JpegFromPixels32<2>(pixels, y, co, cg, n);
        case 3: return JpegFromPixels32<3>(pixels, y, co, cg, n);
        case 4: return JpegFromPixels32<4>(pixels, y, co, cg, n);
        case 5: return JpegFromPixels32<5>(pixels, y, co, cg, n);
    }
    pixel_portable::JpegPixelsToYCoCg(order, pixels, y, co, cg, n);
}
// The installer selects these byte routines by CPU_AVX2 alone, regardless of CPU_HALFAVX; the bit
// reversal below is used only when CPU_GFNI is absent.
KVLC_PIXEL_BYTES(DeltaDecode1) { DeltaDecode1Avx2(buffer, count); }
KVLC_PIXEL_BYTES(Pack1BitIndices) { Pack1Avx2(buffer, count); }
KVLC_PIXEL_BYTES(Pack2BitIndices) { Pack2Avx2(buffer, count); }
KVLC_PIXEL_REVERSE(ReverseBitsInBytes) { ReverseBitsAvx2(destination, source, count); }
}  // namespace pixel_avx2
