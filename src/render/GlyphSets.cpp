/*
 * Stores uploaded glyphs once per depth class and shares them between glyph sets, then draws runs
 * of them. AddGlyphs digests an upload, reuses or builds the glyph record with one picture per
 * screen, and AddGlyph enters it in the process-wide table and in the set under its id. Set slots
 * own references, while the process-wide table owns none: FreeGlyph removes the entry there when
 * the last reference goes. Drawing reads the pictures made at upload time, either through an
 * accumulated mask or glyph by glyph.
 */
#include "render/GlyphSets.h"

#include "render/RenderMessage.h"

#include "foundation/util/Log.h"
#include "foundation/util/WireReader.h"
#include "xserver/GC.h"
#include "xserver/Pixmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kvlc::render {

using namespace xserver;

namespace {

// One table per depth class, keyed by digest. CreateGlyphSet allocates a table when its class has
// none, and FreeGlyphSet gives it back once no live glyph remains.
GlyphHashTable GlobalGlyphs[GlyphDepthClasses];

bool HasColour(const PictFormatRecord* format) { return format->redMask || format->greenMask || format->blueMask; }

// The pointer is cleared before the screen's unrealize hook runs, so the hook never sees a freed
// picture.
void FreeGlyphPictures(RenderGlyphRecord* glyph) {
    for (int s = 0; s < ScreenCount; ++s) {
        if (glyph->pictures[s]) FreePicture(glyph->pictures[s], 0);
        glyph->pictures[s] = nullptr;
        PictureScreen* ps = GetPictureScreen(Screens[s]);
        if (ps && ps->unrealizeGlyph) ps->unrealizeGlyph(Screens[s], glyph);
    }
}

void ReleaseGlyphRecord(RenderGlyphRecord* glyph) {
    CountObjectFreed(PrivateGlyph, nullptr);
    std::free(glyph);
}

// The glyph's picture on one screen: the image bytes composited into a pixmap of the screen.
int RealizeGlyphPicture(ScreenRecord* screen, RenderGlyphRecord* glyph, GlyphSetRecord* set, const uint8_t* image,
                        bool componentAlpha) {
    const GlyphInfo& info = glyph->info;
    const int depth = set->format->depth;
    // The scratch pixmap is laid over the caller's image bytes with the row padding GlyphImageSize
    // assumed. The const_cast holds because the pixmap serves only as the source of the composite.
    PixmapRecord* scratch = AcquireScratchPixmap(screen, info.width, info.height, depth, BitsPerPixelOfDepth(depth),
                                                 PixmapBytePad(info.width, depth), const_cast<uint8_t*>(image));
    if (!scratch) return RenderBadAlloc;
    int error = 0;
    PictureRecord* source = CreatePicture(0, &scratch->drawable, set->format, 0, nullptr, &error);
    PixmapRecord* pixmap = source && screen->procs.newPixmap
                               ? screen->procs.newPixmap(screen, info.width, info.height, depth, 3)
                               : nullptr;
    PictureRecord* picture = nullptr;
    if (pixmap) {
        const uint32_t value = componentAlpha;
        picture = CreatePicture(0, &pixmap->drawable, set->format, CPComponentAlpha, &value, &error);
        // Drops the creation reference whether or not the picture was made. On success the picture
        // must hold its own reference, since it is drawn to right after this.
        ReleasePixmapOf(screen, pixmap);
    }
    if (picture) {
        glyph->pictures[screen->index] = picture;
        CompositePicture(PIXMAN_OP_SRC, source, nullptr, picture, 0, 0, 0, 0, 0, 0, info.width, info.height);
    }
    if (source) FreePicture(source, 0);
    // The pixels belong to the caller's payload, so the pointer is detached before the scratch
    // pixmap goes back for reuse.
    scratch->pixels = nullptr;
    ReturnScratchPixmap(screen, scratch);
    return picture ? 0 : RenderBadAlloc;
}

}  // namespace

