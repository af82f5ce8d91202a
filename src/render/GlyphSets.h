// Glyph sets and the process-wide glyph tables: uploads build each distinct glyph (by digest,
// per depth class) once as a picture per screen, sets map glyph ids to shared glyphs, and the
// default glyph drawing composites them one by one or through a mask.
// Notifier thread only. Glyphs are reference counted (one per set slot, one during an upload);
// the global tables only index them. Status results are X error codes.
#pragma once

#include "render/GlyphCache.h"
#include "render/PictureLayer.h"

#include <cstddef>
#include <cstdint>

namespace kvlc::render {

constexpr int GlyphDepthClasses = 5;

struct GlyphSetRecord {
    uint32_t refcount;
    int32_t depthClass;
    PictFormatRecord* format;
    GlyphHashTable hash;  // by glyph id, no digest comparison
    void* privates;
};

// The depth class of a glyph format's depth (1, 4, 8, 16, 32 -> 0..4), or -1.
int GlyphDepthClass(int depth);
// The process-wide table of a class (its slot array is null while no set of the class exists).
GlyphHashTable* GlobalGlyphTable(int depthClass);

// Sub-op 11 after the format checks: 0, or 11 (the set is not entered).
int CreateGlyphSet(uint32_t id, PictFormatRecord* format);
// Sub-op 12: 0, 7, 16 or 11; a failed upload leaves the set as it was.
int AddGlyphs(const uint8_t* payload, size_t length);
// The glyph of an id in a set, or null.
RenderGlyphRecord* FindGlyphInSet(GlyphSetRecord* set, uint32_t id);

RenderGlyphRecord* AllocateGlyph(const GlyphInfo& info, int depthClass);
void AddGlyph(GlyphSetRecord* set, RenderGlyphRecord* glyph, uint32_t id);
void FreeGlyph(RenderGlyphRecord* glyph, int depthClass);
// The glyph-set type's delete function: always 0.
int FreeGlyphSet(void* set, xserver::ResourceId id);

// Frees every glyph's picture for a closing screen and unrealizes the glyphs there.
void ReleaseScreenGlyphs(ScreenRecord* screen, PictureScreen* picture);

// The default glyphs operation.
void DefaultCompositeGlyphs(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                            int16_t sourceX, int16_t sourceY, int listCount, xserver::GlyphListRecord* lists,
                            RenderGlyphRecord** glyphs);

}  // namespace kvlc::render
