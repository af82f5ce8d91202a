#include "display/DisplayScreen.h"

#include "display/DisplayNative.h"
#include "foundation/util/Seam.h"
#include "render/PictureLayer.h"
#include "xserver/GC.h"
#include "xserver/NeighbourServices.h"
#include "media/Video.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Software.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

namespace kvlc::xserver {

// The core's screen initialisation: the display layer's screen set-up.
bool DisplayScreenInit(int index, ScreenRecord* screen) { return display::InitDisplayScreen(index, screen); }

}  // namespace kvlc::xserver

namespace kvlc::display {

RootRectRecord RootRect;
RootOriginRecord rootOrigin;
bool ResetInProgress = false;

namespace {

using xs::Box;
using xs::DrawableHeader;
using xs::GCRecord;
using xs::PixmapRecord;
using xs::ScreenRecord;
using xs::WindowRecord;

constexpr int PresentDamageBoxLimit = 64;
constexpr uint32_t NothingToPresent = 0x20;

// --- screen procedures of the single-window mode -------------------------------------------

bool (*SavedWindowCreated)(WindowRecord*) = nullptr;

bool PresentDamageWindowCreated(WindowRecord* window) {
    const bool ok = SavedWindowCreated ? SavedWindowCreated(window) : true;
    if (!ok) return false;
    AttachPresentDamage(window);
    return true;
}

void FreePresentDamage(WindowRecord* window) {
    if (auto* record = PresentDamageOf(window)) {
        xs::RegionUninit(&record->pending);
        delete record;
        window->presentDamage = nullptr;
    }
}

bool HostDestroyWindow(WindowRecord* window) {
    if (window->dirtyRegion) {
        xs::RegionFree(window->dirtyRegion);
        window->dirtyRegion = nullptr;
    }
    FreePresentDamage(window);
    if (window->streamDecoder) {
        VideoDestroyDecodeContext(static_cast<VideoDecodeContext*>(window->streamDecoder));
        window->streamDecoder = nullptr;
    }
    if (window->hwnd && !window->parent) ForgetMainWindow(window->hwnd);
    window->hwnd = window->hdc = nullptr;
    return true;
}

// The X clients' exposures are the server's business: the background is painted and the region
// emptied.
void HostExposeWindow(WindowRecord* window, xs::Region* region) {
    if (!xs::RegionNotEmpty(region)) return;
    ScreenRecord* screen = window->drawable.screen;
    if (screen->procs.paintWindowArea) screen->procs.paintWindowArea(window, region, xs::PaintBackground);
    xs::RegionMakeEmpty(region);
}

void NoCursorProcedure(ScreenRecord*) {}
void NoConfineCursor(ScreenRecord*, void*) {}
void NoCursorRecolored(ScreenRecord*, xs::CursorRecord*, bool) {}
void NoShowCursor(ScreenRecord*, xs::CursorRecord*) {}
bool CursorAccepted(ScreenRecord*, xs::CursorRecord*) { return true; }
bool PointerMoved(ScreenRecord*, int, int) { return true; }

// --- the damage of GC operations ------------------------------------------------------------
// Every GC gets this pair of tables: each operation runs the GC's own one and then adds what it
// may have touched to the root's present damage.

struct GCDamageState {
    const xs::GCFuncTable* funcs;
    const xs::GCOpsTable* ops;
};
xs::PrivateStorageKey GCDamageKey;
bool (*SavedInitGC)(GCRecord*) = nullptr;
extern const xs::GCFuncTable DamageFuncs;
extern const xs::GCOpsTable DamageOps;

GCDamageState* DamageStateOf(GCRecord* gc) {
    return static_cast<GCDamageState*>(xs::PrivateSlice(gc->privateArea, &GCDamageKey));
}

// Runs `call` with the GC's own tables in place, then keeps what it left and wraps again.
template <typename Call>
void Unwrapped(GCRecord* gc, Call&& call, bool rewrap = true) {
    GCDamageState* s = DamageStateOf(gc);
    gc->funcs = s->funcs;
    gc->ops = s->ops;
    call();
    if (!rewrap) return;
    s->funcs = gc->funcs;
    s->ops = gc->ops;
    gc->funcs = &DamageFuncs;
    gc->ops = &DamageOps;
}

bool DamageInitGC(GCRecord* gc) {
    ScreenRecord* screen = gc->screen;
    bool ok = true;
    if (SavedInitGC) {
        screen->procs.initGC = SavedInitGC;
        ok = SavedInitGC(gc);
        screen->procs.initGC = DamageInitGC;
    }
    GCDamageState* s = DamageStateOf(gc);
    if (!ok || !s) return ok;
    s->funcs = gc->funcs;
    s->ops = gc->ops;
    gc->funcs = &DamageFuncs;
    gc->ops = &DamageOps;
    return true;
}

// Bounds accumulated in drawable coordinates.
struct Bounds {
    int x1 = INT_MAX, y1 = INT_MAX, x2 = INT_MIN, y2 = INT_MIN;
    bool whole = false;  // use the whole composite clip
    void add(int ax1, int ay1, int ax2, int ay2) {
        x1 = std::min(x1, ax1);
        y1 = std::min(y1, ay1);
        x2 = std::max(x2, ax2);
        y2 = std::max(y2, ay2);
    }
    void grow(int n) {
        x1 -= n;
        y1 -= n;
        x2 += n;
        y2 += n;
    }
};

WindowRecord* DamagedRoot(DrawableHeader* d, int* ox, int* oy) {
    ScreenRecord* screen = d->screen;
    WindowRecord* root = screen ? screen->root : nullptr;
    if (!root || !root->presentDamage) return nullptr;
    if (d->type == xs::DrawableWindow) {
        *ox = d->x;
        *oy = d->y;
        return root;
    }
    PixmapRecord* pixmap = screen->procs.windowPixmap ? screen->procs.windowPixmap(root) : nullptr;
    if (!pixmap || d->type != xs::DrawablePixmap || &pixmap->drawable != d) return nullptr;
    *ox = pixmap->screenX;
    *oy = pixmap->screenY;
    return root;
}

void DamageBounds(DrawableHeader* d, GCRecord* gc, const Bounds& b) {
    int ox = 0, oy = 0;
    WindowRecord* root = DamagedRoot(d, &ox, &oy);
    if (!root || !gc->compositeClip || !xs::RegionNotEmpty(gc->compositeClip)) return;
    Box clip = gc->compositeClip->extents;
    // A window's composite clip is in screen coordinates, a pixmap's in its own.
    const int cx = d->type == xs::DrawableWindow ? 0 : ox, cy = d->type == xs::DrawableWindow ? 0 : oy;
    int x1 = clip.x1 + cx, y1 = clip.y1 + cy, x2 = clip.x2 + cx, y2 = clip.y2 + cy;
    if (!b.whole) {
        if (b.x1 >= b.x2 || b.y1 >= b.y2) return;
        x1 = std::max(x1, b.x1 + ox);
        y1 = std::max(y1, b.y1 + oy);
        x2 = std::min(x2, b.x2 + ox);
        y2 = std::min(y2, b.y2 + oy);
    }
    if (x1 >= x2 || y1 >= y2) return;
    AddPresentDamage(root, Box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)});
}

