/*
 * Turns raw counter readings into the sampler's figures and builds or filters the names used to
 * query them. The functions share no state and make no system calls; inputs without a usable ratio
 * or difference give 0 or NaN.
 */
#include "shell/SystemSampler.h"

#include <cmath>
#include <cstdio>
#include <string_view>

// A second has 10,000,000 units, hence 100000 per percent: 5,000,000 units over one second give
// 50.
double CpuPercentOfInterval(double cpu100ns, int64_t ticks, int64_t frequency) {
    if (ticks <= 0 || frequency <= 0) return 0;
    return cpu100ns / (double(ticks) / double(frequency) * 100000.0);
}

uint64_t MemoryInUseKiB(uint64_t totalBytes, uint64_t availableBytes) {
    return availableBytes > totalBytes ? 0 : (totalBytes - availableBytes) / 1024;
}

double GpuMemoryPercent(double usageBytes, uint64_t dedicatedBytes) {
    return dedicatedBytes ? usageBytes * 100.0 / double(dedicatedBytes) : NAN;
}

std::string GpuCounterPath(int kind, uint32_t luidHigh, int32_t luidLow) {
    static const char* const kFormats[] = {
        "\\GPU Engine(*luid_0x%08X_0x%08X*_engtype_3D)\\Utilization Percentage",
        "\\GPU Engine(*luid_0x%08X_0x%08X*_engtype_VideoEncode)\\Utilization Percentage",
        "\\GPU Local Adapter Memory(luid_0x%08X_0x%08X*)\\Local Usage",
    };
    // `kind` indexes the table unchecked and must be 0 to 2.
    char path[160];
    snprintf(path, sizeof path, kFormats[kind], luidHigh, uint32_t(luidLow));
    return path;
}

bool IsProcessorInstance(const char16_t* name) { return name && name[0] && name[0] != u'_'; }

std::vector<std::u16string> ProcessorInstances(const char16_t* list) {
    std::vector<std::u16string> kept;
    if (!list) return kept;
    // Steps over each name's ending zero: "0", "1", "_Total" keeps "0" and "1".
    for (std::u16string_view name(list); !name.empty(); name = std::u16string_view(name.data() + name.size() + 1))
        if (IsProcessorInstance(name.data())) kept.emplace_back(name);
    return kept;
}
