// Animated cursors: a cursor made of frames (ordinary cursors), each shown for its own delay. The
// layer sits in front of the screen's cursor procedures; showing an animated cursor shows its
// first frame and starts a timer that steps through the frames, any other cursor stops it. One
// animation runs in the process at a time. Timers come from a seam (the Win32 thread timer in the
// program; none installed: the first frame stays). Notifier thread only (the timer fires there).
#pragma once

#include "xserver/Cursor.h"
#include "xserver/Screen.h"

#include <cstdint>

namespace kvlc::render {

using xserver::CursorRecord;
using xserver::ScreenRecord;

struct AnimCursorFrame {
    CursorRecord* cursor;  // holds a reference
    uint32_t delay;        // milliseconds
};

// One allocation: the record, then the frames. An animated cursor's display data is the shared
// marker (IsAnimCursor); the frames are released when the cursor is unrealized on screen 0.
struct AnimCursorRecord {
    CursorRecord cursor;
    int32_t count;
    AnimCursorFrame* frames;
};
bool IsAnimCursor(const CursorRecord* cursor);

struct AnimCursorTimerHooks {
    // Starts a repeating timer of that period whose ticks call AnimCursorTimer(id); 0 on failure.
    uint32_t (*set)(uint32_t milliseconds) = nullptr;
    void (*kill)(uint32_t id) = nullptr;
};
void SetAnimCursorTimerHooks(const AnimCursorTimerHooks& hooks);
AnimCursorTimerHooks GetAnimCursorTimerHooks();

// 0 and the cursor, or 2 (no frames, or a frame that is none), 17 (the screen has no animation
// layer), 8 (a frame that is itself animated), 11 (allocation).
int CreateAnimCursor(CursorRecord* const* cursors, const uint32_t* delays, int count, CursorRecord** out,
                     ScreenRecord* screen);
// Wraps the screen's cursor procedures (once); false leaves the screen unwrapped.
bool InitAnimCursorScreen(ScreenRecord* screen);
// The timer's tick.
void AnimCursorTimer(uint32_t timerId);

}  // namespace kvlc::render
