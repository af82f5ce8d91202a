// Win32: the system sampler's counters (PDH, process and memory functions, DXGI).
#define NOMINMAX
#include <windows.h>
#include <dxgi.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>
#include <winperf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "foundation/util/Utf8.h"
#include "shell/SystemSampler.h"
#include "shell/SystemSamplerWin32.h"

namespace {

// Upper bound of the adapter loop, which normally ends earlier, when EnumAdapters1 fails past the
// last adapter.
constexpr UINT kMaxAdapters = 10240;
// Room, in process ids, of the first EnumProcesses call. It doubles from 1024 up to 262144, so at
// most nine sizes are tried.
constexpr DWORD kFirstProcessRoom = 1024;
constexpr DWORD kMostProcesses = 262144;

// The PDH counters of one adapter. The handles belong to the query they were added to and go away
// with it, so they are not released one by one.
struct GpuCounters {
    PDH_HCOUNTER engine3d, videoEncode, localMemory;
    uint64_t dedicatedBytes;
};

// A process of the same owner, kept open between samples. The map entry owns the handle, and while
// it is open Windows does not give the process id to another process.
struct TrackedProcess {
    HANDLE handle;
    uint64_t cpuTime;  // kernel plus user time at the last sample, 100-ns units
};

// Joins the two 32-bit halves: high 1 and low 5 give 4294967301. The cast before the shift is
// needed, since shifting a 32-bit value by 32 is undefined.
uint64_t FileTimeValue(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Kernel plus user time of a process in 100-ns units; false when it cannot be read.
bool ProcessCpuTime(HANDLE process, uint64_t* time) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    *time = FileTimeValue(kernel) + FileTimeValue(user);
    return true;
}

// The extended process memory counters (Wine's headers lack the record).
struct ProcessMemoryCountersEx {
    PROCESS_MEMORY_COUNTERS base;
    SIZE_T privateUsage;
};

// Private bytes and the working set of a process; false when they cannot be read. A system that
// fills only the basic record gives its commit charge, which is the private usage.
bool ProcessMemory(HANDLE process, uint64_t* privateBytes, uint64_t* workingSet) {
    // The size field cb starts at 0, so privateUsage is taken only when the call itself reports a
    // record at least as large as the extended one.
    ProcessMemoryCountersEx memory = {};
    if (!GetProcessMemoryInfo(process, &memory.base, sizeof memory)) return false;
    *privateBytes = memory.base.cb >= sizeof memory ? memory.privateUsage : memory.base.PagefileUsage;
    *workingSet = memory.base.WorkingSetSize;
    return true;
}

int64_t CounterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// The owner SID of a process's token (heap block, freed by the caller), or null.
TOKEN_OWNER* TokenOwnerOf(HANDLE process) {
    HANDLE token;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    // Sizing call: it is expected to fail and only reports the bytes needed. A size still 0 leads
    // to a null result.
    GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
    // The SID that Owner points to lies in this same block, behind the structure, so the block
    // must live until the comparison is done.
    auto* owner = size ? static_cast<TOKEN_OWNER*>(malloc(size)) : nullptr;
    if (owner && !GetTokenInformation(token, TokenOwner, owner, size, &size)) {
        free(owner);
        owner = nullptr;
    }
    CloseHandle(token);
    return owner;
}

// Item of a formatted counter array (the system's PDH_FMT_COUNTERVALUE_ITEM_W, which Wine's
// headers lack) and the call that fills an array of them, looked up at run time.
struct CounterValueItem {
    // Points into the buffer that holds the array and must not be freed separately.
    WCHAR* name;
    PDH_FMT_COUNTERVALUE value;
};
typedef PDH_STATUS(WINAPI* GetCounterArrayFn)(PDH_HCOUNTER, DWORD, DWORD*, DWORD*, CounterValueItem*);

// GetModuleHandleW finds the library only if it is already loaded and takes no reference, so
// nothing has to be released. Null when the library or the function is absent.
GetCounterArrayFn CounterArrayCall() {
    HMODULE pdh = GetModuleHandleW(L"pdh.dll");
    return pdh ? reinterpret_cast<GetCounterArrayFn>(
                     reinterpret_cast<void*>(GetProcAddress(pdh, "PdhGetFormattedCounterArrayW")))
               : nullptr;
}

// English counter paths work whatever the display language of Windows, which is why the paths can
// be fixed strings. The call goes through SamplerPdh so that a test double can answer it.
bool AddCounter(PDH_HQUERY query, const std::string& path, PDH_HCOUNTER* counter) {
    const std::u16string wide = Utf8ToWide(path);
    return SamplerPdh().addEnglishCounter(query, WideStr(wide), 0, counter) == ERROR_SUCCESS;
}

// The formatted value of a counter as a double; false when it cannot be formatted.
bool CounterValue(PDH_HCOUNTER counter, double* value) {
    PDH_FMT_COUNTERVALUE v;
    if (SamplerPdh().formattedCounterValue(counter, PDH_FMT_DOUBLE, nullptr, &v) != ERROR_SUCCESS) return false;
    *value = v.doubleValue;
    return true;
}

}  // namespace

