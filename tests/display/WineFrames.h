// The frame sizes Wine gives at 96 DPI, for tests of the placement arithmetic (checked against the
// system by test_native_frames_win32). Neutral header.
#pragma once

#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "display/WindowHints.h"

namespace kvlc::display::test {

// Insets of a window rectangle around its client area: a thick frame 4 pixels, a dialog frame 3, a
// thin border 1; a caption 19 pixels high (16 for a tool window) below the top frame.
inline MonitorRect WineFrameInsets(uint32_t style, uint32_t exStyle) {
    const bool caption = (style & kStyleCaption) == kStyleCaption;
    const int32_t border = (style & kStyleThickFrame) ? 4 : (style & 0x00400000u) ? 3 : (style & kStyleBorder) ? 1 : 0;
    const int32_t top = caption ? ((exStyle & kExStyleToolWindow) ? 16 : 19) : 0;
    return MonitorRect{border, border + top, border, border};
}
inline void WineAdjustFrameRect(void*, MonitorRect* r, uint32_t style, uint32_t exStyle) {
    const MonitorRect in = WineFrameInsets(style, exStyle);
    *r = MonitorRect{r->left - in.left, r->top - in.top, r->right + in.right, r->bottom + in.bottom};
}
inline int32_t WineCascadeStep() { return 4 + 19; }
inline int32_t WineFrameWidth() { return 4; }

// Wine's frame sizes and a 1920x1080 root on one monitor whose work area leaves a 40-pixel task bar
// at the bottom.
inline void UseWineFramesOnOneMonitor() {
    SetNativeFrameHooks(NativeFrameHooks{WineAdjustFrameRect, nullptr, WineCascadeStep, WineFrameWidth});
    RootRect = RootRectRecord{0, 0, 1920, 1080};
    MonitorInfoEntry m;
    m.monitor = MonitorRect{0, 0, 1920, 1080};
    m.work = MonitorRect{0, 0, 1920, 1040};
    MonitorLayouts[1].monitors = {m};
    MonitorLayouts[1].bounds = m.monitor;
}

}  // namespace kvlc::display::test
