// Text: the font and text messages of the session, the GC's text operations (glyph lookup and
// extents), and the glyph blits and push-stipple of the software layer.
#pragma once

#include "xserver/Font.h"
#include "xserver/GC.h"

#include <cstdint>

namespace kvlc::xserver {

// Message 87 (set font info), 88 (put glyph) and 84 (text); payloads little-endian.
uint8_t HandleSetFontInfo(const uint8_t* payload, uint32_t length);
uint8_t HandlePutGlyph(const uint8_t* payload, uint32_t length);
uint8_t HandleText(const uint8_t* payload, uint32_t length);

// GC text operations; 16-bit characters are two bytes each, row byte first.
int PolyText8(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const char* chars);
int PolyText16(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint16_t* chars);
void ImageText8(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const char* chars);
void ImageText16(DrawableHeader* drawable, GCRecord* gc, int x, int y, int count, const uint16_t* chars);

// Glyphs of a string (count entries at most; missing characters skipped).
void GetFontGlyphs(const FontRecord* font, int count, const uint8_t* chars, bool twoByte, int* glyphCount,
                   GlyphBitmap** glyphs);

struct TextExtents {
    int32_t drawDirection, fontAscent, fontDescent, overallAscent, overallDescent, overallWidth, overallLeft,
        overallRight;
};
void ComputeTextExtents(const FontRecord* font, GlyphBitmap* const* glyphs, int count, TextExtents* out);

// Glyph blits and push-stipple of the software layer.
void SoftwarePolyGlyphBlit(DrawableHeader* drawable, GCRecord* gc, int x, int y, unsigned count, void** glyphs,
                           void* glyphBase);
void SoftwareImageGlyphBlit(DrawableHeader* drawable, GCRecord* gc, int x, int y, unsigned count, void** glyphs,
                            void* glyphBase);
void SoftwarePushStipple(GCRecord* gc, PixmapRecord* bitmap, DrawableHeader* drawable, int width, int height, int x,
                         int y);
bool BoxInsideClip(const Region* region, int x, int y, int width, int height);
// Paints the GC's fill where the bitmap (screen position x, y) has 1 bits, clipped to the GC.
void PushBitmap(DrawableHeader* drawable, GCRecord* gc, const uint32_t* bits, int stride, int x, int y, int width,
                int height);

}  // namespace kvlc::xserver