// Everything the sampler holds on the Win32 side. openSystemCounters fills it step by step, and
// null handles mark what was not opened, so closePerformanceQueries can release a partly filled
// record.
struct SamplerQueries {
    int64_t frequency = 0;
    // Performance counter reading that starts the current CPU interval; it moves on with each
    // sample that measures CPU time.
    int64_t lastCounter = 0;
    uint64_t ownCpuTime = 0;
    PDH_HQUERY query = nullptr;
    PDH_HCOUNTER idle = nullptr;
    HANDLE process = nullptr;
    // One handle per processor, parallel to processorCpu of the sampler; null where the counter
    // could not be added.
    PDH_HCOUNTER* processorIdle = nullptr;
    // Parallel to the sampler's own gpus array: the same index means the same adapter.
    std::vector<GpuCounters> gpus;
    std::map<DWORD, TrackedProcess> processes;
};

// The sum of all instance values of a wildcard counter, without the 100 cap; NaN when the
// counter array cannot be read.
double sumCounterArray(PDH_HCOUNTER counter) {
    // Looked up once, on the first call, and kept for the rest of the process, even when the
    // result is null.
    static const GetCounterArrayFn getArray = CounterArrayCall();
    if (!getArray) return NAN;
    DWORD size = 0, count = 0;
    // With no buffer the call answers PDH_MORE_DATA and the size needed. Any other answer means
    // that there is nothing to read.
    if (getArray(counter, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &size, &count, nullptr) != PDH_STATUS(PDH_MORE_DATA) ||
        !size)
        return NAN;
    // The size is in bytes and also covers the instance names stored with the items, so it must
    // not be replaced by count times the item size.
    auto* items = static_cast<CounterValueItem*>(malloc(size));
    if (!items) return NAN;
    // Stays NaN if the second call fails, for instance because more instances appeared since the
    // sizing call. An array without items gives 0 instead.
    double sum = NAN;
    if (getArray(counter, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &size, &count, items) == ERROR_SUCCESS) {
        sum = 0;
        for (DWORD i = 0; i < count; ++i) sum += items[i].value.doubleValue;
    }
    free(items);
    return sum;
}

namespace {

// Adds the three counters of every hardware adapter; the number of adapters kept.
int32_t addGpuCounters(SystemSampler* s) {
    IDXGIFactory1* factory = nullptr;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) return 0;
    std::vector<GpuEntry> kept;
    IDXGIAdapter1* adapter = nullptr;
    // A failure to enumerate ends the loop, while an adapter that is skipped does not.
    for (UINT i = 0; i < kMaxAdapters && SUCCEEDED(factory->EnumAdapters1(i, &adapter)); ++i) {
        DXGI_ADAPTER_DESC1 desc;
        const bool described = SUCCEEDED(adapter->GetDesc1(&desc));
        // The description is a copy, so the adapter can be released before any of the continue
        // paths below.
        adapter->Release();
        // Software renderers have no hardware engines to measure.
        if (!described || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE)) continue;
        GpuCounters set = {};
        const uint32_t high = uint32_t(desc.AdapterLuid.HighPart);
        const int32_t low = int32_t(desc.AdapterLuid.LowPart);
        // All three counters or none: an adapter that lacks one is left out. Those already added
        // stay in the query, unused, until it is closed.
        if (!AddCounter(s->queries->query, GpuCounterPath(0, high, low), &set.engine3d) ||
            !AddCounter(s->queries->query, GpuCounterPath(1, high, low), &set.videoEncode) ||
            !AddCounter(s->queries->query, GpuCounterPath(2, high, low), &set.localMemory))
            continue;
        set.dedicatedBytes = desc.DedicatedVideoMemory;
        // Pushed together with the entry for kept, which keeps both lists at the same index.
        s->queries->gpus.push_back(set);
        GpuEntry entry = {};
        const std::string name = WideToUtf8(desc.Description, size_t(lstrlenW(desc.Description)));
        // The entry was zeroed and one byte is held back, so a name that is too long is cut and
        // still ends in a null.
        strncpy(entry.description, name.c_str(), sizeof entry.description - 1);
        kept.push_back(entry);
    }
    factory->Release();
    if (kept.empty()) return 0;
    s->gpus = static_cast<GpuEntry*>(calloc(kept.size(), sizeof(GpuEntry)));
    if (!s->gpus) {
        // Without the result array the counters must not stay listed, or the two arrays would
        // differ in length.
        s->queries->gpus.clear();
        return 0;
    }
    memcpy(s->gpus, kept.data(), kept.size() * sizeof(GpuEntry));
    s->gpuCount = int32_t(kept.size());
    return s->gpuCount;
}

