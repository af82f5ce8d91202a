/*
 * Reads the processor's CPUID leaves into a CpuIdInfo, decodes that into feature bits and writes
 * vendor, brand, features and host machine as text. Decoding and text work from the struct alone,
 * so one filled by hand takes the same path as a live read. A maxLeaf of 0, which is what a build
 * without CPUID gets, means nothing is known: no features and the text "windows-x86_64 unknown".
 * The one piece of shared state is the native machine query, an atomic pointer that may be null.
 */
#include "foundation/util/CpuFeatures.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KVLC_HAVE_CPUID 1
#endif

namespace {
std::atomic<NativeMachineFn> g_nativeMachine{nullptr};

#ifdef KVLC_HAVE_CPUID
void CpuId(uint32_t leaf, uint32_t sub, uint32_t r[4]) { __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]); }
uint64_t XGetBv0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}
#endif
}  // namespace

CpuIdInfo ReadCpuId() {
    CpuIdInfo info;
#ifdef KVLC_HAVE_CPUID
    uint32_t r[4];
    CpuId(0, 0, r);
    info.maxLeaf = r[0];
    // The vendor string comes in the order EBX, EDX, ECX, hence r[1], r[3], r[2]: "Genu", "ineI",
    // "ntel". The thirteenth byte stays 0, which strcmp relies on later.
    memcpy(info.vendor, &r[1], 4);
    memcpy(info.vendor + 4, &r[3], 4);
    memcpy(info.vendor + 8, &r[2], 4);
    if (info.maxLeaf == 0) return info;
    CpuId(1, 0, r);
    info.leaf1Ecx = r[2];
    // Bit 27 is OSXSAVE; without it the xgetbv instruction raises an illegal-instruction fault.
    if (info.leaf1Ecx & (1u << 27)) info.xcr0 = XGetBv0();
    // A leaf above the reported maximum can return another leaf's data, so each range is checked
    // first and unread fields stay 0.
    if (info.maxLeaf >= 7) {
        CpuId(7, 0, r);
        info.leaf7Ebx = r[1];
        info.leaf7Ecx = r[2];
    }
    CpuId(0x80000000u, 0, r);
    info.maxExtendedLeaf = r[0];
    if (info.maxExtendedLeaf >= 0x8000001Au) {
        CpuId(0x8000001Au, 0, r);
        info.leaf8000001aEax = r[0];
    }
    if (info.maxExtendedLeaf >= 0x80000004u) {
        // Three leaves of 16 bytes fill brand[0..47]; brand[48] stays 0.
        for (uint32_t i = 0; i < 3; ++i) {
            CpuId(0x80000002u + i, 0, r);
            memcpy(info.brand + 16 * i, r, 16);
        }
    }
#endif
    return info;
}

// Each early return ends a ladder: later features are reported only when the earlier ones they
// build on are present. GFNI is tested before AVX2 and so needs AVX but not AVX2.
uint32_t CpuFeaturesFrom(const CpuIdInfo& info) {
    if (info.maxLeaf == 0) return 0;
    uint32_t ecx = info.leaf1Ecx;
    if (!(ecx & (1u << 9))) return 0;
    uint32_t f = CPU_SSSE3;
    if (ecx & (1u << 19)) f |= CPU_SSE41;
    if (ecx & (1u << 20)) f |= CPU_SSE42;
    if (ecx & (1u << 25)) f |= CPU_AES;
    if (!(ecx & (1u << 27))) return f;
    // Bits 1 and 2 of XCR0 say that the system saves the SSE and AVX registers; the processor's
    // own AVX bit is not enough.
    if ((info.xcr0 & 6) != 6 || !(ecx & (1u << 28))) return f;
    f |= CPU_AVX;
    if (strcmp(info.vendor, "AuthenticAMD") == 0 &&
        (info.maxExtendedLeaf < 0x8000001Au || !(info.leaf8000001aEax & (1u << 2))))
        f |= CPU_HALFAVX;
    if (info.maxLeaf < 7) return f;
    if (info.leaf7Ecx & (1u << 8)) f |= CPU_GFNI;
    if (!(info.leaf7Ebx & (1u << 5))) return f;
    f |= CPU_AVX2;
    // Bits 5 to 7 of XCR0 cover the AVX-512 registers. With xcr0 = 7 the result stops at AVX2,
    // with 0xE7 it goes on.
    if (!(info.leaf7Ebx & (1u << 16)) || (info.xcr0 & 0xE0) != 0xE0) return f;
    f |= CPU_AVX512F;
    if (info.leaf7Ebx & (1u << 30)) f |= CPU_AVX512BW;
    if (info.leaf7Ebx & (1u << 31)) f |= CPU_AVX512VL;
    if (info.leaf7Ecx & (1u << 1)) f |= CPU_AVX512VBMI;
    return f;
}

