#include "xserver/GC.h"

#include "foundation/util/SettingsStore.h"
#include "xserver/Font.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

uint8_t DefaultDashList[2] = {4, 4};

namespace {

constexpr uint32_t KeptStyleBits = GCStyle::Translate | GCStyle::TileIsPixel | GCStyle::Expose |
                                   GCStyle::OwnsCompositeClip | GCStyle::ScratchInUse;
constexpr uint32_t DefaultStyle = (1u << GCStyle::CapStyleShift) | GCStyle::ArcMode | GCStyle::GraphicsExposures |
                                  GCStyle::TileIsPixel;

void SetStyleField(GCRecord* gc, int shift, uint32_t bits, uint32_t value) {
    gc->style = (gc->style & ~(bits << shift)) | (value << shift);
}

void SetStyleBit(GCRecord* gc, uint32_t bit, bool on) { gc->style = on ? gc->style | bit : gc->style & ~bit; }

void ReleaseTilePixmap(GCRecord* gc) {
    if (!TileIsPixel(gc) && gc->tile.pixmap) ReleasePixmapOf(gc->screen, gc->tile.pixmap);
    gc->tile.pixmap = nullptr;
}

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

void CallSetClip(GCRecord* gc, int kind, void* value, int count) {
    if (gc->funcs && gc->funcs->setClip) {
        gc->funcs->setClip(gc, kind, value, count);
        return;
    }
    // Without a drawing layer the GC keeps regions only.
    if (gc->clientClip) RegionFree(gc->clientClip);
    gc->clientClip = kind == 2 ? static_cast<Region*>(value) : nullptr;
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
        default:
            return BadValue;
    }
}

void SetForeground(GCRecord* gc, uint32_t v) {
    gc->foreground = v;
    if (!TileIsPixel(gc) && !gc->tile.pixmap) {
        gc->tile.pixel = v;
        gc->style |= GCStyle::TileIsPixel;
    }
}

int FinishChange(GCRecord* gc, uint32_t mask, int error) {
    if (FillStyleOf(gc) == FillTiled && TileIsPixel(gc) && !CreateTileFromPixel(gc)) {
        SetStyleField(gc, GCStyle::FillStyleShift, 3, FillSolid);
        error = BadAlloc;
    }
    if (gc->funcs && gc->funcs->valuesChanged) gc->funcs->valuesChanged(gc, mask);
    return error;
}

int LookupPixmap(PixmapRecord** out, uint32_t id) {
    void* value;
    int err = FindResourceByType(&value, id, ResourceTypePixmap, ServerClient);
    *out = static_cast<PixmapRecord*>(value);
    return err;
}

// Little-endian reader over the packed values, refusing to read past the message.
struct Reader {
    const uint8_t* p;
    uint32_t left;
    bool Take(uint32_t n, const uint8_t** out) {
        if (left < n) return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    bool U8(uint32_t* v) {
        const uint8_t* b;
        if (!Take(1, &b)) return false;
        *v = b[0];
        return true;
    }
    bool U16(uint32_t* v) {
        const uint8_t* b;
        if (!Take(2, &b)) return false;
        *v = uint32_t(b[0] | b[1] << 8);
        return true;
    }
    bool U32(uint32_t* v) {
        const uint8_t* b;
        if (!Take(4, &b)) return false;
        *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
};

}  // namespace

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
    gc->serialNumber |= 0x80000000u;
    int error = Success;
    for (uint32_t rest = mask; rest && error == Success;) {
        uint32_t bit = rest & (~rest + 1);
        rest &= ~bit;
        gc->changes |= bit;
        const GCValue v = *values++;
        uint32_t n = uint32_t(v.value);
        switch (bit) {
            case GCPlaneMask: gc->planeMask = n; break;
            case GCForeground: SetForeground(gc, n); break;
            case GCBackground: gc->background = n; break;
            case GCLineWidth: gc->lineWidth = uint16_t(n); break;
            case GCTile: {
                auto* p = static_cast<PixmapRecord*>(v.pointer);
                if (!p || p->drawable.depth != gc->depth || p->drawable.screen != gc->screen) {
                    error = BadMatch;
                    break;
                }
                ++p->refCount;
                ReleaseTilePixmap(gc);
                gc->tile.pixmap = p;
                gc->style &= ~GCStyle::TileIsPixel;
                break;
            }
            case GCStipple: {
                auto* p = static_cast<PixmapRecord*>(v.pointer);
                if (!p || p->drawable.depth != 1 || p->drawable.screen != gc->screen) {
                    error = BadMatch;
                    break;
                }
                ++p->refCount;
                ReleasePixmapOf(gc->screen, gc->stipple);
                gc->stipple = p;
                break;
            }
            case GCTileStipXOrigin: gc->tileOriginX = int16_t(n); break;
            case GCTileStipYOrigin: gc->tileOriginY = int16_t(n); break;
            case GCFont: {
                auto* f = static_cast<FontRecord*>(v.pointer);
                if (f) ++f->refCount;
                FreeFont(gc->font);
                gc->font = f;
                break;
            }
            case GCClipXOrigin: gc->clipOriginX = int16_t(n); break;
            case GCClipYOrigin: gc->clipOriginY = int16_t(n); break;
            case GCClipMask: {
                auto* p = static_cast<PixmapRecord*>(v.pointer);
                if (p && (p->drawable.depth != 1 || p->drawable.screen != gc->screen)) {
                    error = BadMatch;
                    break;
                }
                if (p) ++p->refCount;
                CallSetClip(gc, p ? 1 : 0, p, 0);
                break;
            }
            case GCDashOffset: gc->dashOffset = uint16_t(n); break;
            case GCDashList: {
                uint8_t d = uint8_t(n);
                if (d == 0) {
                    error = BadValue;
                } else if (d == 4) {
                    SetDashList(gc, DefaultDashList, 2);
                } else {
                    auto* list = static_cast<uint8_t*>(std::malloc(2));
                    if (!list) {
                        error = BadAlloc;
                        break;
                    }
                    list[0] = list[1] = d;
                    SetDashList(gc, list, 2);
                }
                break;
            }
            default:
                if (bit > GCArcMode) {
                    error = BadValue;
                    break;
                }
                error = SetEnum(gc, bit, n);
                break;
        }
    }
    return FinishChange(gc, mask, error);
}