// The result indexes GlobalGlyphs, so -1 has to be turned away first, as CreateGlyphSet does with
// RenderBadMatch. Depth 24, for instance, has no class.
int GlyphDepthClass(int depth) {
    switch (depth) {
        case 1: return 0;
        case 4: return 1;
        case 8: return 2;
        case 16: return 3;
        case 32: return 4;
        default: return -1;
    }
}

GlyphHashTable* GlobalGlyphTable(int depthClass) { return &GlobalGlyphs[depthClass]; }

int CreateGlyphSet(uint32_t id, PictFormatRecord* format) {
    const int depthClass = GlyphDepthClass(format->depth);
    if (depthClass < 0) return RenderBadMatch;
    GlyphHashTable& global = GlobalGlyphs[depthClass];
    if (!global.table && !InitGlyphHash(&global)) return RenderBadAlloc;
    auto* set = static_cast<GlyphSetRecord*>(AllocObjectWithPrivates(
        sizeof(GlyphSetRecord), sizeof(GlyphSetRecord), offsetof(GlyphSetRecord, privates), PrivateGlyphSet));
    if (!set) return RenderBadAlloc;
    if (!InitGlyphHash(&set->hash)) {
        // The set is not yet a resource here, so it is uncounted and freed by hand.
        CountObjectFreed(PrivateGlyphSet, nullptr);
        std::free(set);
        return RenderBadAlloc;
    }
    set->refcount = 1;
    set->depthClass = depthClass;
    set->format = format;
    // A failed entry has already been freed through the type's delete function.
    return AddResource(id, GlyphSetType, set) ? 0 : RenderBadAlloc;
}

// FindGlyphRef returns a fillable slot when the id is absent, hence the check for a live glyph.
// The id itself is the signature, so no digest is compared.
RenderGlyphRecord* FindGlyphInSet(GlyphSetRecord* set, uint32_t id) {
    RenderGlyphRecord* glyph = FindGlyphRef(&set->hash, id, false, nullptr)->glyph;
    return LiveGlyph(glyph) ? glyph : nullptr;
}

// The returned record carries one reference, owned by the caller, and is in no table yet. The
// caller still has to fill in the digest, which FreeGlyph needs for its lookup.
RenderGlyphRecord* AllocateGlyph(const GlyphInfo& info, int) {
    auto* glyph = static_cast<RenderGlyphRecord*>(AllocObjectWithPrivates(
        sizeof(RenderGlyphRecord), sizeof(RenderGlyphRecord), offsetof(RenderGlyphRecord, privates), PrivateGlyph));
    if (!glyph) return nullptr;
    glyph->refcount = 1;
    glyph->size = uint32_t(sizeof(RenderGlyphRecord) + 12);
    glyph->info = info;
    for (int s = 0; s < ScreenCount; ++s) {
        PictureScreen* ps = GetPictureScreen(Screens[s]);
        if (!ps || !ps->realizeGlyph || ps->realizeGlyph(Screens[s], glyph)) continue;
        // Undoes the hooks of the earlier screens in reverse; a failure on screen 2 unrealizes 1,
        // then 0. The failing screen itself is left out.
        for (int k = s - 1; k >= 0; --k)
            if (PictureScreen* done = GetPictureScreen(Screens[k]); done && done->unrealizeGlyph)
                done->unrealizeGlyph(Screens[k], glyph);
        ReleaseGlyphRecord(glyph);
        return nullptr;
    }
    return glyph;
}

// Both tables must already have room for one more entry. If a live glyph with the same digest
// exists, the set takes that one and the record passed in stays with the caller, whose own
// reference is untouched either way.
void AddGlyph(GlyphSetRecord* set, RenderGlyphRecord* glyph, uint32_t id) {
    GlyphHashTable& global = GlobalGlyphs[set->depthClass];
    GlyphRef* g = FindGlyphRef(&global, GlyphSignature(glyph->digest), true, glyph->digest);
    if (LiveGlyph(g->glyph)) {
        glyph = g->glyph;
    } else {
        g->signature = GlyphSignature(glyph->digest);
        g->glyph = glyph;
        ++global.liveCount;
    }
    GlyphRef* s = FindGlyphRef(&set->hash, id, false, nullptr);
    // The new reference is taken before the old glyph is released. Re-adding the same glyph under
    // the same id would otherwise drop its count to zero and free the record about to be stored.
    ++glyph->refcount;
    // Replacing an id leaves the set's live count as it was. FreeGlyph changes only the
    // process-wide table, so the slot pointer s stays valid.
    if (LiveGlyph(s->glyph))
        FreeGlyph(s->glyph, set->depthClass);
    else
        ++set->hash.liveCount;
    s->signature = id;
    s->glyph = glyph;
}

