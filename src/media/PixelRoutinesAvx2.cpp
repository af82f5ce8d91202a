// AVX2 members of the pixel routine table (compiled with -mavx2): 32-byte steps for the byte
// routines, and the colour transforms in VEX encoding.
#define KVLC_PIXEL_NS pixel_avx2
#define KVLC_ALL_4BYTE_ORDERS
#define KVLC_EMIT_YCOCG_DELTA_TO_PIXELS
#define KVLC_EMIT_PIXELS_TO_YCOCG
#define KVLC_EMIT_JPEG_TO_PIXELS
#define KVLC_EMIT_JPEG_FROM_PIXELS
#include "media/PixelRoutinesSimd.inc"

namespace {  // NOLINT: built for AVX2 only, see PixelRoutinesScalar.h

using W = __m256i;

inline W Load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const W*>(p)); }
inline void Store32(uint8_t* p, W v) { _mm256_storeu_si256(reinterpret_cast<W*>(p), v); }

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
        W lanes = _mm256_shuffle_epi8(x, last);
        x = _mm256_add_epi8(x, _mm256_permute2x128_si256(lanes, lanes, 0x08));  // low lane's sum into the high lane
        x = _mm256_add_epi8(x, carry);
        Store32(b + i, x);
        lanes = _mm256_shuffle_epi8(x, last);
        carry = _mm256_permute2x128_si256(lanes, lanes, 0x11);
    }
    PixelDeltaFrom<1>(b, i, count);
}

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
        uint8_t* o = b + i / 8;
        o[0] = tmp[0], o[1] = tmp[8], o[2] = tmp[16], o[3] = tmp[24];
    }
    PixelPackFrom<1>(b, i, count);
}

inline void Pack2Avx2(uint8_t* b, uint64_t count) {
    uint64_t i = 0;
    const W m32 = _mm256_set1_epi32(0xFF);
    alignas(32) uint8_t tmp[32];
    for (; i + 32 <= count; i += 32) {
        W d = Load32(b + i);
        W r = _mm256_add_epi32(_mm256_and_si256(d, m32),
                               _mm256_and_si256(_mm256_srli_epi32(d, 6), _mm256_set1_epi32(0x3FC)));
        r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srli_epi32(d, 12), _mm256_set1_epi32(0xFF0)));
        r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srli_epi32(d, 18), _mm256_set1_epi32(0x3FC0)));
        r = _mm256_and_si256(r, m32);
        r = _mm256_packus_epi16(_mm256_packs_epi32(r, r), r);  // per lane: its 4 results in bytes 0-3
        _mm256_store_si256(reinterpret_cast<W*>(tmp), r);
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

}  // namespace

namespace pixel_avx2 {
KVLC_PIXEL_BYTES(DeltaDecode1) { DeltaDecode1Avx2(buffer, count); }
KVLC_PIXEL_BYTES(Pack1BitIndices) { Pack1Avx2(buffer, count); }
KVLC_PIXEL_BYTES(Pack2BitIndices) { Pack2Avx2(buffer, count); }
KVLC_PIXEL_REVERSE(ReverseBitsInBytes) { ReverseBitsAvx2(destination, source, count); }
}  // namespace pixel_avx2