// Asks PDH for the instances of the Processor object, adds an idle counter for each one that
// ProcessorInstances returns, and sets SampleProcessorCpu only once both arrays exist.
void addProcessorCounters(SystemSampler* s) {
    DWORD counterChars = 0, instanceChars = 0;
    const PDH_STATUS sized = SamplerPdh().enumObjectItems(nullptr, nullptr, L"Processor", nullptr, &counterChars,
                                                          nullptr, &instanceChars, PERF_DETAIL_WIZARD, 0);
    if ((sized != PDH_STATUS(PDH_MORE_DATA) && sized != ERROR_SUCCESS) || !instanceChars) return;
    // The vectors start zeroed and are one character longer than PDH is told, so the lists end in
    // a null in any case.
    std::vector<WCHAR> counters(counterChars + 1), instances(instanceChars + 1);
    if (SamplerPdh().enumObjectItems(nullptr, nullptr, L"Processor", counters.data(), &counterChars, instances.data(),
                                     &instanceChars, PERF_DETAIL_WIZARD, 0) != ERROR_SUCCESS)
        return;
    // Every processor keeps its place (and number); one whose counter cannot be added reads 0.
    const std::vector<std::u16string> processors = ProcessorInstances(
        reinterpret_cast<const char16_t*>(instances.data()));
    std::vector<PDH_HCOUNTER> kept(processors.size(), nullptr);
    for (size_t i = 0; i < processors.size(); ++i)
        if (!AddCounter(s->queries->query, "\\Processor(" + WideToUtf8(processors[i]) + ")\\% Idle Time", &kept[i]))
            kept[i] = nullptr;
    if (kept.empty()) return;
    s->queries->processorIdle = static_cast<PDH_HCOUNTER*>(calloc(kept.size(), sizeof(PDH_HCOUNTER)));
    s->processorCpu = static_cast<double*>(calloc(kept.size(), sizeof(double)));
    // Both arrays or neither, because sampling indexes them together up to processorCount. Freeing
    // the null one does nothing.
    if (!s->queries->processorIdle || !s->processorCpu) {
        free(s->queries->processorIdle);
        free(s->processorCpu);
        s->queries->processorIdle = nullptr;
        s->processorCpu = nullptr;
        return;
    }
    memcpy(s->queries->processorIdle, kept.data(), kept.size() * sizeof(PDH_HCOUNTER));
    s->processorCount = int32_t(kept.size());
    s->flags |= SampleProcessorCpu;
}

