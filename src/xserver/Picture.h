// RENDER pictures drawn by pixman: a picture becomes a pixman image (bits over its drawable's
// pixmap, or a solid fill or gradient) with its transform, repeat, alpha map, component alpha and
// filter, and the picture procedures composite, glyphs, trapezoids and triangles through it.
#pragma once

#include "xserver/Drawable.h"
#include "xserver/Region.h"
#include "xserver/Screen.h"

#include <pixman.h>

#include <cstdint>

namespace kvlc::xserver {

// The least picture records this glue reads; the picture layer of the rendering extensions owns
// the real ones and keeps these names and fields.
enum SourcePictureType : int { SourceSolidFill = 0, SourceLinear = 1, SourceRadial = 2, SourceConical = 3 };

struct SourcePictureRecord {
    int32_t type;
    uint32_t color;  // ARGB, 8 bits each
    const pixman_gradient_stop_t* stops;
    int32_t stopCount;
    pixman_point_fixed_t p1, p2;  // linear: the two points
    pixman_point_fixed_t c1, c2;  // radial: the two centres
    pixman_fixed_t r1, r2;        // radial: their radii
    pixman_point_fixed_t center;  // conical
    pixman_fixed_t angle;         // conical, 16.16 degrees
};

enum PictureFilter : int {
    FilterNearest = 0,
    FilterBilinear = 1,
    FilterFast = 2,
    FilterGood = 3,
    FilterBest = 4,
    FilterConvolution = 5
};

struct PictureRecord {
    DrawableHeader* drawable;  // null for a source picture
    pixman_format_code_t format;
    int32_t formatDepth;
    pixman_indexed_t* indexTable;  // indexed formats only
    Region* compositeClip;
    bool hasClientClip;
    pixman_transform_t* transform;  // null: identity
    int32_t repeat;                 // 0 none, 1 normal, 2 pad, 3 reflect
    PictureRecord* alphaMap;
    int16_t alphaOriginX, alphaOriginY;
    bool componentAlpha;
    int32_t filter;
    const pixman_fixed_t* filterParams;
    int32_t filterParamCount;
    bool polyEdgeSmooth;
    SourcePictureRecord* source;
};

struct PictureFormatRecord {
    pixman_format_code_t format;
    int32_t depth;
    int32_t alphaBits;
};

struct GlyphRecord {
    int16_t originX, originY;
    int16_t advanceX, advanceY;
    PictureRecord* pictures[MaxScreens];
};

// One run of glyphs: an offset from the previous position, then len glyphs.
struct GlyphListRecord {
    int16_t xOff, yOff;
    uint8_t len;
};

// Makes the picture's drawable and alpha map's drawable current before they are read.
void ValidatePictureSources(PictureRecord* picture);

pixman_image_t* ImageFromPicture(PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset, bool isAlphaMap);
pixman_image_t* ImageFromDrawablePicture(PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset);
void ApplyPictureProperties(pixman_image_t* image, PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset,
                            bool isAlphaMap);

void PictureComposite(pixman_op_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                      int sourceX, int sourceY, int maskX, int maskY, int destinationX, int destinationY, int width,
                      int height);
void PictureGlyphs(pixman_op_t op, PictureRecord* source, PictureRecord* destination,
                   const PictureFormatRecord* maskFormat, int sourceX, int sourceY, int listCount,
                   const GlyphListRecord* lists, GlyphRecord* const* glyphs);
void PictureUnrealizeGlyph(ScreenRecord* screen, GlyphRecord* glyph);
void PictureTrapezoids(pixman_op_t op, PictureRecord* source, PictureRecord* destination,
                       const PictureFormatRecord* maskFormat, int sourceX, int sourceY, int count,
                       const pixman_trapezoid_t* trapezoids);
void PictureTriangles(pixman_op_t op, PictureRecord* source, PictureRecord* destination,
                      const PictureFormatRecord* maskFormat, int sourceX, int sourceY, int count,
                      const pixman_triangle_t* triangles);
void PictureAddTraps(PictureRecord* picture, int x, int y, int count, const pixman_trap_t* traps);
void PictureRasterizeTrapezoid(PictureRecord* picture, const pixman_trapezoid_t* trapezoid, int x, int y);
void PictureAddTriangles(PictureRecord* picture, int x, int y, int count, const pixman_triangle_t* triangles);

// Destroys the process-wide glyph cache (the software screen's shutdown).
void DestroyGlyphCache();

}  // namespace kvlc::xserver
