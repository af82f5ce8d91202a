/*
 * Creates, changes, validates and frees graphics contexts, both for session messages and for the
 * server's own drawing. Slot arrays and packed message bytes go through the same ChangeGC walk,
 * which turns each mask bit into a GCChange, applies it and ends in FinishChange. A change marks
 * the GC as stale and ValidateGCForDrawable brings the drawing layer up to date, so validation
 * must come between a change and drawing. Each screen also keeps a cache of GCs that are lent by
 * BorrowScratchGC and handed back through ReturnScratchGC; turning a pixel tile into a pixmap
 * draws with a borrowed one.
 */
#include "xserver/GC.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/WireReader.h"
#include "xserver/Font.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

// Shared by the GCs that have no dash list of their own. SetDashList and DeleteGC recognise it by
// address, because it must not reach free.
uint8_t DefaultDashList[2] = {4, 4};

namespace {

// Bits that survive the reset in BorrowScratchGC because they describe what the record holds:
// without TileIsPixel a stored pixel would be read as a pixmap pointer, and without
// OwnsCompositeClip the composite region would leak.
constexpr uint32_t KeptStyleBits = GCStyle::Translate | GCStyle::TileIsPixel | GCStyle::Expose |
                                   GCStyle::OwnsCompositeClip | GCStyle::ScratchInUse;
// Works out to 0x2a04: cap style 1 in bits 2 and 3, plus three flags. The line, join and fill
// styles stay 0, so a new GC fills solid.
constexpr uint32_t DefaultStyle = (1u << GCStyle::CapStyleShift) | GCStyle::ArcMode | GCStyle::GraphicsExposures |
                                  GCStyle::TileIsPixel;

// The value is not masked, so callers check its range first; a larger one would spill into the
// next field. With shift 6, bits 3 and value 1, bits 6 and 7 are cleared and 0x40 is set.
void SetStyleField(GCRecord* gc, int shift, uint32_t bits, uint32_t value) {
    gc->style = (gc->style & ~(bits << shift)) | (value << shift);
}

void SetStyleBit(GCRecord* gc, uint32_t bit, bool on) { gc->style = on ? gc->style | bit : gc->style & ~bit; }

void ReleaseTilePixmap(GCRecord* gc) {
    if (!TileIsPixel(gc) && gc->tile.pixmap) ReleasePixmapOf(gc->screen, gc->tile.pixmap);
    gc->tile.pixmap = nullptr;
}

// The old tile is released before the flag changes, since TileIsPixel still has to tell whether
// the union holds a pointer.
void SetTilePixel(GCRecord* gc, uint32_t pixel) {
    ReleaseTilePixmap(gc);
    gc->tile.pixel = pixel;
    gc->style |= GCStyle::TileIsPixel;
}

void SetDashList(GCRecord* gc, uint8_t* list, uint16_t count) {
    if (gc->dashList != DefaultDashList) std::free(gc->dashList);
    gc->dashList = list;
    gc->dashCount = count;
}

// Takes over value: kind 0 is no clip, 1 a pixmap with a reference taken for this call, 2 a
// Region. The caller must not release it afterwards.
void CallSetClip(GCRecord* gc, int kind, void* value, int count) {
    if (gc->funcs && gc->funcs->setClip) {
        gc->funcs->setClip(gc, kind, value, count);
        return;
    }
    // Without a drawing layer the GC keeps regions only.
    if (gc->clientClip) RegionFree(gc->clientClip);
    gc->clientClip = kind == 2 ? static_cast<Region*>(value) : nullptr;
    // No pixmap clip is stored on this path, so the reference taken in ApplyChange is given back
    // and the GC ends up unclipped.
    if (kind == 1) ReleasePixmapOf(gc->screen, static_cast<PixmapRecord*>(value));
    gc->changes |= GCClipMask;
}

// Range-checked small enumerations shared by both forms.
int SetEnum(GCRecord* gc, uint32_t bit, uint32_t v) {
    switch (bit) {
        case GCFunction:
            if (v > 15) return BadValue;
            gc->function = uint8_t(v);
            return Success;
        case GCLineStyle:
            if (v > 2) return BadValue;
            SetStyleField(gc, GCStyle::LineStyleShift, 3, v);
            return Success;
        case GCCapStyle:
            if (v > 3) return BadValue;
            SetStyleField(gc, GCStyle::CapStyleShift, 3, v);
            return Success;
        case GCJoinStyle:
            if (v > 2) return BadValue;
            SetStyleField(gc, GCStyle::JoinStyleShift, 3, v);
            return Success;
        case GCFillStyle:
            if (v > 3) return BadValue;
            SetStyleField(gc, GCStyle::FillStyleShift, 3, v);
            return Success;
        case GCFillRule:
            if (v > 1) return BadValue;
            SetStyleBit(gc, GCStyle::FillRule, v);
            return Success;
        case GCSubwindowMode:
            if (v > 1) return BadValue;
            SetStyleBit(gc, GCStyle::IncludeInferiors, v);
            return Success;
        case GCGraphicsExposures:
            if (v > 1) return BadValue;
            SetStyleBit(gc, GCStyle::GraphicsExposures, v);
            return Success;
        case GCArcMode:
            if (v > 1) return BadValue;
            SetStyleBit(gc, GCStyle::ArcMode, v);
            return Success;
        default: return BadValue;
    }
}

void SetForeground(GCRecord* gc, uint32_t v) {
    gc->foreground = v;
    // HandleCreateGC starts a GC with neither a pixel nor a pixmap as tile when its mask has a
    // foreground. That first foreground becomes the tile pixel too; later ones leave the tile
    // alone.
    if (!TileIsPixel(gc) && !gc->tile.pixmap) {
        gc->tile.pixel = v;
        gc->style |= GCStyle::TileIsPixel;
    }
}

int FinishChange(GCRecord* gc, uint32_t mask, int error) {
    // Tiled filling needs a real pixmap, so a pixel tile is expanded once both conditions hold,
    // whichever was set last. If that fails, the GC falls back to solid fill and BadAlloc replaces
    // an earlier error.
    if (FillStyleOf(gc) == FillTiled && TileIsPixel(gc) && !CreateTileFromPixel(gc)) {
        SetStyleField(gc, GCStyle::FillStyleShift, 3, FillSolid);
        error = BadAlloc;
    }
    // This also runs after a failed walk, because some values may already be applied. The hook
    // gets the full requested mask, including bits the walk never reached.
    if (gc->funcs && gc->funcs->valuesChanged) gc->funcs->valuesChanged(gc, mask);
    return error;
}

int LookupPixmap(PixmapRecord** out, uint32_t id) {
    void* value;
    int err = FindResourceByType(&value, id, ResourceTypePixmap, ServerClient);
    *out = static_cast<PixmapRecord*>(value);
    return err;
}

// One component as the walk applies it, whichever form carried it.
struct GCChange {
    uint32_t n = 0;                  // integers and enumerations; the pixel of a pixel tile
    PixmapRecord* pixmap = nullptr;  // tile (null: a pixel tile), stipple and clip mask (null: none)
    FontRecord* font = nullptr;      // null: no font
    bool defaultDashes = false;      // the shared default dash list
    // Borrowed: points into the message bytes or at this struct's own dashPair, so ApplyChange
    // copies the bytes before the GC keeps them.
    const uint8_t* dashes = nullptr;
    uint32_t dashCount = 0;
    uint8_t dashPair[2] = {};  // storage for a dash list given as one length
    Region* region = nullptr;  // the clip box list's region (null: no clip)
};

bool PixmapFits(const GCRecord* gc, const PixmapRecord* p, int depth) {
    return p->drawable.depth == depth && p->drawable.screen == gc->screen;
}

int ApplyChange(GCRecord* gc, uint32_t bit, const GCChange& v) {
    switch (bit) {
        case GCPlaneMask: gc->planeMask = v.n; return Success;
        case GCForeground: SetForeground(gc, v.n); return Success;
        case GCBackground: gc->background = v.n; return Success;
        case GCLineWidth: gc->lineWidth = uint16_t(v.n); return Success;
        case GCTileStipXOrigin: gc->tileOriginX = int16_t(v.n); return Success;
        case GCTileStipYOrigin: gc->tileOriginY = int16_t(v.n); return Success;
        case GCClipXOrigin: gc->clipOriginX = int16_t(v.n); return Success;
        case GCClipYOrigin: gc->clipOriginY = int16_t(v.n); return Success;
        case GCDashOffset: gc->dashOffset = uint16_t(v.n); return Success;
        case GCTile:
            if (!v.pixmap) {
                SetTilePixel(gc, v.n);
                return Success;
            }
            if (!PixmapFits(gc, v.pixmap, gc->depth)) return BadMatch;
            // The new reference comes before the release: if the GC already holds this pixmap with
            // a count of 1, the reverse order would drop it to zero just before it is stored
            // again.
            ++v.pixmap->refCount;
            ReleaseTilePixmap(gc);
            gc->tile.pixmap = v.pixmap;
            gc->style &= ~GCStyle::TileIsPixel;
            return Success;
        case GCStipple:
            if (v.pixmap && !PixmapFits(gc, v.pixmap, 1)) return BadMatch;
            if (v.pixmap) ++v.pixmap->refCount;
            ReleasePixmapOf(gc->screen, gc->stipple);
            gc->stipple = v.pixmap;
            return Success;
        case GCFont:
            if (v.font) ++v.font->refCount;
            FreeFont(gc->font);
            gc->font = v.font;
            return Success;
        case GCClipMask:
            if (v.pixmap && !PixmapFits(gc, v.pixmap, 1)) return BadMatch;
            // CallSetClip passes this reference on, and ChangeGCClip releases it once the mask has
            // become a region.
            if (v.pixmap) ++v.pixmap->refCount;
            CallSetClip(gc, v.pixmap ? 1 : 0, v.pixmap, 0);
            return Success;
        case GCDashList: {
            if (v.defaultDashes) {
                SetDashList(gc, DefaultDashList, 2);
                return Success;
            }
            // Dashed drawing needs a non-empty list without zero lengths.
            bool valid = v.dashCount > 0;
            for (uint32_t i = 0; i < v.dashCount && valid; ++i) valid = v.dashes[i] != 0;
            if (!valid) return BadValue;
            // The copy is complete before SetDashList frees the old list, so a failed allocation
            // leaves the previous dashes in place.
            auto* list = static_cast<uint8_t*>(std::malloc(v.dashCount));
            if (!list) return BadAlloc;
            std::memcpy(list, v.dashes, v.dashCount);
            SetDashList(gc, list, uint16_t(v.dashCount));
            return Success;
        }
        case GCClipBoxList:
            CallSetClip(gc, v.region ? 2 : 0, v.region, 0);
            gc->changes |= GCClipMask;
            return Success;
        default: return SetEnum(gc, bit, v.n);
    }
}

// The walk both forms share: read(bit, &change) gives the component's value or the error that
// ends the walk; values applied before an error stay.
template <typename Read>
int ChangeGC(GCRecord* gc, uint32_t mask, Read&& read) {
    // The top bit makes this number differ from the drawable serial copied at the last validation,
    // so ValidateGCIfNeeded validates again. This relies on drawable serials leaving that bit
    // clear.
    gc->serialNumber |= 0x80000000u;
    int error = Success;
    for (uint32_t rest = mask; rest && error == Success;) {
        // Isolates the lowest set bit: 0x104 gives 0x4 first, then 0x100. Both readers depend on
        // this order, since their values carry no tags.
        uint32_t bit = rest & (~rest + 1);
        rest &= ~bit;
        gc->changes |= bit;
        GCChange change;
        error = read(bit, &change);
        if (error == Success) error = ApplyChange(gc, bit, change);
    }
    return FinishChange(gc, mask, error);
}

}  // namespace