int ChangeGCFromMessage(GCRecord* gc, uint32_t mask, const uint8_t* bytes, uint32_t length) {
    gc->serialNumber |= 0x80000000u;
    Reader in{bytes, length};
    int error = Success;
    for (uint32_t rest = mask; rest && error == Success;) {
        uint32_t bit = rest & (~rest + 1);
        rest &= ~bit;
        gc->changes |= bit;
        uint32_t a = 0, b = 0;
        bool ok = true;
        switch (bit) {
            case GCPlaneMask:
                if ((ok = in.U32(&a))) gc->planeMask = a;
                break;
            case GCForeground:
                if ((ok = in.U32(&a))) SetForeground(gc, a);
                break;
            case GCBackground:
                if ((ok = in.U32(&a))) gc->background = a;
                break;
            case GCLineWidth:
                if ((ok = in.U16(&a))) gc->lineWidth = uint16_t(a);
                break;
            case GCTile:
                if (!(ok = in.U8(&a) && in.U32(&b))) break;
                if (a || b == 0) {
                    SetTilePixel(gc, a ? b : 0);
                } else {
                    PixmapRecord* p;
                    if ((error = LookupPixmap(&p, b)) != Success) break;
                    if (p->drawable.screen != gc->screen) {
                        error = BadMatch;
                        break;
                    }
                    ++p->refCount;
                    ReleaseTilePixmap(gc);
                    gc->tile.pixmap = p;
                    gc->style &= ~GCStyle::TileIsPixel;
                }
                break;
            case GCStipple:
                if (!(ok = in.U32(&a))) break;
                if (a == 0) {
                    ReleasePixmapOf(gc->screen, gc->stipple);
                    gc->stipple = nullptr;
                } else {
                    PixmapRecord* p;
                    if ((error = LookupPixmap(&p, a)) != Success) break;
                    if (p->drawable.depth != 1 || p->drawable.screen != gc->screen) {
                        error = BadMatch;
                        break;
                    }
                    ++p->refCount;
                    ReleasePixmapOf(gc->screen, gc->stipple);
                    gc->stipple = p;
                }
                break;
            case GCTileStipXOrigin:
                if ((ok = in.U16(&a))) gc->tileOriginX = int16_t(a);
                break;
            case GCTileStipYOrigin:
                if ((ok = in.U16(&a))) gc->tileOriginY = int16_t(a);
                break;
            case GCFont: {
                if (!(ok = in.U32(&a))) break;
                FontRecord* f = nullptr;
                if (a) {
                    f = FindOrCreateFont(a);
                    if (!f) {
                        error = BadFont;
                        break;
                    }
                    ++f->refCount;
                }
                FreeFont(gc->font);
                gc->font = f;
                break;
            }
            case GCClipXOrigin:
                if ((ok = in.U16(&a))) gc->clipOriginX = int16_t(a);
                break;
            case GCClipYOrigin:
                if ((ok = in.U16(&a))) gc->clipOriginY = int16_t(a);
                break;
            case GCClipMask:
                if (!(ok = in.U32(&a))) break;
                if (a == 0) {
                    CallSetClip(gc, 0, nullptr, 0);
                } else {
                    PixmapRecord* p;
                    if ((error = LookupPixmap(&p, a)) != Success) break;
                    if (p->drawable.depth != 1 || p->drawable.screen != gc->screen) {
                        error = BadMatch;
                        break;
                    }
                    ++p->refCount;
                    CallSetClip(gc, 1, p, 0);
                }
                break;
            case GCDashOffset:
                if ((ok = in.U16(&a))) gc->dashOffset = uint16_t(a);
                break;
            case GCDashList: {
                const uint8_t* dashes;
                if (!(ok = in.U16(&a) && in.Take(a, &dashes))) break;
                // Dashed drawing needs a non-empty list without zero lengths.
                bool valid = a > 0;
                for (uint32_t i = 0; i < a && valid; ++i) valid = dashes[i] != 0;
                if (!valid) {
                    error = BadValue;
                    break;
                }
                auto* list = static_cast<uint8_t*>(std::malloc(a));
                if (!list) {
                    error = BadAlloc;
                    break;
                }
                std::memcpy(list, dashes, a);
                SetDashList(gc, list, uint16_t(a));
                break;
            }
            case GCClipBoxList: {
                Region* r = RegionFromBoxList(in.p, in.left);
                in.p += in.left;
                in.left = 0;
                CallSetClip(gc, r ? 2 : 0, r, 0);
                gc->changes |= GCClipMask;
                break;
            }
            case GCFunction:
            case GCLineStyle:
            case GCCapStyle:
            case GCJoinStyle:
            case GCFillStyle:
            case GCFillRule:
            case GCSubwindowMode:
            case GCGraphicsExposures:
            case GCArcMode:
                if ((ok = in.U8(&a))) error = SetEnum(gc, bit, a);
                break;
            default:
                error = BadValue;
                break;
        }
        if (!ok) error = BadLength;
    }
    return FinishChange(gc, mask, error);
}

