// The processor's feature word (from CPUID) and the platform text of the desktop description.
// Portable.
#pragma once

#include <cstdint>

#include "foundation/util/bstrlib.h"

enum CpuFeature : uint32_t {
    CPU_SSSE3 = 0x1,
    CPU_SSE41 = 0x2,
    CPU_SSE42 = 0x4,
    CPU_AVX = 0x8,  // with its register state enabled by the system
    CPU_AVX2 = 0x10,
    CPU_AVX512F = 0x20,  // with its register state enabled
    CPU_AVX512BW = 0x40,
    CPU_AVX512VL = 0x80,
    CPU_AVX512VBMI = 0x100,
    CPU_HALFAVX = 0x100000,  // AMD without full-width 256-bit execution
    CPU_GFNI = 0x200000,
    CPU_AES = 0x80000000u,
};

// CPUID leaf results as the feature word needs them; filled from the processor or by tests.
struct CpuIdInfo {
    uint32_t maxLeaf = 0;
    uint32_t maxExtendedLeaf = 0;
    char vendor[13] = {};
    uint32_t leaf1Ecx = 0;
    uint32_t leaf7Ebx = 0, leaf7Ecx = 0;
    uint32_t leaf8000001aEax = 0;
    uint64_t xcr0 = 0;    // read only when OSXSAVE is set
    char brand[49] = {};  // leaves 0x80000002..4
};

// Reads the running processor.
CpuIdInfo ReadCpuId();
uint32_t CpuFeaturesFrom(const CpuIdInfo& info);
uint32_t GetCpuFeatures();

// Appends the vendor, brand and feature list, and the emulation host when there is one.
void AppendPlatformDescription(bstring text);
void AppendPlatformDescriptionFrom(bstring text, const CpuIdInfo& info, uint16_t nativeMachine);
// " on ARM64" and the like for a native machine type; empty for 0 and x64.
const char* PlatformMachineText(uint16_t machine, char* scratch /* 40 bytes */);
// The native machine of the process when it runs under emulation, 0 otherwise; installed by the
// Win32 side (the portable world has no way to ask).
typedef uint16_t (*NativeMachineFn)();
void SetNativeMachineQuery(NativeMachineFn query);