// The record and its private area share one zeroed allocation, so the single free in DeleteGC
// covers both, and fields not set here start as 0 or null. Returns null when memory runs out.
GCRecord* AllocGC(ScreenRecord* screen, int depth) {
    int32_t total = PrivateTotal(PrivateGC, screen);
    auto* bytes = static_cast<char*>(std::calloc(1, sizeof(GCRecord) + total));
    if (!bytes) return nullptr;
    auto* gc = reinterpret_cast<GCRecord*>(bytes);
    CountScreenObject(PrivateGC, screen);
    gc->privateArea = total ? bytes + sizeof(GCRecord) : nullptr;
    gc->screen = screen;
    gc->depth = uint8_t(depth);
    gc->function = 3;
    gc->dashCount = 2;
    gc->dashList = DefaultDashList;
    gc->style = DefaultStyle;
    gc->planeMask = 0xffffffff;
    gc->foreground = 0;
    gc->background = 1;
    gc->tile.pixel = 0;
    if (screen && screen->defaultStipple) {
        gc->stipple = screen->defaultStipple;
        ++gc->stipple->refCount;
    }
    return gc;
}

int ChangeGCValues(GCRecord* gc, uint32_t mask, const GCValue* values) {
    return ChangeGC(gc, mask, [&values](uint32_t bit, GCChange* c) -> int {
        // One slot is consumed per set bit, so callers pack the values in ascending bit order and
        // leave no gaps for unset bits.
        const GCValue v = *values++;
        if (bit > GCArcMode) return BadValue;
        c->n = uint32_t(v.value);
        switch (bit) {
            case GCTile:
            case GCStipple:
                // Pixmaps are required here: no pixel tile, no empty stipple.
                if (!v.pointer) return BadMatch;
                c->pixmap = static_cast<PixmapRecord*>(v.pointer);
                break;
            case GCClipMask: c->pixmap = static_cast<PixmapRecord*>(v.pointer); break;
            case GCFont: c->font = static_cast<FontRecord*>(v.pointer); break;
            case GCDashList:
                // One length d: 4 is the shared default, anything else the list {d, d}.
                c->defaultDashes = uint8_t(c->n) == 4;
                // A length of 6 becomes {6, 6}; a length of 0 becomes {0, 0}, which ApplyChange
                // refuses with BadValue.
                c->dashPair[0] = c->dashPair[1] = uint8_t(c->n);
                c->dashes = c->dashPair;
                c->dashCount = 2;
                break;
            default: break;
        }
        return Success;
    });
}

