/*
 * Stands in for the native cursor, pointer and marker functions, so portable tests can run without
 * a window system. What a test sets in the global Pointer decides the answers, and the calls leave
 * their traces there for the test to check. Cursor handles are addresses of records that
 * Pointer.made owns, so they stay valid until ResetPointerDouble.
 */
#include "CursorDoubles.h"

#include <cstring>

namespace kvlc::display {

namespace test {
PointerDouble Pointer;
namespace {
// Only its address matters: a non-null handle that differs from every record.
int ArrowObject;
}
void* ArrowHandle() { return &ArrowObject; }
void ResetPointerDouble() { Pointer = PointerDouble{}; }
}  // namespace test

using test::Pointer;

void* NativeCreateCursor(const CursorPlanes& p) {
    if (Pointer.failCreate) return nullptr;
    auto record = std::make_unique<test::NativeCursorRecord>();
    // Counts whole bytes per row, so widths should be multiples of 8. A 32 by 32 cursor has 128
    // mask bytes; its colour plane takes 128 at 0 or 1 bit, 3072 at 24 bits (rows padded to 4
    // bytes) and 4096 otherwise.
    const size_t maskBytes = size_t(p.width / 8) * p.height;
    const size_t colourBytes = p.colourBits == 0    ? maskBytes
                               : p.colourBits == 1  ? maskBytes
                               : p.colourBits == 24 ? size_t((p.width * 3 + 3) & ~3) * p.height
                                                    : size_t(p.width) * 4 * p.height;
    record->andPlane.assign(p.andPlane, p.andPlane + maskBytes);
    record->xorPlane.assign(p.xorPlane, p.xorPlane + colourBytes);
    record->planes = p;
    // Aims the stored planes at the copies, so the caller's buffers may go away after this call.
    record->planes.andPlane = record->andPlane.data();
    record->planes.xorPlane = record->xorPlane.data();
    Pointer.made.push_back(std::move(record));
    return Pointer.made.back().get();
}

// Marks the record and keeps it, so a test can still inspect it. Never pass the arrow's handle: it
// is no record, and the cast would write past it.
void NativeDestroyCursor(void* handle, bool icon) {
    if (!handle) return;
    auto* record = static_cast<test::NativeCursorRecord*>(handle);
    record->destroyed = true;
    record->destroyedAsIcon = icon;
}

void* NativeArrowCursor() { return test::ArrowHandle(); }
void NativeSetCurrentCursor(void* handle) { Pointer.current = handle; }
// Null in Pointer.current means the arrow, so callers never get null.
void* NativeCurrentCursor() { return Pointer.current ? Pointer.current : test::ArrowHandle(); }
int PostSetCursorUnderPointer() {
    ++Pointer.setCursorPosts;
    return 1;
}
bool NativePointerPosition(int32_t* x, int32_t* y) {
    *x = Pointer.x;
    *y = Pointer.y;
    return true;
}
void NativeMovePointer(int32_t x, int32_t y) {
    Pointer.moves.emplace_back(x, y);
    Pointer.x = x;
    Pointer.y = y;
}
bool NativeThreadHasFocus() { return Pointer.focus; }
bool NativeLeftButtonState() { return Pointer.leftButton; }
bool NativeMainClientSize(int32_t* width, int32_t* height) {
    if (!Pointer.mainWindow) return false;
    *width = Pointer.clientWidth;
    *height = Pointer.clientHeight;
    return true;
}
// Any non-null window gets the main window's size, even when mainWindow is false.
bool NativeClientSize(void* window, int32_t* width, int32_t* height) {
    if (!window) return false;
    *width = Pointer.clientWidth;
    *height = Pointer.clientHeight;
    return true;
}
// Inverse of NativeMainScreenToClient: with clientX at 100, 5 becomes 105 and back. Without a main
// window the coordinates stay untouched.
bool NativeMainClientToScreen(int32_t* x, int32_t* y) {
    if (!Pointer.mainWindow) return false;
    *x += Pointer.clientX;
    *y += Pointer.clientY;
    return true;
}
bool NativeMainScreenToClient(int32_t* x, int32_t* y) {
    if (!Pointer.mainWindow) return false;
    *x -= Pointer.clientX;
    *y -= Pointer.clientY;
    return true;
}

void ShowPointerMarker() { Pointer.markerShown = true; }
void HidePointerMarker() { Pointer.markerShown = false; }
bool PointerMarkerShown() { return Pointer.markerShown; }
void MovePointerMarkerTo(int32_t x, int32_t y) {
    Pointer.markerX = x;
    Pointer.markerY = y;
}
void MovePointerMarkerBy(int32_t dx, int32_t dy) {
    Pointer.markerX += dx;
    Pointer.markerY += dy;
}
void UpdatePresenterEditMenu() { ++Pointer.editMenuUpdates; }
int AutoScrollAtEdge(void* window) {
    Pointer.autoScrolled.push_back(window);
    return 1;
}

}  // namespace kvlc::display
