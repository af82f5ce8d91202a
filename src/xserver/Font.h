// Font records as far as graphics contexts hold them: counted references under a font id.
#pragma once

#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

struct FontRecord {
    int32_t refCount;
    ResourceId id;
    void* glyphData;  // owned by the font layer
};

// An existing font of that id, or a new empty font registered under it; null when it cannot
// be made. The returned font is not yet referenced by the caller.
FontRecord* FindOrCreateFont(ResourceId id);
// Drops one reference; frees the font at zero.
void FreeFont(FontRecord* font);
// The font resource type's delete function.
int FreeFontResource(void* font, ResourceId id);

}  // namespace kvlc::xserver
