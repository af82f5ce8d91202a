#include "display/DisplayHandlers.h"
#include "display/RefreshPacing.h"
#include "foundation/util/Profile.h"

#include <catch2/catch.hpp>

#include <string>
#include <vector>

using namespace kvlc::display;

TEST_CASE("The adaptive refresh interval is twice the frame's time in 16 ms steps, 16 to 1000 ms") {
    struct Case {
        uint32_t frameMs;
        int32_t interval;
    } cases[] = {{0, 16},     {3, 16},
                 {8, 16},     {9, 32},
                 {40, 80},    {499, 1008 > 1000 ? 1000 : 1008},
                 {600, 1000}, {0xffffffffu, 1000}};
    for (const Case& c : cases) {
        INFO(c.frameMs << " ms");
        CHECK(AdaptRefreshInterval(c.frameMs) == c.interval);
    }
}

TEST_CASE("The vertical-blank due time lands in the next period and never loops on a bad period") {
    // 10000 ticks a period, 0.001 ms a tick (10 ms periods).
    CHECK(VBlankDueMs(1000, 10000, 1000, 0, 0.001) == 10);
    CHECK(VBlankDueMs(1000, 10000, 5000, 1000, 0.001) == 5);
    // Far behind: whole periods are skipped at once.
    CHECK(VBlankDueMs(0, 10000, 10000 * 1000000LL + 2500, 0, 0.001) == 7);
    CHECK(VBlankDueMs(0, 10000, 20000, 0, 0.001) == 0);
    // Never more than 50 ms away.
    CHECK(VBlankDueMs(0, 100000000, 0, 0, 0.001) == 50);
    for (int64_t period : {0LL, -1LL, -10000LL}) CHECK(VBlankDueMs(0, period, 123456789, 0, 0.001) == -1);
}

TEST_CASE("Without vertical-blank pacing a frame waits for the rest of the interval") {
    CHECK(IntervalDueMs(1000, 990, 16, 1) == 6);
    CHECK(IntervalDueMs(1000, 984, 16, 1) == 1);
    CHECK(IntervalDueMs(1000, 900, 16, 3) == 3);
    // The millisecond clock wraps.
    CHECK(IntervalDueMs(5, 0xfffffff0u, 32, 1) == 11);
}

namespace {

// A clock that frames advance by their work time, timers that record how they were armed.
struct FakePump : RefreshPumpPlatform {
    uint32_t ms = 100000;
    int64_t ticks = 0;
    double frequency = 0;
    uint32_t frameWorkMs = 0;
    bool queueWorks = true, timingKnown = false;
    int64_t vblank = 0, period = 0;
    std::vector<int32_t> queueTimers, threadTimers;
    int64_t nextId = 7;
    int cancelledQueue = 0;
    std::vector<int64_t> cancelledThread;
    int presents = 0, counted = 0;
    bool presentsSomething = true;

    uint32_t milliseconds() override { return ms; }
    int64_t counter() override { return ticks; }
    double counterFrequency() override { return frequency; }
    bool compositionTiming(int64_t* v, int64_t* p) override {
        *v = vblank;
        *p = period;
        return timingKnown;
    }
    bool armQueueTimer(int32_t due) override {
        if (queueWorks) queueTimers.push_back(due);
        return queueWorks;
    }
    int64_t armThreadTimer(int32_t due) override {
        threadTimers.push_back(due);
        return nextId;
    }
    void cancelQueueTimer() override { ++cancelledQueue; }
    void cancelThreadTimer(int64_t id) override { cancelledThread.push_back(id); }
    bool present(bool) override {
        ++presents;
        ms += frameWorkMs;
        ticks += int64_t(frameWorkMs) * 1000;
        return presentsSomething;
    }
    void countFrame() override { ++counted; }
    std::vector<std::string> events;
    void traceEvent(const char* name, uint32_t frame, bool start) override {
        events.push_back(std::string(start ? "start " : "stop ") + name + " " + std::to_string(frame));
    }
};

}  // namespace

TEST_CASE("The pump adapts its interval to each frame's work: 3, 40, 600 ms give 16, 80, 1000") {
    ServerPacedState = 0;
    FakePump f;
    RefreshPump pump(f);
    pump.configure(0, 1, 0);
    struct Case {
        uint32_t work;
        int32_t interval;
    } cases[] = {{3, 16}, {40, 80}, {600, 1000}, {3, 16}};
    for (const Case& c : cases) {
        INFO(c.work << " ms of work");
        f.frameWorkMs = c.work;
        pump.schedule();
        REQUIRE(pump.pending() == -1);
        pump.frame(-1);
        CHECK(pump.interval() == c.interval);
        CHECK(pump.pending() == 0);
    }
    CHECK(f.counted == 4);
    // Right after a frame the next one waits for the rest of the interval (3 ms spent of 16).
    f.queueTimers.clear();
    pump.schedule();
    CHECK(f.queueTimers == std::vector<int32_t>{13});
    // A fixed interval is kept whatever a frame takes.
    RefreshPump fixed(f);
    fixed.configure(40, 1, 0);
    f.frameWorkMs = 600;
    fixed.schedule();
    fixed.frame(-1);
    CHECK(fixed.interval() == 40);
}

