/*
 * Carries out one drawing message on the X server's pictures, glyph sets and indexed formats.
 * HandleRender has the frame checked, then chooses a handler by the first payload byte. The
 * handlers here read their fields from byte 1 on, turn ids into records through the lookup
 * helpers, and return an X error code as soon as a step fails. Drawing handlers then validate the
 * pictures and call a function pointer of the PictureScreen, if it is set. Indexed formats share a
 * palette built on first use, and StoreIndexedFormatCells keeps their colour tables in step with
 * later colormap writes.
 */
#include "render/RenderHandler.h"

#include "render/GlyphSets.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "render/RenderMessage.h"

#include "foundation/util/WireReader.h"
#include "xserver/Colormap.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kvlc::render {

using namespace xserver;

namespace {

// A run's count byte with this value means that a new glyph set id follows, so one run holds at
// most 254 glyphs.
constexpr uint8_t GlyphSetSwitch = 255;

// Finds a picture of either kind, drawable-backed or source fill; callers that draw into the
// result go through LookupTarget instead. The out pointer is cleared first, so it is null when the
// type is not registered.
int LookupPicture(uint32_t id, PictureRecord** out) {
    *out = nullptr;
    // PictureType is zero until the resource type has been registered, and no picture can exist
    // before that.
    if (!PictureType) return RenderBadPicture;
    void* found = nullptr;
    const int error = FindResourceByType(&found, id, PictureType, ServerClient);
    *out = static_cast<PictureRecord*>(found);
    return error;
}

// A picture that is drawn to: a source fill there is a picture not found.
int LookupTarget(uint32_t id, PictureRecord** out) {
    const int error = LookupPicture(id, out);
    if (error) return error;
    // Source pictures have a null drawable. The handlers read drawable->screen of a target without
    // a further test, so this check is what makes that dereference valid.
    return (*out)->drawable ? 0 : RenderBadPicture;
}

// Same pattern as LookupPicture. CompositeGlyphs calls it for the first set and again at each
// switch element inside the glyph stream.
int LookupGlyphSet(uint32_t id, GlyphSetRecord** out) {
    *out = nullptr;
    if (!GlyphSetType) return RenderBadGlyphSet;
    void* found = nullptr;
    const int error = FindResourceByType(&found, id, GlyphSetType, ServerClient);
    *out = static_cast<GlyphSetRecord*>(found);
    return error;
}

// A non-zero mask format code on the destination's screen (depth from the code).
int LookupMaskFormat(PictureRecord* destination, uint32_t code, PictFormatRecord** out) {
    *out = nullptr;
    // Code 0 asks for no mask format: the caller gets success with a null record, which is passed
    // on to the drawing code as it is.
    if (!code) return 0;
    ScreenRecord* screen = destination->drawable->screen;
    *out = LookupPictFormat(screen, GetPictureScreen(screen), 0, code);
    return *out ? 0 : RenderBadFormat;
}

// Must run before a picture is handed to a PictureScreen function. The alpha map is a picture of
// its own with its own pending changes, so it is validated as well.
void ValidateWithAlphaMap(PictureRecord* picture) {
    ValidatePicture(picture);
    if (picture->alphaMap) ValidatePicture(picture->alphaMap);
}

// Ownership of the picture passes to the resource table here, on failure too: callers return the
// result and must not free the picture afterwards.
int AddPictureResource(PictureRecord* picture) {
    // A failed entry has already been freed through the type's delete function.
    return AddResource(picture->id, PictureType, picture) ? 0 : RenderBadAlloc;
}

uint8_t Composite(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint8_t op = in.u8();
    // Each declarator is a complete expression, so the three ids are read in the order written.
    // The same reads as arguments of one call would have no fixed order.
    const uint32_t sourceId = in.u32(), maskId = in.u32(), destinationId = in.u32();
    PictureRecord *source, *mask = nullptr, *destination;
    if (int e = LookupPicture(sourceId, &source)) return uint8_t(e);
    // Mask id 0 means no mask and leaves the pointer null; another id has to name an existing
    // picture.
    if (maskId)
        if (int e = LookupPicture(maskId, &mask)) return uint8_t(e);
    if (int e = LookupTarget(destinationId, &destination)) return uint8_t(e);
    const int16_t sx = in.i16(), sy = in.i16(), mx = in.i16(), my = in.i16(), dx = in.i16(), dy = in.i16();
    const uint16_t width = in.u16(), height = in.u16();
    CompositePicture(op, source, mask, destination, sx, sy, mx, my, dx, dy, width, height);
    return RenderOk;
}

// Draws runs of glyphs taken from one or more glyph sets. The stream after the 23 fixed bytes is
// walked twice: first to count runs and glyphs, then to fill the lists. Errors in the stream
// return before the drawing call, so a bad message draws nothing.
uint8_t CompositeGlyphs(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint8_t op = in.u8();
    // The low two bits give the size of a glyph id as a power of two: 0, 1, 2 and 3 mean 1, 2, 4
    // and 8 bytes. With 8 the stream advances by 8 bytes per id, but only a u32 is read from each.
    const int idBytes = 1 << (in.u8() & 3);
    const uint32_t sourceId = in.u32(), destinationId = in.u32(), maskCode = in.u32(), setId = in.u32();
    const int16_t sourceX = in.i16(), sourceY = in.i16();
    PictureRecord *source, *destination;
    if (int e = LookupPicture(sourceId, &source)) return uint8_t(e);
    if (int e = LookupTarget(destinationId, &destination)) return uint8_t(e);
    // A source fill has no drawable and so belongs to no screen; only a drawable-backed source can
    // clash with the destination.
    if (source->drawable && source->drawable->screen != destination->drawable->screen) return RenderBadMatch;
    PictFormatRecord* maskFormat = nullptr;
    if (int e = LookupMaskFormat(destination, maskCode, &maskFormat)) return uint8_t(e);
    GlyphSetRecord* set;
    if (int e = LookupGlyphSet(setId, &set)) return uint8_t(e);

    // First pass: runs and glyphs, so that storage is sized once.
    size_t runs = 0, total = 0;
    // A run is a count byte, two 16-bit offsets and then the ids, so its header takes 5 bytes. The
    // loop wants more than 5 bytes left; a shorter tail is ignored. Both passes must use the same
    // conditions, or the second could write past the storage sized by the first.
    for (size_t at = 23; length - at > 5;) {
        const uint8_t count = payload[at];
        if (count == GlyphSetSwitch) {
            at += 5;
            continue;
        }
        ++runs;
        total += count;
        at += 5 + size_t(count) * size_t(idBytes);
        // The ids may claim more bytes than the message has. Both values are unsigned, so without
        // this exit length - at would wrap to a huge number and the loop would read on. With
        // length 30, a run at 23 with 4 two-byte ids moves to 36 and stops here.
        if (at >= length) break;
    }
    GlyphListRecord localLists[64];
    RenderGlyphRecord* localGlyphs[256];
    std::vector<GlyphListRecord> heapLists;
    std::vector<RenderGlyphRecord*> heapGlyphs;
    GlyphListRecord* lists = localLists;
    RenderGlyphRecord** glyphs = localGlyphs;
    try {
        // Small requests stay in the stack arrays; only more than 64 runs or 256 glyphs cost an
        // allocation. The vectors live until the function returns, so the pointers stay valid
        // through the drawing call.
        if (runs > 64) lists = (heapLists.resize(runs), heapLists.data());
        if (total > 256) glyphs = (heapGlyphs.resize(total), heapGlyphs.data());
    } catch (const std::bad_alloc&) {
        return RenderBadAlloc;
    }

    // Second pass: each id that fits is looked up in the current set; a missing one is skipped.
    int listCount = 0, glyphCount = 0;
    size_t at = 23;
    while (length - at > 5) {
        WireReader element(payload + at, length - at);
        const uint8_t count = element.u8();
        if (count == GlyphSetSwitch) {
            element.skip(4);
            WireReader id(payload + at + 1, 4);
            // The new set applies to the runs after this point. An unknown id ends the request,
            // even if earlier runs were good.
            if (int e = LookupGlyphSet(id.u32(), &set)) return uint8_t(e);
            at += 5;
            continue;
        }
        GlyphListRecord& list = lists[listCount++];
        list.xOff = element.i16();
        list.yOff = element.i16();
        // The length counts only glyphs that were found. They are stored back to back in the
        // shared array, so the sum of all lengths equals glyphCount, which cannot exceed the total
        // of the first pass.
        list.len = 0;
        list.format = set->format;
        at += 5;
        for (int k = 0; k < count; ++k, at += size_t(idBytes)) {
            // An id that does not fit is not read, but the position still advances; that lets the
            // check after the loop see that the run was cut short.
            if (at + size_t(idBytes) > length) continue;
            WireReader idReader(payload + at, size_t(idBytes));
            const uint32_t id = idBytes == 1 ? idReader.u8() : idBytes == 2 ? idReader.u16() : idReader.u32();
            if (RenderGlyphRecord* glyph = FindGlyphInSet(set, id)) {
                glyphs[glyphCount++] = glyph;
                ++list.len;
            }
        }
        if (at >= length) break;
    }
    // The position is past the end only when a run promised more ids than were sent. Returning
    // here precedes validation and drawing.
    if (at > length) return RenderBadLength;
    ValidateWithAlphaMap(source);
    ValidateWithAlphaMap(destination);
    if (PictureScreen* ps = PictureScreenOf(destination); ps && ps->glyphs)
        ps->glyphs(op, source, destination, maskFormat, sourceX, sourceY, listCount, lists, glyphs);
    return RenderOk;
}

// Fills rectangles with one colour. The count comes from the length alone, and a request with no
// rectangles succeeds after validating the destination, without calling the fill function.
uint8_t FillRectangles(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint8_t op = in.u8();
    PictureRecord* destination;
    if (int e = LookupTarget(in.u32(), &destination)) return uint8_t(e);
    const long n = RenderFillRectCount(length);
    if (n < 0) return RenderBadLength;
    uint16_t colour[4];
    RenderExpandColour(in.u32(), colour);
    std::vector<XRectangle> rectangles;
    try {
        rectangles.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return RenderBadAlloc;
    }
    // Braced initialisers are evaluated from left to right, which keeps x, y, width and height in
    // payload order. Parentheses or a helper call would lose that guarantee.
    for (XRectangle& r : rectangles) r = XRectangle{in.i16(), in.i16(), in.u16(), in.u16()};
    ValidateWithAlphaMap(destination);
    if (PictureScreen* ps = PictureScreenOf(destination); ps && ps->compositeRects && n)
        ps->compositeRects(op, destination, colour, int(n), rectangles.data());
    return RenderOk;
}

// Adds one trapezoid to a picture. The frame check has required 45 bytes: the sub-op, a 4-byte id
// and ten 4-byte fixed-point values, so the reads need no further test.
uint8_t RasterizeTrapezoid(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    PictureRecord* picture;
    if (int e = LookupTarget(in.u32(), &picture)) return uint8_t(e);
    pixman_trapezoid_t t;
    t.top = in.i32();
    t.bottom = in.i32();
    t.left = {{in.i32(), in.i32()}, {in.i32(), in.i32()}};
    t.right = {{in.i32(), in.i32()}, {in.i32(), in.i32()}};
    ValidateWithAlphaMap(picture);
    if (PictureScreen* ps = PictureScreenOf(picture); ps && ps->rasterizeTrapezoid)
        ps->rasterizeTrapezoid(picture, &t, 0, 0);
    return RenderOk;
}

uint8_t AddTraps(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    PictureRecord* picture;
    if (int e = LookupTarget(in.u32(), &picture)) return uint8_t(e);
    // The header is 9 bytes: sub-op, id and the x and y offsets. Each trap is six 32-bit values,
    // so 57 bytes hold exactly two; a remainder is refused rather than dropped.
    if ((length - 9) % 24) return RenderBadLength;
    const size_t n = (length - 9) / 24;
    // Unlike AddTriangles, an empty list returns before the picture is validated.
    if (!n) return RenderOk;
    const int16_t x = in.i16(), y = in.i16();
    std::vector<pixman_trap_t> traps;
    try {
        traps.resize(n);
    } catch (const std::bad_alloc&) {
        return RenderBadAlloc;
    }
    for (pixman_trap_t& t : traps) {
        t.top.l = in.i32();
        t.top.r = in.i32();
        t.top.y = in.i32();
        t.bot.l = in.i32();
        t.bot.r = in.i32();
        t.bot.y = in.i32();
    }
    ValidateWithAlphaMap(picture);
    if (PictureScreen* ps = PictureScreenOf(picture); ps && ps->addTraps)
        ps->addTraps(picture, x, y, int(n), traps.data());
    return RenderOk;
}

uint8_t AddTriangles(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    PictureRecord* picture;
    if (int e = LookupTarget(in.u32(), &picture)) return uint8_t(e);
    // There are no offsets in this message, so triangles start at byte 5, and three points of two
    // 32-bit values make 24 bytes each.
    if ((length - 5) % 24) return RenderBadLength;
    const size_t n = (length - 5) / 24;
    ValidateWithAlphaMap(picture);
    if (!n) return RenderOk;
    std::vector<pixman_triangle_t> triangles;
    try {
        triangles.resize(n);
    } catch (const std::bad_alloc&) {
        return RenderBadAlloc;
    }
    for (pixman_triangle_t& t : triangles) t = {{in.i32(), in.i32()}, {in.i32(), in.i32()}, {in.i32(), in.i32()}};
    if (PictureScreen* ps = PictureScreenOf(picture); ps && ps->addTriangles)
        ps->addTriangles(picture, 0, 0, int(n), triangles.data());
    return RenderOk;
}

// Creates a picture on an existing window or pixmap. The drawable's depth takes part in the format
// lookup and is compared again with the format found, so a picture never gets a format of another
// depth.
uint8_t CreatePictureMessage(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint32_t id = in.u32(), drawableId = in.u32(), code = in.u32();
    void* found = nullptr;
    if (int e = FindResourceByClass(&found, drawableId, ResourceClassDrawable, ServerClient)) {
        // X errors carry the offending id, so the drawable's id is recorded for the client before
        // the error code is returned.
        if (ServerClient) ServerClient->errorValue = drawableId;
        return uint8_t(e == RenderBadValue ? RenderBadPicture : e);
    }
    auto* drawable = static_cast<DrawableHeader*>(found);
    if (drawable->type > DrawablePixmap) return RenderBadMatch;
    PictFormatRecord* format = LookupPictFormat(drawable->screen, GetPictureScreen(drawable->screen), drawable->depth,
                                                code);
    if (!format) return RenderBadFormat;
    if (format->depth != drawable->depth) return RenderBadMatch;
    int error = 0;
    PictureRecord* picture = CreatePicture(id, drawable, format, 0, nullptr, &error);
    if (!picture) return uint8_t(error);
    return uint8_t(AddPictureResource(picture));
}

// Changes the filter, the attribute values or both. The message is decoded completely before the
// picture is touched, so a malformed one changes nothing. The filter goes first and the values
// follow.
uint8_t ChangePicture(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    PictureRecord* picture;
    if (int e = LookupPicture(in.u32(), &picture)) return uint8_t(e);
    DecodedPictureValues decoded;
    if (uint8_t e = DecodeChangePicture(payload, length, &decoded)) return e;
    if (decoded.hasFilter) {
        // A source fill belongs to no screen, so its filter is looked up on the first screen.
        ScreenRecord* screen = picture->drawable ? picture->drawable->screen : (ScreenCount ? Screens[0] : nullptr);
        // When the screen has no filter of that name the filter part is passed over, and the
        // attribute values are still applied.
        if (const PictFilter* filter = FindPictFilter(GetPictureScreen(screen), decoded.filterName, -1)) {
            std::vector<pixman_fixed_t> params;
            try {
                params.resize(decoded.paramCount);
            } catch (const std::bad_alloc&) {
                return RenderBadAlloc;
            }
            WireReader values(decoded.filterParams, size_t(decoded.paramCount) * 4);
            for (pixman_fixed_t& p : params) p = values.i32();
            SetPictureFilter(picture, filter, params.data(), int(params.size()));
        }
    }
    return uint8_t(render::ChangePictureValues(picture, decoded.mask, decoded.values));
}

// The number of bytes after the id selects the clip. Exactly 1 byte removes it; 0 or 2 to 7 bytes
// give an empty region, which clips everything away; 8 or more are read as boxes.
uint8_t SetPictureClip(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    PictureRecord* picture;
    if (int e = LookupTarget(in.u32(), &picture)) return uint8_t(e);
    const size_t bytes = length - 5;
    Region* region = nullptr;
    if (bytes != 1) {
        region = bytes < 8 ? RegionAlloc(nullptr, 0) : RegionFromBoxList(payload + 5, uint32_t(bytes));
        // BrokenRegion is a shared marker for a failed region, not an allocation, so it is
        // compared by address and not freed.
        if (!region || region == &BrokenRegion) return RenderBadAlloc;
    }
    PictureScreen* ps = PictureScreenOf(picture);
    const int error = ps && ps->changePictureClip
                          ? ps->changePictureClip(picture, region ? ClipRegion : ClipNone, region, 0)
                          : RenderBadAlloc;
    if (error) {
        // Once changePictureClip has been called the region belongs to it, even when it reports an
        // error. Only when there was no function to call is the region still owned here.
        if (region && !(ps && ps->changePictureClip)) RegionFree(region);
        return uint8_t(error);
    }
    // The marks are set only after the clip was accepted; they tell the next validation that the
    // clip has changed.
    picture->stateChanges |= CPClipMask;
    picture->serialNumber |= SerialChangeBit;
    return RenderOk;
}

// Sets or clears the transform of a picture, source fills included. A null pointer stands for
// identity, so the stored matrix is freed in that case and drawing code can skip it with one test.
uint8_t SetPictureTransform(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    PictureRecord* picture;
    if (int e = LookupPicture(in.u32(), &picture)) return uint8_t(e);
    pixman_transform_t matrix;
    bool identity = true;
    if (uint8_t e = DecodePictureTransform(payload, length, &matrix, &identity)) return e;
    if (identity) {
        std::free(picture->transform);
        picture->transform = nullptr;
    } else {
        if (!picture->transform) {
            // The block is released with std::free above, so it has to come from malloc and not
            // from new. An existing block is reused and overwritten.
            picture->transform = static_cast<pixman_transform_t*>(std::malloc(sizeof(pixman_transform_t)));
            if (!picture->transform) return RenderBadAlloc;
        }
        *picture->transform = matrix;
    }
    picture->serialNumber |= SerialChangeBit;
    if (PictureScreen* ps = PictureScreenOf(picture); ps && ps->changePictureTransform)
        return uint8_t(ps->changePictureTransform(picture, picture->transform));
    return RenderOk;
}

// The message names no drawable, so the format code is resolved on the first screen. With no
// screen at all the result is the same as for an unknown code.
uint8_t CreateGlyphSetMessage(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint32_t id = in.u32(), code = in.u32();
    ScreenRecord* screen = ScreenCount ? Screens[0] : nullptr;
    PictFormatRecord* format = screen ? LookupPictFormat(screen, GetPictureScreen(screen), 0, code) : nullptr;
    if (!format) return RenderBadFormat;
    return uint8_t(CreateGlyphSet(id, format));
}

// Creates a picture without a drawable: a solid colour (16) or a linear, radial or conical
// gradient (17 to 19). Stops are decoded before anything is created, so a bad list needs no
// cleanup.
uint8_t SourcePictureMessage(const uint8_t* payload, size_t length) {
    const uint8_t subop = payload[0];
    WireReader in(payload + 1, length - 1);
    const uint32_t id = in.u32();
    // Offset of the first stop, by sub-op less 16; the solid fill has none. It equals the size of
    // the fields before the stops: for the linear gradient 1 + 4 + 16 = 21, for the radial 1 + 4 +
    // 8 + 8 + 4 + 4 = 29, for the conical 1 + 4 + 8 + 4 = 17.
    static constexpr size_t StopsAt[4] = {0, 21, 29, 17};
    std::vector<pixman_gradient_stop_t> stops;
    if (subop != 16) {
        const size_t at = StopsAt[subop - 16];
        if (RenderGradientStopCount(length, at) < 2) return RenderBadValue;
        try {
            stops.resize(RenderGradientStopCount(length, at));
        } catch (const std::bad_alloc&) {
            return RenderBadAlloc;
        }
        size_t count = 0;
        if (uint8_t e = DecodeGradientStops(payload, length, at, stops.data(), stops.size(), &count)) return e;
    }
    PictureRecord* picture = CreateSourcePicture();
    auto* source = picture ? static_cast<SourcePicture*>(std::calloc(1, sizeof(SourcePicture))) : nullptr;
    if (!source) {
        if (picture) FreePicture(picture, 0);
        return RenderBadAlloc;
    }
    picture->id = id;
    // From here the picture owns the source record, so later failures free the picture alone.
    picture->source = source;
    source->kind = uint32_t(subop - 16);
    switch (subop) {
        case 16: source->color = in.u32(); break;
        case 17: source->p1 = {in.i32(), in.i32()}, source->p2 = {in.i32(), in.i32()}; break;
        case 18:
            source->innerCentre = {in.i32(), in.i32()};
            source->outerCentre = {in.i32(), in.i32()};
            source->innerRadius = in.i32();
            source->outerRadius = in.i32();
            break;
        case 19:
            source->centre = {in.i32(), in.i32()};
            source->angle = in.i32();
            break;
    }
    if (subop != 16) {
        if (int e = InitGradientStops(source, int(stops.size()), stops.data())) {
            FreePicture(picture, 0);
            return uint8_t(e);
        }
    }
    return uint8_t(AddPictureResource(picture));
}

// Handles three encodings of the same request, sub-ops 20 to 22, whose first 18 bytes are alike.
// Up to 63 trapezoids are expanded on the stack, more on the heap; the count and the expansion
// both derive from the sub-op and the length, so they agree.
uint8_t Trapezoids(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint8_t op = in.u8();
    PictureRecord *source, *destination;
    if (int e = LookupPicture(in.u32(), &source)) return uint8_t(e);
    if (int e = LookupTarget(in.u32(), &destination)) return uint8_t(e);
    PictFormatRecord* maskFormat = nullptr;
    if (int e = LookupMaskFormat(destination, in.u32(), &maskFormat)) return uint8_t(e);
    const int16_t sourceX = in.i16(), sourceY = in.i16();
    const size_t n = RenderTrapezoidCount(payload[0], length);
    pixman_trapezoid_t local[63];
    std::vector<pixman_trapezoid_t> heap;
    pixman_trapezoid_t* trapezoids = local;
    if (n > 63) {
        try {
            heap.resize(n);
        } catch (const std::bad_alloc&) {
            return RenderBadAlloc;
        }
        trapezoids = heap.data();
    }
    ExpandTrapezoids(payload, length, 0, n, trapezoids);
    RenderTrapezoids(op, source, destination, maskFormat, sourceX, sourceY, int(n), trapezoids);
    return RenderOk;
}

// The built-in palette's red, green, blue: the 6 x 6 x 6 colour cube (levels 0x33 apart, red
// slowest), then forty greys k x 255 / 45 for k = 1 to 44 without the multiples of 9.
struct BuiltInPaletteData {
    uint8_t rgb[256][3];
    uint32_t argb[256];
    // One entry for each 15-bit colour, 32 x 32 x 32, holding a palette index.
    uint8_t inverse[32768];
};

// For each 5-bit red, green, blue index the nearest of the first 236 entries in 5-bit space (the
// first of equal distances).
void FillInverseMap(const uint32_t* argb, uint8_t* map) {
    int r5[236], g5[236], b5[236];
    for (int i = 0; i < 236; ++i) {
        // Keeps the top five bits of each 8-bit channel, so level 0x33 (51) becomes 6.
        r5[i] = int(argb[i] >> 19 & 0x1F);
        g5[i] = int(argb[i] >> 11 & 0x1F);
        b5[i] = int(argb[i] >> 3 & 0x1F);
    }
    for (int index = 0; index < 32768; ++index) {
        // The index holds red in bits 10 to 14, green in 5 to 9 and blue in 0 to 4. Index 6144 is
        // red 6 with no green or blue, and in the built-in palette it finds entry 36 at distance
        // 0.
        const int r = index >> 10, g = index >> 5 & 0x1F, b = index & 0x1F;
        int best = 0, bestDistance = INT32_MAX;
        // A full search makes 32768 x 236 distance tests, about 7.7 million, on each call. That is
        // why the built-in palette's map is kept and copied, while sub-op 14 pays for it each
        // time.
        for (int i = 0; i < 236; ++i) {
            const int d = (r - r5[i]) * (r - r5[i]) + (g - g5[i]) * (g - g5[i]) + (b - b5[i]) * (b - b5[i]);
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        map[index] = uint8_t(best);
    }
}

const BuiltInPaletteData& BuiltInPalette() {
    // The initialiser runs once, on the first call, and the language guards it against concurrent
    // callers. The data is not freed, so the reference stays valid for the life of the process.
    static const BuiltInPaletteData* data = [] {
        auto* p = new BuiltInPaletteData{};
        for (int i = 0; i < 216; ++i) {
            p->rgb[i][0] = uint8_t(i / 36 * 0x33);
            p->rgb[i][1] = uint8_t(i / 6 % 6 * 0x33);
            p->rgb[i][2] = uint8_t(i % 6 * 0x33);
        }
        int n = 216;
        for (int k = 1; k <= 44; ++k)
            if (k % 9) {
                // Adding 22 before the division by 45 rounds to nearest: k = 1 gives 277 / 45 = 6.
                const uint8_t grey = uint8_t((k * 255 + 22) / 45);
                p->rgb[n][0] = p->rgb[n][1] = p->rgb[n][2] = grey;
                ++n;
            }
        for (int i = 0; i < 256; ++i)
            p->argb[i] = 0xFF000000u | uint32_t(p->rgb[i][0]) << 16 | uint32_t(p->rgb[i][1]) << 8 | p->rgb[i][2];
        FillInverseMap(p->argb, p->inverse);
        return p;
    }();
    return *data;
}

// Colormap cells keep blue in byte 0, green in byte 1 and red in byte 2. Alpha is forced to
// opaque.
uint32_t CellArgb(const ColormapRecord* colormap, int i) {
    const uint8_t* e = colormap->entries[i];
    return 0xFF000000u | uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
}

// Sub-operations 14 (an indexed format from a colormap's cells) and 15 (the built-in palette
// stored into the colormap).
uint8_t IndexedFormatMessage(const uint8_t* payload, size_t length) {
    WireReader in(payload + 1, length - 1);
    const uint32_t code = in.u32(), colormapId = in.u32();
    void* value = nullptr;
    if (int e = FindResourceByType(&value, colormapId, ResourceTypeColormap, ServerClient)) return uint8_t(e);
    auto* colormap = static_cast<ColormapRecord*>(value);
    const bool builtIn = payload[0] == 15;
    // The palette is written into the colormap itself before the tables are made, so the colormap
    // and the format show the same colours.
    if (builtIn) StoreColormapEntries(colormap, 0, 255, &BuiltInPalette().rgb[0][0]);
    ScreenRecord* screen = ScreenCount > 0 ? Screens[0] : nullptr;
    IndexedFormatTables* tables = MakeIndexedFormatTables(screen ? GetPictureScreen(screen) : nullptr, code,
                                                          colormapId);
    if (!tables) return RenderBadAlloc;
    if (builtIn) {
        std::memcpy(tables->argbValues, BuiltInPalette().argb, sizeof tables->argbValues);
        std::memcpy(tables->inverseMap, BuiltInPalette().inverse, sizeof tables->inverseMap);
        // This flag makes StoreIndexedFormatCells leave the tables alone, so later writes to the
        // colormap do not alter a built-in palette format.
        tables->builtInPalette = 1;
    } else {
        for (int i = 0; i < 256; ++i) tables->argbValues[i] = CellArgb(colormap, i);
        FillInverseMap(tables->argbValues, tables->inverseMap);
        tables->builtInPalette = 0;
    }
    return RenderOk;
}

// Frees a picture or a glyph set by id. The type limits what can be removed, and the result is
// RenderOk whatever the id names, or when the type is not registered yet.
uint8_t FreeTyped(const uint8_t* payload, size_t length, ResourceType type) {
    WireReader in(payload + 1, length - 1);
    const uint32_t id = in.u32();
    if (type) RemoveResourceOfType(id, type, false);
    return RenderOk;
}

}  // namespace

// Entry point for the message. The return value is 0 or the error code of the chosen handler.
uint8_t HandleRender(const uint8_t* payload, uint32_t length) {
    // Must come first. The handlers subtract fixed sizes from the length and read fixed fields
    // without testing the reader, which holds only because shorter frames are refused here.
    if (uint8_t e = CheckRenderFrame(payload, length)) return e;
    switch (payload[0]) {
        case 0: return Composite(payload, length);
        case 1: return CompositeGlyphs(payload, length);
        case 2: return FillRectangles(payload, length);
        case 3: return RasterizeTrapezoid(payload, length);
        case 4: return AddTraps(payload, length);
        case 5: return AddTriangles(payload, length);
        case 6: return CreatePictureMessage(payload, length);
        case 7: return FreeTyped(payload, length, PictureType);
        case 8: return ChangePicture(payload, length);
        case 9: return SetPictureClip(payload, length);
        case 10: return SetPictureTransform(payload, length);
        case 11: return CreateGlyphSetMessage(payload, length);
        case 12: return uint8_t(AddGlyphs(payload, length));
        case 13: return FreeTyped(payload, length, GlyphSetType);
        case 14:
        case 15: return IndexedFormatMessage(payload, length);
        case 16:
        case 17:
        case 18:
        case 19: return SourcePictureMessage(payload, length);
        // Reached by the sub-ops from 20 on; unknown ones were refused by the frame check.
        default: return Trapezoids(payload, length);
    }
}

}  // namespace kvlc::render

namespace kvlc::xserver {

// Copies changed colormap cells, first to last inclusive, into the tables of the indexed formats
// made from that colormap. Only the colours are refreshed; inverseMap keeps the entries chosen
// when the format was set up.
void StoreIndexedFormatCells(const ColormapRecord* colormap, int first, int last) {
    ScreenRecord* screen = ScreenCount > 0 ? Screens[0] : nullptr;
    PictureScreen* picture = screen ? render::GetPictureScreen(screen) : nullptr;
    if (!picture || !picture->formats) return;
    for (int f = 0; f < picture->formatCount; ++f) {
        PictFormatRecord& format = picture->formats[f];
        // Formats match by colormap id. Those without tables and those with the built-in palette
        // are passed over.
        if (format.type != PictTypeIndexed || format.colormap != colormap->id || !format.tables ||
            format.tables->builtInPalette)
            continue;
        // The range is clamped to the 256 table entries, so -5 to 300 copies 0 to 255, and a range
        // with first above last copies nothing.
        for (int i = std::max(first, 0); i <= std::min(last, 255); ++i)
            format.tables->argbValues[i] = render::CellArgb(colormap, i);
    }
}

}  // namespace kvlc::xserver