Bounds WholeClip() {
    Bounds b;
    b.whole = true;
    return b;
}

Bounds PointBounds(int mode, int count, const xs::Point16* p) {
    Bounds b;
    int x = 0, y = 0;
    for (int i = 0; i < count; ++i) {
        if (mode == 1 && i > 0) {
            x += p[i].x;
            y += p[i].y;
        } else {
            x = p[i].x;
            y = p[i].y;
        }
        b.add(x, y, x + 1, y + 1);
    }
    return b;
}

// Lines: exact for thin lines, the whole clip for wide ones (joins may reach far).
Bounds LineBounds(GCRecord* gc, const Bounds& points) {
    if (gc->lineWidth) return WholeClip();
    return points;
}

template <typename Rect>
Bounds RectBounds(int count, const Rect* r, int extra) {
    Bounds b;
    for (int i = 0; i < count; ++i) b.add(r[i].x, r[i].y, r[i].x + r[i].width + extra, r[i].y + r[i].height + extra);
    return b;
}

void DamageValidate(GCRecord* gc, uint32_t changes, DrawableHeader* d) {
    Unwrapped(gc, [&] { gc->funcs->validate(gc, changes, d); });
}
void DamageValuesChanged(GCRecord* gc, uint32_t mask) {
    Unwrapped(gc, [&] { gc->funcs->valuesChanged(gc, mask); });
}
void DamageValuesCopied(GCRecord* source, uint32_t mask, GCRecord* destination) {
    Unwrapped(destination, [&] { destination->funcs->valuesCopied(source, mask, destination); });
}
void DamageDestroy(GCRecord* gc) {
    Unwrapped(
        gc, [&] { gc->funcs->destroy(gc); }, false);
}
void DamageSetClip(GCRecord* gc, int kind, void* value, int count) {
    Unwrapped(gc, [&] { gc->funcs->setClip(gc, kind, value, count); });
}
void DamageClearClip(GCRecord* gc) {
    Unwrapped(gc, [&] { gc->funcs->clearClip(gc); });
}
void DamageCloneClip(GCRecord* destination, GCRecord* source) {
    Unwrapped(destination, [&] { destination->funcs->cloneClip(destination, source); });
}