TEST_CASE("The pump arms one timer for many schedules, falls back to a 10 ms thread timer") {
    ServerPacedState = 0;
    FakePump f;
    RefreshPump pump(f);
    pump.configure(0, 1, 0);
    pump.schedule();
    pump.schedule();
    CHECK(f.queueTimers == std::vector<int32_t>{1});
    pump.frame(pump.pending());
    CHECK(f.cancelledQueue == 1);
    CHECK(f.presents == 1);

    f.queueWorks = false;
    f.ms += 5000;  // a quiet spell: the initial delay of 1 ms, raised to 10 for the thread timer
    pump.schedule();
    pump.schedule();
    CHECK(f.threadTimers == std::vector<int32_t>{10});
    CHECK(pump.pending() == 7);
    pump.frame(7);
    CHECK(f.cancelledThread == std::vector<int64_t>{7});
    CHECK(pump.pending() == 0);
    pump.frame(0);  // no timer: nothing
    CHECK(f.presents == 2);
    // A frame that presents nothing is not counted.
    f.presentsSomething = false;
    pump.frameNow();
    CHECK(f.presents == 3);
    CHECK(f.counted == 2);
}

TEST_CASE("Vertical-blank pacing, and the interval when the compositor's period is zero") {
    ServerPacedState = 0;
    FakePump f;
    RefreshPump pump(f);
    pump.configure(0, 1, 0.001);  // 1000 ticks a millisecond
    f.timingKnown = true;
    f.vblank = 0;
    f.period = 16000;
    f.ticks = 4000;
    pump.schedule();
    CHECK(f.queueTimers == std::vector<int32_t>{12});
    pump.frame(-1);
    // A zero period cannot pace: the interval decides (the frame took no time: 16 ms from its start).
    f.period = 0;
    f.queueTimers.clear();
    pump.schedule();
    CHECK(f.queueTimers == std::vector<int32_t>{16});
    pump.frame(-1);
    // An interval of 50 ms or more turns vertical-blank pacing off.
    RefreshPump slow(f);
    slow.configure(50, 1, 0.001);
    f.period = 16000;
    f.queueTimers.clear();
    f.ms += 1000;
    slow.schedule();
    CHECK(f.queueTimers == std::vector<int32_t>{1});
}

TEST_CASE("A frame timer firing while the server paces frames presents nothing") {
    FakePump f;
    RefreshPump pump(f);
    pump.configure(0, 1, 0);
    ServerPacedState = 1;
    pump.schedule();
    pump.frame(-1);
    CHECK(ServerPacedState == 2);
    CHECK(f.presents == 0);
    CHECK(pump.pending() == 0);
    ServerPacedState = 0;
    pump.frameNow();
    CHECK(f.presents == 1);
}

namespace {
std::vector<std::string> DebugLines;
void RecordDebugLine(const char* line) { DebugLines.emplace_back(line); }
}  // namespace

TEST_CASE("The frame after the probe's marker was drawn reports the latency since the probe's key once") {
    ServerPacedState = 0;
    const ImageTraceHooks saved = GetImageTraceHooks();
    ImageTraceHooks hooks = saved;
    hooks.debugOutput = RecordDebugLine;
    SetImageTraceHooks(hooks);
    struct Case {
        const char* name;
        double frequency;  // of the counter when the key was noted
        bool keyNoted;
        const char* line;
    } cases[] = {
        {"12.5 ms after the key, two images before the marker", 1e6, true,
         "Input to blit latency: 12.500ms (2 extra frames)\n"},
        {"a counter of unknown frequency", 0, true, "Input to blit latency: -1000.000ms (2 extra frames)\n"},
        {"a marker without the key noted", 1e6, false, "Input to blit latency: -1000.000ms (2 extra frames)\n"},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        LatencyProbe = LatencyProbeRecord();
        DebugLines.clear();
        FakePump f;
        f.frequency = c.frequency;
        f.ticks = 5000;
        RefreshPump pump(f);
        pump.configure(0, 1, 0);
        if (c.keyNoted) {
            LatencyProbe.missed = 9;  // left from an earlier measurement
            pump.noteLatencyInput();
            CHECK(LatencyProbe.armed);
            CHECK(LatencyProbe.missed == 0);
        }
        // A frame before the marker reports nothing.
        pump.frameNow();
        CHECK(DebugLines.empty());
        // The image path saw two images, then the marker.
        LatencyProbe.missed = 2;
        LatencyProbe.armed = false;
        LatencyProbe.found = true;
        f.ticks = 5000 + 12500;
        // While the server paces frames the report waits for the frame it presents.
        ServerPacedState = 1;
        pump.frame(-1);
        CHECK(DebugLines.empty());
        ServerPacedState = 0;
        pump.frameNow();
        CHECK(DebugLines == std::vector<std::string>{c.line});
        CHECK_FALSE(LatencyProbe.found);
        pump.frameNow();
        CHECK(DebugLines.size() == 1);
    }
    // The frequency is read once: a later key keeps it.
    FakePump f;
    f.frequency = 1e6;
    RefreshPump pump(f);
    pump.noteLatencyInput();
    f.frequency = 5;
    pump.noteLatencyInput();
    CHECK(LatencyProbe.counterFrequency == 1e6);
    LatencyProbe = LatencyProbeRecord();
    SetImageTraceHooks(saved);
}

