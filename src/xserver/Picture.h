// RENDER records shared by the picture layer (src/render) and the software rendering layer:
// picture formats, the picture screen with its operation table, pictures, source fills and
// glyphs. The software layer's picture operations (below) draw through pixman: a picture becomes
// a pixman image (bits over its drawable's pixmap, or a solid fill or gradient) with its transform,
// repeat, alpha map, component alpha and filter.
// Notifier thread only. Records are owned by the picture layer; the software operations keep
// nothing but the process-wide pixman glyph cache, and fail by drawing nothing.
#pragma once

#include "xserver/Drawable.h"
#include "xserver/Region.h"
#include "xserver/Screen.h"

#include <pixman.h>

#include <cstdint>

namespace kvlc::xserver {

enum PictTypeCode : uint32_t {
    PictTypeA = 1,
    PictTypeARGB = 2,
    PictTypeABGR = 3,
    PictTypeColor = 4,
    PictTypeGray = 5,
    PictTypeBGRA = 8,
    PictTypeRGBA = 9
};

enum PictFormatKind : uint8_t { PictTypeIndexed = 0, PictTypeDirect = 1 };

// Laid out as pixman_indexed_t up to the inverse map, so pixman reads it as it stands.
struct IndexedFormatTables {
    uint32_t colorFlag;  // 1: the inverse map is indexed by red5 << 10 | green5 << 5 | blue5
    uint32_t argbValues[256];
    uint8_t inverseMap[32768];
    uint32_t builtInPalette;
};

struct PictFormatRecord {
    uint32_t id;
    uint32_t format;  // type << 16 | a << 12 | r << 8 | g << 4 | b (indexed: type << 16 only)
    uint8_t type;     // PictFormatKind
    uint8_t depth;
    uint16_t redShift, redMask, greenShift, greenMask, blueShift, blueMask, alphaShift, alphaMask;
    uint32_t visualId;
    uint32_t colormap;
    int32_t valueCount;
    uint32_t* values;
    IndexedFormatTables* tables;
};

using PictFilterValidator = bool (*)(ScreenRecord* screen, int filter, const int32_t* params, int count, int* width,
                                     int* height);

struct PictFilter {
    const char* name;
    int32_t id;
    PictFilterValidator validateParams;
    int32_t width, height;
};

struct PictFilterAlias {
    const char* aliasName;
    int32_t aliasId;
    int32_t filterId;
};

// Registered filter numbers (the first six names, in this order, on every screen).
enum PictureFilter : int {
    FilterNearest = 0,
    FilterBilinear = 1,
    FilterFast = 2,
    FilterGood = 3,
    FilterBest = 4,
    FilterConvolution = 5
};

enum SourcePictureKind : uint32_t { SourceSolidFill = 0, SourceLinear = 1, SourceRadial = 2, SourceConical = 3 };

// A picture without drawable: a solid colour or a gradient. Stops are owned.
struct SourcePicture {
    uint32_t kind;
    uint32_t color;  // solid: 0xAARRGGBB
    int32_t stopCount;
    pixman_gradient_stop_t* stops;
    pixman_point_fixed_t p1, p2;  // linear
    pixman_point_fixed_t innerCentre, outerCentre;
    pixman_fixed_t innerRadius, outerRadius;  // radial
    pixman_point_fixed_t centre;
    pixman_fixed_t angle;  // conical, 16.16 degrees
};

enum ClientClipKind : uint32_t { ClipNone = 0, ClipPixmap = 1, ClipRegion = 2 };

struct PictureRecord {
    DrawableHeader* drawable;  // null for a source fill
    PictFormatRecord* format;  // null for a source fill
    uint32_t formatCode;       // bits per pixel << 24 | the format's stored code
    int32_t refCount;
    uint32_t id;  // 0 for pictures that are not resources
    uint32_t repeat : 1;
    uint32_t graphicsExposures : 1;
    uint32_t subWindowMode : 1;  // 1: include inferiors
    uint32_t polyEdge : 1;       // 1: smooth
    uint32_t polyMode : 1;       // 1: imprecise
    uint32_t freeCompClip : 1;   // the picture owns its composite clip
    uint32_t clientClipType : 2;
    uint32_t componentAlpha : 1;
    uint32_t repeatType : 2;  // 0 none, 1 normal, 2 pad, 3 reflect
    uint32_t filter : 3;
    uint32_t stateChanges : 12;  // one bit per attribute bit 0x1 to 0x800
    PictureRecord* next;         // next picture of the same window
    PictureRecord* alphaMap;     // holds a reference
    int16_t alphaOriginX, alphaOriginY;
    int16_t clipOriginX, clipOriginY;
    void* clientClip;       // Region* (kind 2) or PixmapRecord* (kind 1)
    uint32_t serialNumber;  // bit 31 forces revalidation
    Region* compositeClip;
    void* privateArea;
    pixman_transform_t* transform;  // null: identity
    SourcePicture* source;
    pixman_fixed_t* filterParams;
    int32_t filterParamCount;
};

constexpr uint32_t SerialChangeBit = 0x80000000u;

struct GlyphInfo {
    uint16_t width, height;
    int16_t x, y;
    int16_t xOff, yOff;
};

struct RenderGlyphRecord {
    uint32_t refcount;
    void* privates;
    uint8_t digest[20];
    uint32_t size;
    GlyphInfo info;
    PictureRecord* pictures[MaxScreens];  // null for an empty glyph
};

// One run of glyphs: an offset from the previous position, then len glyphs.
struct GlyphListRecord {
    int16_t xOff, yOff;
    uint8_t len;
    PictFormatRecord* format;
};

using CompositeProc = void (*)(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                               int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                               int16_t destinationY, uint16_t width, uint16_t height);
using GlyphsProc = void (*)(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                            int16_t sourceX, int16_t sourceY, int listCount, GlyphListRecord* lists,
                            RenderGlyphRecord** glyphs);
using CompositeRectsProc = void (*)(uint8_t op, PictureRecord* destination, const uint16_t colour[4], int count,
                                    XRectangle* rectangles);
using TrapezoidsProc = void (*)(uint8_t op, PictureRecord* source, PictureRecord* destination,
                                PictFormatRecord* maskFormat, int16_t sourceX, int16_t sourceY, int count,
                                const pixman_trapezoid_t* trapezoids);
using TrianglesProc = void (*)(uint8_t op, PictureRecord* source, PictureRecord* destination,
                               PictFormatRecord* maskFormat, int16_t sourceX, int16_t sourceY, int count,
                               const pixman_triangle_t* triangles);
using TriPointsProc = void (*)(uint8_t op, PictureRecord* source, PictureRecord* destination,
                               PictFormatRecord* maskFormat, int16_t sourceX, int16_t sourceY, int count,
                               const pixman_point_fixed_t* points);

// The RENDER layer of a screen (a screen private). Format records never move while the screen
// lives: the array has room for the indexed formats messages may add.
struct PictureScreen {
    PictFormatRecord* formats;
    PictFormatRecord* fallback;
    int32_t formatCount;
    int32_t formatCapacity;
    int (*createPicture)(PictureRecord* picture);
    void (*destroyPicture)(PictureRecord* picture);
    int (*changePictureClip)(PictureRecord* picture, int kind, void* value, int count);
    void (*destroyPictureClip)(PictureRecord* picture);
    void (*changePicture)(PictureRecord* picture, uint32_t mask);
    void (*validatePicture)(PictureRecord* picture, uint32_t changes);
    CompositeProc composite;
    GlyphsProc glyphs;
    CompositeRectsProc compositeRects;
    bool (*savedWindowDestroyed)(WindowRecord* window);
    bool (*savedShutdownScreen)(ScreenRecord* screen);
    void (*closeIndexed)(ScreenRecord* screen, PictFormatRecord* format);
    int32_t subpixelOrder;
    PictFilter* filters;
    int32_t filterCount;
    PictFilterAlias* aliases;
    int32_t aliasCount;
    int (*changePictureTransform)(PictureRecord* picture, pixman_transform_t* transform);
    int (*changePictureFilter)(PictureRecord* picture, int filter, const pixman_fixed_t* params, int count);
    TrapezoidsProc trapezoids;
    TrianglesProc triangles;
    void (*rasterizeTrapezoid)(PictureRecord* picture, const pixman_trapezoid_t* trapezoid, int x, int y);
    void (*addTriangles)(PictureRecord* picture, int x, int y, int count, const pixman_triangle_t* triangles);
    void (*addTraps)(PictureRecord* picture, int x, int y, int count, const pixman_trap_t* traps);
    bool (*realizeGlyph)(ScreenRecord* screen, RenderGlyphRecord* glyph);
    void (*unrealizeGlyph)(ScreenRecord* screen, RenderGlyphRecord* glyph);
    TriPointsProc triStrip;
    TriPointsProc triFan;
};

// Asks the screen to make the picture's and its alpha map's drawables current before they are
// read (prepareSource with the picture's subwindow mode).
void ValidatePictureSources(PictureRecord* picture);

// The software layer's picture operations; InstallSoftwarePictureOps puts them in the table.
void InstallSoftwarePictureOps(PictureScreen* picture);

pixman_image_t* ImageFromPicture(PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset, bool isAlphaMap);
pixman_image_t* ImageFromDrawablePicture(PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset);
void ApplyPictureProperties(pixman_image_t* image, PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset,
                            bool isAlphaMap);

void PictureComposite(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                      int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                      int16_t destinationY, uint16_t width, uint16_t height);
void PictureGlyphs(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                   int16_t sourceX, int16_t sourceY, int listCount, GlyphListRecord* lists, RenderGlyphRecord** glyphs);
void PictureUnrealizeGlyph(ScreenRecord* screen, RenderGlyphRecord* glyph);
void PictureTrapezoids(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                       int16_t sourceX, int16_t sourceY, int count, const pixman_trapezoid_t* trapezoids);
void PictureTriangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                      int16_t sourceX, int16_t sourceY, int count, const pixman_triangle_t* triangles);
void PictureAddTraps(PictureRecord* picture, int x, int y, int count, const pixman_trap_t* traps);
void PictureRasterizeTrapezoid(PictureRecord* picture, const pixman_trapezoid_t* trapezoid, int x, int y);
void PictureAddTriangles(PictureRecord* picture, int x, int y, int count, const pixman_triangle_t* triangles);

// Destroys the process-wide glyph cache (the software screen's shutdown).
void DestroyGlyphCache();

}  // namespace kvlc::xserver
