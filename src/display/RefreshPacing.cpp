/*
 * Decides when the next frame runs and carries it out, leaving clocks, timers and drawing to the
 * platform object. Scheduling arms one timer, due just before a vertical blank when the
 * compositor's timing is usable and otherwise by the interval since the last frame. When the timer
 * fires, the frame cancels it, presents, and records its duration, which feeds the next due time.
 * While the server paces frames, a fired timer is just noted in the shared state and nothing is
 * presented. Profiling samples and the latency report hang on the same path.
 */
#include "display/RefreshPacing.h"

#include "display/DisplayHandlers.h"
#include "foundation/util/Profile.h"

#include <algorithm>
#include <cstdio>

namespace kvlc::display {

int32_t ServerPacedState = 0;

namespace {

// Timing events go to an event-trace session while profiling and "ETWLogging" are on.
bool Tracing() { return ProfileTracing(); }

}  // namespace

// A 10 ms frame gives 20, rounded up to 32; a 0 ms frame is lifted to 16. The 64-bit sum keeps the
// doubling from overflowing.
int32_t AdaptRefreshInterval(uint32_t frameMs) {
    const uint64_t f = (2 * uint64_t(frameMs) + 15) & ~uint64_t(15);
    return int32_t(std::clamp<uint64_t>(f, 16, 1000));
}

int32_t VBlankDueMs(int64_t vblank, int64_t period, int64_t now, int64_t lastWork, double msPerTick) {
    if (period <= 0) return -1;
    int64_t t = vblank + period - now - lastWork;
    if (t < 0) {
        // The next vertical blank after now: as many whole periods later as it takes.
        const int64_t r = (-t) % period;
        // With a blank at 1000, period 160, now 1400 and work 20, t is -260; the remainder 100
        // leaves 60, the same as adding two periods. An exact multiple is due at once.
        t = r ? period - r : 0;
    }
    const double ms = double(t) * msPerTick;
    return ms >= 50 ? 50 : int32_t(ms);
}

int32_t IntervalDueMs(uint32_t now, uint32_t lastFrameStart, int32_t interval, int32_t initialDelay) {
    // Unsigned subtraction survives the clock's wrap: from 0xFFFFFFFB to 5 is 10 ms.
    const uint32_t since = now - lastFrameStart;
    if (interval > 0 && since < uint32_t(interval)) return int32_t(uint32_t(interval) - since);
    return initialDelay;
}

void RefreshPump::configure(int32_t fixedInterval, int32_t initialDelay, double msPerTick) {
    fixedInterval_ = fixedInterval;
    // A fixed interval of 0 leaves the current one in place, for later frames to adapt.
    if (fixedInterval) interval_ = fixedInterval;
    initialDelay_ = initialDelay;
    msPerTick_ = msPerTick;
}

int32_t RefreshPump::dueTime() {
    int64_t vblank = 0, period = 0;
    // Adaptive intervals reach 64 once a frame takes 25 ms, so slower frames are paced by the
    // interval and not by the blank.
    if (msPerTick_ != 0 && interval_ < 50 && platform_.compositionTiming(&vblank, &period)) {
        const int32_t due = VBlankDueMs(vblank, period, platform_.counter(), lastFrameWork_, msPerTick_);
        if (due >= 0) return due;
    }
    return IntervalDueMs(platform_.milliseconds(), lastFrameStart_, interval_, initialDelay_);
}

void RefreshPump::schedule() {
    // Further damage joins the frame already armed.
    if (pending_) return;
    const int32_t due = std::max(dueTime(), 0);
    if (platform_.armQueueTimer(due))
        pending_ = -1;
    else
        pending_ = platform_.armThreadTimer(std::max(due, 10));
    // From arming to the end of the frame's presenting.
    if (pending_) {
        armedSample_ = ProfileStart(ProfileGet(PROFILE_RefreshQ2Callback)) == 1;
        if (armedSample_ && Tracing()) platform_.traceEvent("RefreshQ2Callback", frameNumber_ + 1, true);
    }
}

void RefreshPump::frame(int64_t id) {
    const int64_t start = platform_.counter();
    // A queued message can arrive after its frame has already run; it then carries 0 and is
    // dropped here.
    if (id == 0) return;
    if (id == -1)
        platform_.cancelQueueTimer();
    else
        platform_.cancelThreadTimer(id);
    if (ServerPacedState != 0) {
        // The server paces frames: its end-of-frame message presents this one.
        ServerPacedState = 2;
        pending_ = 0;
        return;
    }
    const uint64_t startUs = GetMicroseconds();
    ProfileCounter* const fps = ProfileGet(PROFILE_RefreshFPS);
    // Stopping and restarting at the same instant makes the samples run from frame start to frame
    // start without a gap.
    ProfileStop(fps, startUs);
    ProfileStart(fps, startUs);
    ProfileStart(ProfileGet(PROFILE_RefreshTime), startUs);
    const uint32_t number = ++frameNumber_;
    const bool tracing = Tracing();
    if (tracing) {
        // The open event belongs to the previous frame, hence its number.
        if (fpsEventOpen_) platform_.traceEvent("RefreshFPS", number - 1, false);
        platform_.traceEvent("RefreshFPS", number, true);
        platform_.traceEvent("RefreshTime", number, true);
    }
    fpsEventOpen_ = tracing;
    lastFrameStart_ = platform_.milliseconds();
    if (platform_.present(forcePresent)) platform_.countFrame();
    forcePresent = false;
    const uint64_t endUs = GetMicroseconds();
    ProfileStop(ProfileGet(PROFILE_RefreshTime), endUs);
    if (tracing) platform_.traceEvent("RefreshTime", number, false);
    sampleComposedFrames(number, tracing);
    // Only a sample that really started at arming is stopped.
    if (armedSample_) {
        ProfileStop(ProfileGet(PROFILE_RefreshQ2Callback), endUs);
        if (tracing) platform_.traceEvent("RefreshQ2Callback", number, false);
    }
    armedSample_ = false;
    if (!fixedInterval_) interval_ = AdaptRefreshInterval(platform_.milliseconds() - lastFrameStart_);
    lastFrameWork_ = platform_.counter() - start;
    if (LatencyProbe.found) reportLatency();
    // Cleared last, so the next arming sees this frame's interval and work time.
    pending_ = 0;
}

void RefreshPump::sampleComposedFrames(uint32_t number, bool tracing) {
    ProfileCounter* const delta = ProfileGet(PROFILE_RefreshDwmFrameDelta);
    uint64_t composed = 0;
    if (!delta || !platform_.composedFrames(&composed)) return;
    // Frames the compositor composed since the last frame presented here, a count sample.
    if (composed_ != 0 && ProfileStart(delta, 0) == 1) {
        if (tracing) platform_.traceEvent("RefreshDwmFrameDelta", number, true);
        // The sample starts at 0 and stops at the difference, so its length is a count: 1203 after
        // 1200 records 3.
        ProfileStop(delta, composed - composed_);
        if (tracing) platform_.traceEvent("RefreshDwmFrameDelta", number, false);
    }
    composed_ = composed;
}

void RefreshPump::noteLatencyInput() {
    LatencyProbeRecord& p = LatencyProbe;
    // A negative frequency means not read yet; a failed read stores 0 and is not repeated.
    if (p.counterFrequency <= -1) p.counterFrequency = platform_.counterFrequency();
    p.inputStart = platform_.counter();
    p.armed = true;
    p.found = false;
    p.missed = 0;
}

void RefreshPump::reportLatency() {
    LatencyProbeRecord& p = LatencyProbe;
    // -1 while the counter's frequency is unknown.
    const double seconds = p.counterFrequency > 0 ? double(platform_.counter() - p.inputStart) / p.counterFrequency
                                                  : -1.0;
    char line[96];
    // At 10,000,000 ticks a second, 250,000 ticks print as 25.000ms; an unknown frequency prints
    // -1000.000ms.
    std::snprintf(line, sizeof line, "Input to blit latency: %.3fms (%d extra frames)\n", seconds * 1000, p.missed);
    if (const ImageTraceHooks h = GetImageTraceHooks(); h.debugOutput) h.debugOutput(line);
    p.found = false;
}

}  // namespace kvlc::display
