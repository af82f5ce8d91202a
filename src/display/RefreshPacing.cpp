#include "display/RefreshPacing.h"

#include <algorithm>

namespace kvlc::display {

int32_t ServerPacedState = 0;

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
        t = r ? period - r : 0;
    }
    const double ms = double(t) * msPerTick;
    return ms >= 50 ? 50 : int32_t(ms);
}

int32_t IntervalDueMs(uint32_t now, uint32_t lastFrameStart, int32_t interval, int32_t initialDelay) {
    const uint32_t since = now - lastFrameStart;
    if (interval > 0 && since < uint32_t(interval)) return int32_t(uint32_t(interval) - since);
    return initialDelay;
}

}  // namespace kvlc::display
