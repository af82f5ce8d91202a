/*
 * Carries out the server's window control messages. `HandleWindowControl` reads a kind byte and
 * usually a window id, looks the window up, and passes it to the helper for that kind or straight
 * to the X server. Native actions go through a set of hooks, each of which may be empty, and some
 * kinds send a reply through `WQPRequestWriter`. The grab, move/resize and focus records are
 * globals that outlive a message, so a later one can end what an earlier one began.
 */
#include "display/WindowControl.h"

#include "display/Cursors.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "display/WindowHints.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelFocus.h"
#include "display/XWindows.h"
#include "display/DrawTarget.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/DesktopServices.h"
#include "xserver/Cursor.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace kvlc::display {

PointerGrabRecord PointerGrab;
// Non-zero just while `Focus` makes its native call.
int32_t serverFocusRequest = 0;
// One drag at a time; `direction` tells whether it is in progress.
MoveResizeRecord MoveResize;
bool VirtualRootShown = false;
// Taken as the release point when a move or resize is cancelled.
int32_t LastWarpX = -9000, LastWarpY = -9000;

namespace {

namespace xs = kvlc::xserver;
using xs::WindowRecord;

// As a requested direction it cancels the drag; as the stored direction it means that none is in
// progress.
constexpr int MoveResizeNone = 11;
constexpr uint32_t StyleMaximizeBox = 0x00010000u;
constexpr int32_t AtomWmIconName = 37, AtomWmName = 39;

Seam<WindowControlHooks> Hooks;

// A window of the message: the window lookup's error as the handler's.
uint8_t FindWindowById(uint32_t id, WindowRecord** out) { return LookupWindow(id, out); }

// Captures the pointer for the window and records the grab. The record is filled in before the
// cursor is looked up, so an unknown cursor id returns its error with the grab in place.
uint8_t Grab(WindowRecord* window, uint32_t cursorId, const WindowControlHooks& h) {
    const bool single = WindowMode.load() == 0;
    if (single || window != xs::CurrentRootWindow) {
        // In the multiple-window modes the root is handled separately: the virtual root captures
        // in its place, and just while button 1 is held.
        if (h.capturePointer) h.capturePointer(window->hwnd);
    } else if (MainWindowState.virtualRoot && h.buttonDown && h.buttonDown(1)) {
        if (h.capturePointer) h.capturePointer(MainWindowState.virtualRoot);
        PointerGrab.virtualRootCapture = true;
    }
    PointerGrab.window = window->drawable.id;
    PointerGrab.state = 1;
    // Without a cursor of its own the grab leaves the choice to the normal pointer cursor.
    if (!cursorId) {
        xs::RefreshPointerCursor();
        return Success;
    }
    void* cursor = nullptr;
    const int e = xs::FindResourceByType(&cursor, cursorId, xs::ResourceTypeCursor, xs::ServerClient);
    if (e != Success) {
        // An X error reports the offending id along with its code.
        if (xs::ServerClient) xs::ServerClient->errorValue = cursorId;
        return uint8_t(e);
    }
    PointerGrab.cursorActive = true;
    if (cursor != PointerState.displayed)
        ShowPointerCursor(window->drawable.screen, static_cast<xs::CursorRecord*>(cursor));
    return Success;
}

// The resets are unconditional, so a release without a grab is accepted too.
void ReleaseGrab(const WindowControlHooks& h) {
    if (h.releaseCapture) h.releaseCapture();
    PointerGrab.virtualRootCapture = false;
    PointerGrab.keepCapture = true;
    PointerGrab.cursorActive = false;
    PointerGrab.window = 0;
    PointerGrab.state = 0;
    xs::RefreshPointerCursor();
}

// A visible system-modal window, or another window of the group that takes the focus, keeps it.
bool FocusBlocked(WindowRecord* window) {
    // The system-modal window comes first; the window's own group is asked only when there is
    // none.
    WindowRecord* blocking = SystemModalWindow;
    if (!blocking) {
        WindowRecord* target = FocusTargetWindow(window);
        blocking = target != window ? target : nullptr;
    }
    // A blocking window that has no native window, or an invisible one, does not hold the focus
    // back.
    return blocking && blocking->hwnd && NativeWindowVisible(blocking->hwnd);
}

void Focus(WindowRecord* window, const WindowControlHooks& h) {
    const int mode = WindowMode.load();
    // In single-window mode the X windows have no native focus of their own to set.
    if (mode == 0 || !window->hwnd) return;
    if (CaptureRunning.load() || FocusBlocked(window)) return;
    // Setting the native focus runs window procedures before it returns. The mark lets them
    // recognise a change the server asked for, with 1 when the window should also be raised and 2
    // when not, and it has to be cleared straight afterwards.
    serverFocusRequest = RaiseOnSetFocus ? 1 : 2;
    if (mode == 2) {
        ForceForegroundWindow(window->hwnd);
    } else if (h.setFocus) {
        h.setFocus(window->hwnd);
    }
    serverFocusRequest = 0;
}

// The root's contents behind the virtual root: the session's own output brought into the root's
// pixmap. The screen itself is never copied (it would hand the server other applications' pixels).
void ShowDesktopSnapshot(const WindowControlHooks& h) {
    WindowRecord* root = xs::CurrentRootWindow;
    xs::ScreenRecord* screen = root->drawable.screen;
    // Brought up to date before the virtual root appears, since that window paints from the root's
    // contents.
    if (screen->procs.prepareSource)
        screen->procs.prepareSource(&root->drawable, 0, 0, root->drawable.width, root->drawable.height, 1);
    VirtualRootShown = true;
    if (h.showVirtualRoot) h.showVirtualRoot();
}

// Begins or cancels a native move or resize. A start with the button still held captures the
// pointer and leaves the rest to the mouse messages; the other cases fill in a release point and
// run the tracking once, at the end.
void MoveOrResize(WindowRecord* window, int32_t x, int32_t y, int32_t direction, int32_t button,
                  const WindowControlHooks& h) {
    // A second start during a drag is ignored, while a cancel gets through.
    if (MoveResize.direction != MoveResizeNone && direction != MoveResizeNone) return;
    MoveResize.direction = direction;
    if (AppliedSettings.rootScaled) {
        // Rounded to the nearest pixel: 101 at a scale of 1.5 gives 151.5 and becomes 152.
        x = int32_t(std::lround(x * DisplayScale.scaleX));
        y = int32_t(std::lround(y * DisplayScale.scaleY));
    }
    // Root to desktop coordinates: the drawing origin in the single-window mode, the root's corner
    // on the desktop otherwise.
    const bool single = WindowMode.load() == 0;
    // With the root's corner at -1920 on the desktop, a root x of 100 becomes -1820.
    MoveResize.startX = x + (single ? rootOrigin.x : RootRect.x);
    MoveResize.startY = y + (single ? rootOrigin.y : RootRect.y);
    // A button outside 1 to 3 counts as button 1.
    MoveResize.button = button >= 1 && button <= 3 ? button : 1;
    if (direction != MoveResizeNone && window && window->hwnd) {
        MoveResize.hwnd = window->hwnd;
        MoveResize.window = window->drawable.id;
        // The starting rectangle, which the pointer's distance from the start point is measured
        // against.
        if (h.windowRect) h.windowRect(window->hwnd, MoveResize.rect);
        if (h.buttonDown && h.buttonDown(MoveResize.button)) {
            if (h.capturePointer) h.capturePointer(window->hwnd);
            return;
        }
        // The button is up already: it ends where it starts, not at an earlier drag's release.
        MoveResize.releaseX = MoveResize.startX;
        MoveResize.releaseY = MoveResize.startY;
    } else {
        // A cancel, or nothing to track (ended by the tracking at once).
        if (direction != MoveResizeNone) {
            // A start without a usable window must not act on the previous drag's window. A cancel
            // keeps the handle, since it ends the drag of that window.
            MoveResize.hwnd = nullptr;
            MoveResize.window = 0;
        }
        MoveResize.releaseX = LastWarpX;
        MoveResize.releaseY = LastWarpY;
    }
    TrackMoveResize(false, true);
}

// The window's name for the kill confirmation: WM_NAME, else WM_ICON_NAME.
const xs::PropertyNode* NameProperty(WindowRecord* window) {
    const xs::PropertyNode* icon = nullptr;
    if (window->optional)
        for (const xs::PropertyNode* p = window->optional->properties; p; p = p->next) {
            // Returns at once, so WM_NAME wins wherever it stands in the list; an icon name seen
            // earlier is just remembered.
            if (p->name == AtomWmName) return p;
            if (p->name == AtomWmIconName) icon = p;
        }
    return icon;
}

void ConfirmKill(WindowRecord* named, const WindowControlHooks& h) {
    // The X window of the named window's native window (a client window inside a frame finds its
    // top-level); a window without a native window has nothing to confirm.
    WindowRecord* window = named->hwnd ? LookupHwndWindow(named->hwnd) : nullptr;
    // Leaves out the root, which has no parent, and windows that draw into another window's native
    // window.
    if (!window || !window->parent || !(window->nativeFlags & XFlag::OwnsHwnd)) return;
    const xs::PropertyNode* name = NameProperty(window);
    if (name && name->format == 16) {
        std::u16string text(name->length, u'\0');
        // `length` counts elements, so 5 characters of format 16 are 10 bytes. The copy also
        // supplies the terminator that property data need not have.
        if (name->length) std::memcpy(text.data(), name->data, size_t(name->length) * 2);
        if (h.confirmKillWide) h.confirmKillWide(text.c_str(), window->hwnd, window->drawable.id);
        return;
    }
    std::string text;
    // A missing, empty or differently formatted name leaves the text empty, and the confirmation
    // is still asked.
    if (name && name->format == 8 && name->length && static_cast<const char*>(name->data)[0])
        text.assign(static_cast<const char*>(name->data), name->length);
    if (h.confirmKill) h.confirmKill(text.c_str(), window->hwnd);
}

// The frame a native window would put around the window's X rectangle, as four extents.
void ReportFrameExtents(WindowRecord* window) {
    if (WindowMode.load() != 1) return;
    const int32_t x = window->drawable.x + RootRect.x, y = window->drawable.y + RootRect.y;
    // The X rectangle in desktop coordinates, which the frame is grown from.
    const MonitorRect inside{x, y, x + window->drawable.width, y + window->drawable.height};
    MonitorRect frame = inside;
    // Override-redirect windows get no frame, so the two rectangles stay equal and four zeros are
    // sent.
    if (!xs::OverrideRedirectOf(window)) {
        uint32_t style = HostStyleForWindow(window, nullptr);
        // A window with an owner loses its minimise and maximise boxes; the frame has to be
        // computed from that reduced style.
        if (TransientOwner(window)) style &= ~(kStyleMinimizeBox | StyleMaximizeBox);
        AdjustFrameRectForDpi(window, &frame, style, NativeExStyle(window));
    }
    const auto atLeast0 = [](int32_t v) { return uint32_t(std::max(v, 0)); };
    // Sent as left, right, top, bottom. An inside left of 100 and a frame left of 92 give 8; a
    // negative difference is sent as 0.
    WQPRequestWriter::sendFrameExtents(window->drawable.id, atLeast0(inside.left - frame.left),
                                       atLeast0(frame.right - inside.right), atLeast0(inside.top - frame.top),
                                       atLeast0(frame.bottom - inside.bottom));
}

}  // namespace

