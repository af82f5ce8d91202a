#include "display/DisplayScreen.h"

#include "display/PresenterGl.h"

#include "devices/DeviceRedirectManager.h"
#include "display/XWindows.h"

#include "display/Cursors.h"
#include "display/DisplayNative.h"
#include "display/DisplayServices.h"
#include "display/MonitorLayout.h"
#include "foundation/util/Seam.h"
#include "foundation/util/AppliedSettings.h"
#include "render/AnimCursor.h"
#include "render/Composite.h"
#include "render/Damage.h"
#include "render/PictureLayer.h"
#include "xserver/GC.h"
#include "xserver/NeighbourServices.h"
#include "media/Video.h"
#include "foundation/util/DynaBuf.h"
#include "protocol/session/ZelDispatcher.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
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

// --- pixmaps with a GDI side -----------------------------------------------------------------

xs::PrivateStorageKey PixmapDeviceKey;
bool (*SavedReleasePixmap)(PixmapRecord*) = nullptr;

// The last release of a pixmap deletes its DC and DIB section (the DIB owns the pixels then).
bool HostFreePixmap(PixmapRecord* pixmap) {
    if (pixmap && pixmap->refCount == 1) {
        if (PixmapDevice* device = PixmapDeviceOf(pixmap); device && (device->dc || device->bitmap)) {
            if (device->bitmap) pixmap->pixels = nullptr;
            ReleasePixmapDC(device->dc, device->bitmap);
            device->dc = device->bitmap = nullptr;
        }
    }
    return SavedReleasePixmap ? SavedReleasePixmap(pixmap) : xs::SoftwareReleasePixmap(pixmap);
}

// Unwraps itself for the call, as the layers below wrap (each puts itself back afterwards).
bool PresentDamageWindowCreated(WindowRecord* window) {
    xs::ScreenProcedures& p = window->drawable.screen->procs;
    p.windowCreated = SavedWindowCreated;
    const bool ok = SavedWindowCreated ? SavedWindowCreated(window) : true;
    SavedWindowCreated = p.windowCreated;
    p.windowCreated = PresentDamageWindowCreated;
    if (!ok) return false;
    AttachPresentDamage(window);
    return true;
}

bool HostDestroyWindow(WindowRecord* window) {
    if (window->glHwnd) {
        // A GL child shown in an ancestor's native window would stay there after the X window.
        if (window->glHwnd != window->hwnd)
            if (const auto destroy = GetGlPresenterHooks().destroyGlWindow) destroy(window->glHwnd);
        window->glHwnd = nullptr;
    }
    if (window->glContext) {
        if (const auto deleteContext = GetGlPresenterHooks().deleteGlContext) deleteContext(window->glContext);
        window->glContext = nullptr;
    }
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
    ForgetXWindow(window);
    window->hwnd = window->hdc = nullptr;
    DestroyD2DSurface(window->d2dSurface);
    window->d2dSurface = nullptr;
    return true;
}

// The X clients' exposures are the server's business: the background is painted and the region
// emptied. What GL draws in native child windows is drawn again by the GLX server's drawables.
void HostExposeWindow(WindowRecord* window, xs::Region* region) {
    if (xs::RegionNotEmpty(region)) {
        ScreenRecord* screen = window->drawable.screen;
        if (screen->procs.paintWindowArea) screen->procs.paintWindowArea(window, region, xs::PaintBackground);
        xs::RegionMakeEmpty(region);
    }
    if (const auto redraw = GetGlPresenterHooks().redrawAfterExpose) redraw(window);
}

void NoCursorProcedure(ScreenRecord*, xs::CursorRecord*, void*, void*) {}
void NoConfineCursor(ScreenRecord*, void*) {}
void NoCursorRecolored(ScreenRecord*, xs::CursorRecord*, bool) {}
bool CursorAccepted(ScreenRecord*, xs::CursorRecord*) { return true; }
bool PointerMoved(ScreenRecord*, int, int) { return true; }

// --- the presenter's damage records -----------------------------------------------------------

