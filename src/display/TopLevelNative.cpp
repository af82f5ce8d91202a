// The native-window seam of the top-level code and the layer's guarded moves.
#include "display/TopLevelNative.h"

#include "display/WindowHints.h"
#include "display/WindowModeSwitch.h"
#include "foundation/util/Seam.h"

namespace kvlc::display {

// Here, beside the seam, so that code testing the guard does not pull in the mode switch.
bool modeSwitchGuard = false;

namespace {

Seam<TopLevelHooks> TopLevelSeam;

// Runs `call` with hostFlags bit 0 of the window set; the bit goes back to what it was on the
// record that still has the window's id afterwards.
template <typename Call>
bool UnderLayerFlag(xs::WindowRecord* window, Call call) {
    if (!window || !window->hwnd) return false;
    const uint32_t id = window->drawable.id;
    const uint32_t before = window->hostFlags & HostFlag::LayerChange;
    window->hostFlags |= HostFlag::LayerChange;
    const bool result = call(window->hwnd);
    if (xs::WindowRecord* again = id ? LookupWindowId(id) : window)
        again->hostFlags = (again->hostFlags & ~HostFlag::LayerChange) | before;
    return result;
}

}  // namespace

void SetTopLevelHooks(const TopLevelHooks& hooks) { TopLevelSeam.set(hooks); }
TopLevelHooks GetTopLevelHooks() { return TopLevelSeam.get(); }

bool LayerSetWindowPos(xs::WindowRecord* window, void* insertAfter, int x, int y, int width, int height,
                       uint32_t flags) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!h.setWindowPos) return false;
    return UnderLayerFlag(window,
                          [&](void* hwnd) { return h.setWindowPos(hwnd, insertAfter, x, y, width, height, flags); });
}

bool LayerShowWindow(xs::WindowRecord* window, int command) {
    const TopLevelHooks h = GetTopLevelHooks();
    if (!h.showWindow) return false;
    return UnderLayerFlag(window, [&](void* hwnd) { return h.showWindow(hwnd, command); });
}

}  // namespace kvlc::display
