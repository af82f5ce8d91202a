#include "xserver/Font.h"

#include <cstdlib>

namespace kvlc::xserver {

FontRecord* FindOrCreateFont(ResourceId id) {
    void* value = nullptr;
    if (FindResourceByType(&value, id, ResourceTypeFont, nullptr) == Success) return static_cast<FontRecord*>(value);
    auto* font = static_cast<FontRecord*>(std::calloc(1, sizeof(FontRecord)));
    if (!font) return nullptr;
    font->refCount = 1;  // held by the resource entry
    font->id = id;
    if (!AddResource(id, ResourceTypeFont, font)) return nullptr;
    return font;
}

void FreeFont(FontRecord* font) {
    if (font && --font->refCount <= 0) std::free(font);
}

int FreeFontResource(void* font, ResourceId) {
    FreeFont(static_cast<FontRecord*>(font));
    return Success;
}

}  // namespace kvlc::xserver
