// Win32: the watermark's overlay windows.
#define NOMINMAX
#include <windows.h>

#include "display/MainWindowWin32.h"
#include "display/WatermarkOverlay.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/SessionServices.h"

namespace kvlc::display {

namespace {

namespace xs = kvlc::xserver;

// The native window's user data holds the X window's id. The main window in single-window mode may
// not resolve that way, so it is matched against the root's own handle.
xs::WindowRecord* WindowOfHwnd(HWND hwnd) {
    if (!hwnd) return nullptr;
    if (xs::WindowRecord* w = LookupWindowId(uint32_t(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))) return w;
    xs::WindowRecord* root = xs::CurrentRootWindow;
    return WindowMode.load() == 0 && root && root->hwnd == hwnd ? root : nullptr;
}

}  // namespace

void DestroyOverlayWindow(xs::WindowRecord* window) {
    if (!window || !window->overlayHwnd) return;
    HWND overlay = static_cast<HWND>(window->overlayHwnd);
    // Cleared before the native call, so code that runs during the destruction no longer finds the
    // overlay.
    window->overlayHwnd = nullptr;
    // Windows destroys child windows with their parent, so the stored handle may already be dead.
    if (IsWindow(overlay)) DestroyWindow(overlay);
}

void* GetOverlayWindow(void* hwnd) {
    xs::WindowRecord* window = WindowOfHwnd(static_cast<HWND>(hwnd));
    if (!window) return nullptr;
    // Applies to direct children of the root; the root itself has no parent and passes.
    if (window->parent && window->parent == xs::CurrentRootWindow && !xs::IsMapped(window)) {
        DestroyOverlayWindow(window);
        return nullptr;
    }
    // An overlay that went with its parent's native window is made again.
    if (window->overlayHwnd && IsWindow(static_cast<HWND>(window->overlayHwnd))) return window->overlayHwnd;
    // The border counts on both sides: a width of 100 with a border of 2 gives an overlay 104
    // wide.
    const int border = 2 * window->borderWidth;
    // Layered and transparent together let mouse input fall through to the window below. It is
    // created without WS_VISIBLE and shown separately.
    HWND overlay = CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT, L"Orvane X Window", nullptr,
                                   WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, window->drawable.width + border,
                                   window->drawable.height + border, static_cast<HWND>(hwnd), nullptr,
                                   DisplayInstance(), nullptr);
    // Stored even when creation failed; the null makes the next call try again.
    window->overlayHwnd = overlay;
    if (overlay) ShowWindow(overlay, SW_SHOW);
    return overlay;
}

void RefreshWatermark(xs::WindowRecord* window) {
    if (!window || !window->hwnd) return;
    if (window->overlayHwnd)
        RedrawWindow(static_cast<HWND>(window->overlayHwnd), nullptr, nullptr, RDW_UPDATENOW | RDW_INVALIDATE);
    // Reaches `GetOverlayWindow` through the native handle, which is where a missing overlay is
    // made. A window too small for a watermark returns before that.
    UpdateWatermarkOverlay(window->hwnd);
}

}  // namespace kvlc::display

// The watermark changed: every window that carries one, the root in single-window mode and the
// top-levels with "WatermarkShow" (their overlays made when missing), any other with an overlay.
void RefreshWatermarks() {
    using namespace kvlc::display;
    xs::WindowRecord* root = kvlc::xserver::CurrentRootWindow;
    if (!root) return;
    const bool shown = SettingsGetInt("WatermarkShow", 0) != 0;
    // In the multiple-window modes the root is refreshed only if it already has an overlay; the
    // top-levels below carry their own.
    if (root->overlayHwnd || (shown && WindowMode.load() == 0)) RefreshWatermark(root);
    for (kvlc::xserver::WindowRecord* w = root->firstChild; w; w = w->nextSib)
        if (w->overlayHwnd || shown) RefreshWatermark(w);
}