void ValidateGCForDrawable(DrawableHeader* drawable, GCRecord* gc) {
    if (gc->funcs && gc->funcs->validate) gc->funcs->validate(gc, gc->changes, drawable);
    gc->changes = 0;
    gc->serialNumber = drawable->serialNumber;
    if (GlxUsedFlag && drawable->type == DrawableWindow && SettingsGetInt("Draw2DOverGLX", 1)) {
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
    int last = screen->depthCount < 8 ? screen->depthCount : 8;
    for (int i = 0; i <= last; ++i) {
        if (screen->gcCache[i]) DeleteGC(screen->gcCache[i], 0);
        screen->gcCache[i] = nullptr;
    }
}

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
        gc->style = (gc->style & KeptStyleBits) | (1u << GCStyle::CapStyleShift);
        gc->tileOriginX = gc->tileOriginY = 0;
        gc->clipOriginX = gc->clipOriginY = 0;
        if (gc->clientClip) CallSetClip(gc, 0, nullptr, 0);
        gc->changes = GCAllComponents;
        gc->style |= GCStyle::ScratchInUse;
        return gc;
    }
    return NewInternalGC(screen, depth);
}

void ReturnScratchGC(GCRecord* gc) {
    if (!gc) return;
    if (gc->style & GCStyle::ScratchInUse)
        gc->style &= ~GCStyle::ScratchInUse;
    else
        DeleteGC(gc, 0);
}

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
    values[0].value = 3;
    values[1].value = gc->tile.pixel;
    values[2].value = FillSolid;
    ChangeGCValues(scratch, GCFunction | GCForeground | GCFillStyle, values);
    ValidateGCForDrawable(&pixmap->drawable, scratch);
    XRectangle rect{0, 0, w, h};
    if (scratch->ops && scratch->ops->polyFillRectangle)
        scratch->ops->polyFillRectangle(&pixmap->drawable, scratch, 1, &rect);
    ReturnScratchGC(scratch);
    gc->tile.pixmap = pixmap;
    gc->style &= ~GCStyle::TileIsPixel;
    return true;
}

namespace {
uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

uint8_t HandleCreateGC(const uint8_t* payload, uint32_t length) {
    if (length < 9) return BadLength;
    ResourceId id = ReadU32(payload);
    int depth = payload[4];
    uint32_t mask = ReadU32(payload + 5);
    ScreenRecord* screen = ScreenCount ? Screens[0] : nullptr;
    if (!screen) return BadAlloc;
    GCRecord* gc = AllocGC(screen, depth);
    if (!gc) return BadAlloc;
    gc->serialNumber = 0x80000000u;
    if (mask & GCForeground)
        gc->style &= ~GCStyle::TileIsPixel;
    else
        gc->style |= GCStyle::TileIsPixel;
    gc->changes = GCAllComponents;
    int error = Success;
    if (screen->procs.initGC && !screen->procs.initGC(gc)) error = BadAlloc;
    if (error == Success && mask) error = ChangeGCFromMessage(gc, mask, payload + 9, length - 9);
    if (error != Success) {
        if (!TileIsPixel(gc) && !gc->tile.pixmap) gc->style |= GCStyle::TileIsPixel;
        DeleteGC(gc, 0);
        return error;
    }
    if (!AddResource(id, ResourceTypeGC, gc)) return BadIDChoice;
    return Success;
}

uint8_t HandleChangeGC(const uint8_t* payload, uint32_t length) {
    if (length < 8) return BadLength;
    void* value;
    int error = FindResourceByType(&value, ReadU32(payload), ResourceTypeGC, ServerClient);
    if (error != Success) return BadGC;
    return ChangeGCFromMessage(static_cast<GCRecord*>(value), ReadU32(payload + 4), payload + 8, length - 8);
}

uint8_t HandleFreeGC(const uint8_t* payload, uint32_t length) {
    if (length < 4) return BadLength;
    RemoveResource(ReadU32(payload), ResourceTypeNone);
    return Success;
}

}  // namespace kvlc::xserver