// Drops one reference and, at zero, takes the glyph out of the process-wide table and frees its
// pictures and record. Set tables are not touched, so a caller releasing a set's reference must
// overwrite or discard that slot.
void FreeGlyph(RenderGlyphRecord* glyph, int depthClass) {
    if (glyph->refcount == 0) {
        LogPrint(1, "BUG: triggered 'if (glyph->refcnt == 0)'\n");
        LogPrint(1, "BUG: %s:%d in %s()\n", "../top/src/Client/winapi/render/glyph", 254, "FreeGlyph");
        return;
    }
    if (--glyph->refcount > 0) return;
    GlyphHashTable& global = GlobalGlyphs[depthClass];
    if (global.table) {
        GlyphRef* g = FindGlyphRef(&global, GlyphSignature(glyph->digest), true, glyph->digest);
        // The lookup may return an empty or deleted slot, or another record with the same digest,
        // when this glyph was never entered. Only its own entry may be removed.
        if (g->glyph == glyph) {
            // Marked deleted rather than empty so that probe paths running through this slot stay
            // connected.
            g->glyph = DeletedGlyph();
            g->signature = 0;
            --global.liveCount;
        }
    }
    FreeGlyphPictures(glyph);
    ReleaseGlyphRecord(glyph);
}

// Only the last reference tears the set down. A glyph stored under two ids is released twice,
// matching the two references AddGlyph took.
int FreeGlyphSet(void* value, ResourceId) {
    auto* set = static_cast<GlyphSetRecord*>(value);
    if (--set->refcount > 0) return 0;
    const uint32_t size = GlyphHashSizes[set->hash.row].size;
    for (uint32_t i = 0; i < size; ++i)
        if (LiveGlyph(set->hash.table[i].glyph)) FreeGlyph(set->hash.table[i].glyph, set->depthClass);
    GlyphHashTable& global = GlobalGlyphs[set->depthClass];
    // With a change of 0 the resize can shrink the table to fit the remaining glyphs. Its result
    // can be ignored because a failure leaves the table usable as it was.
    if (global.liveCount)
        ResizeGlyphHash(&global, 0, true);
    else
        FreeGlyphHash(&global);
    FreeGlyphHash(&set->hash);
    CountObjectFreed(PrivateGlyphSet, nullptr);
    std::free(set);
    return 0;
}