const xs::GCFuncTable DamageFuncs = {DamageValidate, DamageValuesChanged, DamageValuesCopied, DamageDestroy,
                                     DamageSetClip,  DamageClearClip,     DamageCloneClip};

void DamageFillSpans(DrawableHeader* d, GCRecord* gc, int count, const xs::Point16* points, const int32_t* widths,
                     bool sorted) {
    Unwrapped(gc, [&] { gc->ops->fillSpanList(d, gc, count, points, widths, sorted); });
    Bounds b;
    for (int i = 0; i < count; ++i) b.add(points[i].x, points[i].y, points[i].x + widths[i], points[i].y + 1);
    DamageBounds(d, gc, b);
}
void DamageSetSpans(DrawableHeader* d, GCRecord* gc, const uint8_t* data, const xs::Point16* points,
                    const int32_t* widths, int count, bool sorted) {
    Unwrapped(gc, [&] { gc->ops->setSpanList(d, gc, data, points, widths, count, sorted); });
    Bounds b;
    for (int i = 0; i < count; ++i) b.add(points[i].x, points[i].y, points[i].x + widths[i], points[i].y + 1);
    DamageBounds(d, gc, b);
}
void DamagePutImage(DrawableHeader* d, GCRecord* gc, int depth, int x, int y, int width, int height, int leftPad,
                    int format, const uint8_t* data) {
    Unwrapped(gc, [&] { gc->ops->putImage(d, gc, depth, x, y, width, height, leftPad, format, data); });
    Bounds b;
    b.add(x, y, x + width, y + height);
    DamageBounds(d, gc, b);
}
xs::Region* DamageCopyArea(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                           int height, int dstX, int dstY) {
    xs::Region* exposed = nullptr;
    Unwrapped(gc, [&] { exposed = gc->ops->copyArea(src, dst, gc, srcX, srcY, width, height, dstX, dstY); });
    Bounds b;
    b.add(dstX, dstY, dstX + width, dstY + height);
    DamageBounds(dst, gc, b);
    return exposed;
}
xs::Region* DamageCopyPlane(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                            int height, int dstX, int dstY, uint32_t plane) {
    xs::Region* exposed = nullptr;
    Unwrapped(gc, [&] { exposed = gc->ops->copyPlane(src, dst, gc, srcX, srcY, width, height, dstX, dstY, plane); });
    Bounds b;
    b.add(dstX, dstY, dstX + width, dstY + height);
    DamageBounds(dst, gc, b);
    return exposed;
}
void DamagePolyPoint(DrawableHeader* d, GCRecord* gc, int mode, int count, const xs::Point16* points) {
    Unwrapped(gc, [&] { gc->ops->polyPoint(d, gc, mode, count, points); });
    DamageBounds(d, gc, PointBounds(mode, count, points));
}
void DamagePolyLine(DrawableHeader* d, GCRecord* gc, int mode, int count, const xs::Point16* points) {
    Unwrapped(gc, [&] { gc->ops->polyLine(d, gc, mode, count, points); });
    DamageBounds(d, gc, LineBounds(gc, PointBounds(mode, count, points)));
}
void DamagePolySegment(DrawableHeader* d, GCRecord* gc, int count, const xs::Segment16* segments) {
    Unwrapped(gc, [&] { gc->ops->polySegment(d, gc, count, segments); });
    Bounds b;
    for (int i = 0; i < count; ++i) {
        const xs::Segment16& s = segments[i];
        b.add(std::min(s.x1, s.x2), std::min(s.y1, s.y2), std::max(s.x1, s.x2) + 1, std::max(s.y1, s.y2) + 1);
    }
    DamageBounds(d, gc, LineBounds(gc, b));
}
void DamagePolyRectangle(DrawableHeader* d, GCRecord* gc, int count, const xs::XRectangle* rects) {
    Unwrapped(gc, [&] { gc->ops->polyRectangle(d, gc, count, rects); });
    Bounds b = RectBounds(count, rects, 1);
    b.grow(gc->lineWidth);
    DamageBounds(d, gc, b);
}
void DamagePolyArc(DrawableHeader* d, GCRecord* gc, int count, const xs::Arc16* arcs) {
    Unwrapped(gc, [&] { gc->ops->polyArc(d, gc, count, arcs); });
    Bounds b = RectBounds(count, arcs, 1);
    b.grow(gc->lineWidth);
    DamageBounds(d, gc, b);
}
void DamageFillPoly(DrawableHeader* d, GCRecord* gc, int shape, int mode, int count, const xs::Point16* points) {
    Unwrapped(gc, [&] { gc->ops->fillPoly(d, gc, shape, mode, count, points); });
    DamageBounds(d, gc, PointBounds(mode, count, points));
}
void DamagePolyFillRectangle(DrawableHeader* d, GCRecord* gc, int count, const xs::XRectangle* rects) {
    Unwrapped(gc, [&] { gc->ops->polyFillRectangle(d, gc, count, rects); });
    DamageBounds(d, gc, RectBounds(count, rects, 0));
}
void DamagePolyFillArc(DrawableHeader* d, GCRecord* gc, int count, const xs::Arc16* arcs) {
    Unwrapped(gc, [&] { gc->ops->polyFillArc(d, gc, count, arcs); });
    DamageBounds(d, gc, RectBounds(count, arcs, 1));
}
int DamagePolyText8(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const char* chars) {
    int result = x;
    Unwrapped(gc, [&] { result = gc->ops->polyText8(d, gc, x, y, count, chars); });
    DamageBounds(d, gc, WholeClip());
    return result;
}
int DamagePolyText16(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    int result = x;
    Unwrapped(gc, [&] { result = gc->ops->polyText16(d, gc, x, y, count, chars); });
    DamageBounds(d, gc, WholeClip());
    return result;
}
void DamageImageText8(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const char* chars) {
    Unwrapped(gc, [&] { gc->ops->imageText8(d, gc, x, y, count, chars); });
    DamageBounds(d, gc, WholeClip());
}
void DamageImageText16(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    Unwrapped(gc, [&] { gc->ops->imageText16(d, gc, x, y, count, chars); });
    DamageBounds(d, gc, WholeClip());
}
void DamageImageGlyphBlit(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs, void* base) {
    Unwrapped(gc, [&] { gc->ops->imageGlyphBlit(d, gc, x, y, count, glyphs, base); });
    DamageBounds(d, gc, WholeClip());
}
void DamagePolyGlyphBlit(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs, void* base) {
    Unwrapped(gc, [&] { gc->ops->polyGlyphBlit(d, gc, x, y, count, glyphs, base); });
    DamageBounds(d, gc, WholeClip());
}
void DamagePushStipple(GCRecord* gc, PixmapRecord* bitmap, DrawableHeader* d, int width, int height, int x, int y) {
    Unwrapped(gc, [&] { gc->ops->pushStipple(gc, bitmap, d, width, height, x, y); });
    Bounds b;
    b.add(x, y, x + width, y + height);
    DamageBounds(d, gc, b);
}

