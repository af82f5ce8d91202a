// Frame pacing of the refresh pump: the adaptive interval, the due time of the next frame, and the
// pump's work apart from the system's timers and clocks (`RefreshPumpPlatform`, which the Win32
// side implements and tests fake). Portable; notifier thread.
#pragma once

#include <cstdint>

namespace kvlc::display {

// Frames paced by the server (message 55): 0 off, 1 paced and none due, 2 a frame fell due
// meanwhile. Notifier thread.
extern int32_t ServerPacedState;

// The interval after a frame that took `frameMs`: twice that in 16 ms steps, 16 to 1000 ms.
int32_t AdaptRefreshInterval(uint32_t frameMs);
// Milliseconds to the next vertical blank less the last frame's work, at most 50; -1 when the
// timing cannot pace (a period of 0 or less).
int32_t VBlankDueMs(int64_t vblank, int64_t period, int64_t now, int64_t lastWork, double msPerTick);
// Milliseconds until a frame may start: the initial delay once `interval` ms passed since the last
// frame's start, else what is left of the interval (times compared as unsigned ms clocks).
int32_t IntervalDueMs(uint32_t now, uint32_t lastFrameStart, int32_t interval, int32_t initialDelay);

// What the pump needs of the system.
class RefreshPumpPlatform {
public:
    virtual ~RefreshPumpPlatform() = default;
    virtual uint32_t milliseconds() = 0;    // the millisecond clock
    virtual int64_t counter() = 0;          // performance-counter ticks
    virtual double counterFrequency() = 0;  // ticks a second; 0 when unknown
    // The compositor's last vertical blank and its refresh period, in counter ticks; false when
    // the compositor cannot tell.
    virtual bool compositionTiming(int64_t* vblank, int64_t* period) = 0;
    // The compositor's count of the frames it composed; false when it cannot tell.
    virtual bool composedFrames(uint64_t* count) { return false; }
    // A one-shot timer of the timer queue that posts the frame to the notifier; false when it could
    // not be armed.
    virtual bool armQueueTimer(int32_t dueMs) = 0;
    // A thread timer of the notifier that runs the frame with its id; the id (0: none).
    virtual int64_t armThreadTimer(int32_t dueMs) = 0;
    virtual void cancelQueueTimer() = 0;
    virtual void cancelThreadTimer(int64_t id) = 0;
    // Presents every root's pending damage (then flushes GDI); true when anything was presented.
    virtual bool present(bool force) = 0;
    // One frame presented something.
    virtual void countFrame() = 0;
    // A start or stop event of a named timing with the frame's number for an event-trace session.
    virtual void traceEvent(const char* name, uint32_t frame, bool start) = 0;
};

// The pump: one frame timer armed at a time; a frame presents everything pending and adapts the
// interval, unless the server paces frames. With profiling on it times "RefreshFPS" (frame start
// to frame start), "RefreshTime" (a frame) and "RefreshQ2Callback" (arming to the frame's end),
// counts "RefreshDwmFrameDelta" (frames the compositor composed since the last frame), and with
// "ETWLogging" on as well writes their start and stop events with the frame's number.
class RefreshPump {
public:
    explicit RefreshPump(RefreshPumpPlatform& platform) : platform_(platform) {}
    // The settings: a fixed interval (0: adaptive), the delay of a frame after a quiet spell, and
    // milliseconds per counter tick (0: no vertical-blank pacing).
    void configure(int32_t fixedInterval, int32_t initialDelay, double msPerTick);
    // Arms the next frame unless one is armed.
    void schedule();
    // The frame of timer `id` (0 nothing, -1 the queue's timer, else a thread timer).
    void frame(int64_t id);
    // A frame now: the armed one, or one of its own.
    void frameNow() { frame(pending_ ? pending_ : -1); }
    // The latency probe's key was pressed: the probe is armed and the input's time noted (the
    // counter's frequency is read the first time). The frame after the image path found the
    // probe's marker writes "Input to blit latency: ...ms (n extra frames)" to the debugger
    // output of the image trace.
    void noteLatencyInput();

    int64_t pending() const { return pending_; }
    int32_t interval() const { return interval_; }
    bool forcePresent = false;

private:
    int32_t dueTime();
    void reportLatency();
    void sampleComposedFrames(uint32_t number, bool tracing);

    RefreshPumpPlatform& platform_;
    int64_t pending_ = 0;  // 0 none, -1 the queue's timer, else a thread timer's id
    uint32_t lastFrameStart_ = 0;
    int64_t lastFrameWork_ = 0;
    double msPerTick_ = 0;
    int32_t interval_ = 16;
    int32_t fixedInterval_ = 0;
    int32_t initialDelay_ = 1;
    bool armedSample_ = false;   // a "RefreshQ2Callback" sample runs since the timer was armed
    uint32_t frameNumber_ = 0;   // frames presented (not paced away), the events' "Frame"
    bool fpsEventOpen_ = false;  // a "RefreshFPS" start event waits for the next frame's stop
    uint64_t composed_ = 0;      // the compositor's frame count at the last frame (0: none yet)
};

}  // namespace kvlc::display