// Handles an upload of one glyph: a skipped byte, the set id, the glyph id, 12 info bytes, then
// the image. On success and failure alike, the temporary reference taken here is dropped before
// returning.
int AddGlyphs(const uint8_t* payload, size_t length) {
    WireReader in(payload, length);
    in.skip(1);
    const uint32_t setId = in.u32();
    const uint32_t glyphId = in.u32();
    GlyphInfo info;
    info.width = in.u16();
    info.height = in.u16();
    info.x = in.i16();
    info.y = in.i16();
    info.xOff = in.i16();
    info.yOff = in.i16();
    if (!in.ok()) return RenderBadLength;
    void* found = nullptr;
    if (int error = FindResourceByType(&found, setId, GlyphSetType, ServerClient)) return error;
    auto* set = static_cast<GlyphSetRecord*>(found);
    const bool componentAlpha = set->format->alphaMask && HasColour(set->format);
    uint32_t size = 0;
    // The fixed part is 1 + 4 + 4 + 12 = 21 bytes. The length check above must come first, or
    // length - 21 would wrap for a short payload.
    if (GlyphImageSize(set->format->depth, info.width, info.height, length - 21, &size)) return RenderBadLength;
    // The image takes its size rounded up to 4 bytes and nothing may follow it.
    if ((uint64_t(size) + 3) / 4 * 4 != length - 21) return RenderBadLength;
    const uint8_t* image = payload + 21;
    uint8_t digest[20];
    // The info bytes start at 9 and are hashed too, so equal images with different metrics stay
    // separate glyphs. Padding is left out: an image of 5 bytes takes 8 in the payload, but only 5
    // are hashed.
    if (!GlyphDigest(payload + 9, image, size, digest)) return RenderBadAlloc;
    GlyphHashTable& global = GlobalGlyphs[set->depthClass];
    RenderGlyphRecord* glyph = FindGlyphRef(&global, GlyphSignature(digest), true, digest)->glyph;
    if (LiveGlyph(glyph)) {
        // Holds the shared glyph for the rest of this call, matching the single reference a new
        // record starts with.
        ++glyph->refcount;
    } else {
        glyph = AllocateGlyph(info, set->depthClass);
        if (!glyph) return RenderBadAlloc;
        // The digest is set before any step that can fail, because FreeGlyph looks the glyph up by
        // it.
        std::memcpy(glyph->digest, digest, 20);
        // A glyph without area gets no pictures but is still stored, as its xOff and yOff move the
        // pen when text is drawn.
        if (info.width && info.height) {
            for (int s = 0; s < ScreenCount; ++s) {
                if (int error = RealizeGlyphPicture(Screens[s], glyph, set, image, componentAlpha)) {
                    FreeGlyph(glyph, set->depthClass);
                    return error;
                }
            }
        }
    }
    // Room is made in both tables before AddGlyph fetches slots from them. If only the second
    // resize fails, the set merely keeps a resized table with the same glyphs.
    if (!ResizeGlyphHash(&set->hash, 1, false) || !ResizeGlyphHash(&global, 1, true)) {
        FreeGlyph(glyph, set->depthClass);
        return RenderBadAlloc;
    }
    AddGlyph(set, glyph, glyphId);
    // Drops the temporary reference. The set now holds its own, and a new record that lost out to
    // an existing duplicate is freed here.
    FreeGlyph(glyph, set->depthClass);
    return 0;
}

// Strips one screen's pictures from the glyphs while leaving them in their tables. The cleared
// pointers keep a later FreeGlyph from freeing a picture twice and make drawing on that screen
// skip the glyph.
void ReleaseScreenGlyphs(ScreenRecord* screen, PictureScreen* picture) {
    for (GlyphHashTable& global : GlobalGlyphs) {
        if (!global.table) continue;
        const uint32_t size = GlyphHashSizes[global.row].size;
        for (uint32_t i = 0; i < size; ++i) {
            RenderGlyphRecord* glyph = global.table[i].glyph;
            if (!LiveGlyph(glyph)) continue;
            if (glyph->pictures[screen->index]) FreePicture(glyph->pictures[screen->index], 0);
            glyph->pictures[screen->index] = nullptr;
            if (picture->unrealizeGlyph) picture->unrealizeGlyph(screen, glyph);
        }
    }
}

