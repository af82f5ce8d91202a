#include "xserver/Cursor.h"

#include "xserver/Screen.h"

#include <cstdlib>

namespace kvlc::xserver {

int FreeCursor(void* value, ResourceId) {
    auto* cursor = static_cast<CursorRecord*>(value);
    if (!cursor || --cursor->refCount > 0) return Success;
    for (int i = 0; i < ScreenCount; ++i)
        if (Screens[i] && Screens[i]->procs.cursorFreed) Screens[i]->procs.cursorFreed(Screens[i], cursor);
    std::free(cursor);
    return Success;
}

int ReleaseColormapResource(void*, ResourceId) { return Success; }

}  // namespace kvlc::xserver