const xs::GCOpsTable DamageOps = {
    DamageFillSpans,  DamageSetSpans,          DamagePutImage,       DamageCopyArea,      DamageCopyPlane,
    DamagePolyPoint,  DamagePolyLine,          DamagePolySegment,    DamagePolyRectangle, DamagePolyArc,
    DamageFillPoly,   DamagePolyFillRectangle, DamagePolyFillArc,    DamagePolyText8,     DamagePolyText16,
    DamageImageText8, DamageImageText16,       DamageImageGlyphBlit, DamagePolyGlyphBlit, DamagePushStipple};

}  // namespace

bool HostCreateWindow(WindowRecord* window) {
    // Single-window mode: every window draws into its parent's pixmap.
    ScreenRecord* screen = window->drawable.screen;
    if (window->parent && screen->procs.assignWindowPixmap && screen->procs.windowPixmap)
        screen->procs.assignWindowPixmap(window, screen->procs.windowPixmap(window->parent));
    return true;
}

xs::ResourceType DeviceResourceType = 0;

namespace {
Seam<DeviceReleaseHooks> DeviceSeam;
}  // namespace

void SetDeviceReleaseHooks(const DeviceReleaseHooks& hooks) { DeviceSeam.set(hooks); }
DeviceReleaseHooks GetDeviceReleaseHooks() { return DeviceSeam.get(); }

