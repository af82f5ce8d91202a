#include "xserver/Font.h"

#include <cstdlib>

namespace kvlc::xserver {

namespace {

void FreeGlyphTable(GlyphBitmap** table, int firstRow, int lastRow) {
    if (!table) return;
    const int n = (lastRow - firstRow + 1) * 256;
    for (int i = 0; i < n; ++i) std::free(table[i]);
    std::free(table);
}

}  // namespace

FontRecord* FindOrCreateFont(ResourceId id, int* error) {
    if (error) *error = Success;
    void* value = nullptr;
    const int found = FindResourceByType(&value, id, ResourceTypeFont, nullptr);
    if (found == Success) return static_cast<FontRecord*>(value);
    // Without the font type a new font could be neither registered nor found again.
    if (found == BadImplementation) {
        if (error) *error = BadImplementation;
        return nullptr;
    }
    if (id == 0) return nullptr;
    auto* font = static_cast<FontRecord*>(std::calloc(1, sizeof(FontRecord)));
    auto* table = static_cast<GlyphBitmap**>(std::calloc(256, sizeof(GlyphBitmap*)));
    if (!font || !table) {
        std::free(font);
        std::free(table);
        if (error) *error = BadAlloc;
        return nullptr;
    }
    font->glyphs = table;
    font->refCount = 1;  // held by the resource entry
    font->id = id;
    // A failed registration deletes the font through the type's delete function.
    if (!AddResource(id, ResourceTypeFont, font)) {
        if (error) *error = BadIDChoice;
        return nullptr;
    }
    return font;
}

void FreeFont(FontRecord* font) {
    if (!font || --font->refCount > 0) return;
    FreeGlyphTable(font->glyphs, font->firstRow, font->lastRow);
    std::free(font);
}

int FreeFontResource(void* font, ResourceId) {
    FreeFont(static_cast<FontRecord*>(font));
    return Success;
}

}  // namespace kvlc::xserver