uint32_t GetCpuFeatures() { return CpuFeaturesFrom(ReadCpuId()); }

// The result is a literal or `scratch`, so `scratch` must live as long as the result is used. The
// longest text written there takes 31 characters and the terminator.
const char* PlatformMachineText(uint16_t machine, char* scratch) {
    switch (machine) {
        case 0:
        case 0x8664: return "";
        case 0x14C: return " on x86";
        case 0x162:
        case 0x166:
        case 0x168:
        case 0x169:
        case 0x266:
        case 0x366:
        case 0x466: return " on MIPS";
        case 0x184:
        case 0x284: return " on Alpha";
        case 0x1A2:
        case 0x1A3:
        case 0x1A4:
        case 0x1A6:
        case 0x1A8: return " on SH";
        case 0x1C0:
        case 0x1C2:
        case 0x1C4: return " on ARM";
        case 0x1D3: return " on AM33";
        case 0x1F0:
        case 0x1F1: return " on POWER";
        case 0x200: return " on Itanium";
        case 0x520: return " on TriCore";
        case 0xEBC: return " on EFI";
        case 0x9041: return " on M32R";
        case 0xAA64: return " on ARM64";
        case 0xC0EE: return " on Common Language Runtime";
        default: snprintf(scratch, 40, " on unknown machine type 0x%04X", unsigned(machine)); return scratch;
    }
}

void SetNativeMachineQuery(NativeMachineFn query) { g_nativeMachine.store(query, std::memory_order_release); }

void AppendPlatformDescriptionFrom(bstring text, const CpuIdInfo& info, uint16_t nativeMachine) {
    if (!BstrIsValid(text)) return;
    auto append = [text](const char* s) { BstrAppendBlock(text, s, int(strlen(s))); };
    if (info.maxLeaf == 0) {
        append("windows-x86_64");
        append(" unknown");
        return;
    }
    BstrAppendBlock(text, info.vendor, 12);
    if (info.maxExtendedLeaf >= 0x80000004u) {
        append(" ");
        // Copies the full brand field with its zero padding, which the loop below trims off so
        // that later text joins directly.
        BstrAppendBlock(text, info.brand, 48);
    } else {
        append(" unknown");
    }
    while (text->slen > 0 && text->data[text->slen - 1] == 0) text->slen--;
    text->data[text->slen] = 0;
    uint32_t f = CpuFeaturesFrom(info);
    if (f) {
        append(" with sse2");
        static const struct {
            uint32_t bit;
            const char* name;
        } names[] = {{CPU_SSSE3, " ssse3"},      {CPU_SSE41, " sse4.1"}, {CPU_SSE42, " sse4.2"},
                     {CPU_AVX, " avx"},          {CPU_AVX2, " avx2"},    {CPU_HALFAVX, " halfavx"},
                     {CPU_AVX512F, " avx512_f"}, {CPU_AVX512BW, "_bw"},  {CPU_AVX512VL, "_vl"},
                     {CPU_AVX512VBMI, "_vbmi"},  {CPU_GFNI, " gfni"},    {CPU_AES, " aes"}};
        // Table order is output order. The names starting with "_" extend " avx512_f", giving for
        // example " avx512_f_bw_vl"; their bits are set only together with CPU_AVX512F.
        for (auto& n : names)
            if (f & n.bit) append(n.name);
    }
    char scratch[40];
    append(PlatformMachineText(nativeMachine, scratch));
}

void AppendPlatformDescription(bstring text) {
    NativeMachineFn query = g_nativeMachine.load(std::memory_order_acquire);
    AppendPlatformDescriptionFrom(text, ReadCpuId(), query ? query() : 0);
}
