// Graphics contexts: drawing state, value changes, validation, the GC cache and scratch GCs.
#pragma once

#include "xserver/Drawable.h"
#include "xserver/Region.h"
#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

struct ScreenRecord;
struct PixmapRecord;
struct FontRecord;
struct GCRecord;

struct Point16 {
    int16_t x, y;
};
struct Segment16 {
    int16_t x1, y1, x2, y2;
};
struct Arc16 {
    int16_t x, y;
    uint16_t width, height;
    int16_t angle1, angle2;
};

// Hooks of the drawing layer. GC.cpp checks both the table and the entry before a call, so a GC
// without a layer still works there, while CopyGCClip expects setClip to be present.
struct GCFuncTable {
    void (*validate)(GCRecord* gc, uint32_t changes, DrawableHeader* drawable);
    // Called once at the end of a change with the whole requested mask, even if an error stopped
    // the walk early.
    void (*valuesChanged)(GCRecord* gc, uint32_t mask);
    void (*valuesCopied)(GCRecord* source, uint32_t mask, GCRecord* destination);
    // DeleteGC calls this after releasing the tile and stipple but before it frees the font, dash
    // list and record.
    void (*destroy)(GCRecord* gc);
    // Takes ownership of value. In ChangeGCClip kind 0 means no clip, 1 a pixmap reference, 2 a
    // Region, and other kinds a malloc'd array of count rectangles.
    void (*setClip)(GCRecord* gc, int kind, void* value, int count);
    void (*clearClip)(GCRecord* gc);
    // The destination comes first here, while valuesCopied takes the source first.
    void (*cloneClip)(GCRecord* destination, GCRecord* source);
};

// Drawing entry points, called through gc->ops once the GC has been validated for the drawable.
struct GCOpsTable {
    void (*fillSpanList)(DrawableHeader* d, GCRecord* gc, int count, const Point16* points, const int32_t* widths,
                         bool sorted);
    void (*setSpanList)(DrawableHeader* d, GCRecord* gc, const uint8_t* data, const Point16* points,
                        const int32_t* widths, int count, bool sorted);
    void (*putImage)(DrawableHeader* d, GCRecord* gc, int depth, int x, int y, int width, int height, int leftPad,
                     int format, const uint8_t* data);
    Region* (*copyArea)(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                        int height, int dstX, int dstY);
    Region* (*copyPlane)(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                         int height, int dstX, int dstY, uint32_t bitPlane);
    void (*polyPoint)(DrawableHeader* d, GCRecord* gc, int mode, int count, const Point16* points);
    void (*polyLine)(DrawableHeader* d, GCRecord* gc, int mode, int count, const Point16* points);
    void (*polySegment)(DrawableHeader* d, GCRecord* gc, int count, const Segment16* segments);
    void (*polyRectangle)(DrawableHeader* d, GCRecord* gc, int count, const XRectangle* rects);
    void (*polyArc)(DrawableHeader* d, GCRecord* gc, int count, const Arc16* arcs);
    void (*fillPoly)(DrawableHeader* d, GCRecord* gc, int shape, int mode, int count, const Point16* points);
    void (*polyFillRectangle)(DrawableHeader* d, GCRecord* gc, int count, const XRectangle* rects);
    void (*polyFillArc)(DrawableHeader* d, GCRecord* gc, int count, const Arc16* arcs);
    int (*polyText8)(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const char* chars);
    int (*polyText16)(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint16_t* chars);
    void (*imageText8)(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const char* chars);
    void (*imageText16)(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint16_t* chars);
    void (*imageGlyphBlit)(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs,
                           void* glyphBase);
    void (*polyGlyphBlit)(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs,
                          void* glyphBase);
    void (*pushStipple)(GCRecord* gc, PixmapRecord* bitmap, DrawableHeader* d, int width, int height, int x, int y);
};

// TileIsPixel in the GC's style tells which member is live, so the flag and the union must change
// together. A clear flag with a null pixmap is the brief state during creation in which the first
// foreground supplies the pixel.
union TileValue {
    uint32_t pixel;
    PixmapRecord* pixmap;
};

struct GCRecord {
    ScreenRecord* screen;
    uint8_t depth;
    uint8_t function;
    uint16_t lineWidth;
    uint16_t dashOffset;
    uint16_t dashCount;
    // Either DefaultDashList or a malloc'd copy that this GC owns.
    uint8_t* dashList;
    uint32_t style;
    uint32_t planeMask;
    uint32_t foreground;
    uint32_t background;
    TileValue tile;
    PixmapRecord* stipple;
    int16_t tileOriginX, tileOriginY;
    int16_t clipOriginX, clipOriginY;
    FontRecord* font;
    // Owned by the GC and relative to the clip origin; null means the client set no clip.
    Region* clientClip;
    // Component bits changed since the last validation, which passes them to the validate hook and
    // then clears them.
    uint32_t changes;
    uint32_t serialNumber;
    const GCFuncTable* funcs;
    const GCOpsTable* ops;
    // Points just behind this record in the same allocation, or is null when no private bytes are
    // registered; it is never freed separately.
    void* privateArea;
    PixmapRecord* layerPixmap;
    // Owned only while OwnsCompositeClip is set. Otherwise it may point at a window's own clip
    // list and must be neither modified nor freed.
    Region* compositeClip;
};