int ChangeGCFromMessage(GCRecord* gc, uint32_t mask, const uint8_t* bytes, uint32_t length) {
    WireReader in(bytes, length);
    return ChangeGC(gc, mask, [&in](uint32_t bit, GCChange* c) -> int {
        switch (bit) {
            case GCPlaneMask:
            case GCForeground:
            case GCBackground: c->n = in.u32(); break;
            case GCLineWidth:
            case GCTileStipXOrigin:
            case GCTileStipYOrigin:
            case GCClipXOrigin:
            case GCClipYOrigin:
            // The origins are read unsigned and regain their sign in ApplyChange: 0xfffb becomes
            // -5.
            case GCDashOffset: c->n = in.u16(); break;
            case GCFunction:
            case GCLineStyle:
            case GCCapStyle:
            case GCJoinStyle:
            case GCFillStyle:
            case GCFillRule:
            case GCSubwindowMode:
            case GCGraphicsExposures:
            case GCArcMode: c->n = in.u8(); break;
            case GCTile: {
                // A pixel flag and a value: a pixel, pixel 0 for id 0, or a pixmap id.
                const uint8_t isPixel = in.u8();
                const uint32_t value = in.u32();
                if (!in.ok()) return BadLength;
                if (isPixel || value == 0) {
                    c->n = isPixel ? value : 0;
                    return Success;
                }
                return LookupPixmap(&c->pixmap, value);
            }
            case GCStipple:
            case GCClipMask: {
                const uint32_t id = in.u32();
                if (!in.ok()) return BadLength;
                return id ? LookupPixmap(&c->pixmap, id) : Success;
            }
            case GCFont: {
                // An existing font or a new empty one under the id; 0 leaves the GC without a font.
                const uint32_t id = in.u32();
                if (!in.ok()) return BadLength;
                // No error pointer is passed, so each failure to make the font is reported as
                // BadFont. ApplyChange adds the GC's own reference.
                if (id && !(c->font = FindOrCreateFont(id))) return BadFont;
                return Success;
            }
            case GCDashList:
                c->dashCount = in.u16();
                c->dashes = in.bytes(c->dashCount);
                break;
            case GCClipBoxList: {
                size_t n;
                // Takes all the bytes that are left, which works because this is the highest bit
                // and therefore read last.
                const uint8_t* boxes = in.rest(&n);
                c->region = RegionFromBoxList(boxes, uint32_t(n));
                return Success;
            }
            default: return BadValue;
        }
        return in.ok() ? Success : BadLength;
    });
}

