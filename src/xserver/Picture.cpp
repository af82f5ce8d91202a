/*
 * Carries out RENDER drawing in software by wrapping each picture in a temporary pixman image.
 * ImageFromPicture is the common path: it builds the image from a drawable's pixmap or from a
 * solid or gradient source, sets transform, repeat, alpha map and filter, and reports offsets that
 * callers add to their coordinates. Drawable images use the pixmap's own memory, so drawing lands
 * there directly, and callers release the image when done. Glyph drawing also shares one cache
 * across calls, from which a glyph must be removed before its record is freed.
 */
#include "xserver/Picture.h"

#include "xserver/NeighbourServices.h"
#include "xserver/ParallelComposite.h"
#include "xserver/Pixmap.h"
#include "xserver/Window.h"

#include <cstdlib>
#include <vector>

namespace kvlc::xserver {

namespace {

// Created by the first PictureGlyphs call and keyed by the glyph record's address.
pixman_glyph_cache_t* GlyphCache = nullptr;

// A mask format's pixman code: its stored code under its depth as bits per pixel.
pixman_format_code_t MaskFormatOf(const PictFormatRecord* f) {
    // A stored code of 0x18000 at depth 8 becomes 0x08018000, which is PIXMAN_a8.
    return pixman_format_code_t(uint32_t(f->depth) << 24 | f->format);
}

// The alpha-only mask of trapezoids and triangles, by the mask format's alpha size: pixman draws
// shapes through no other kind.
pixman_format_code_t ShapeMaskFormatOf(const PictFormatRecord* f) {
    // Bits 12 to 15 of a pixman code hold the alpha size; sizes other than 1 and 4, including
    // none, get 8-bit coverage.
    switch ((f->format >> 12) & 0xF) {
        case 1: return PIXMAN_a1;
        case 4: return PIXMAN_a4;
        default: return PIXMAN_a8;
    }
}

// The pixmap that holds a drawable's pixels and the drawable's offset in it.
PixmapRecord* BackingPixmap(DrawableHeader* drawable, int* xOffset, int* yOffset) {
    if (drawable->type == DrawablePixmap) {
        *xOffset = 0;
        *yOffset = 0;
        return reinterpret_cast<PixmapRecord*>(drawable);
    }
    // A window's pixels live in a pixmap placed at screenX, screenY, so the negated position turns
    // screen coordinates into pixmap ones. The offsets stay unwritten on a null return.
    ScreenRecord* screen = drawable->screen;
    if (!screen || !screen->procs.windowPixmap) return nullptr;
    PixmapRecord* pixmap = screen->procs.windowPixmap(reinterpret_cast<WindowRecord*>(drawable));
    if (!pixmap) return nullptr;
    *xOffset = -pixmap->screenX;
    *yOffset = -pixmap->screenY;
    return pixmap;
}

void ValidateDrawable(DrawableHeader* drawable, int subWindowMode) {
    if (!drawable || !drawable->screen || !drawable->screen->procs.prepareSource) return;
    drawable->screen->procs.prepareSource(drawable, 0, 0, drawable->width, drawable->height, subWindowMode);
}

}  // namespace

// Callers run this before building images, so the screen's hook is done before pixman reads the
// pixels. The alpha map's drawable is prepared under the picture's subWindowMode, not the map's.
void ValidatePictureSources(PictureRecord* picture) {
    if (!picture) return;
    ValidateDrawable(picture->drawable, picture->subWindowMode);
    if (picture->alphaMap) ValidateDrawable(picture->alphaMap->drawable, picture->subWindowMode);
}

// The offsets change meaning on the way: first they take screen coordinates to the pixmap, for the
// clip; at the end the drawable's position is added, so they take drawable coordinates there. A
// window at x 100 in a pixmap at screenX 90 starts with -90 and returns 10.
pixman_image_t* ImageFromDrawablePicture(PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset) {
    PixmapRecord* pixmap = BackingPixmap(picture->drawable, xOffset, yOffset);
    if (!pixmap || !pixmap->pixels) return nullptr;
    // pixman reads and writes indexed pixels only through the format's tables: none, no image.
    const int type = PIXMAN_FORMAT_TYPE(picture->formatCode);
    if ((type == PIXMAN_TYPE_COLOR || type == PIXMAN_TYPE_GRAY) && !(picture->format && picture->format->tables))
        return nullptr;
    pixman_image_t* image = pixman_image_create_bits(pixman_format_code_t(picture->formatCode), pixmap->drawable.width,
                                                     pixmap->drawable.height, static_cast<uint32_t*>(pixmap->pixels),
                                                     pixmap->stride & ~3);
    if (!image) return nullptr;
    if (hasClip && picture->compositeClip) {
        pixman_image_set_has_client_clip(image, picture->clientClipType != ClipNone);
        if (*xOffset || *yOffset) RegionTranslate(picture->compositeClip, *xOffset, *yOffset);
        pixman_image_set_clip_region(image, picture->compositeClip);
        // pixman has copied the region by now, so the picture's own clip goes back to its former
        // place for later users.
        if (*xOffset || *yOffset) RegionTranslate(picture->compositeClip, -*xOffset, -*yOffset);
    }
    if (picture->format && picture->format->tables)
        pixman_image_set_indexed(image, reinterpret_cast<const pixman_indexed_t*>(picture->format->tables));
    *xOffset += picture->drawable->x;
    *yOffset += picture->drawable->y;
    return image;
}

void ApplyPictureProperties(pixman_image_t* image, PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset,
                            bool isAlphaMap) {
    if (picture->transform) {
        if (hasClip) {
            pixman_image_set_transform(image, picture->transform);
        } else {
            // A source: its offsets are folded into the transform.
            pixman_transform_t t = *picture->transform;
            // Works on a copy so the picture keeps its transform. The shift acts after the
            // transform, and the offsets are then zeroed so that callers do not add them a second
            // time.
            pixman_transform_translate(&t, nullptr, pixman_int_to_fixed(*xOffset), pixman_int_to_fixed(*yOffset));
            pixman_image_set_transform(image, &t);
            *xOffset = 0;
            *yOffset = 0;
        }
    }
    static const pixman_repeat_t repeats[4] = {PIXMAN_REPEAT_NONE, PIXMAN_REPEAT_NORMAL, PIXMAN_REPEAT_PAD,
                                               PIXMAN_REPEAT_REFLECT};
    // The value indexes the table directly, so repeatType must lie in 0 to 3.
    pixman_image_set_repeat(image, repeats[picture->repeatType]);
    // isAlphaMap ends the recursion: an alpha map's own alpha map is ignored. If the map's image
    // cannot be built, the picture is used without it.
    if (picture->alphaMap && !isAlphaMap) {
        int ax = 0, ay = 0;
        pixman_image_t* alpha = ImageFromPicture(picture->alphaMap, false, &ax, &ay, true);
        if (alpha) {
            pixman_image_set_alpha_map(image, alpha, picture->alphaOriginX, picture->alphaOriginY);
            // pixman holds its own reference to the map from here on.
            pixman_image_unref(alpha);
        }
    }
    pixman_image_set_component_alpha(image, picture->componentAlpha);
    switch (picture->filter) {
        case FilterBilinear:
        case FilterGood: pixman_image_set_filter(image, PIXMAN_FILTER_BILINEAR, nullptr, 0); break;
        case FilterConvolution:
            pixman_image_set_filter(image, PIXMAN_FILTER_CONVOLUTION, picture->filterParams, picture->filterParamCount);
            break;
        default: pixman_image_set_filter(image, PIXMAN_FILTER_NEAREST, nullptr, 0); break;
    }
    pixman_image_set_source_clipping(image, 1);
}

// Returns one reference that the caller must release, or null. The offsets have a meaning only
// when an image is returned.
pixman_image_t* ImageFromPicture(PictureRecord* picture, bool hasClip, int* xOffset, int* yOffset, bool isAlphaMap) {
    if (!picture) return nullptr;
    pixman_image_t* image = nullptr;
    if (picture->drawable) {
        image = ImageFromDrawablePicture(picture, hasClip, xOffset, yOffset);
    } else if (const SourcePicture* s = picture->source) {
        *xOffset = *yOffset = 0;
        switch (s->kind) {
            case SourceSolidFill: {
                // Multiplying by 257 spreads 8 bits over 16 with both ends exact: 0xff becomes
                // 0xffff and 0x80 becomes 0x8080. Alpha is the top byte of the packed colour.
                const pixman_color_t c{uint16_t(((s->color >> 16) & 0xff) * 257),
                                       uint16_t(((s->color >> 8) & 0xff) * 257), uint16_t((s->color & 0xff) * 257),
                                       uint16_t((s->color >> 24) * 257)};
                image = pixman_image_create_solid_fill(&c);
                break;
            }
            case SourceLinear:
                image = pixman_image_create_linear_gradient(&s->p1, &s->p2, s->stops, s->stopCount);
                break;
            case SourceRadial:
                image = pixman_image_create_radial_gradient(&s->innerCentre, &s->outerCentre, s->innerRadius,
                                                            s->outerRadius, s->stops, s->stopCount);
                break;
            case SourceConical:
                image = pixman_image_create_conical_gradient(&s->centre, s->angle, s->stops, s->stopCount);
                break;
            default: break;
        }
    }
    if (image) ApplyPictureProperties(image, picture, hasClip, xOffset, yOffset, isAlphaMap);
    return image;
}

void PictureComposite(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                      int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                      int16_t destinationY, uint16_t width, uint16_t height) {
    ValidatePictureSources(source);
    if (mask) ValidatePictureSources(mask);
    int sx = 0, sy = 0, mx = 0, my = 0, dx = 0, dy = 0;
    pixman_image_t* src = ImageFromPicture(source, false, &sx, &sy, false);
    pixman_image_t* msk = mask ? ImageFromPicture(mask, false, &mx, &my, false) : nullptr;
    pixman_image_t* dst = ImageFromPicture(destination, true, &dx, &dy, false);
    // A mask that was asked for but has no image cancels the drawing, since compositing without it
    // would paint the whole box.
    if (src && dst && (!mask || msk))
        CompositeImagesParallel(pixman_op_t(op), src, msk, dst, sourceX + sx, sourceY + sy, maskX + mx, maskY + my,
                                destinationX + dx, destinationY + dy, width, height);
    if (src) pixman_image_unref(src);
    if (msk) pixman_image_unref(msk);
    if (dst) pixman_image_unref(dst);
}

// Works in two passes: the first resolves glyphs to cache entries and pen positions, the second
// composites them in one call. A failed allocation, image or insertion drops the whole request,
// not just part of the text.
void PictureGlyphs(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                   int16_t sourceX, int16_t sourceY, int listCount, GlyphListRecord* lists,
                   RenderGlyphRecord** glyphs) {
    ValidatePictureSources(source);
    int total = 0;
    for (int i = 0; i < listCount; ++i) total += lists[i].len;
    if (!GlyphCache) GlyphCache = pixman_glyph_cache_create();
    if (!GlyphCache || total <= 0) return;
    // A frozen cache evicts nothing, so the entries collected in out stay valid, and pixman
    // accepts insertions only in this state. Each path from here must reach the thaw at the end,
    // which is why failures clear ok instead of returning.
    pixman_glyph_cache_freeze(GlyphCache);
    pixman_glyph_t stackGlyphs[512];
    std::vector<pixman_glyph_t> heapGlyphs;
    pixman_glyph_t* out = stackGlyphs;
    bool ok = true;
    if (total > 512) {
        try {
            heapGlyphs.resize(size_t(total));
        } catch (...) {
            ok = false;
        }
        out = heapGlyphs.data();
    }
    int n = 0, x = 0, y = 0, g = 0;
    const int screenIndex = destination && destination->drawable && destination->drawable->screen
                                ? destination->drawable->screen->index
                                : 0;
    for (int l = 0; ok && l < listCount; ++l) {
        x += lists[l].xOff;
        y += lists[l].yOff;
        for (int k = 0; ok && k < lists[l].len; ++k) {
            // g runs on across lists because glyphs is one flat array. The pen carries over too: a
            // list's xOff moves it from where the last list ended.
            RenderGlyphRecord* glyph = glyphs[g++];
            const void* cached = pixman_glyph_cache_lookup(GlyphCache, glyph, nullptr);
            if (!cached) {
                PictureRecord* picture = glyph->pictures[screenIndex];
                // Without a picture for this screen nothing is drawn, but the pen still advances
                // so later glyphs keep their places.
                if (!picture) {
                    x += glyph->info.xOff;
                    y += glyph->info.yOff;
                    continue;
                }
                int ox = 0, oy = 0;
                pixman_image_t* image = ImageFromPicture(picture, false, &ox, &oy, false);
                if (!image) {
                    ok = false;
                    break;
                }
                cached = pixman_glyph_cache_insert(GlyphCache, glyph, nullptr, glyph->info.x, glyph->info.y, image);
                // The cache has made its own copy of the pixels, so the temporary image can go.
                pixman_image_unref(image);
                if (!cached) {
                    ok = false;
                    break;
                }
            }
            out[n].x = x;
            out[n].y = y;
            out[n].glyph = cached;
            ++n;
            x += glyph->info.xOff;
            y += glyph->info.yOff;
        }
    }
    if (ok && n > 0) {
        int sx = 0, sy = 0, dx = 0, dy = 0;
        pixman_image_t* src = ImageFromPicture(source, false, &sx, &sy, false);
        pixman_image_t* dst = ImageFromPicture(destination, true, &dx, &dy, false);
        if (src && dst) {
            // With a mask format the glyphs are gathered in a mask and composited once; without
            // one they are composited one by one, so overlaps blend more than once.
            if (maskFormat) {
                const pixman_format_code_t format = MaskFormatOf(maskFormat);
                pixman_box32_t extents;
                // With sourceX and sx 0, a first xOff of 100 and extents starting at 102, the
                // source is read from column 2.
                pixman_glyph_get_extents(GlyphCache, n, out, &extents);
                // The source is read from the mask's corner, relative to the first run's origin.
                pixman_composite_glyphs(pixman_op_t(op), src, dst, format, sourceX + sx + extents.x1 - lists[0].xOff,
                                        sourceY + sy + extents.y1 - lists[0].yOff, extents.x1, extents.y1,
                                        extents.x1 + dx, extents.y1 + dy, extents.x2 - extents.x1,
                                        extents.y2 - extents.y1, GlyphCache, n, out);
            } else {
                pixman_composite_glyphs_no_mask(pixman_op_t(op), src, dst, sourceX + sx - lists[0].xOff,
                                                sourceY + sy - lists[0].yOff, dx, dy, GlyphCache, n, out);
            }
        }
        if (src) pixman_image_unref(src);
        if (dst) pixman_image_unref(dst);
    }
    pixman_glyph_cache_thaw(GlyphCache);
}

void InstallSoftwarePictureOps(PictureScreen* picture) {
    picture->composite = PictureComposite;
    picture->glyphs = PictureGlyphs;
    picture->unrealizeGlyph = PictureUnrealizeGlyph;
    picture->trapezoids = PictureTrapezoids;
    picture->triangles = PictureTriangles;
    picture->rasterizeTrapezoid = PictureRasterizeTrapezoid;
    picture->addTriangles = PictureAddTriangles;
    picture->addTraps = PictureAddTraps;
}

void PictureUnrealizeGlyph(ScreenRecord*, RenderGlyphRecord* glyph) {
    // An entry left behind could be taken for a later glyph allocated at the same address.
    if (GlyphCache) pixman_glyph_cache_remove(GlyphCache, glyph, nullptr);
}

void DestroyGlyphCache() {
    if (GlyphCache) pixman_glyph_cache_destroy(GlyphCache);
    // Null lets the next PictureGlyphs create a new cache and keeps PictureUnrealizeGlyph off the
    // destroyed one.
    GlyphCache = nullptr;
}

namespace {

// Trapezoids and triangles reach no damage wrapper: their window destination's clip is damaged here.
void AddDestinationDamage(PictureRecord* destination) {
    // Reports the whole composite clip, so the damage can be larger than the shapes drawn. The
    // last two arguments ask for no further clipping.
    if (destination->drawable && destination->drawable->type == DrawableWindow && destination->compositeClip)
        AddDrawableDamage(destination->drawable, destination->compositeClip, false, -1);
}

void ProcessDestinationDamage(PictureRecord* destination) {
    if (destination->drawable && destination->drawable->type == DrawableWindow)
        FlushPendingDamage(destination->drawable);
}

template <class Shape, class CompositeAll>
void CompositeShapes(PictureRecord* source, PictureRecord* destination, const PictFormatRecord* maskFormat, int sourceX,
                     int sourceY, int count, const Shape* shapes, int firstX, int firstY, CompositeAll&& compositeAll) {
    if (count <= 0) return;
    // Aligns the source with the first point of the first shape: sourceX 0 with firstX 40 gives
    // -40, so destination column 40 shows source column 0.
    sourceX -= firstX;
    sourceY -= firstY;
    ValidatePictureSources(source);
    int sx = 0, sy = 0, dx = 0, dy = 0;
    pixman_image_t* src = ImageFromPicture(source, false, &sx, &sy, false);
    pixman_image_t* dst = ImageFromPicture(destination, true, &dx, &dy, false);
    if (src && dst) {
        // Damage is recorded before the drawing and flushed after it, and only when both images
        // exist.
        AddDestinationDamage(destination);
        if (maskFormat) {
            compositeAll(src, dst, ShapeMaskFormatOf(maskFormat), sourceX + sx, sourceY + sy, dx, dy, count, shapes);
        } else {
            // Shapes without a mask format are composited singly, so overlaps blend more than
            // once. polyEdge chooses between smooth 8-bit coverage and hard 1-bit edges.
            const pixman_format_code_t each = destination->polyEdge ? PIXMAN_a8 : PIXMAN_a1;
            for (int i = 0; i < count; ++i)
                compositeAll(src, dst, each, sourceX + sx, sourceY + sy, dx, dy, 1, shapes + i);
        }
        ProcessDestinationDamage(destination);
    }
    if (src) pixman_image_unref(src);
    if (dst) pixman_image_unref(dst);
}

}  // namespace

void PictureTrapezoids(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                       int16_t sourceX, int16_t sourceY, int count, const pixman_trapezoid_t* trapezoids) {
    // Has to stand here although CompositeShapes tests count too, because the arguments of that
    // call already read trapezoids[0].
    if (count <= 0) return;
    CompositeShapes(source, destination, maskFormat, sourceX, sourceY, count, trapezoids,
                    pixman_fixed_to_int(trapezoids[0].left.p1.x), pixman_fixed_to_int(trapezoids[0].left.p1.y),
                    [&](pixman_image_t* s, pixman_image_t* d, pixman_format_code_t f, int x, int y, int dx, int dy,
                        int n, const pixman_trapezoid_t* t) {
                        pixman_composite_trapezoids(pixman_op_t(op), s, d, f, x, y, dx, dy, n, t);
                    });
}

void PictureTriangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                      int16_t sourceX, int16_t sourceY, int count, const pixman_triangle_t* triangles) {
    // Guards the read of triangles[0] below. pixman_fixed_to_int rounds down, so 3.75 gives 3 and
    // -0.5 gives -1.
    if (count <= 0) return;
    CompositeShapes(
        source, destination, maskFormat, sourceX, sourceY, count, triangles, pixman_fixed_to_int(triangles[0].p1.x),
        pixman_fixed_to_int(triangles[0].p1.y),
        [&](pixman_image_t* s, pixman_image_t* d, pixman_format_code_t f, int x, int y, int dx, int dy, int n,
            const pixman_triangle_t* t) { pixman_composite_triangles(pixman_op_t(op), s, d, f, x, y, dx, dy, n, t); });
}