// Glyphs of all lists lie back to back in one array, so g runs on across lists while x and y track
// the pen. With a mask format the glyphs are summed into a mask and op is applied once; without
// one, op is applied per glyph, so overlapping glyphs blend repeatedly.
void DefaultCompositeGlyphs(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                            int16_t sourceX, int16_t sourceY, int listCount, GlyphListRecord* lists,
                            RenderGlyphRecord** glyphs) {
    if (listCount <= 0) return;
    ScreenRecord* screen = destination->drawable->screen;
    const int screenIndex = screen->index;
    // The box starts inverted, so a run without glyphs leaves it empty and the mask path returns
    // early.
    int x1 = 32767, y1 = 32767, x2 = -32768, y2 = -32768;
    if (maskFormat) {
        int x = 0, y = 0, g = 0;
        for (int l = 0; l < listCount; ++l) {
            x += lists[l].xOff;
            y += lists[l].yOff;
            for (int k = 0; k < lists[l].len; ++k) {
                const GlyphInfo& info = glyphs[g++]->info;
                // Clamping to the 16-bit range keeps the box at most 65535 wide and high, which
                // fits the unsigned sizes used for the fill and the final composite.
                const int gx1 = std::max(x - info.x, -32768), gy1 = std::max(y - info.y, -32768);
                const int gx2 = std::min(gx1 + info.width, 32767), gy2 = std::min(gy1 + info.height, 32767);
                x1 = std::min(x1, gx1);
                y1 = std::min(y1, gy1);
                x2 = std::max(x2, gx2);
                y2 = std::max(y2, gy2);
                x += info.xOff;
                y += info.yOff;
            }
        }
        if (x2 <= x1 || y2 <= y1) return;
    }
    PixmapRecord* maskPixmap = nullptr;
    PictureRecord* mask = nullptr;
    if (maskFormat) {
        const int width = x2 - x1, height = y2 - y1;
        maskPixmap = screen->procs.newPixmap ? screen->procs.newPixmap(screen, width, height, maskFormat->depth, 1)
                                             : nullptr;
        if (!maskPixmap) return;
        const uint32_t componentAlpha = maskFormat->alphaMask && HasColour(maskFormat);
        int error = 0;
        mask = CreatePicture(0, &maskPixmap->drawable, maskFormat, CPComponentAlpha, &componentAlpha, &error);
        GCRecord* gc = mask ? BorrowScratchGC(maskFormat->depth, screen) : nullptr;
        if (!gc) {
            if (mask) FreePicture(mask, 0);
            ReleasePixmapOf(screen, maskPixmap);
            return;
        }
        GCValue values[2];
        // The mask is filled with foreground 0 first, because the additive pass builds on whatever
        // the pixmap holds.
        values[0].value = 3;
        values[1].value = 0;
        ChangeGCValues(gc, GCFunction | GCForeground, values);
        ValidateGCForDrawable(&maskPixmap->drawable, gc);
        XRectangle all{0, 0, uint16_t(width), uint16_t(height)};
        if (gc->ops && gc->ops->polyFillRectangle) gc->ops->polyFillRectangle(&maskPixmap->drawable, gc, 1, &all);
        ReturnScratchGC(gc);
    }
    // With a mask the pen starts at minus the box corner, giving mask coordinates. If x1 is 10, a
    // glyph with pen position 12 and info.x 2 lands at 12 - 10 - 2 = 0.
    int x = maskFormat ? -x1 : 0, y = maskFormat ? -y1 : 0, g = 0;
    for (int l = 0; l < listCount; ++l) {
        x += lists[l].xOff;
        y += lists[l].yOff;
        for (int k = 0; k < lists[l].len; ++k) {
            RenderGlyphRecord* glyph = glyphs[g++];
            const GlyphInfo& info = glyph->info;
            if (PictureRecord* picture = glyph->pictures[screenIndex]) {
                const int gx = x - info.x, gy = y - info.y;
                if (mask)
                    CompositePicture(PIXMAN_OP_ADD, picture, nullptr, mask, 0, 0, 0, 0, int16_t(gx), int16_t(gy),
                                     info.width, info.height);
                else
                    CompositePicture(op, source, picture, destination, int16_t(sourceX + gx - lists[0].xOff),
                                     int16_t(sourceY + gy - lists[0].yOff), 0, 0, int16_t(gx), int16_t(gy), info.width,
                                     info.height);
            }
            x += info.xOff;
            y += info.yOff;
        }
    }
    if (mask) {
        // The source is aligned to the first list's offset: with sourceX 0, lists[0].xOff 100 and
        // x1 98, reading starts at source column -2. The mask is read from its own corner and
        // placed at the box corner.
        CompositePicture(op, source, mask, destination, int16_t(sourceX + x1 - lists[0].xOff),
                         int16_t(sourceY + y1 - lists[0].yOff), 0, 0, int16_t(x1), int16_t(y1), uint16_t(x2 - x1),
                         uint16_t(y2 - y1));
        FreePicture(mask, 0);
        ReleasePixmapOf(screen, maskPixmap);
    }
}

}  // namespace kvlc::render
