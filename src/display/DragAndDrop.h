// The window layer's side of drag and drop: the calls it makes into drag and drop (installed by
// the program that links it; absent, nothing happens), the X drag flag, and the services it gives
// drag and drop. Notifier thread. Neutral header.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/util/Seam.h"
#include "transfer/DragDrop.h"

namespace kvlc::display {

struct DisplayDragCalls {
    bool (*registerDropTarget)(void* hwnd) = nullptr;
    int32_t (*pointerEvent)(void* hwnd, int32_t kind) = nullptr;
    void (*cancel)() = nullptr;
    bool (*enabled)() = nullptr;  // "EnableDragDrop"
};
extern Seam<DisplayDragCalls> DisplayDragSeam;

// An X client drags: set from the root's drag property, cleared by the X windows' button events.
extern std::atomic<bool> XDragActive;

// Timers of an X window's native window during a left-button hold: DragLeaveTimer (101) watches
// the cursor leave the pressed window (a drag out of X), DragHoverTimer (102) follows a local drag
// over it. Both run every 100 ms while the left button is held. One leave timer runs at a time:
// from the first motion with the left button down (drag and drop on) until the button is up, a
// drag out has run, or the next left press or release.
constexpr uintptr_t kDragLeaveTimer = 101, kDragHoverTimer = 102;
// Win32: where the drag timers read the left button and the cursor (screen coordinates); the
// real ones unless a test installs its own.
struct DragPointerHooks {
    bool (*leftHeld)() = nullptr;
    bool (*cursorPos)(int32_t* x, int32_t* y) = nullptr;
};
extern Seam<DragPointerHooks> DragPointerSeam;
// Win32: an X window's left press (it becomes the pressed window) and release, each stopping the
// leave timer; its pointer motion (`leftDown`: the left button held), which starts the timer with
// any drag out abandoned; and any button event.
void DragButtonPress(void* hwnd);
void DragButtonRelease();
void DragMotion(void* hwnd, bool leftDown);
// Win32: pointer motion over a native window (`xWindow`: it has an X window) while the left button
// is held, before it goes to the server: drag and drop follows it.
void DragPointerMotion(void* hwnd, bool xWindow);
void DragButtonEvent();

// Win32: what drag and drop needs of the window layer.
DragDropHooks DisplayDragServices();

}  // namespace kvlc::display