// Adds coverage straight into the picture's pixels. The image is built without hasClip, so the
// picture's clip does not limit the shapes.
void PictureAddTraps(PictureRecord* picture, int x, int y, int count, const pixman_trap_t* traps) {
    int ox = 0, oy = 0;
    pixman_image_t* image = ImageFromPicture(picture, false, &ox, &oy, false);
    if (!image) return;
    // pixman takes these offsets as 16-bit values, so the sums have to fit that range.
    pixman_add_traps(image, int16_t(x + ox), int16_t(y + oy), count, const_cast<pixman_trap_t*>(traps));
    pixman_image_unref(image);
}

void PictureRasterizeTrapezoid(PictureRecord* picture, const pixman_trapezoid_t* trapezoid, int x, int y) {
    int ox = 0, oy = 0;
    pixman_image_t* image = ImageFromPicture(picture, false, &ox, &oy, false);
    if (!image) return;
    pixman_rasterize_trapezoid(image, trapezoid, x + ox, y + oy);
    // Only the wrapper goes; the coverage stays in the pixmap's memory.
    pixman_image_unref(image);
}

void PictureAddTriangles(PictureRecord* picture, int x, int y, int count, const pixman_triangle_t* triangles) {
    int ox = 0, oy = 0;
    pixman_image_t* image = ImageFromPicture(picture, false, &ox, &oy, false);
    if (!image) return;
    // x and y shift the triangles within the drawable, and ox and oy then take them to its place
    // in the pixmap.
    pixman_add_triangles(image, x + ox, y + oy, count, triangles);
    pixman_image_unref(image);
}

}  // namespace kvlc::xserver
