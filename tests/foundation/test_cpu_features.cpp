/*
 * Checks the processor feature word from two sides: against the flags the Linux kernel lists for
 * the running machine, and from CpuIdInfo records filled in by hand. The hand-made records reach
 * combinations the test machine may not have, such as a processor feature whose register state the
 * system leaves disabled. The same kind of record then feeds the platform description, so its
 * exact wording can be compared.
 */
#include <catch2/catch.hpp>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "foundation/util/CpuFeatures.h"

namespace {
// Reads the first "flags" line and splits the part after the colon into whole names, so "avx" does
// not match "avx2". The set is empty if the file cannot be opened or has no such line, and the
// caller then ends its test early.
std::set<std::string> CpuInfoFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::set<std::string> flags;
            std::istringstream s(line.substr(line.find(':') + 1));
            std::string f;
            while (s >> f) flags.insert(f);
            return flags;
        }
    }
    return {};
}

std::string Text(const_bstring b) { return std::string(reinterpret_cast<const char*>(b->data), size_t(b->slen)); }
}  // namespace

TEST_CASE("the feature word agrees with the system's processor flags") {
    auto flags = CpuInfoFlags();
    if (flags.empty()) {
        SUCCEED("no /proc/cpuinfo flags on this machine");
        return;
    }
    auto has = [&](const char* f) { return flags.count(f) > 0; };
    // The kernel reports avx/avx512 only when it enables their register state (it hides osxsave).
    uint32_t expect = 0;
    // The nesting mirrors the dependencies: without ssse3 the whole word is 0, and without avx
    // neither avx2 nor gfni nor an avx512 bit counts.
    if (has("ssse3")) {
        expect |= CPU_SSSE3;
        if (has("sse4_1")) expect |= CPU_SSE41;
        if (has("sse4_2")) expect |= CPU_SSE42;
        if (has("aes")) expect |= CPU_AES;
        if (has("avx") && has("xsave")) {
            expect |= CPU_AVX;
            if (has("gfni")) expect |= CPU_GFNI;
            if (has("avx2")) {
                expect |= CPU_AVX2;
                if (has("avx512f")) {
                    expect |= CPU_AVX512F;
                    if (has("avx512bw")) expect |= CPU_AVX512BW;
                    if (has("avx512vl")) expect |= CPU_AVX512VL;
                    if (has("avx512vbmi")) expect |= CPU_AVX512VBMI;
                }
            }
        }
    }
    // CPU_HALFAVX is masked out because the expected word is built from flag names and never
    // contains it.
    uint32_t word = GetCpuFeatures() & ~uint32_t(CPU_HALFAVX);
    CHECK(word == expect);
}

TEST_CASE("the feature word from chosen CPUID values") {
    CpuIdInfo base;
    base.maxLeaf = 13;
    base.maxExtendedLeaf = 0x80000008u;
    memcpy(base.vendor, "GenuineIntel", 12);
    // CPUID leaf 1 ECX: bit 9 is SSSE3, 19 and 20 are SSE4.1 and SSE4.2, 25 is AES, 27 is OSXSAVE
    // and 28 is AVX.
    base.leaf1Ecx = (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25) | (1u << 27) | (1u << 28);
    base.xcr0 = 0xE7;
    base.leaf7Ebx = (1u << 5) | (1u << 16) | (1u << 30) | (1u << 31);
    base.leaf7Ecx = (1u << 1) | (1u << 8);

    CHECK(CpuFeaturesFrom(base) == 0x802001FFu);

    CpuIdInfo noZmm = base;  // AVX-512 present, but the system does not enable its state
    // 0x7 keeps the SSE and AVX state bits but drops bits 5 to 7, which cover the AVX-512
    // registers. The low bits shrink from 0x1FF to 0x1F.
    noZmm.xcr0 = 0x7;
    CHECK((CpuFeaturesFrom(noZmm) & 0xFFF) == 0x1F);

    CpuIdInfo noSsse3 = base;
    noSsse3.leaf1Ecx &= ~(1u << 9);
    CHECK(CpuFeaturesFrom(noSsse3) == 0);

    CpuIdInfo noOsxsave = base;
    noOsxsave.leaf1Ecx &= ~(1u << 27);
    // Without OSXSAVE the enabled register state cannot be read, so AVX and all that builds on it
    // go. 0x802001FF loses 0x1F8 and 0x00200000; the SSE bits and AES stay.
    CHECK(CpuFeaturesFrom(noOsxsave) == 0x80000007u);

    CpuIdInfo amd = base;
    memcpy(amd.vendor, "AuthenticAMD", 12);
    // The highest extended leaf, 0x80000008, lies below 0x8000001A, so that leaf cannot be asked
    // and CPU_HALFAVX is set. Once the leaf is in reach and its EAX is 4, the flag goes away.
    CHECK(CpuFeaturesFrom(amd) & CPU_HALFAVX);
    amd.maxExtendedLeaf = 0x8000001Fu;
    amd.leaf8000001aEax = 4;
    CHECK_FALSE(CpuFeaturesFrom(amd) & CPU_HALFAVX);

    CpuIdInfo none;
    CHECK(CpuFeaturesFrom(none) == 0);
}

TEST_CASE("platform text") {
    CpuIdInfo info;
    info.maxLeaf = 13;
    info.maxExtendedLeaf = 0x80000008u;
    memcpy(info.vendor, "GenuineIntel", 12);
    strcpy(info.brand, "Test CPU @ 2.0GHz");  // trailing NULs are dropped
    info.leaf1Ecx = (1u << 9) | (1u << 25) | (1u << 27) | (1u << 28);
    info.xcr0 = 0x7;
    info.leaf7Ebx = (1u << 5);

    bstring t = BstrFromCString("");
    // 0x8664 is the machine number of x64, which adds no " on ..." ending. ECX bits 19 and 20 are
    // not set above, so no SSE4 names appear.
    AppendPlatformDescriptionFrom(t, info, 0x8664);
    CHECK(Text(t) == "GenuineIntel Test CPU @ 2.0GHz with sse2 ssse3 avx avx2 aes");
    BstrDestroy(t);

    t = BstrFromCString("");
    AppendPlatformDescriptionFrom(t, info, 0xAA64);
    CHECK(Text(t).size() > 9);
    CHECK(Text(t).substr(Text(t).size() - 9) == " on ARM64");
    BstrDestroy(t);

    t = BstrFromCString("");
    CpuIdInfo none;
    AppendPlatformDescriptionFrom(t, none, 0);
    CHECK(Text(t) == "windows-x86_64 unknown");
    BstrDestroy(t);

    char scratch[40];
    CHECK(std::string(PlatformMachineText(0x1C4, scratch)) == " on ARM");
    // This text takes 31 characters plus the terminator, which the 40 bytes of scratch hold.
    CHECK(std::string(PlatformMachineText(0x1234, scratch)) == " on unknown machine type 0x1234");
    CHECK(std::string(PlatformMachineText(0, scratch)).empty());

    t = BstrFromCString("CPU: ");
    AppendPlatformDescription(t);  // the real processor
    // 5 characters of prefix and 12 of vendor name; a real processor must add more than that.
    CHECK(Text(t).size() > 5 + 12);
    BstrDestroy(t);
}
