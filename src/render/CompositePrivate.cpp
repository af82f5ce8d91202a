// The window private of the composite layer, apart from the layer so that the core's clip
// recomputation links only this.
#include "render/Composite.h"

#include "xserver/Privates.h"

namespace kvlc::render {

xserver::PrivateStorageKey CompositeWindowKey{};

CompositeWindowPrivate** WindowSlot(WindowRecord* window) {
    if (!window || !CompositeWindowKey.initialized || !window->privateArea) return nullptr;
    return static_cast<CompositeWindowPrivate**>(xserver::PrivateSlice(window->privateArea, &CompositeWindowKey));
}

}  // namespace kvlc::render

namespace kvlc::xserver {

CompositeWindowPrivate* CompositePrivateOf(WindowRecord* window) {
    CompositeWindowPrivate** slot = render::WindowSlot(window);
    return slot ? *slot : nullptr;
}

}  // namespace kvlc::xserver