// Brings the table of the user's processes up to date, then adds up their private memory and the
// CPU time used since each was last read. userCpu is left in 100-ns units; sampleSystemCounters
// turns it into a percentage.
void sampleUserProcesses(SystemSampler* s) {
    SamplerQueries* q = s->queries;
    s->userCpu = 0;
    uint64_t privateBytes = 0;
    std::vector<DWORD> ids;
    DWORD returned = 0;
    for (DWORD room = kFirstProcessRoom; room <= kMostProcesses; room *= 2) {
        ids.resize(room);
        if (!EnumProcesses(ids.data(), DWORD(room * sizeof(DWORD)), &returned)) {
            returned = 0;
            break;
        }
        // EnumProcesses does not say when its buffer is too small. A completely filled one may
        // have been cut short, so only a result with room to spare is accepted: with 1024 ids,
        // fewer than 4096 bytes.
        if (returned < room * sizeof(DWORD)) break;
    }
    ids.resize(returned / sizeof(DWORD));
    TOKEN_OWNER* self = TokenOwnerOf(q->process);
    std::map<DWORD, TrackedProcess> kept;
    for (DWORD id : ids) {
        auto known = q->processes.find(id);
        if (known != q->processes.end()) {
            // The entry moves from the old table to the new one with its handle and last CPU time,
            // so whatever remains in the old table has ended.
            kept.insert(*known);
            q->processes.erase(known);
            continue;
        }
        // Processes that may not be opened are skipped, and since they are not remembered, they
        // are tried again at the next sample.
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
        if (!process) continue;
        TOKEN_OWNER* owner = self ? TokenOwnerOf(process) : nullptr;
        // A process that is new to the table starts at 0, so all its CPU time so far counts in
        // this sample.
        if (owner && EqualSid(owner->Owner, self->Owner))
            kept[id] = TrackedProcess{process, 0};
        else
            CloseHandle(process);
        free(owner);
    }
    free(self);
    for (auto& [id, tracked] : kept) {
        uint64_t bytes, workingSet;
        if (ProcessMemory(tracked.handle, &bytes, &workingSet)) privateBytes += bytes;
        uint64_t time;
        if (ProcessCpuTime(tracked.handle, &time) && time > tracked.cpuTime) {
            s->userCpu += double(time - tracked.cpuTime);
            tracked.cpuTime = time;
        }
    }
    // Divided once, after summing, so that the remainders of single processes are not lost.
    s->userPrivateKiB = privateBytes / 1024;
    // Processes that disappeared.
    for (auto& [id, gone] : q->processes) CloseHandle(gone.handle);
    // The new table becomes the current one; the old entries, whose handles are closed by now, go
    // away with kept.
    q->processes.swap(kept);
}

}  // namespace

SamplerPdhCalls& SamplerPdh() {
    static SamplerPdhCalls calls;
    return calls;
}

SamplerQueries* newSamplerQueries() { return new (std::nothrow) SamplerQueries(); }

// Opens only what is requested and records in the flags what can be sampled. A single counter that
// cannot be added leaves its flag clear without failing the call. After false,
// closePerformanceQueries releases what was opened so far.
bool openSystemCounters(SystemSampler* s, int32_t requested) {
    if (!s->queries) s->queries = newSamplerQueries();
    if (!s->queries) return false;
    SamplerQueries* q = s->queries;
    // A real handle rather than the pseudo handle; closePerformanceQueries closes it.
    q->process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    if (!q->process) return false;
    s->flags |= requested & 0x78;
    if (requested & (SampleOwnMemory | SampleMachineMemory | SampleUserMemory)) {
        PERFORMANCE_INFORMATION info = {};
        // PhysicalTotal counts pages: 2097152 pages of 4096 bytes are 8388608 KiB.
        if (GetPerformanceInfo(&info, sizeof info))
            s->machineTotalKiB = uint64_t(info.PageSize) * info.PhysicalTotal / 1024;
    }
    if (requested & (SampleOwnCpu | SampleUserCpu)) {
        // The user's processes are timed over the same interval as this one.
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        q->frequency = frequency.QuadPart;
        if (requested & SampleOwnCpu) ProcessCpuTime(q->process, &q->ownCpuTime);
        if (requested & SampleUserCpu) {
            // Their CPU times so far are the baseline: the first sample counts only its interval.
            sampleUserProcesses(s);
            s->userCpu = 0;
        }
        // Read after the baselines, so the time spent walking the process list is not part of the
        // first interval.
        q->lastCounter = CounterNow();
        if (requested & SampleOwnCpu) s->flags |= SampleOwnCpu;
    }
    // Process and memory values need no PDH query, so none is opened for them alone.
    if (!(requested & (SampleMachineCpu | SampleProcessorCpu | SampleGpu))) return true;
    if (PdhOpenQueryW(nullptr, 0, &q->query) != ERROR_SUCCESS) {
        // Keeps closePerformanceQueries from closing a query that was never opened.
        q->query = nullptr;
        return false;
    }
    if ((requested & SampleMachineCpu) && AddCounter(q->query, "\\Processor(_Total)\\% Idle Time", &q->idle))
        s->flags |= SampleMachineCpu;
    if (requested & SampleProcessorCpu) addProcessorCounters(s);
    if ((requested & SampleGpu) && addGpuCounters(s)) s->flags |= SampleGpu;
    return true;
}