namespace {
uint64_t ProfileNow = 0;
uint64_t ProfileClock() { return ProfileNow; }

// Profiling on with a clock of the test's own (at 1 s); everything back after.
struct ProfilingOn {
    ProfilingOn() {
        ServerPacedState = 0;
        ProfileResetForTest();
        SetMicrosecondClock(ProfileClock);
        ProfileNow = 1000000;
        ProfileEnabled = 1;
        ProfileInit();
    }
    ~ProfilingOn() {
        ProfileResetForTest();
        SetMicrosecondClock(nullptr);
    }
};
}  // namespace

TEST_CASE("With profiling on the pump times frames, their spacing and arming to presenting") {
    ProfilingOn profiling;
    struct TimedPump : FakePump {
        bool present(bool force) override {
            ProfileNow += 3000;  // a frame's work
            return FakePump::present(force);
        }
    } f;
    RefreshPump pump(f);
    pump.configure(0, 1, 0);
    for (int i = 0; i < 3; ++i) {
        pump.schedule();
        ProfileNow += 2000;  // the timer's wait
        pump.frame(pump.pending());
    }
    // A frame run without an armed timer times no arming.
    pump.frameNow();
    auto samples = [](ProfileId id) {
        ProfileCounter* c = ProfileGet(id);
        REQUIRE(c);
        return std::vector<uint32_t>(c->samples, c->samples + c->sampleCount);
    };
    CHECK(samples(PROFILE_RefreshTime) == std::vector<uint32_t>{3000, 3000, 3000, 3000});
    CHECK(samples(PROFILE_RefreshQ2Callback) == std::vector<uint32_t>{5000, 5000, 5000});
    CHECK(samples(PROFILE_RefreshFPS) == std::vector<uint32_t>{5000, 5000, 3000});
    // Without "ETWLogging" no trace events.
    CHECK(f.events.empty());

    // With it the timings' start and stop events carry the frame's number.
    ETWLogging = 1;
    pump.schedule();
    pump.frame(pump.pending());
    pump.schedule();
    pump.frame(pump.pending());
    pump.frameNow();
    CHECK(f.events == std::vector<std::string>{"start RefreshQ2Callback 5", "start RefreshFPS 5", "start RefreshTime 5",
                                               "stop RefreshTime 5", "stop RefreshQ2Callback 5",
                                               "start RefreshQ2Callback 6", "stop RefreshFPS 5", "start RefreshFPS 6",
                                               "start RefreshTime 6", "stop RefreshTime 6", "stop RefreshQ2Callback 6",
                                               "stop RefreshFPS 6", "start RefreshFPS 7", "start RefreshTime 7",
                                               "stop RefreshTime 7"});
    // Nothing while profiling is off.
    ProfileEnabled = 0;
    f.events.clear();
    pump.schedule();
    pump.frame(pump.pending());
    CHECK(f.events.empty());
}

TEST_CASE("With profiling on the pump counts the frames the compositor composed between its frames") {
    ProfilingOn profiling;
    struct ComposingPump : FakePump {
        uint64_t composed = 500;
        bool composedFrames(uint64_t* count) override {
            *count = composed;
            return true;
        }
    } f;
    RefreshPump pump(f);
    pump.configure(0, 1, 0);
    for (uint64_t step : {0, 2, 3, 1}) {
        f.composed += step;
        pump.schedule();
        pump.frame(pump.pending());
    }
    ProfileCounter* c = ProfileGet(PROFILE_RefreshDwmFrameDelta);
    REQUIRE(c);
    // The first frame only notes the count.
    CHECK(std::vector<uint32_t>(c->samples, c->samples + c->sampleCount) == std::vector<uint32_t>{2, 3, 1});
}
