/*
 * Holds the vectorised pixel routines to the output of their portable counterparts, byte for byte.
 * PixelRoutinesInstall fills the global table PixelRoutines from a feature word, and
 * CompareTableWithPortable then runs the table's slots and the portable functions on equal copies
 * of random input. Whole buffers are compared, including the spare room behind the data, so stray
 * writes count as failures too. Separate cases pin which member a feature word selects and check
 * the portable routines, on which the comparison rests, against hand-worked numbers. Since the
 * table is shared, the tests that change it finish by installing word 0.
 */
#include <catch2/catch.hpp>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/PixelRoutineMembers.h"
#include "media/PixelRoutines.h"

namespace P = pixel_portable;
using Bytes = std::vector<uint8_t>;

namespace {

// Feature words that, together, make the dispatcher install every member once.
struct Word {
    uint32_t word;
    const char* needs;  // __builtin_cpu_supports name of the newest extension it uses
};
// A longer word lets newer members displace older ones, so the shorter words are needed to reach
// the displaced ones. CPU_HALFAVX works the other way: it keeps the 128-bit members in some slots
// even though AVX2 is present.
const Word kWords[] = {{0, nullptr},
                       {CPU_SSSE3, "ssse3"},
                       {CPU_SSSE3 | CPU_SSE41, "sse4.1"},
                       {CPU_SSSE3 | CPU_SSE41 | CPU_AVX, "avx"},
                       {CPU_SSSE3 | CPU_SSE41 | CPU_AVX | CPU_AVX2, "avx2"},
                       {CPU_SSSE3 | CPU_SSE41 | CPU_AVX | CPU_AVX2 | CPU_HALFAVX, "avx2"},
                       {CPU_GFNI, "gfni"}};

// The built-in takes a string literal, not a variable, hence one branch per name. A name without a
// branch gives false and its members are skipped, so a new extension in kWords needs a line here.
// A null name stands for the baseline and is supported.
bool Supported(const char* ext) {
    if (!ext) return true;
    std::string e = ext;
    if (e == "ssse3") return __builtin_cpu_supports("ssse3");
    if (e == "sse4.1") return __builtin_cpu_supports("sse4.1");
    if (e == "avx") return __builtin_cpu_supports("avx");
    if (e == "avx2") return __builtin_cpu_supports("avx2");
    if (e == "gfni") return __builtin_cpu_supports("gfni");
    return false;
}

Bytes Random(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Counts below, at and just above 16, 32, 48 and 64 cover the empty call, a tail alone, whole
// vector blocks and blocks with a tail.
const int kCounts[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 257};
constexpr size_t kSlack = 80;  // room after the data: nothing may be written there

// Compares every slot of the current table with the portable member on the same random input.
void CompareTableWithPortable(std::mt19937& rng) {
    PixelRoutineTable& t = PixelRoutines;
    for (int n : kCounts) {
        // Shifts the pointers by 0 to 3 bytes, so a member that assumed aligned addresses would be
        // caught.
        for (int off = 0; off < 4; ++off) {
            INFO("n " << n << " offset " << off);
            // Planar YCoCg and JPEG YCoCg to pixels.
            {
                Bytes y = Random(n + kSlack, rng), co = Random(n + kSlack, rng), cg = Random(n + kSlack, rng);
                // Orders -1 and 6 are outside the valid 0 to 5; there too the member must leave
                // the buffer just as the portable one does.
                for (int order = -1; order <= 6; ++order) {
                    INFO("order " << order);
                    // Both outputs start from the same random bytes, so a byte written by one side
                    // and not the other shows up. The pair is equal again after each passing check
                    // and can be reused for the next routine.
                    Bytes a = Random(4 * n + kSlack + off, rng), b = a;
                    t.YCoCgPlanarToPixels(order, a.data() + off, y.data(), co.data(), cg.data(), n);
                    P::YCoCgPlanarToPixels(order, b.data() + off, y.data(), co.data(), cg.data(), n);
                    CHECK(a == b);
                    t.YCoCgPlanarDeltaToPixels(order, a.data() + off, y.data(), co.data(), cg.data(), n);
                    P::YCoCgPlanarDeltaToPixels(order, b.data() + off, y.data(), co.data(), cg.data(), n);
                    CHECK(a == b);
                    t.JpegYCoCgToPixels(order, a.data() + off, y.data(), co.data(), cg.data(), n);
                    P::JpegYCoCgToPixels(order, b.data() + off, y.data(), co.data(), cg.data(), n);
                    CHECK(a == b);
                }
            }
            // Pixels to planes.
            {
                Bytes px = Random(4 * n + kSlack, rng);
                for (int order = -1; order <= 6; ++order) {
                    INFO("order " << order);
                    Bytes init = Random(3 * (n + kSlack), rng);
                    Bytes a = init, b = init;
                    // One vector holds three planes, spaced about n + kSlack bytes apart. The
                    // first moves up by off, the second stays and the third moves down, so their
                    // alignments differ; with off at most 3 the third still starts at least 77
                    // bytes behind the end of the second.
                    auto planes = [&](Bytes& v) {
                        return std::make_tuple(v.data() + off, v.data() + n + kSlack,
                                               v.data() + 2 * (n + kSlack) - off);
                    };
                    auto [a0, a1, a2] = planes(a);
                    auto [b0, b1, b2] = planes(b);
                    t.PixelsToYCoCgPlanar(order, px.data() + off, a0, a1, a2, n);
                    P::PixelsToYCoCgPlanar(order, px.data() + off, b0, b1, b2, n);
                    CHECK(a == b);
                    t.PixelsToYCoCgPlanarDelta(order, px.data() + off, a0, a1, a2, n);
                    P::PixelsToYCoCgPlanarDelta(order, px.data() + off, b0, b1, b2, n);
                    CHECK(a == b);
                    t.JpegPixelsToYCoCg(order, px.data() + off, a0, a1, a2, n);
                    P::JpegPixelsToYCoCg(order, px.data() + off, b0, b1, b2, n);
                    CHECK(a == b);
                }
            }
            // In-place byte routines, over random bytes and over in-range indices.
            {
                struct {
                    const char* name;
                    BytesInPlaceFn (*slot)(PixelRoutineTable&);
                    BytesInPlaceFn portable;
                    unsigned range;
                } byteSlots[] = {
                    {"DeltaDecode1", [](PixelRoutineTable& t) { return t.DeltaDecode1.get(); }, P::DeltaDecode1, 256},
                    {"DeltaDecode2", [](PixelRoutineTable& t) { return t.DeltaDecode2.get(); }, P::DeltaDecode2, 256},
                    {"DeltaDecode3", [](PixelRoutineTable& t) { return t.DeltaDecode3.get(); }, P::DeltaDecode3, 256},
                    {"DeltaDecode4", [](PixelRoutineTable& t) { return t.DeltaDecode4.get(); }, P::DeltaDecode4, 256},
                    {"Pack1BitIndices", [](PixelRoutineTable& t) { return t.Pack1BitIndices.get(); },
                     P::Pack1BitIndices, 2},
                    {"Pack2BitIndices", [](PixelRoutineTable& t) { return t.Pack2BitIndices.get(); },
                     P::Pack2BitIndices, 4},
                    {"Pack4BitIndices", [](PixelRoutineTable& t) { return t.Pack4BitIndices.get(); },
                     P::Pack4BitIndices, 16},
                };
                for (auto& s : byteSlots) {
                    INFO(s.name);
                    // Runs twice: arbitrary bytes, then indices within the width. A packer fed
                    // 0xFF for a 1-bit index must still agree with the portable member; the delta
                    // decoders get two random passes, their range being 256 already.
                    for (unsigned range : {256u, s.range}) {
                        Bytes a = Random(n + kSlack + off, rng);
                        for (int i = 0; i < n; ++i) a[off + i] %= range;
                        Bytes b = a;
                        s.slot(t)(a.data() + off, uint64_t(n));
                        s.portable(b.data() + off, uint64_t(n));
                        // Packing shortens the data, eight 1-bit indices to a byte, so this also
                        // requires the same leftovers behind the packed bytes.
                        CHECK(a == b);
                    }
                }
            }
            // Bit reversal, separate and in place.
            {
                Bytes src = Random(n + kSlack, rng), a = Random(n + kSlack, rng), b = a;
                t.ReverseBitsInBytes(a.data() + off, src.data(), n);
                P::ReverseBitsInBytes(b.data() + off, src.data(), n);
                CHECK(a == b);
                t.ReverseBitsInBytes(a.data() + off, a.data() + off, n);
                P::ReverseBitsInBytes(b.data() + off, b.data() + off, n);
                CHECK(a == b);
            }
            // 24-bit packing (separate and in place), delta packing and widening.
            {
                PackRgb24Fn pack[6] = {P::PixelsToRgb24Order0, P::PixelsToRgb24Order1, P::PixelsToRgb24Order2,
                                       P::PixelsToRgb24Order3, P::PixelsToRgb24Order4, P::PixelsToRgb24Order5};
                PackRgb24Fn delta[6] = {P::PixelsToRgb24DeltaOrder0, P::PixelsToRgb24DeltaOrder1,
                                        P::PixelsToRgb24DeltaOrder2, P::PixelsToRgb24DeltaOrder3,
                                        P::PixelsToRgb24DeltaOrder4, P::PixelsToRgb24DeltaOrder5};
                for (int order = 0; order < 6; ++order) {
                    INFO("order " << order);
                    Bytes src = Random(4 * n + kSlack, rng), a = Random(4 * n + kSlack, rng), b = a;
                    t.PixelsToRgb24[order](a.data() + off, src.data() + off, uint32_t(n));
                    pack[order](b.data() + off, src.data() + off, uint32_t(n));
                    CHECK(a == b);
                    t.PixelsToRgb24Delta[order](a.data() + off, src.data() + off, uint32_t(n));
                    delta[order](b.data() + off, src.data() + off, uint32_t(n));
                    CHECK(a == b);
                    // In place, three bytes are written for each four read in the 4-byte orders,
                    // so the output trails the input; a wide store that ran past the bytes already
                    // loaded would spoil later pixels.
                    Bytes ia = src, ib = src;
                    t.PixelsToRgb24[order](ia.data() + off, ia.data() + off, uint32_t(n));
                    pack[order](ib.data() + off, ib.data() + off, uint32_t(n));
                    CHECK(ia == ib);
                    ia = src, ib = src;
                    t.PixelsToRgb24Delta[order](ia.data() + off, ia.data() + off, uint32_t(n));
                    delta[order](ib.data() + off, ib.data() + off, uint32_t(n));
                    CHECK(ia == ib);
                    t.Rgb24ToPixels(order, a.data() + off, src.data(), uint32_t(n));
                    P::Rgb24ToPixels(order, b.data() + off, src.data(), uint32_t(n));
                    CHECK(a == b);
                }
            }
        }
    }
}

}  // namespace

TEST_CASE("every member the dispatcher can install gives the portable member's bytes") {
    std::mt19937 rng(12345);
    for (const Word& w : kWords) {
        // Running a member the processor lacks would raise an illegal instruction, so the word is
        // skipped with a warning and the members it would add stay untested on that machine.
        if (!Supported(w.needs)) {
            WARN("skipping members for feature word " << w.word << ": processor lacks " << w.needs);
            continue;
        }
        INFO("feature word 0x" << std::hex << w.word);
        PixelRoutinesInstall(w.word);
        CompareTableWithPortable(rng);
    }
    PixelRoutinesInstall(0);
}

TEST_CASE("the dispatcher installs the members its feature word selects") {
    PixelRoutineTable& t = PixelRoutines;
    SECTION("word 0: SSE2 members in slots 0 and 2-13, portable elsewhere") {
        // SSE2 belongs to the x86-64 baseline, so its members can go in without a feature bit.
        PixelRoutinesInstall(0);
        CHECK(t.YCoCgPlanarDeltaToPixels.get() == pixel_sse2::YCoCgPlanarDeltaToPixels);
        CHECK(t.Unused1.get() == nullptr);
        CHECK(t.DeltaDecode4.get() == pixel_sse2::DeltaDecode4);
        CHECK(t.ReverseBitsInBytes.get() == pixel_sse2::ReverseBitsInBytes);
        CHECK(t.JpegYCoCgToPixels.get() == pixel_sse2::JpegYCoCgToPixels);
        CHECK(t.JpegPixelsToYCoCg.get() == P::JpegPixelsToYCoCg);
        CHECK(t.PixelsToRgb24[3].get() == P::PixelsToRgb24Order3);
        CHECK(t.Rgb24ToPixels.get() == P::Rgb24ToPixels);
    }
    SECTION("word 0x1F (a cap of avx2): AVX2 members for bit reversal and the colour transforms") {
        // The sections of this case compare function pointers and call none of them, so they can
        // install members the processor could not run.
        PixelRoutinesInstall(0x1F);
        CHECK(t.ReverseBitsInBytes.get() == pixel_avx2::ReverseBitsInBytes);
        CHECK(t.PixelsToYCoCgPlanarDelta.get() == pixel_avx2::PixelsToYCoCgPlanarDelta);
        CHECK(t.PixelsToYCoCgPlanar.get() == pixel_avx2::PixelsToYCoCgPlanar);
        CHECK(t.JpegYCoCgToPixels.get() == pixel_avx2::JpegYCoCgToPixels);
        CHECK(t.JpegPixelsToYCoCg.get() == pixel_avx2::JpegPixelsToYCoCg);
        // A slot without a newer member keeps the best older one: under the same word DeltaDecode2
        // stays with SSSE3, YCoCgPlanarToPixels with AVX, and order 4 packing stays portable
        // although order 2 has an SSSE3 member.
        CHECK(t.DeltaDecode2.get() == pixel_ssse3::DeltaDecode2);
        CHECK(t.YCoCgPlanarToPixels.get() == pixel_avx::YCoCgPlanarToPixels);
        CHECK(t.PixelsToRgb24[2].get() == pixel_ssse3::PixelsToRgb24Order2);
        CHECK(t.PixelsToRgb24[4].get() == P::PixelsToRgb24Order4);
    }
    SECTION("half-width AVX keeps the 128-bit AVX colour transforms") {
        PixelRoutinesInstall(0x1F | CPU_HALFAVX);
        CHECK(t.PixelsToYCoCgPlanarDelta.get() == pixel_avx::PixelsToYCoCgPlanarDelta);
        CHECK(t.PixelsToYCoCgPlanar.get() == pixel_avx::PixelsToYCoCgPlanar);
        CHECK(t.JpegYCoCgToPixels.get() == pixel_avx::JpegYCoCgToPixels);
        CHECK(t.JpegPixelsToYCoCg.get() == pixel_avx::JpegPixelsToYCoCg);
        // The flag holds back the four transforms above; the slots checked from here on still use
        // AVX2.
        CHECK(t.YCoCgPlanarDeltaToPixels.get() == pixel_avx2::YCoCgPlanarDeltaToPixels);
        CHECK(t.DeltaDecode1.get() == pixel_avx2::DeltaDecode1);
        CHECK(t.Pack1BitIndices.get() == pixel_avx2::Pack1BitIndices);
        CHECK(t.Pack2BitIndices.get() == pixel_avx2::Pack2BitIndices);
        CHECK(t.ReverseBitsInBytes.get() == pixel_avx2::ReverseBitsInBytes);
    }
    SECTION("GFNI wins bit reversal; a second run with the same word changes nothing") {
        PixelRoutinesInstall(0x1F | CPU_GFNI);
        CHECK(t.ReverseBitsInBytes.get() == pixel_gfni::ReverseBitsInBytes);
        unsigned char before[sizeof t];
        // A raw byte image of the table catches a change in any slot, even one without a check of
        // its own.
        std::memcpy(before, static_cast<const void*>(&t), sizeof t);
        PixelRoutinesInstall(0x1F | CPU_GFNI);
        CHECK(std::memcmp(before, static_cast<const void*>(&t), sizeof t) == 0);
    }
    SECTION("PixelRoutinesInit reads the stored feature word") {
        // PixelRoutinesInit takes its word from this stored value, whereas
        // PixelRoutinesSetFeatures both stores a new word and reinstalls the table: going from 0x3
        // to 0x1 moves the slot checked below from SSE4.1 back to SSE2.
        PixelCpuFeatures = 0x3;
        PixelRoutinesInit();
        CHECK(t.PixelsToYCoCgPlanar.get() == pixel_sse41::PixelsToYCoCgPlanar);
        PixelRoutinesSetFeatures(0x1);
        CHECK(PixelCpuFeatures.load() == 0x1);
        CHECK(t.PixelsToYCoCgPlanar.get() == pixel_sse2::PixelsToYCoCgPlanar);
        PixelCpuFeatures = 0;
    }
    // Catch2 runs the case again for each section, so this resets the table after each of them.
    PixelRoutinesInstall(0);
}

TEST_CASE("pixel routines compute the documented values") {
    SECTION("lossless planar YCoCg") {
        uint8_t px[6] = {10, 20, 30, 200, 10, 50}, y[2], co[2], cg[2];
        P::PixelsToYCoCgPlanar(PixelOrderRGB, px, y, co, cg, 2);
        CHECK((y[0] == 20 && co[0] == 20 && cg[0] == 0));
        // Arithmetic is modulo 256 with unsigned halves. For 200, 10, 50: co = 50 - 200 = 106, the
        // midpoint is 200 + 53 = 253, cg = 253 - 10 = 243 and y = 10 + 121 = 131. Wrapping loses
        // nothing, because the inverse undoes the same steps in reverse.
        CHECK((y[1] == 131 && co[1] == 106 && cg[1] == 243));
        uint8_t back[6];
        P::YCoCgPlanarToPixels(PixelOrderRGB, back, y, co, cg, 2);
        CHECK(std::memcmp(back, px, 6) == 0);
        // One pixel: delta coding equals plain coding.
        uint8_t dy, dco, dcg;
        P::PixelsToYCoCgPlanarDelta(PixelOrderRGB, px + 3, &dy, &dco, &dcg, 1);
        CHECK((dy == 131 && dco == 106 && dcg == 243));
    }
    SECTION("JPEG YCoCg forward and back") {
        // This form loses low bits. For 10, 20, 30: y = (10 + 20 + 60) / 4 = 22, o = 128 + (10 -
        // 20) / 2 = 123 and g = 128 + (60 - 30) / 4 = 135. Going back, 22 - 7 = 15 is the base, so
        // R = 15 - 5 = 10, G = 15 + 5 = 20 and B = 22 + 7 = 29, one short of 30.
        struct Case {
            uint8_t rgb[3], yog[3], back[3];
        } cases[] = {{{255, 0, 0}, {63, 255, 64}, {254, 0, 0}},
                     {{0, 0, 255}, {127, 128, 255}, {0, 0, 254}},
                     {{255, 255, 255}, {255, 128, 128}, {255, 255, 255}},
                     {{10, 20, 30}, {22, 123, 135}, {10, 20, 29}}};
        for (auto& c : cases) {
            uint8_t y, o, g, px[4];
            P::JpegPixelsToYCoCg(PixelOrderRGB, c.rgb, &y, &o, &g, 1);
            CHECK((y == c.yog[0] && o == c.yog[1] && g == c.yog[2]));
            P::JpegYCoCgToPixels(PixelOrderBGRX, px, &y, &o, &g, 1);
            CHECK((px[2] == c.back[0] && px[1] == c.back[1] && px[0] == c.back[2] && px[3] == 0));
        }
    }
    SECTION("index packing, bit reversal, delta sums, 24-bit repacking") {
        uint8_t idx[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
        P::Pack1BitIndices(idx, 10);
        // The first index goes to the lowest bit: 1,0,1,1,0,0,0,1 gives 1 + 4 + 8 + 128 = 0x8D,
        // and the remaining 1,1 gives 0x03.
        CHECK((idx[0] == 0x8D && idx[1] == 0x03));
        uint8_t bits[2] = {0x01, 0xB4};
        P::ReverseBitsInBytes(bits, bits, 2);
        CHECK((bits[0] == 0x80 && bits[1] == 0x2D));
        uint8_t d3[6] = {0x10, 0x20, 0x30, 0x01, 0x02, 0x03};
        P::DeltaDecode3(d3, 6);
        CHECK(Bytes(d3, d3 + 6) == Bytes{0x10, 0x20, 0x30, 0x11, 0x22, 0x33});
        uint8_t px[4] = {0x33, 0x22, 0x11, 0x00}, rgb[3];
        P::PixelsToRgb24Order3(rgb, px, 1);
        CHECK(Bytes(rgb, rgb + 3) == Bytes{0x11, 0x22, 0x33});
        uint8_t out[4] = {9, 9, 9, 9};
        P::Rgb24ToPixels(PixelOrderBGRX, out, rgb, 1);
        CHECK(Bytes(out, out + 4) == Bytes{0x33, 0x22, 0x11, 0x00});
        P::Rgb24ToPixels(PixelOrderXRGB, out, rgb, 1);
        CHECK(Bytes(out, out + 4) == Bytes{0x00, 0x11, 0x22, 0x33});
        P::Rgb24ToPixels(PixelOrderRGB, out, rgb, 1);  // 3-byte orders write nothing
        CHECK(Bytes(out, out + 4) == Bytes{0x00, 0x11, 0x22, 0x33});
    }
    SECTION("the clamp table and the channel masks") {
        // The table is indexed by the low ten bits, so negative sums land in its upper half: -255
        // becomes 1024 - 255 = 769, which must hold 0, while 511 stays 511 and must hold 255.
        CHECK(PixelClampTable[(-255) & 0x3FF] == 0);
        CHECK(PixelClampTable[511 & 0x3FF] == 255);
        CHECK(PixelClampTable[200] == 200);
        // Entries 0 and 2 name bytes 1 and 5, the same channel of two neighbouring four-byte
        // pixels; the 0x80 between them makes an SSSE3 byte shuffle write a zero.
        CHECK(PixelChannelMasks[1][0][0] == 1);
        CHECK(PixelChannelMasks[1][0][2] == 5);
        CHECK(PixelChannelMasks[1][0][1] == 0x80);
        CHECK(PixelChannelMasks[2][1][8] == 2);
        CHECK(PixelChannelMasks[2][1][0] == 0x80);
    }
}
