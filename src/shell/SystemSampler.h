// The system sampler: once a second, the CPU use of this process, of the machine and of each
// processor, and on request memory use, the CPU and memory of all processes of the current user
// and per-adapter GPU engine load, from the performance-counter interface (PDH), process and
// memory functions and DXGI adapter descriptions.
//
// Neutral header: the figures and their arithmetic are portable; opening, sampling and closing
// are Win32. A sampler is used by one thread at a time (the sampling timer, serialised by the
// dispatcher's sampling lock) and has no lock of its own. Nothing is logged: a measurement that
// cannot be opened leaves its flag bit clear and its figure is never updated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Measurements (requested flags; bits 1, 2, 4 and 0x80 are set in `flags` only when opened,
// 8 to 0x40 as requested).
enum : int32_t {
    SampleOwnCpu = 1,
    SampleMachineCpu = 2,
    SampleProcessorCpu = 4,
    SampleUserCpu = 8,
    SampleOwnMemory = 0x10,
    SampleMachineMemory = 0x20,
    SampleUserMemory = 0x40,
    SampleGpu = 0x80,
};

// One graphics adapter's figures (152 bytes each, in a contiguous table).
struct GpuEntry {
    char description[128];  // UTF-8, at most 127 bytes
    double engine3d;        // percent, summed over the adapter's 3D engines
    double memoryPercent;   // local memory use in percent of the dedicated video memory; NaN without any
    double videoEncode;     // percent, summed over the video-encode engines
};
static_assert(sizeof(GpuEntry) == 152, "GPU entries are 152 bytes");

struct SamplerQueries;  // the system handles (Win32)

struct SystemSampler {
    int32_t flags = 0;
    double ownCpu = 0;      // percent of one processor over the last interval
    double machineCpu = 0;  // 100 minus the idle time of all processors
    double* processorCpu = nullptr;
    double userCpu = 0;  // all processes of the current user, percent of one processor
    int32_t processorCount = 0;
    uint64_t ownWorkingSetKiB = 0, ownPrivateKiB = 0;
    uint64_t machineTotalKiB = 0, machineInUseKiB = 0;
    uint64_t userPrivateKiB = 0;
    int32_t gpuCount = 0;
    GpuEntry* gpus = nullptr;
    SamplerQueries* queries = nullptr;
};

// Portable arithmetic of a sample.
// CPU time in 100-ns units used over `ticks` of a counter of `frequency` ticks a second, in
// percent of one processor; 0 when no counter tick passed.
double CpuPercentOfInterval(double cpu100ns, int64_t ticks, int64_t frequency);
// Memory in use from the total and the available bytes, in KiB; 0 when more is available than
// there is.
uint64_t MemoryInUseKiB(uint64_t totalBytes, uint64_t availableBytes);
// Local memory use of an adapter in percent of its dedicated memory; NaN without dedicated memory.
double GpuMemoryPercent(double usageBytes, uint64_t dedicatedBytes);
// The English counter paths of an adapter by the two halves of its LUID: 0 the 3D engines, 1 the
// video-encode engines, 2 the local memory.
std::string GpuCounterPath(int kind, uint32_t luidHigh, int32_t luidLow);
// Whether a "Processor" instance is one processor ("_Total" and other "_" names are not).
bool IsProcessorInstance(const char16_t* name);
// The processors of a list of "Processor" instances (names each ended by a zero, the list by an
// empty name), in list order.
std::vector<std::u16string> ProcessorInstances(const char16_t* list);

// Win32.
// A new zeroed query record with an empty process map.
SamplerQueries* newSamplerQueries();
// Opens what `requested` asks for; false when this process or the PDH query cannot be opened
// (the caller then closes the sampler).
bool openSystemCounters(SystemSampler* sampler, int32_t requested);
// Takes one sample; false when the PDH data cannot be collected (the figures stay those of the
// previous sample).
bool sampleSystemCounters(SystemSampler* sampler);
// Closes the handles and frees the arrays and the query record (queries becomes null).
void closePerformanceQueries(SystemSampler* sampler);
