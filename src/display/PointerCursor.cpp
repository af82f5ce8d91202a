/*
 * Chooses the X cursor for the window under the pointer and keeps the matching native cursor
 * current. A position goes through UpdateCursorUnderPoint, which finds the window, applies the
 * grab rule and calls the screen's showCursor hook when the cursor differs from the displayed one.
 * HostDisplayCursor makes the native handle current, and HostUnrealizeCursor takes it away again.
 * Both keep PointerState in step, so that it never points to a cursor that has been unrealized.
 */
#include "display/Cursors.h"

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/WindowControl.h"
#include "foundation/util/AppliedSettings.h"
#include "render/AnimCursor.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cmath>

namespace kvlc::display {

PointerStateRecord PointerState;

namespace {

using xs::CursorRecord;
using xs::ScreenRecord;

// The window whose cursor applies under the pointer, after the grab window's rule.
xs::WindowRecord* GrabbedWindow(xs::WindowRecord* found) {
    if (!PointerGrab.window) return found;
    xs::WindowRecord* grab = nullptr;
    if (xs::FindWindowById(&grab, PointerGrab.window, nullptr) != Success || !grab) return found;
    // Inside the grab window's subtree the found window keeps its own cursor; elsewhere the grab
    // window's applies. With a grab on B, a child of B gives the child, a sibling of B gives B.
    for (xs::WindowRecord* w = found; w; w = w->parent)
        if (w == grab) return found;
    return grab;
}

// A window flagged CursorIsNone takes its parent's cursor, so the climb ends at the first window
// without the flag. If even the root has it the result is null, which HostDisplayCursor shows as
// the arrow.
CursorRecord* CursorOfWindow(xs::WindowRecord* w) {
    while ((w->state & xs::WindowState::CursorIsNone) && w->parent) w = w->parent;
    if (w->state & xs::WindowState::CursorIsNone) return nullptr;
    const xs::WindowOptionalPart* o = xs::AncestorOptional(w);
    return o ? o->cursor : nullptr;
}

bool (*SavedCursorFreed)(ScreenRecord* screen, CursorRecord* cursor) = nullptr;

bool UnrealizeCursorWrapper(ScreenRecord* screen, CursorRecord* cursor) {
    // The saved hook is put back for the call and read again afterwards, since the inner layer may
    // have replaced it meanwhile; then the wrapper goes back on top.
    screen->procs.cursorFreed = SavedCursorFreed;
    const bool result = screen->procs.cursorFreed ? screen->procs.cursorFreed(screen, cursor) : true;
    SavedCursorFreed = screen->procs.cursorFreed;
    screen->procs.cursorFreed = UnrealizeCursorWrapper;
    // The animated-cursor layer keeps animated cursors to itself; every other cursor reached
    // HostUnrealizeCursor below it.
    if (render::IsAnimCursor(cursor)) HostUnrealizeCursor(screen, cursor);
    return result;
}

}  // namespace

void ShowPointerCursor(ScreenRecord* screen, CursorRecord* cursor) {
    PointerState.displayed = cursor;
    if (screen && screen->procs.showCursor) screen->procs.showCursor(screen, cursor);
}

bool HostDisplayCursor(ScreenRecord* screen, CursorRecord* cursor) {
    void* handle = nullptr;
    if (cursor) {
        if (!cursor->host.handle) RealizeHostCursor(screen, cursor);
        handle = cursor->host.handle;
    } else {
        handle = NativeArrowCursor();
    }
    CursorRecord* owner = PointerState.nativeCursorOwner;
    // A cursor gives up its native handle once another is displayed, unless both share the same
    // handle. The cleared host record makes RealizeHostCursor run again when that cursor returns.
    if (owner && owner != cursor && owner->host.handle && owner->host.handle != handle) {
        NativeDestroyCursor(owner->host.handle, owner->host.flags & 1);
        owner->host = {};
    }
    NativeSetCurrentCursor(handle);
    PointerState.nativeCursorOwner = cursor;
    PostSetCursorUnderPointer();
    return true;
}

bool HostUnrealizeCursor(ScreenRecord* screen, CursorRecord* cursor) {
    if (!cursor) return true;
    // The arrow must replace the handle before it is destroyed below, or the current cursor would
    // be a dead handle.
    if (cursor->host.handle && cursor->host.handle == NativeCurrentCursor()) {
        NativeSetCurrentCursor(NativeArrowCursor());
        PostSetCursorUnderPointer();
    }
    // Cleared before the showCursor call, so that a hook ending in HostDisplayCursor finds no
    // owner and leaves the one destruction to the end of this function.
    if (PointerState.nativeCursorOwner == cursor) PointerState.nativeCursorOwner = nullptr;
    if (PointerState.displayed == cursor) {
        if (screen && screen->procs.showCursor) screen->procs.showCursor(screen, nullptr);
        PointerState.displayed = nullptr;
    }
    if (cursor->host.handle) NativeDestroyCursor(cursor->host.handle, cursor->host.flags & 1);
    cursor->host = {};
    return true;
}

void WrapUnrealizeCursor(ScreenRecord* screen) {
    // Wrapping twice would save the wrapper as its own inner hook, and the next freed cursor would
    // recurse without end.
    if (!screen || screen->procs.cursorFreed == UnrealizeCursorWrapper) return;
    SavedCursorFreed = screen->procs.cursorFreed;
    screen->procs.cursorFreed = UnrealizeCursorWrapper;
}

// Returns 1 when a window settled the cursor, even if it was unchanged, and 0 when a grab's cursor
// is active or no window was found.
int UpdateCursorUnderPoint(int x, int y) {
    if (PointerGrab.cursorActive) return 0;
    if (AppliedSettings.rootScaled) {
        x = ScaledPosition(x, DisplayScale.inverseX);
        y = ScaledPosition(y, DisplayScale.inverseY);
    }
    // The root origin is in root pixels, so it is added only after the scaling is undone: an
    // origin of 50 turns root position 200 into 250.
    if (WindowMode.load() == 0) {
        x += rootOrigin.x;
        y += rootOrigin.y;
    }
    xs::WindowRecord* found = xs::FindWindowAtPoint(std::max(x, 0), std::max(y, 0));
    if (!found) return 0;
    xs::WindowRecord* window = GrabbedWindow(found);
    CursorRecord* cursor = CursorOfWindow(window);
    if (cursor != PointerState.displayed) ShowPointerCursor(window->drawable.screen, cursor);
    return 1;
}

void ResetPointerState() {
    PointerState = PointerStateRecord{};
    PointerGrab = PointerGrabRecord{};
}

}  // namespace kvlc::display

namespace kvlc::xserver {

void RefreshPointerCursor() {
    using namespace kvlc::display;
    int32_t x = 0, y = 0;
    if (!NativePointerPosition(&x, &y)) return;
    // With RootRect.x at -1920, screen position -1900 becomes 20. The other branch gives client
    // coordinates, to which UpdateCursorUnderPoint adds the scroll offset itself.
    if (WindowMode.load() != 0 || !CurrentRootWindow) {
        x -= RootRect.x;
        y -= RootRect.y;
    } else if (!NativeMainScreenToClient(&x, &y)) {
        return;
    }
    if (!UpdateCursorUnderPoint(x, y)) PostSetCursorUnderPointer();
}

}  // namespace kvlc::xserver
