// Frame pacing arithmetic of the refresh pump: the adaptive interval and the due time of the next
// frame. Portable, pure functions.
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

}  // namespace kvlc::display