void ValidateGCForDrawable(DrawableHeader* drawable, GCRecord* gc) {
    // The hook needs the changes gathered since the last validation, so they are cleared only
    // after it returns.
    if (gc->funcs && gc->funcs->validate) gc->funcs->validate(gc, gc->changes, drawable);
    gc->changes = 0;
    gc->serialNumber = drawable->serialNumber;
    if (GlxUsedFlag && drawable->type == DrawableWindow && AppliedSettings.draw2DOverGlx) {
        auto* window = reinterpret_cast<WindowRecord*>(drawable);
        ScreenRecord* screen = drawable->screen;
        if ((IncludeInferiorsOf(gc) || (window->glHwnd && !(window->paintFlags & 1))) && screen &&
            screen->procs.prepareSource)
            screen->procs.prepareSource(drawable, 0, 0, drawable->width, drawable->height, IncludeInferiorsOf(gc));
    }
}

int DeleteGC(void* value, ResourceId) {
    auto* gc = static_cast<GCRecord*>(value);
    if (!gc) return Success;
    // The clip is cleared while the rest of the GC is still intact; the destroy hook runs later,
    // after the tile and stipple are gone.
    if (gc->funcs && gc->funcs->clearClip) {
        gc->funcs->clearClip(gc);
    } else if (gc->clientClip) {
        RegionFree(gc->clientClip);
        gc->clientClip = nullptr;
    }
    ReleaseTilePixmap(gc);
    ReleasePixmapOf(gc->screen, gc->stipple);
    gc->stipple = nullptr;
    if (gc->funcs && gc->funcs->destroy) gc->funcs->destroy(gc);
    FreeFont(gc->font);
    if (gc->dashList != DefaultDashList) std::free(gc->dashList);
    CountObjectFreed(PrivateGC, gc->screen);
    std::free(gc);
    return Success;
}

