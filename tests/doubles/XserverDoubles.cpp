#include "XserverDoubles.h"

namespace kvlc::xserver {

XserverDoubleAnswers XserverDoubles;

// The display layer's and the GLX server's flags: weak, so that a test linking them gets theirs.
__attribute__((weak)) int32_t ServerChangeFlag = 0;
__attribute__((weak)) int32_t OwnConfigureFlag = 0;
__attribute__((weak)) int32_t GlxUsedFlag = 0;
__attribute__((weak)) int32_t GlxReadyFlag = 0;

// Weak: a test that links the display layer gets its screen set-up.
__attribute__((weak)) bool DisplayScreenInit(int index, ScreenRecord* screen) {
    return XserverDoubles.screenInit && XserverDoubles.screenInit(index, screen);
}
// Weak: a test that links the display layer's cursors and colormaps gets the real ones.
__attribute__((weak)) void RefreshPointerCursor() {}
__attribute__((weak)) void RepaintColormapWindows(uint32_t) {}
__attribute__((weak)) void ScheduleColormapRepaint(uint32_t) {}
__attribute__((weak)) void ReleaseColormapPalette(void*) {}
// Weak: a test that links the shell's senders gets the real one.
__attribute__((weak)) void sendExpose(uint32_t, int, const XRectangle*) {}
// Weak: a test that links the session road's writer gets the real one.
__attribute__((weak)) void SendSessionInputCapabilities() {}
WindowRecord* ChildHeadHook(WindowRecord* parent) {
    return XserverDoubles.childHead ? XserverDoubles.childHead(parent) : nullptr;
}
// Weak: a test that links the display layer gets its shapes and focus.
__attribute__((weak)) void UpdateWindowShapeRgn(WindowRecord*) {}
__attribute__((weak)) void FocusTopLevelHwnd(WindowRecord*) {}
// Weak: a test that links the display layer gets its size hints.
__attribute__((weak)) int ApplySizeHints(WindowRecord* window, int width, int height, int* outWidth, int* outHeight) {
    return XserverDoubles.sizeHints ? XserverDoubles.sizeHints(window, width, height, outWidth, outHeight) : 0;
}

}  // namespace kvlc::xserver