int ReleaseDeviceResource(void*, xs::ResourceId id) {
    if (const auto destroy = DeviceSeam.get().destroyDevice) destroy(id);
    return 0;
}

bool InitDisplayScreen(int index, ScreenRecord* screen) {
    xs::AddDepthVisualTypes(24, 1 << 4, 8, 4, 0xff0000, 0xff00, 0xff);
    xs::AddDepthVisualTypes(8, 1 << 3, 8, -1, 0, 0, 0);
    for (int i = 0; i < xs::Output.pixmapFormatCount; ++i) {
        const int depth = xs::Output.formats[i].depth;
        bool present = false;
        for (const xs::DepthVisualTypes* r = xs::PendingDepthVisualTypes(); r; r = r->next)
            present = present || r->depth == depth;
        if (!present && !xs::AddDepthVisualTypes(depth, 0, 8, -1, 0, 0, 0)) break;
    }
    if (!xs::RegisterPrivate(&GCDamageKey, xs::PrivateGC, sizeof(GCDamageState))) return false;
    if (!xs::InitSoftwareScreen(screen, RootRect.width, RootRect.height)) return false;
    screen->backingStoreSupport = 2;
    screen->saveUnderSupport = 0;

    xs::ScreenProcedures& p = screen->procs;
    p.windowCreated = HostCreateWindow;
    p.windowDestroyed = HostDestroyWindow;
    p.exposeWindow = HostExposeWindow;
    p.processExposures = xs::ProcessPendingExposures;
    p.clipChanged = nullptr;
    p.confineCursor = NoConfineCursor;
    p.unnamedCursorProcedure = NoCursorProcedure;
    p.cursorRecolored = NoCursorRecolored;
    p.showCursor = NoShowCursor;
    p.cursorCreated = CursorAccepted;
    p.movePointer = PointerMoved;
    p.cursorFreed = CursorAccepted;
    for (auto& slot : p.unnamed) slot = nullptr;
    SavedInitGC = p.initGC;
    p.initGC = DamageInitGC;
    SavedWindowCreated = p.windowCreated;
    p.windowCreated = PresentDamageWindowCreated;
    // Resource types are made again at every server generation.
    if (index == 0) DeviceResourceType = xs::AddResourceType(ReleaseDeviceResource);
    render::InstallPictureLayers(screen);
    return true;
}

void LoadOutputDescription() {
    xs::Output = xs::OutputDescription{};
    xs::Output.imageByteOrder = 0;
    xs::Output.bitmapScanlineUnit = 32;
    xs::Output.bitmapScanlinePad = 32;
    const xs::OutputFormat formats[] = {{1, 1, 32}, {4, 8, 32}, {8, 8, 32}, {16, 16, 32}, {24, 32, 32}, {32, 32, 32}};
    xs::Output.pixmapFormatCount = 6;
    for (int i = 0; i < 6; ++i) xs::Output.formats[i] = formats[i];
    xs::LoadPixmapFormats();
}

bool InitDisplayOutput() {
    LoadOutputDescription();
    return xs::NewScreen() == 0;
}

void AttachPresentDamage(WindowRecord* window) {
    if (window->drawable.klass != 1 || window->presentDamage) return;
    ScreenRecord* screen = window->drawable.screen;
    // Single-window mode: only the root, once it has its pixmap.
    if (window->parent || !screen->procs.windowPixmap || !screen->procs.windowPixmap(window)) return;
    auto* record = new (std::nothrow) PresentDamageRecord{window, {}};
    if (!record) return;
    xs::RegionInitEmpty(&record->pending);
    window->presentDamage = record;
}