// Process and memory values come first, the PDH counters last. When the collection fails the
// result is false, but the values read before it are already stored.
bool sampleSystemCounters(SystemSampler* s) {
    SamplerQueries* q = s->queries;
    if (!q) return false;
    // One reading ends this interval for both CPU figures and starts the next, so no time between
    // samples is dropped or counted twice.
    const int64_t now = CounterNow();
    if (s->flags & SampleOwnMemory) {
        uint64_t bytes, workingSet;
        if (ProcessMemory(q->process, &bytes, &workingSet)) {
            s->ownWorkingSetKiB = workingSet / 1024;
            s->ownPrivateKiB = bytes / 1024;
        }
    }
    if (s->flags & SampleMachineMemory) {
        MEMORYSTATUSEX status = {};
        status.dwLength = sizeof status;
        if (GlobalMemoryStatusEx(&status)) {
            s->machineTotalKiB = status.ullTotalPhys / 1024;
            s->machineInUseKiB = MemoryInUseKiB(status.ullTotalPhys, status.ullAvailPhys);
        }
    }
    // One walk of the process list yields both CPU time and memory, so either flag triggers it.
    if (s->flags & (SampleUserCpu | SampleUserMemory)) sampleUserProcesses(s);
    if (s->flags & SampleOwnCpu) {
        uint64_t time;
        if (ProcessCpuTime(q->process, &time)) {
            s->ownCpu = double(time - q->ownCpuTime);
            q->ownCpuTime = time;
        }
    }
    if (s->flags & (SampleOwnCpu | SampleUserCpu)) {
        // The interval is in counter ticks and the CPU times are in 100-ns units, so the counter's
        // frequency is passed along to relate them.
        const int64_t ticks = now - q->lastCounter;
        s->ownCpu = CpuPercentOfInterval(s->ownCpu, ticks, q->frequency);
        s->userCpu = CpuPercentOfInterval(s->userCpu, ticks, q->frequency);
        q->lastCounter = now;
    }
    if (!(s->flags & (SampleMachineCpu | SampleProcessorCpu | SampleGpu))) return true;
    // One collection reads all counters of the query, so processor and GPU values belong to the
    // same moment.
    if (SamplerPdh().collectQueryData(q->query) != ERROR_SUCCESS) return false;
    double value;
    // The counter gives idle time: 93.5 idle is 6.5 busy. It is a rate and needs two collections,
    // so until it can be formatted machineCpu keeps its earlier value.
    if ((s->flags & SampleMachineCpu) && CounterValue(q->idle, &value)) s->machineCpu = 100 - value;
    if (s->flags & SampleProcessorCpu)
        for (int32_t i = 0; i < s->processorCount; ++i)
            s->processorCpu[i] = CounterValue(q->processorIdle[i], &value) ? 100 - value : 0;
    if (s->flags & SampleGpu)
        for (int32_t i = 0; i < s->gpuCount; ++i) {
            const GpuCounters& g = q->gpus[size_t(i)];
            // An array that cannot be read shows as NaN here, which keeps it apart from an idle
            // engine at 0.
            s->gpus[i].engine3d = sumCounterArray(g.engine3d);
            s->gpus[i].videoEncode = sumCounterArray(g.videoEncode);
            s->gpus[i].memoryPercent = GpuMemoryPercent(sumCounterArray(g.localMemory), g.dedicatedBytes);
        }
    return true;
}

// Releases everything the open and sample calls acquired. It can be called after a failed open and
// more than once, as the pointers and counts are reset.
void closePerformanceQueries(SystemSampler* s) {
    SamplerQueries* q = s->queries;
    if (q) {
        if (q->process) CloseHandle(q->process);
        // Closing the query also removes its counters, so only the arrays that held their handles
        // remain to be freed.
        if (q->query) PdhCloseQuery(q->query);
        free(q->processorIdle);
        for (auto& [id, tracked] : q->processes) CloseHandle(tracked.handle);
        delete q;
        s->queries = nullptr;
    }
    free(s->processorCpu);
    s->processorCpu = nullptr;
    s->processorCount = 0;
    free(s->gpus);
    s->gpus = nullptr;
    s->gpuCount = 0;
}
