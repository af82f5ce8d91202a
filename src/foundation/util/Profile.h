// Profiling counters: named duration or size counters whose statistics line (with a small bar
// histogram) is appended to an in-memory report at the end of each period; the report goes to
// the log sink. Portable.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/util/bstrlib.h"

struct ProfileCounter {
    bstring name;          // printed left-aligned in 20 columns
    uint64_t periodStart;  // µs; 0 = no period running
    uint64_t sampleStart;  // µs (its low 32 bits are used)
    int32_t sampleCount;
    uint32_t* samples;
    uint64_t capacity;  // 4096
    uint64_t period;    // ms
    uint8_t overflow;
    int32_t sizeFlag;  // the counter measures sizes (kB) rather than durations (ms)
};

#define KVLC_PROFILE_COUNTERS(X) \
    X(RefreshFPS)                \
    X(RefreshTime)               \
    X(RefreshQ2Callback)         \
    X(RefreshDwmFrameDelta)      \
    X(FlushDraw)                 \
    X(D2DEndDraw)                \
    X(VidCap)                    \
    X(VidCapDD_AcquireFram)      \
    X(VidCapDD_Map)              \
    X(VidCapNR_Grab)             \
    X(VidCapND_Grab)             \
    X(VidCapND_Sys)              \
    X(VidCapND_SysCreate)        \
    X(VidCapND_SysStretch)       \
    X(VidCapND_SysGetRend)       \
    X(VidCapND_SysLock)          \
    X(VidCapD3DFRONT_Grab)       \
    X(VidCapGDI_Grab)            \
    X(VidCap_UpdateRects)        \
    X(VideoContext)              \
    X(VideoEncode)               \
    X(VideoEncodeLockBits)       \
    X(VideoEncodeShared)         \
    X(VideoEncodeRGB2NV12)       \
    X(VideoEncodeRGB2RGB)        \
    X(VideoEncode2H264)          \
    X(VideoEncode2AV1)           \
    X(VideoEncodeRGB2YUV)        \
    X(VideoEncodeYUV2H264)       \
    X(VideoEncodeYUV2VPX)        \
    X(VideoEncodeYUV2AV1)        \
    X(VideoH264SizeKB)           \
    X(VideoAV1SizeKB)            \
    X(VideoDecode)               \
    X(VideoDecodeH2642YUV)       \
    X(VideoDecodeH2642RGB)       \
    X(VideoDecodeVPX2YUV)        \
    X(VideoDecodeAV12YUV)        \
    X(VideoDecodeAV12RGB)        \
    X(VideoDecodeYUV2RGB)

enum ProfileId : int {
#define KVLC_PROFILE_ID(n) PROFILE_##n,
    KVLC_PROFILE_COUNTERS(KVLC_PROFILE_ID)
#undef KVLC_PROFILE_ID
        PROFILE_COUNT
};

// The counters, null until ProfileInit made them.
extern std::atomic<ProfileCounter*> ProfileCounters[PROFILE_COUNT];
inline ProfileCounter* ProfileGet(ProfileId id) { return ProfileCounters[id].load(std::memory_order_acquire); }

// Switches, filled by the settings applier: "Profile", "ProfileIntervalSec", "ProfileLogIntervalSec",
// "ETWLogging".
extern std::atomic<int32_t> ProfileEnabled;
extern std::atomic<int32_t> ProfileIntervalSec;
extern std::atomic<int32_t> ProfileLogIntervalSec;
extern std::atomic<int32_t> ETWLogging;

// Monotonic microseconds.
uint64_t GetMicroseconds();
// Replaces the clock (tests); null restores it.
void SetMicrosecondClock(uint64_t (*clock)());

// Creates the report and the counters the first time "Profile" is on.
void ProfileInit();
// Starts a sample at now (GetMicroseconds by default); a now of 0 starts a size sample, whose
// stop value is the size. 1 when a sample was started.
int ProfileStart(ProfileCounter* counter);
int ProfileStart(ProfileCounter* counter, uint64_t now);
// Ends a sample: value is the current time (GetMicroseconds) or the size. 0 when no period runs
// or profiling is off.
int ProfileStop(ProfileCounter* counter, uint64_t value);
void ProfileReportf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the report and hands it to the log sink.
void ProfileFlush();

// Registers the event-trace provider; installed by the Win32 side. False when it failed.
typedef bool (*TraceRegisterFn)();
void SetTraceProviderRegistrar(TraceRegisterFn registrar);

// Event tracing of timings: with "Profile" and "ETWLogging" both on, the start or stop event of a
// named timing with its 32-bit "Frame" field goes to the event-trace provider, through the writer
// the Win32 side installs with the registrar (without one nothing is written). Any thread.
typedef void (*TraceEventWriter)(const char* name, uint32_t frame, bool start);
void SetTraceEventWriter(TraceEventWriter writer);
bool ProfileTracing();
void ProfileTraceEvent(const char* name, uint32_t frame, bool start);

// Frees the report and counters and clears the switches (tests).
void ProfileResetForTest();