void SetWindowControlHooks(const WindowControlHooks& hooks) { Hooks.set(hooks); }
WindowControlHooks GetWindowControlHooks() { return Hooks.get(); }

// Returns an X error code, or Success. A body too short for its id is BadLength, and a missing
// root is BadMatch; both are settled before the message has any effect.
uint8_t HandleWindowControl(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const uint8_t kind = in.u8();
    // Sub-kinds 4 and 8 name no window.
    const uint32_t id = kind == 4 || kind == 8 ? 0 : in.u32();
    if (!in.ok()) return BadLength;
    if (!xs::CurrentRootWindow) return BadMatch;
    // One copy serves the whole message, so replacing the hooks meanwhile does not mix two sets.
    const WindowControlHooks h = Hooks.get();
    WindowRecord* window = nullptr;
    // Handled before the common lookup because an unknown window is no error here: it becomes
    // null, and `MoveOrResize` then ends the drag instead of starting one. A body cut short is
    // ignored.
    if (kind == 9) {
        const int32_t x = in.i32(), y = in.i32(), direction = in.i32(), button = in.i32();
        if (!in.ok()) return Success;
        if (FindWindowById(id, &window) != Success) window = nullptr;
        MoveOrResize(window, x, y, direction, button, h);
        return Success;
    }
    if (kind != 4 && kind != 8)
        if (uint8_t e = FindWindowById(id, &window)) return e;
    if (kind > 13) return BadRequest;
    switch (kind) {
        case 0: xs::MapSubwindows(window); break;
        case 1: xs::UnmapSubwindows(window); break;
        case 2:
            if (window->hwnd && h.showMinimized) h.showMinimized(window->hwnd);
            break;
        // The cursor id is optional: 1 byte of kind, 4 of window and 4 of cursor make 9. A shorter
        // body grabs without a cursor.
        case 3: return Grab(window, length >= 9 ? in.u32() : 0, h);
        case 4: ReleaseGrab(h); break;
        case 5:
            // The children are taken off the screen before they are freed.
            xs::UnmapSubwindows(window);
            xs::FreeWindowDescendants(window);
            break;
        case 6: Focus(window, h); break;
        case 7: {
            const uint16_t value = in.u16();
            // A body without the value gets no reply, so no made-up number is sent back.
            if (in.ok()) WQPRequestWriter::sendWmSyncReply(value);
            break;
        }
        case 8: ShowDesktopSnapshot(h); break;
        case 10: ConfirmKill(window, h); break;
        case 11:
            if (window->hwnd && h.maximize) h.maximize(window->hwnd);
            break;
        case 12: ReportFrameExtents(window); break;
        default: break;  // 13: nothing
    }
    return Success;
}

}  // namespace kvlc::display