// A record of more than 64 boxes becomes its bounding box; the frame is scheduled.
void PresentDamageReport(render::DamageRecord* record, xs::Region*, void* closure) {
    auto* window = static_cast<WindowRecord*>(closure);
    if ((window->paintFlags & NothingToPresent) && (window->firstChild || !(window->hostFlags & 1)))
        window->paintFlags &= ~NothingToPresent;
    if (xs::RegionBoxCount(&record->damage) > PresentDamageBoxLimit) {
        const Box extents = record->damage.extents;
        xs::RegionReset(&record->damage, extents);
    }
    ScheduleRefresh();
}

void PresentDamageDestroyed(render::DamageRecord*, void* closure) {
    static_cast<WindowRecord*>(closure)->presentDamage = nullptr;
}

// Damages a box (screen coordinates) of a window through the damage layer, so that every record
// on its pixmap sees it.
void DamageWindowBox(WindowRecord* window, const Box& box) {
    if (box.x1 >= box.x2 || box.y1 >= box.y2) return;
    xs::Region region;
    xs::RegionInitEmpty(&region);
    if (pixman_region_union_rect(&region, &region, box.x1, box.y1, unsigned(box.x2 - box.x1),
                                 unsigned(box.y2 - box.y1)))
        xs::AddDrawableDamage(&window->drawable, &region, false, -1);
    xs::RegionUninit(&region);
}

}  // namespace

void FreePresentDamage(WindowRecord* window) {
    // The record's destroy function forgets it.
    if (auto* record = PresentDamageOf(window)) render::FreeDamageRecord(record);
    window->presentDamage = nullptr;
}

bool HostCreateWindow(WindowRecord* window) {
    if (!window->parent) return true;
    if (AppliedSettings.overlaySupport)
        if (const xs::Visual* visual = xs::WindowVisual(window))
            xs::SetOverlayLevel(window, uint32_t(uint16_t(visual->overlayLayer)));
    // Single-window mode: every window draws into its parent's pixmap.
    ScreenRecord* screen = window->drawable.screen;
    if (screen->procs.assignWindowPixmap && screen->procs.windowPixmap)
        screen->procs.assignWindowPixmap(window, screen->procs.windowPixmap(window->parent));
    // Every window but a top-level of the multiple-window modes draws into its parent's native
    // window (a mode-2 top-level gets its own once it is registered).
    if (::WindowMode == 0 || !IsTopLevel(window)) {
        window->hwnd = window->parent->hwnd;
        window->hdc = window->parent->hdc;
    }
    return true;
}

xs::ResourceType DeviceResourceType = 0;

namespace {
Seam<DeviceReleaseHooks> DeviceSeam;
}  // namespace

void SetDeviceReleaseHooks(const DeviceReleaseHooks& hooks) { DeviceSeam.set(hooks); }
DeviceReleaseHooks GetDeviceReleaseHooks() { return DeviceSeam.get(); }

bool AddDeviceResource(uint32_t id) { return !DeviceResourceType || xs::AddResource(id, DeviceResourceType, nullptr); }

void RemoveDeviceResource(uint32_t id) {
    if (DeviceResourceType) xs::RemoveResourceOfType(id, DeviceResourceType, true);
}