void AddPresentDamage(WindowRecord* window, const Box& screenBox) {
    PresentDamageRecord* record = PresentDamageOf(window);
    if (!record) return;
    Box box = screenBox;
    box.x1 = int16_t(box.x1 - window->drawable.x);
    box.x2 = int16_t(box.x2 - window->drawable.x);
    box.y1 = int16_t(box.y1 - window->drawable.y);
    box.y2 = int16_t(box.y2 - window->drawable.y);
    if (!pixman_region_union_rect(&record->pending, &record->pending, box.x1, box.y1, unsigned(box.x2 - box.x1),
                                  unsigned(box.y2 - box.y1)))
        xs::RegionMarkBroken(&record->pending);
    if ((window->paintFlags & NothingToPresent) && (window->firstChild || !(window->hostFlags & 1)))
        window->paintFlags &= ~NothingToPresent;
    if (xs::RegionBoxCount(&record->pending) > PresentDamageBoxLimit) {
        const Box extents = record->pending.extents;
        xs::RegionReset(&record->pending, extents);
    }
    ScheduleRefresh();
}

void AddRootDamageRect(int x, int y, int width, int height) {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!root || width <= 0 || height <= 0) return;
    const int x1 = std::max(x, 0), y1 = std::max(y, 0);
    const int x2 = std::min(x + width, int(root->drawable.width)),
              y2 = std::min(y + height, int(root->drawable.height));
    if (x1 >= x2 || y1 >= y2) return;
    AddPresentDamage(root, Box{int16_t(x1 + root->drawable.x), int16_t(y1 + root->drawable.y),
                               int16_t(x2 + root->drawable.x), int16_t(y2 + root->drawable.y)});
}

void MarkWindowDirty(WindowRecord* window) {
    if (!window->dirtyRegion) window->dirtyRegion = xs::RegionAlloc(nullptr, 0);
    if (window->dirtyRegion && window->dirtyRegion != &xs::BrokenRegion) {
        xs::Region inside;
        xs::RegionInitEmpty(&inside);
        xs::RegionCopy(&inside, &window->winSize);
        xs::RegionTranslate(&inside, -window->drawable.x, -window->drawable.y);
        if (!xs::RegionUnion(window->dirtyRegion, window->dirtyRegion, &inside))
            xs::RegionMarkBroken(window->dirtyRegion);
        xs::RegionUninit(&inside);
    }
    window->paintFlags &= ~3u;
    ScheduleRefresh();
}

void RepaintAllWindows() {
    for (int i = 0; i < xs::ScreenCount; ++i) {
        WindowRecord* root = xs::Screens[i] ? xs::Screens[i]->root : nullptr;
        if (!root) continue;
        for (WindowRecord* w = root; w; w = w == root ? root->firstChild : w->nextSib) {
            if (w != root && (!xs::IsRealized(w) || w->drawable.klass != 1)) continue;
            // Single-window mode: every window's area is the root's present damage.
            if (xs::RegionNotEmpty(&w->winSize)) AddPresentDamage(root, w->winSize.extents);
        }
    }
    ScheduleRefresh();
}

WindowRecord* CreateRootWindow(const RootDescription& d) {
    if (xs::ScreenCount == 0) LoadOutputDescription();
    if (d.depth > 32 || xs::BitsPerPixelOfDepth(d.depth) == 0) return nullptr;
    StartRefreshPump();
    rootOrigin.previousX = rootOrigin.x;
    rootOrigin.previousY = rootOrigin.y;
    rootOrigin.x = rootOrigin.y = 0;
    RootRect = RootRectRecord{0, 0, int16_t(d.width), int16_t(d.height)};
    if (xs::ScreenCount == 0 && !InitDisplayOutput()) return nullptr;
    ScreenRecord* screen = xs::Screens[0];
    if (!screen || screen->root) return nullptr;
    screen->width = int16_t(d.width);
    screen->height = int16_t(d.height);
    screen->rootDepth = d.depth;
    for (int i = 0; i < screen->depthCount && !screen->rootVisual; ++i)
        if (screen->depths[i].depth == d.depth && screen->depths[i].visualCount)
            screen->rootVisual = screen->depths[i].visualIds[0];
    PixmapRecord* pixmap = screen->procs.newPixmap(screen, d.width, d.height, d.depth, 2);
    if (!pixmap) return nullptr;
    // The root's pixmap is the screen's: the screen's shutdown frees it.
    if (auto* old = screen->procs.screenPixmap(screen)) screen->procs.releasePixmap(old);
    screen->procs.assignScreenPixmap(pixmap);
    WindowRecord* root = xs::CreateRootWindow(d.id, screen);
    if (!root) return nullptr;
    AttachPresentDamage(root);
    return root;
}

}  // namespace kvlc::display
