/*
 * Collects samples per counter and turns them into statistics lines. ProfileInit must run with
 * profiling on before counters exist; then ProfileStart and ProfileStop bracket each sample. The
 * stop that finds the period over formats a line, appends it to the shared report and starts the
 * counter afresh. The report reaches the log sink through ProfileFlush or when the log interval
 * has passed. g_reportLock guards the report but not the counters' own fields, so one counter must
 * not be sampled by two threads at once.
 */
#include "foundation/util/Profile.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/util/Log.h"

std::atomic<ProfileCounter*> ProfileCounters[PROFILE_COUNT];
std::atomic<int32_t> ProfileEnabled{0};
std::atomic<int32_t> ProfileIntervalSec{10};
std::atomic<int32_t> ProfileLogIntervalSec{0};
std::atomic<int32_t> ETWLogging{0};

namespace {

// Made from the same list as ProfileId, so a name's index is its counter's id.
const char* const kCounterNames[PROFILE_COUNT] = {
#define KVLC_PROFILE_NAME(n) #n,
    KVLC_PROFILE_COUNTERS(KVLC_PROFILE_NAME)
#undef KVLC_PROFILE_NAME
};
const char* const kGlyphs[14] = {"_",
                                 "\xE2\x96\x81",
                                 "\xE2\x96\x82",
                                 "\xE2\x96\x82",
                                 "\xE2\x96\x83",
                                 "\xE2\x96\x83",
                                 "\xE2\x96\x84",
                                 "\xE2\x96\x84",
                                 "\xE2\x96\x85",
                                 "\xE2\x96\x85",
                                 "\xE2\x96\x86",
                                 "\xE2\x96\x86",
                                 "\xE2\x96\x87",
                                 "\xE2\x96\x87"};
constexpr uint64_t kCapacity = 4096;
constexpr int kReportRoom = 0x4000000;
const char kStartBanner[] = "\n -- profile data start --\n\n";

std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<TraceRegisterFn> g_registrar{nullptr};
std::atomic<TraceEventWriter> g_eventWriter{nullptr};
std::mutex g_reportLock;  // the report, the initialisation and the last flush time
std::atomic<bool> g_initialised{false};
bstring g_report = nullptr;
uint64_t g_lastFlush = 0;
bool g_traceRegistered = false;

// The caller holds g_reportLock.
void AppendLocked(const char* text, int len) {
    if (g_report) BstrAppendBlock(g_report, text, len);
}

// The caller holds g_reportLock, which is not recursive, so the sink must not call ProfileFlush or
// ProfileReportf. Without a sink the text is dropped.
void FlushLocked() {
    if (!ProfileEnabled.load() || !g_initialised.load() || !g_report) return;
    static const char end[] = "\n -- profile data end --\n";
    AppendLocked(end, int(sizeof end - 1));
    LogSinkFn sink = LogSink.load(std::memory_order_acquire);
    if (sink) sink(reinterpret_cast<const char*>(g_report->data), g_report->slen);
    // Only the length is reset; the large buffer stays for the next report.
    g_report->slen = 0;
    g_report->data[0] = 0;
}

}  // namespace