namespace {

GCRecord* NewInternalGC(ScreenRecord* screen, int depth) {
    GCRecord* gc = AllocGC(screen, depth);
    if (!gc) return nullptr;
    gc->changes = GCAllComponents;
    if (screen->procs.initGC && !screen->procs.initGC(gc)) {
        DeleteGC(gc, 0);
        return nullptr;
    }
    gc->style &= ~GCStyle::GraphicsExposures;
    return gc;
}

}  // namespace

bool CreateGCCache(int index) {
    if (index < 0 || index >= ScreenCount || !Screens[index]) return false;
    ScreenRecord* screen = Screens[index];
    // Slot 0 is for depth 1 and slot i + 1 for the screen's entry i, so 8 depths need 9 slots.
    screen->gcCache[0] = NewInternalGC(screen, 1);
    if (!screen->gcCache[0]) return false;
    if (screen->depthCount > 8) return false;
    for (int i = 0; i < screen->depthCount; ++i) {
        screen->gcCache[i + 1] = NewInternalGC(screen, screen->depths[i].depth);
        if (!screen->gcCache[i + 1]) {
            for (int j = 0; j <= i; ++j) {
                if (screen->gcCache[j]) DeleteGC(screen->gcCache[j], 0);
                screen->gcCache[j] = nullptr;
            }
            return false;
        }
    }
    return true;
}

void ReleaseGCCache(int index) {
    if (index < 0 || index >= ScreenCount || !Screens[index]) return;
    ScreenRecord* screen = Screens[index];
    // The loop includes last because of the extra slot 0: with 3 depths it visits slots 0 to 3.
    int last = screen->depthCount < 8 ? screen->depthCount : 8;
    for (int i = 0; i <= last; ++i) {
        if (screen->gcCache[i]) DeleteGC(screen->gcCache[i], 0);
        screen->gcCache[i] = nullptr;
    }
}

// Lends a cached GC of the wanted depth with its basic values reset. Tile, stipple, font and
// dashes stay as the last borrower left them, so a borrower that relies on them sets them. Each GC
// obtained here needs one ReturnScratchGC.
GCRecord* BorrowScratchGC(int depth, ScreenRecord* screen) {
    if (!screen) return nullptr;
    int last = screen->depthCount < 8 ? screen->depthCount : 8;
    for (int i = 0; i <= last; ++i) {
        GCRecord* gc = screen->gcCache[i];
        if (!gc || gc->depth != depth || (gc->style & GCStyle::ScratchInUse)) continue;
        gc->function = 3;
        gc->planeMask = 0xffffffff;
        gc->serialNumber = 0;
        gc->foreground = 0;
        gc->background = 1;
        gc->lineWidth = 0;
        // Everything outside the kept bits drops to 0, which means solid fill and no graphics
        // exposures; only the cap style goes back to 1.
        gc->style = (gc->style & KeptStyleBits) | (1u << GCStyle::CapStyleShift);
        gc->tileOriginX = gc->tileOriginY = 0;
        gc->clipOriginX = gc->clipOriginY = 0;
        if (gc->clientClip) CallSetClip(gc, 0, nullptr, 0);
        gc->changes = GCAllComponents;
        gc->style |= GCStyle::ScratchInUse;
        return gc;
    }
    // No free cached GC fits, so a new one is made. Its ScratchInUse bit stays clear, which tells
    // ReturnScratchGC to delete it.
    return NewInternalGC(screen, depth);
}