void InstallDeviceResources() {
    DeviceResourceHooks hooks;
    hooks.add = AddDeviceResource;
    hooks.remove = RemoveDeviceResource;
    SetDeviceResourceHooks(hooks);
}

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
    // Before the screen's first pixmap, which must have room for it.
    const bool pixmapDevices = index == 0 &&
                               xs::RegisterPrivate(&PixmapDeviceKey, xs::PrivatePixmap, sizeof(PixmapDevice));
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
    p.showCursor = HostDisplayCursor;
    p.cursorCreated = CursorAccepted;
    p.movePointer = PointerMoved;
    p.cursorFreed = HostUnrealizeCursor;
    for (auto& slot : p.unnamed) slot = nullptr;
    if (pixmapDevices) {
        SavedReleasePixmap = p.releasePixmap;
        p.releasePixmap = HostFreePixmap;
    }
    // Resource types are made again at every server generation.
    if (index == 0) DeviceResourceType = xs::AddResourceType(ReleaseDeviceResource);
    // Composite (with the damage layer under it) after the picture layers, whose operations the
    // damage layer wraps; the presenter's records live on that damage layer.
    InstallXWindowProcedures(screen);
    render::InstallPictureLayers(screen);
    if (!render::InitCompositeScreen(screen)) return false;
    // GL output is read back before the layers below read window contents.
    InstallGlReadBack(screen);
    // Outermost, so that a new window has its pixmap (redirected or not) when it gets its record.
    SavedWindowCreated = p.windowCreated;
    p.windowCreated = PresentDamageWindowCreated;
    // A reply left from before the screen is not sent for it.
    if (MorvoPendingReply.body) MorvoPendingReply.body->length = 0;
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
    if (xs::NewScreen() != 0) return false;
    // Animated cursors in front of each screen's cursor procedures (a failure leaves them plain).
    for (int i = 0; i < xs::ScreenCount; ++i)
        if (xs::Screens[i]) render::InitAnimCursorScreen(xs::Screens[i]);
    // The display layer's unrealize wrapper over the animated-cursor layer.
    WrapUnrealizeCursor(xs::Screens[0]);
    return true;
}

bool DisplayOutputPending() { return xs::ScreenCount == 0; }

bool BuildPendingDisplayOutput() { return DisplayOutputPending() && InitDisplayOutput(); }

PixmapDevice* PixmapDeviceOf(PixmapRecord* pixmap) {
    if (!pixmap || !PixmapDeviceKey.initialized || !pixmap->privateArea) return nullptr;
    return static_cast<PixmapDevice*>(xs::PrivateSlice(pixmap->privateArea, &PixmapDeviceKey));
}

void AttachPresentDamage(WindowRecord* window) {
    if (window->drawable.klass != 1 || window->presentDamage) return;
    ScreenRecord* screen = window->drawable.screen;
    if (!window->parent) {
        if (!screen->procs.windowPixmap || !screen->procs.windowPixmap(window)) return;
    } else if (::WindowMode == 0 || window->parent->parent) {
        // Single-window mode presents the root only; the others each top-level window.
        return;
    }
    render::DamageRecord* record = render::NewDamageRecord(PresentDamageReport, PresentDamageDestroyed, screen, window);
    if (!record) return;
    window->presentDamage = record;
    render::AttachDamage(&window->drawable, record);
}

void AddRootDamageRect(int x, int y, int width, int height) {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!root || width <= 0 || height <= 0) return;
    const int x1 = std::max(x, 0), y1 = std::max(y, 0);
    const int x2 = std::min(x + width, int(root->drawable.width)),
              y2 = std::min(y + height, int(root->drawable.height));
    if (x1 >= x2 || y1 >= y2) return;
    DamageWindowBox(root, Box{int16_t(x1 + root->drawable.x), int16_t(y1 + root->drawable.y),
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
            if (xs::RegionNotEmpty(&w->winSize)) DamageWindowBox(w, w->winSize.extents);
        }
    }
    ScheduleRefresh();
}

WindowRecord* CreateRootWindow(const RootDescription& d) {
    if (xs::ScreenCount == 0) LoadOutputDescription();
    if (d.depth > 32 || xs::BitsPerPixelOfDepth(d.depth) == 0) return nullptr;
    StartRefreshPump();
    // The root's origin: the corner of the monitors in use in the multiple-window modes, the
    // desktop's in single-window mode (the previous origin kept).
    const bool multiple = ::WindowMode.load() != 0;
    const MonitorRect& used = MonitorLayouts[1].bounds;
    SetRootViewportOrigin(multiple ? used.left : 0, multiple ? used.top : 0);
    RootRect.width = int16_t(d.width);
    RootRect.height = int16_t(d.height);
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
    // The root-move callbacks learn of the new root (none are registered before the main windows
    // of this server generation are made).
    xs::CallbackListCall(&xs::RootGeometryCallbacks, nullptr);
    AttachPresentDamage(root);
    return root;
}

}  // namespace kvlc::display