uint64_t GetMicroseconds() {
    if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
    // The steady clock does not jump when the system time is set, so differences remain valid
    // durations.
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void SetMicrosecondClock(uint64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

void SetTraceProviderRegistrar(TraceRegisterFn registrar) { g_registrar.store(registrar); }

void SetTraceEventWriter(TraceEventWriter writer) { g_eventWriter.store(writer); }

bool ProfileTracing() {
    return ProfileEnabled.load(std::memory_order_relaxed) && ETWLogging.load(std::memory_order_relaxed);
}

void ProfileTraceEvent(const char* name, uint32_t frame, bool start) {
    if (!ProfileTracing()) return;
    if (TraceEventWriter writer = g_eventWriter.load()) writer(name, frame, start);
}

void ProfileInit() {
    std::lock_guard<std::mutex> guard(g_reportLock);
    // A call made while profiling is off does nothing and leaves a later call free to initialise.
    if (!ProfileEnabled.load() || g_initialised.load()) return;
    g_report = BstrFromBlock(kStartBanner, int(sizeof kStartBanner - 1));
    if (!g_report || BstrAlloc(g_report, kReportRoom - 2) != 0) {  // a buffer of exactly 64 MB
        BstrDestroy(g_report);
        g_report = nullptr;
        // Without a report buffer profiling is switched off, so the sampling calls return at once.
        ProfileEnabled = 0;
        return;
    }
    // Set before the slots are filled; until then ProfileGet gives null, which ProfileStart and
    // ProfileStop refuse.
    g_initialised = true;
    for (int i = 0; i < PROFILE_COUNT; ++i) {
        auto* c = static_cast<ProfileCounter*>(calloc(1, sizeof(ProfileCounter)));
        // Each allocation is tried only if the one before succeeded, so a null name covers all
        // three failures. The slot then stays null and the other counters still work.
        uint32_t* samples = c ? static_cast<uint32_t*>(calloc(kCapacity, sizeof(uint32_t))) : nullptr;
        bstring name = samples ? BstrFromCString(kCounterNames[i]) : nullptr;
        if (!name) {
            free(samples);
            free(c);
            static const char failed[] = "Failed to allocate memory\n";
            AppendLocked(failed, int(sizeof failed - 1));
            continue;
        }
        c->name = name;
        c->samples = samples;
        c->capacity = kCapacity;
        uint64_t seconds = uint64_t(ProfileIntervalSec.load() < 0 ? 0 : ProfileIntervalSec.load());
        // Kept in milliseconds: 10 seconds become 10000. A negative setting counts as 0, which
        // reports at the first stop after time has passed.
        c->period = seconds * 1000;
        if (c->period == 0) c->period = seconds;
        // The release store pairs with the acquire load in ProfileGet, so whoever sees the pointer
        // also sees the filled fields.
        ProfileCounters[i].store(c, std::memory_order_release);
    }
    if (ETWLogging.load() && !g_traceRegistered) {
        TraceRegisterFn registrar = g_registrar.load();
        g_traceRegistered = registrar && registrar();
        if (!g_traceRegistered) LogPrint(LOG_WARN, "Event tracing could not be registered\n");
    }
}

int ProfileStart(ProfileCounter* counter) { return ProfileStart(counter, GetMicroseconds()); }

int ProfileStart(ProfileCounter* counter, uint64_t now) {
    if (!ProfileEnabled.load(std::memory_order_relaxed) || !g_initialised.load() || !counter) return 0;
    // The flag stays set from then on, so a counter should be used for sizes or for durations, not
    // both.
    if (now == 0) counter->sizeFlag = 1;
    // A size sample has no time of its own, so the period start is read from the clock.
    // sampleStart stays 0, which makes the later difference the size itself.
    if (counter->periodStart == 0) counter->periodStart = now ? now : GetMicroseconds();
    counter->sampleStart = now;
    return 1;
}

int ProfileStop(ProfileCounter* counter, uint64_t value) {
    // With profiling switched off a running period is left as it is until it is switched on again.
    if (!counter || counter->periodStart == 0 || !ProfileEnabled.load(std::memory_order_relaxed)) return 0;
    if (uint64_t(counter->sampleCount) < counter->capacity)
        counter->samples[counter->sampleCount++] = uint32_t(value - uint32_t(counter->sampleStart));
    else
        counter->overflow = 1;
    uint64_t now = value;
    const char* unit = "ms";
    if (counter->sizeFlag) {
        // For sizes, value is no time, so the clock decides whether the period is over.
        now = GetMicroseconds();
        unit = "kB";
    }
    uint64_t elapsed = now - counter->periodStart;
    // The first test catches a clock that did not advance, where the unsigned difference would
    // wrap to a huge value. The period is turned into microseconds: 10000 ms is 10000000. A return
    // of 1 here means the sample was taken but no line is due.
    if (now <= counter->periodStart || elapsed <= counter->period * 1000) return 1;

    uint32_t count = uint32_t(counter->sampleCount);
    uint32_t mn = 0, mx = 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t s = counter->samples[i];
        if (i == 0 || s < mn) mn = s;
        if (i == 0 || s > mx) mx = s;
        sum += s;
    }
    double avg = count ? double(sum) / count : 0.0;
    // 500 samples in 10 seconds give a rate of 50. An average of 4000 µs gives a maxRate of 250,
    // the number that would fit back to back.
    double rate = double(count) * 1000000.0 / double(elapsed);
    double maxRate = avg != 0.0 ? 1000000.0 / avg : 0.0;

    uint32_t bins[14] = {};
    // Spreads the range from mn to mx over 14 bins. With mn 1000 and mx 2399, a sample of 1700
    // lands in 700 * 14 / 1400 = 7 and mx in 13. The + 1 keeps mx out of a bin 14 and avoids
    // dividing by zero when all samples are equal.
    for (uint32_t i = 0; i < count; ++i) bins[uint64_t(counter->samples[i] - mn) * 14 / (uint64_t(mx) - mn + 1)]++;
    uint32_t h = 0;
    for (uint32_t b : bins) h = b > h ? b : h;
    std::string histogram;
    // Scales against the fullest bin: with h 100, a count of 100 gives 1386 / 100 = 13 and 50
    // gives 6. Subtracting 14 keeps the index below 14.
    for (uint32_t b : bins) histogram += kGlyphs[b ? (uint64_t(b) * 14 - 14) / h : 0];

    char line[512];
    snprintf(
        line, sizeof line,
        "profile %-20s: % 7.2f / sec, %5u samples, % 7.2f%s min, % 7.2f%s avg, % 7.2f%s max, % 7.2f max/sec %s%s\n",
        reinterpret_cast<const char*>(counter->name->data), rate, count, mn / 1000.0, unit, avg / 1000.0, unit,
        mx / 1000.0, unit, maxRate, histogram.c_str(), counter->overflow ? " !overflow" : "");
    {
        std::lock_guard<std::mutex> guard(g_reportLock);
        AppendLocked(line, int(strlen(line)));
        int32_t interval = ProfileLogIntervalSec.load();
        // With 0 the report leaves only through ProfileFlush. Otherwise the first line starts the
        // interval.
        if (interval != 0) {
            if (g_lastFlush == 0) g_lastFlush = now;
            // The interval is in seconds.
            if ((now - g_lastFlush) / 1000 > uint64_t(int64_t(interval)) * 1000) {
                FlushLocked();
                g_lastFlush = now;
            }
        }
    }
    // Zero marks no running period; the next ProfileStart opens one, so idle time in between is
    // not counted.
    counter->periodStart = 0;
    counter->sampleCount = 0;
    counter->overflow = 0;
    return 1;
}

void ProfileReportf(const char* fmt, ...) {
    if (!ProfileEnabled.load() || !g_initialised.load()) return;
    va_list args;
    va_start(args, fmt);
    // Formatted before the lock is taken, to hold it only for the append.
    bstring piece = BstrFormatRoomV(16, fmt, args);
    va_end(args);
    if (!piece) return;
    {
        std::lock_guard<std::mutex> guard(g_reportLock);
        if (g_report) BstrConcat(g_report, piece);
    }
    BstrDestroy(piece);
}

void ProfileFlush() {
    std::lock_guard<std::mutex> guard(g_reportLock);
    FlushLocked();
}

// No thread may still use a counter from ProfileGet, because the memory is freed here. The
// installed clock, registrar and event writer stay.
void ProfileResetForTest() {
    std::lock_guard<std::mutex> guard(g_reportLock);
    for (auto& slot : ProfileCounters) {
        ProfileCounter* c = slot.exchange(nullptr);
        if (!c) continue;
        BstrDestroy(c->name);
        free(c->samples);
        free(c);
    }
    BstrDestroy(g_report);
    g_report = nullptr;
    g_initialised = false;
    g_lastFlush = 0;
    g_traceRegistered = false;
    ProfileEnabled = 0;
    ProfileIntervalSec = 10;
    ProfileLogIntervalSec = 0;
    ETWLogging = 0;
}