void ReturnScratchGC(GCRecord* gc) {
    if (!gc) return;
    if (gc->style & GCStyle::ScratchInUse)
        gc->style &= ~GCStyle::ScratchInUse;
    else
        DeleteGC(gc, 0);
}

// Replaces a pixel tile by a pixmap filled with that pixel; on false the GC keeps its pixel. The
// scratch GC is set to solid fill, so its own FinishChange does not come back here.
bool CreateTileFromPixel(GCRecord* gc) {
    ScreenRecord* screen = gc->screen;
    if (!screen || !screen->procs.newPixmap) return false;
    uint16_t w = 1, h = 1;
    if (screen->procs.bestTileSize) screen->procs.bestTileSize(1, &w, &h, screen);
    PixmapRecord* pixmap = screen->procs.newPixmap(screen, w, h, gc->depth, 0);
    GCRecord* scratch = BorrowScratchGC(gc->depth, screen);
    if (!pixmap || !scratch) {
        if (pixmap) ReleasePixmapOf(screen, pixmap);
        if (scratch) ReturnScratchGC(scratch);
        return false;
    }
    GCValue values[3];
    // The slots follow the mask bits 0x1, 0x4 and 0x100. The pixel is read now because storing the
    // pixmap later overwrites the same union.
    values[0].value = 3;
    values[1].value = gc->tile.pixel;
    values[2].value = FillSolid;
    ChangeGCValues(scratch, GCFunction | GCForeground | GCFillStyle, values);
    // The fill goes through the GC's ops, so the scratch GC is first validated for this very
    // pixmap.
    ValidateGCForDrawable(&pixmap->drawable, scratch);
    XRectangle rect{0, 0, w, h};
    if (scratch->ops && scratch->ops->polyFillRectangle)
        scratch->ops->polyFillRectangle(&pixmap->drawable, scratch, 1, &rect);
    ReturnScratchGC(scratch);
    gc->tile.pixmap = pixmap;
    gc->style &= ~GCStyle::TileIsPixel;
    return true;
}

uint8_t HandleCreateGC(const uint8_t* payload, uint32_t length) {
    WireReader in(payload, length);
    const ResourceId id = in.u32();
    const int depth = in.u8();
    const uint32_t mask = in.u32();
    if (!in.ok()) return BadLength;
    ScreenRecord* screen = ScreenCount ? Screens[0] : nullptr;
    if (!screen) return BadAlloc;
    GCRecord* gc = AllocGC(screen, depth);
    if (!gc) return BadAlloc;
    gc->serialNumber = 0x80000000u;
    // A clear flag with a null pixmap tells SetForeground to use the message's foreground as the
    // tile pixel as well. Without a foreground the tile stays pixel 0.
    if (mask & GCForeground)
        gc->style &= ~GCStyle::TileIsPixel;
    else
        gc->style |= GCStyle::TileIsPixel;
    gc->changes = GCAllComponents;
    int error = Success;
    if (screen->procs.initGC && !screen->procs.initGC(gc)) error = BadAlloc;
    if (error == Success && mask) error = ChangeGCFromMessage(gc, mask, payload + in.offset(), uint32_t(in.left()));
    if (error != Success) {
        // An error before the foreground was applied leaves the tile neither pixel nor pixmap, so
        // the flag is put back before the GC is torn down.
        if (!TileIsPixel(gc) && !gc->tile.pixmap) gc->style |= GCStyle::TileIsPixel;
        DeleteGC(gc, 0);
        return error;
    }
    // There is no DeleteGC here because a failed AddResource runs the type's delete function
    // itself, as it does for fonts.
    if (!AddResource(id, ResourceTypeGC, gc)) return BadIDChoice;
    return Success;
}

uint8_t HandleChangeGC(const uint8_t* payload, uint32_t length) {
    WireReader in(payload, length);
    const ResourceId id = in.u32();
    const uint32_t mask = in.u32();
    if (!in.ok()) return BadLength;
    void* value;
    if (FindResourceByType(&value, id, ResourceTypeGC, ServerClient) != Success) return BadGC;
    return ChangeGCFromMessage(static_cast<GCRecord*>(value), mask, payload + in.offset(), uint32_t(in.left()));
}

uint8_t HandleFreeGC(const uint8_t* payload, uint32_t length) {
    WireReader in(payload, length);
    const ResourceId id = in.u32();
    if (!in.ok()) return BadLength;
    // The GC is freed through its resource entry, not here, and the reply is Success whether or
    // not the id was found.
    RemoveResource(id, ResourceTypeNone);
    return Success;
}

}  // namespace kvlc::xserver