// Style bits.
namespace GCStyle {
// Four two-bit fields fill bits 0 to 7, and the single flags start at bit 8. A style of 0x44
// therefore holds cap style 1 and fill style 1, which is FillTiled.
constexpr int LineStyleShift = 0, CapStyleShift = 2, JoinStyleShift = 4, FillStyleShift = 6;
constexpr uint32_t FillRule = 1u << 8;
constexpr uint32_t ArcMode = 1u << 9;
constexpr uint32_t IncludeInferiors = 1u << 10;
constexpr uint32_t GraphicsExposures = 1u << 11;
constexpr uint32_t Translate = 1u << 12;
constexpr uint32_t TileIsPixel = 1u << 13;
constexpr uint32_t Expose = 1u << 14;
constexpr uint32_t OwnsCompositeClip = 1u << 15;
constexpr uint32_t ScratchInUse = 1u << 16;
}  // namespace GCStyle

// SetEnum stores the client's number as it is, so these values must stay equal to those in the
// messages.
enum FillStyle : int { FillSolid = 0, FillTiled = 1, FillStippled = 2, FillOpaqueStippled = 3 };

inline int FillStyleOf(const GCRecord* gc) { return (gc->style >> GCStyle::FillStyleShift) & 3; }
inline int LineStyleOf(const GCRecord* gc) { return (gc->style >> GCStyle::LineStyleShift) & 3; }
inline bool TileIsPixel(const GCRecord* gc) { return gc->style & GCStyle::TileIsPixel; }
inline bool IncludeInferiorsOf(const GCRecord* gc) { return gc->style & GCStyle::IncludeInferiors; }
inline bool GraphicsExposuresOf(const GCRecord* gc) { return gc->style & GCStyle::GraphicsExposures; }

// GC component bits.
enum GCComponent : uint32_t {
    GCFunction = 0x1,
    GCPlaneMask = 0x2,
    GCForeground = 0x4,
    GCBackground = 0x8,
    GCLineWidth = 0x10,
    GCLineStyle = 0x20,
    GCCapStyle = 0x40,
    GCJoinStyle = 0x80,
    GCFillStyle = 0x100,
    GCFillRule = 0x200,
    GCTile = 0x400,
    GCStipple = 0x800,
    GCTileStipXOrigin = 0x1000,
    GCTileStipYOrigin = 0x2000,
    GCFont = 0x4000,
    GCSubwindowMode = 0x8000,
    GCGraphicsExposures = 0x10000,
    GCClipXOrigin = 0x20000,
    GCClipYOrigin = 0x40000,
    GCClipMask = 0x80000,
    GCDashOffset = 0x100000,
    GCDashList = 0x200000,
    GCArcMode = 0x400000,
    // Covers bits 0 to 22, up to GCArcMode, and leaves out GCClipBoxList.
    GCAllComponents = 0x7fffff,
    // Accepted only in the message form. As the top bit it is read last and can take up the rest
    // of the message.
    GCClipBoxList = 0x80000000u,
};

// One slot per set bit of ChangeGCValues: an integer or a pointer.
union GCValue {
    uint64_t value;
    void* pointer;
};

GCRecord* AllocGC(ScreenRecord* screen, int depth);
// Both forms apply values lowest bit first with the same checks and return 0 or the X error that
// stopped the walk (values before it stay). The message form carries ids and packed values; bytes
// shorter than the mask announces give BadLength.
int ChangeGCValues(GCRecord* gc, uint32_t mask, const GCValue* values);
int ChangeGCFromMessage(GCRecord* gc, uint32_t mask, const uint8_t* bytes, uint32_t length);
void ValidateGCForDrawable(DrawableHeader* drawable, GCRecord* gc);
// Validates when the GC changed or was last validated for another drawable.
inline void ValidateGCIfNeeded(DrawableHeader* drawable, GCRecord* gc) {
    // Comparing one number covers both cases: validation copies the drawable's serial into the GC,
    // and ChangeGC sets the top bit of that copy.
    if (gc->serialNumber != drawable->serialNumber) ValidateGCForDrawable(drawable, gc);
}
int DeleteGC(void* gc, ResourceId id);
bool CreateGCCache(int screenIndex);
void ReleaseGCCache(int screenIndex);
// Null when screen is null or no GC can be made. Give the result back with ReturnScratchGC, which
// also handles GCs made outside the cache.
GCRecord* BorrowScratchGC(int depth, ScreenRecord* screen);
void ReturnScratchGC(GCRecord* gc);
bool CreateTileFromPixel(GCRecord* gc);

// Session messages 3, 4 and 5 (handler signature of the drawing-message table): 0 or an X error.
uint8_t HandleCreateGC(const uint8_t* payload, uint32_t length);
uint8_t HandleChangeGC(const uint8_t* payload, uint32_t length);
uint8_t HandleFreeGC(const uint8_t* payload, uint32_t length);

extern uint8_t DefaultDashList[2];

}  // namespace kvlc::xserver
