// The process-wide table of row-level pixel routines. Every slot starts with the portable member;
// PixelRoutinesInit installs members written for processor extensions according to the CPU
// feature word. All members of a slot produce identical bytes, so a slot may be replaced while
// another thread calls through it: each slot is one pointer, written and read whole.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "foundation/util/CpuFeatures.h"
#include "media/PixelOrder.h"

// Planar YCoCg to pixels (with or without delta coding of the planes).
using YCoCgToPixelsFn = void (*)(int32_t order, uint8_t* pixels, const uint8_t* y, const uint8_t* co, const uint8_t* cg,
                                 int32_t n);
// Pixels to planar YCoCg (with or without delta coding of the planes).
using PixelsToYCoCgFn = void (*)(int32_t order, const uint8_t* pixels, uint8_t* y, uint8_t* co, uint8_t* cg, int32_t n);
// In-place work over a byte count (delta sums, index packing).
using BytesInPlaceFn = void (*)(uint8_t* buffer, uint64_t count);
using ReverseBitsFn = void (*)(uint8_t* destination, const uint8_t* source, int32_t count);
using PackRgb24Fn = void (*)(uint8_t* destination, const uint8_t* source, uint32_t n);
using Rgb24ToPixelsFn = void (*)(int32_t order, uint8_t* destination, const uint8_t* source, uint32_t n);

// One slot: a routine pointer that is replaced and read atomically.
template <typename F>
class PixelSlot {
public:
    constexpr PixelSlot(F f) : fn_(f) {}
    template <typename... A>
    void operator()(A... args) const {
        fn_.load(std::memory_order_relaxed)(args...);
    }
    F get() const { return fn_.load(std::memory_order_relaxed); }
    void set(F f) { fn_.store(f, std::memory_order_relaxed); }

private:
    std::atomic<F> fn_;
};

struct PixelRoutineTable {
    PixelSlot<YCoCgToPixelsFn> YCoCgPlanarDeltaToPixels;  // 0
    PixelSlot<void (*)()> Unused1;                        // 1, always null
    PixelSlot<BytesInPlaceFn> DeltaDecode1;               // 2
    PixelSlot<BytesInPlaceFn> DeltaDecode2;               // 3
    PixelSlot<BytesInPlaceFn> DeltaDecode3;               // 4
    PixelSlot<BytesInPlaceFn> DeltaDecode4;               // 5
    PixelSlot<PixelsToYCoCgFn> PixelsToYCoCgPlanarDelta;  // 6
    PixelSlot<BytesInPlaceFn> Pack4BitIndices;            // 7
    PixelSlot<BytesInPlaceFn> Pack1BitIndices;            // 8
    PixelSlot<PixelsToYCoCgFn> PixelsToYCoCgPlanar;       // 9
    PixelSlot<BytesInPlaceFn> Pack2BitIndices;            // 10
    PixelSlot<YCoCgToPixelsFn> YCoCgPlanarToPixels;       // 11
    PixelSlot<ReverseBitsFn> ReverseBitsInBytes;          // 12
    PixelSlot<YCoCgToPixelsFn> JpegYCoCgToPixels;         // 13
    PixelSlot<PixelsToYCoCgFn> JpegPixelsToYCoCg;         // 14
    PixelSlot<PackRgb24Fn> PixelsToRgb24[6];              // 15-20, by order
    PixelSlot<PackRgb24Fn> PixelsToRgb24Delta[6];         // 21-26, by order
    PixelSlot<Rgb24ToPixelsFn> Rgb24ToPixels;             // 27
};
static_assert(sizeof(PixelRoutineTable) == 28 * sizeof(void*));

extern PixelRoutineTable PixelRoutines;

// The CPU feature word that selects the members (the settings applier stores it, capped by
// "MaxCPUFeature", before it calls PixelRoutinesInit).
extern std::atomic<uint32_t> PixelCpuFeatures;

// The bits that select members: CPU_SSSE3, CPU_SSE41, CPU_AVX, CPU_AVX2, CPU_HALFAVX, CPU_GFNI.

// Installs the members that PixelCpuFeatures allows.
void PixelRoutinesInit();
// Stores the feature word and installs its members: the settings applier's pixel-routine
// service (SettingsApplierServices::pixelRoutinesInit).
void PixelRoutinesSetFeatures(uint32_t word);
// Installs the members that the given word allows (PixelRoutinesInit with an explicit word).
void PixelRoutinesInstall(uint32_t word);

namespace pixel_detail {
constexpr std::array<uint8_t, 1024> MakeClampTable() {
    std::array<uint8_t, 1024> t{};
    for (int i = 0; i < 1024; ++i) t[i] = i < 256 ? uint8_t(i) : (i < 512 ? 255 : 0);
    return t;
}
using ChannelMasks = std::array<std::array<std::array<uint8_t, 16>, 2>, 4>;
constexpr ChannelMasks MakeChannelMasks() {
    ChannelMasks m{};
    for (int i = 0; i < 4; ++i)
        for (int half = 0; half < 2; ++half) {
            for (int k = 0; k < 16; ++k) m[i][half][k] = 0x80;
            for (int p = 0; p < 4; ++p) m[i][half][(half * 4 + p) * 2] = uint8_t(i + 4 * p);
        }
    return m;
}
}  // namespace pixel_detail

// Clamp of a value in -512..511 to 0..255: entry (v & 0x3FF). Constant data, so concurrent
// readers never see it in another state.
alignas(64) inline constexpr std::array<uint8_t, 1024> PixelClampTable = pixel_detail::MakeClampTable();
// Byte-shuffle masks: [i][0] gathers bytes i, i+4, i+8, i+12 of a 16-byte block into the four
// low 16-bit lanes (zero-extended), [i][1] into the four high lanes.
alignas(16) inline constexpr pixel_detail::ChannelMasks PixelChannelMasks = pixel_detail::MakeChannelMasks();
