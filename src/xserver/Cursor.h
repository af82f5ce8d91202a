// Cursor records as far as the core holds them: counted references.
#pragma once

#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

struct CursorRecord {
    int32_t refCount;
    void* displayData;  // the display layer's native cursor
};

// Drops a reference; at zero every screen's cursorFreed runs and the record is freed. Returns 0.
int FreeCursor(void* cursor, ResourceId id);
// The colormap resource type's delete function (the display layer owns colormaps). Returns 0.
int ReleaseColormapResource(void* colormap, ResourceId id);

}  // namespace kvlc::xserver
