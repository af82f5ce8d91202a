// The presenter's walk: which part of which window's pixmap reaches which native window in a
// frame, through GDI or a window's Direct2D surface, and the fall-back from Direct2D to GDI. The
// transfers themselves are the Win32 side's (BlitBoxesToDC, Direct2DWin32.cpp). Portable;
// notifier thread only.
#include "display/Colormaps.h"
#include "display/DesktopOwner.h"
#include "display/DisplayNative.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/PresenterGl.h"
#include "display/MonitorLayout.h"
#include "display/RefreshPacing.h"
#include "display/WatermarkOverlay.h"
#include "display/XWindows.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "render/Damage.h"
#include "xserver/NeighbourServices.h"
#include "foundation/util/Log.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"

#include <algorithm>
#include <vector>

namespace kvlc::display {

namespace {

using xs::Box;
using xs::PixmapRecord;
using xs::WindowRecord;

constexpr uint32_t NothingToPresent = 0x20, LayeredWindow = 0x40;
constexpr uint32_t OwnNativeWindow = 0x10;  // nativeFlags: the window has its own HWND
bool BlitFailureLogged = false;

PixmapRecord* PixmapOf(WindowRecord* w) {
    xs::ScreenRecord* s = w->drawable.screen;
    return s && s->procs.windowPixmap ? s->procs.windowPixmap(w) : nullptr;
}

bool VirtualRootShown() { return MainWindowState.virtualRoot && NativeWindowVisible(MainWindowState.virtualRoot); }

// The Direct2D road is taken for windows whose pixmaps have 8 or 32 bits per pixel (the source
// bitmap is uploaded from those only).
bool Direct2DFor(const PixmapRecord* pixmap) {
    const int bpp = pixmap->drawable.bitsPerPixel;
    return AppliedSettings.scalerKind != 0 && (bpp == 8 || bpp == 32);
}

// The window whose surface a window's pixels go to: the nearest with its own native window, or
// the root.
WindowRecord* SurfaceOwner(WindowRecord* window) {
    while (window->parent && !(window->nativeFlags & OwnNativeWindow)) window = window->parent;
    return window;
}

void FallBackToGdi(const char* message) {
    AppliedSettings.scalerKind = 0;
    LogPrintRaw("%s\n", message);
}

// The native window a window's surface shows in: the root's is the virtual root while that is
// shown, else mode 2's owner window when the backdrop shows through it.
void* D2DTargetWindow(WindowRecord* window) {
    if (window->parent) return window->hwnd;
    if (VirtualRootShown()) return MainWindowState.virtualRoot;
    if (BackdropTimerWanted() && DesktopOwner.hwnd) return DesktopOwner.hwnd;
    return window->hwnd;
}

// Prepares the window's surface: 1 ready, 0 a new source bitmap or a failure (the scaler kind is
// 0 then); the client size of its target window in *client.
int PrepareWindowSurface(WindowRecord* window, PixmapRecord* pixmap, int32_t client[2]) {
    D2DSurfaceRequest request;
    request.hwnd = D2DTargetWindow(window);
    request.width = pixmap->drawable.width;
    request.height = pixmap->drawable.height;
    request.premultiplied = window->drawable.depth == 32;
    request.stretch = ::WindowMode == 0;
    request.flipDiscard = DisplayEnvironment.windows10 != 0;
    request.whiteSource = window->optional && (window->optional->boundingShape || window->optional->clipShape);
    request.refuseTopmost = DisplayEnvironment.build18362 && !DisplayEnvironment.build19043;
    const int result = PrepareD2DSurface(&window->d2dSurface, &request);
    client[0] = request.clientWidth;
    client[1] = request.clientHeight;
    if (result == D2DFailed) FallBackToGdi("Direct2D not available. Falling back to GDI.");
    if (result == D2DTopmostRefused)
        FallBackToGdi("Windows does not support Direct2D on Full Screen Always On Top windows. Falling back to GDI.");
    return result == D2DReady ? 1 : 0;
}

// How the window's source bitmap is drawn into a target of the client size.
D2DDrawing WindowDrawing(WindowRecord* window, PixmapRecord* pixmap, const int32_t client[2]) {
    D2DDrawing d;
    const int32_t width = pixmap->drawable.width, height = pixmap->drawable.height;
    const DisplayScaleRecord& k = DisplayScale;
    if (::WindowMode == 0 && !window->parent) {
        // The scrolled part of the root that the client area shows, scaled in scaling mode 1.
        const double w = std::min(double(width), client[0] * k.inverseX);
        const double h = std::min(double(height), client[1] * k.inverseY);
        d.rectangles = true;
        d.source[0] = float(rootOrigin.x);
        d.source[1] = float(rootOrigin.y);
        d.source[2] = float(rootOrigin.x + w);
        d.source[3] = float(rootOrigin.y + h);
        const bool scaled = k.scaleX != 1.0 || k.scaleY != 1.0;
        d.destination[2] = float(scaled ? w * k.scaleX : w);
        d.destination[3] = float(scaled ? h * k.scaleY : h);
        d.interpolation = scaled ? AppliedSettings.scalerKind : 1;
    }
    d.clearWhite = !AppliedSettings.rootScaled && (width < client[0] || height < client[1]);
    if (!window->parent && D2DPointerMarker.x >= 0 && D2DPointerMarker.y >= 0) {
        d.markerX = D2DPointerMarker.x - (::WindowMode == 0 ? rootOrigin.x : 0);
        d.markerY = D2DPointerMarker.y - (::WindowMode == 0 ? rootOrigin.y : 0);
    }
    return d;
}

// The whole window becomes its pending damage.
void DamageWholeWindow(WindowRecord* window, render::DamageRecord* record) {
    const int bw = window->borderWidth;
    xs::RegionReset(&record->damage, Box{int16_t(-bw), int16_t(-bw), int16_t(window->drawable.width + bw),
                                         int16_t(window->drawable.height + bw)});
}

// Copies a region (screen coordinates) of a window's pixmap to its native window (GDI) or into
// its surface's source bitmap (Direct2D), or through GDI to `dc`; false when a GDI transfer failed.
bool BlitRegion(PixmapRecord* pixmap, WindowRecord* window, xs::Region* region, BoxBlitter blit, void* dc = nullptr) {
    // The owner of the native window: up while the parent shares the handle.
    WindowRecord* owner = window;
    while (owner->parent && owner->parent->hwnd == owner->hwnd) owner = owner->parent;
    PixmapRecord* ownerPixmap = PixmapOf(owner);
    const int ax = ownerPixmap ? ownerPixmap->screenX : 0, ay = ownerPixmap ? ownerPixmap->screenY : 0;
    const int px = pixmap->screenX, py = pixmap->screenY;
    const bool direct2d = !dc && Direct2DFor(pixmap);
    // A layered window goes whole through GDI, whatever the damage.
    if (!direct2d && (window->paintFlags & LayeredWindow)) return PresentLayeredWindow(window->hwnd, pixmap);
    // A shaped framed window shows its shape only.
    if (::WindowMode == 1 && window->optional && window->optional->boundingShape &&
        !xs::RegionIntersect(region, region, &window->winSize))
        xs::RegionMarkBroken(region);
    xs::RegionTranslate(region, -px, -py);
    if (!pixman_region_intersect_rect(region, region, 0, 0, pixmap->drawable.width, pixmap->drawable.height))
        xs::RegionMarkBroken(region);
    const long n = xs::RegionNotEmpty(region) ? xs::RegionBoxCount(region) : 0;
    std::vector<PresentBox> boxes(static_cast<size_t>(n));
    const Box* b = xs::RegionBoxesOrExtents(region);
    for (long i = 0; i < n; ++i) boxes[size_t(i)] = PresentBox{b[i].x1, b[i].y1, b[i].x2, b[i].y2};
    xs::RegionTranslate(region, px, py);
    if (n == 0) return true;
    PresentSource source;
    source.pixels = pixmap->pixels;
    source.stride = pixmap->stride;
    source.width = pixmap->drawable.width;
    source.height = pixmap->drawable.height;
    source.depth = pixmap->drawable.depth;
    source.bitsPerPixel = pixmap->drawable.bitsPerPixel;
    if (source.depth <= 8)
        if (const xs::ColormapRecord* colormap = WindowColormap(window))
            source.colormap = reinterpret_cast<const uint32_t*>(colormap->entries);
    if (direct2d) {
        if (void* surface = SurfaceOwner(window)->d2dSurface)
            UploadRegionD2D(surface, source, boxes.data(), int(n), ax - px, ay - py);
        return true;
    }
    return blit(dc ? dc : GetWindowDrawDC(owner), source, boxes.data(), int(n), ax - px, ay - py);
}

BoxBlitter FrameBlit = nullptr;  // the transfer of the frame being presented

void PresentOnItsOwn(WindowRecord* window, xs::Region* region);

bool PresentRegion(WindowRecord* window, PixmapRecord* pixmap, xs::Region* region, BoxBlitter blit,
                   void* dc = nullptr) {
    if (!xs::RegionNotEmpty(region)) return true;
    const int bw = window->borderWidth;
    const int x1 = window->drawable.x - bw, y1 = window->drawable.y - bw;
    const int x2 = std::min(x1 + int(pixmap->drawable.width), 32767);
    const int y2 = std::min(y1 + int(pixmap->drawable.height), 32767);
    if (x2 <= x1 || y2 <= y1 ||
        !pixman_region_intersect_rect(region, region, x1, y1, unsigned(x2 - x1), unsigned(y2 - y1)))
        xs::RegionMakeEmpty(region);
    // What GL child windows show is theirs (a copy into `dc` takes the pixmap as it is).
    if (!dc) UpdateGlChildClips(window, region, PresentOnItsOwn);
    return BlitRegion(pixmap, window, region, blit, dc);
}

// Redirected windows below are copied into the window's pixmap first.
void PrepareWindowSource(WindowRecord* window) {
    xs::ScreenRecord* screen = window->drawable.screen;
    if (screen->procs.prepareSource)
        screen->procs.prepareSource(&window->drawable, 0, 0, window->drawable.width, window->drawable.height, 1);
}

// Whether the walk presents the window itself (1: its children instead; 2: neither).
int PresentedHere(WindowRecord* window) {
    if (window->drawable.klass != 1 || !xs::IsRealized(window)) return 2;
    if (!window->parent && ::WindowMode != 0 && !VirtualRootShown()) return 1;
    return 0;
}

// A window below the presented one whose pixels lie in its own pixmap.
void PresentOnItsOwn(WindowRecord* window, xs::Region* region) {
    if (PixmapRecord* pixmap = PixmapOf(window); pixmap && FrameBlit) PresentRegion(window, pixmap, region, FrameBlit);
}

// While a window is moved or sized, the watermark of the root (single-window mode) or of a
// top-level (the multiple-window modes) is drawn again with every frame.
void RedrawWatermarkWhileSizing(WindowRecord* window) {
    if (!MainWindowState.sizingOrPlacing && !xSizeMoveLoop) return;
    const bool multiple = WindowMode.load() != 0;
    if (multiple ? !(window->parent && !window->parent->parent) : window->parent != nullptr) return;
    if (SettingsGetInt("WatermarkShow", 0) && SettingsGetInt("WatermarkShowResizing", 1))
        UpdateWatermarkOverlay(window->hwnd);
}

// 0 stop this screen's walk, 1 visit the children, 2 skip them.
int PresentWindowDamage(WindowRecord* window, bool force, BoxBlitter blit, bool* presented) {
    if (window->drawable.klass != 1 || !xs::IsRealized(window)) return 2;
    if (!window->firstChild && (window->paintFlags & NothingToPresent)) return 2;
    // Outside single-window mode the root's children are the presented windows.
    if (const int here = PresentedHere(window); here != 0) return here;
    if (!VirtualRootShown() && !NativeWindowVisible(window->hwnd)) return 2;
    PixmapRecord* pixmap = PixmapOf(window);
    const int bw = window->borderWidth;
    // A redirected pixmap that lags behind a move waits for the next frame.
    if (!pixmap || pixmap->screenX + bw != window->drawable.x || pixmap->screenY + bw != window->drawable.y) return 2;
    // Their copies damage it.
    PrepareWindowSource(window);
    render::DamageRecord* record = PresentDamageOf(window);
    if (!record) return window->parent ? 2 : 0;
    xs::Region region;
    xs::RegionInitEmpty(&region);
    if (!xs::RegionCopy(&region, &record->damage)) {
        // Out of memory: the damage waits.
        xs::RegionUninit(&region);
        return 2;
    }
    xs::RegionTranslate(&region, window->drawable.x, window->drawable.y);
    if (!xs::RegionNotEmpty(&region) && !force) {
        xs::RegionUninit(&region);
        return 2;
    }
    *presented = true;
    int32_t client[2] = {0, 0};
    if (Direct2DFor(pixmap) && PrepareWindowSurface(window, pixmap, client) == 0) {
        // A new surface (or GDI after a failure) shows the whole window.
        if (!xs::RegionCopy(&region, &window->borderClip)) xs::RegionMarkBroken(&region);
    }
    const bool ok = PresentRegion(window, pixmap, &region, blit);
    xs::RegionUninit(&region);
    if (Direct2DFor(pixmap)) {
        const int result = PresentD2DSurface(window->d2dSurface, WindowDrawing(window, pixmap, client));
        if (result != D2DPresented) {
            // A lost target is made again by the next frame; any other failure leaves Direct2D.
            if (result == D2DPresentFailed) AppliedSettings.scalerKind = 0;
            DamageWholeWindow(window, record);
            ScheduleRefresh();
            return 0;
        }
    }
    RedrawWatermarkWhileSizing(window);
    if (ok) {
        render::ClearDamageRegion(record);
    } else if (!BlitFailureLogged) {
        // The damage stays for the next frame.
        BlitFailureLogged = true;
        LogPrint(LOG_ERROR, "Presenter: a transfer to the window failed; its damage is kept\n");
    }
    return 2;
}

// Visits every screen's windows depth first: `visit` answers 0 to end the screen's walk, 1 to
// enter the children, 2 to go on with the next sibling (or up).
template <typename Visit>
void WalkScreens(Visit visit) {
    for (int i = 0; i < xs::ScreenCount; ++i) {
        xs::ScreenRecord* screen = xs::Screens[i];
        WindowRecord* root = screen ? screen->root : nullptr;
        for (WindowRecord* w = root; w;) {
            const int next = visit(w);
            if (next == 0) break;
            if (next == 1 && w->firstChild) {
                w = w->firstChild;
                continue;
            }
            while (w && w != root && !w->nextSib) w = w->parent;
            w = w && w != root ? w->nextSib : nullptr;
        }
    }
}

}  // namespace

void* GetWindowDrawDC(WindowRecord* window) {
    if (window->parent) return window->hdc;
    if (MainWindowState.virtualRootDc && VirtualRootShown()) return MainWindowState.virtualRootDc;
    if (BackdropTimerWanted() && DesktopOwner.dc) return DesktopOwner.dc;
    return window->hdc;
}

void PresentRootBackdrop(BoxBlitter blit) {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!BackdropTimerWanted() || !NativeWindowVisible(DesktopOwner.hwnd) || ServerPacedState != 0 || !root ||
        !xs::IsRealized(root))
        return;
    PixmapRecord* pixmap = PixmapOf(root);
    const int bw = root->borderWidth;
    render::DamageRecord* record = PresentDamageOf(root);
    if (!pixmap || pixmap->screenX + bw != root->drawable.x || pixmap->screenY + bw != root->drawable.y || !record)
        return;
    PrepareWindowSource(root);
    xs::Region region;
    xs::RegionInitEmpty(&region);
    if (!xs::RegionCopy(&region, &record->damage) || !xs::RegionNotEmpty(&region)) {
        xs::RegionUninit(&region);
        return;
    }
    xs::RegionTranslate(&region, root->drawable.x, root->drawable.y);
    // The road of the top-levels: the owner window's Direct2D surface, else GDI into its DC.
    int32_t client[2] = {0, 0};
    if (Direct2DFor(pixmap) && PrepareWindowSurface(root, pixmap, client) == 0) {
        // A new surface (or GDI after a failure) shows the whole root.
        if (!xs::RegionCopy(&region, &root->borderClip)) xs::RegionMarkBroken(&region);
    }
    const bool direct2d = Direct2DFor(pixmap);
    FrameBlit = blit;
    const bool ok = PresentRegion(root, pixmap, &region, blit, direct2d ? nullptr : DesktopOwner.dc);
    xs::RegionUninit(&region);
    if (direct2d) {
        const int result = PresentD2DSurface(root->d2dSurface, WindowDrawing(root, pixmap, client));
        if (result != D2DPresented) {
            // The whole root waits for the next round; any failure but a lost target leaves Direct2D.
            if (result == D2DPresentFailed) AppliedSettings.scalerKind = 0;
            DamageWholeWindow(root, record);
            ScheduleRefresh();
            return;
        }
    }
    // A failed transfer leaves the damage for the next round.
    if (ok)
        render::ClearDamageRegion(record);
    else
        ScheduleRefresh();
}

bool FillWhiteThroughSurface(WindowRecord* window, const PresentBox* boxes, int count) {
    PixmapRecord* pixmap = PixmapOf(window);
    if (!pixmap || !Direct2DFor(pixmap)) return false;
    int32_t client[2] = {0, 0};
    PrepareWindowSurface(window, pixmap, client);
    // A failed prepare has left Direct2D for GDI.
    if (!Direct2DFor(pixmap)) return false;
    // The single-window root is drawn scrolled by the root origin (the DC's viewport origin in GDI).
    const bool scrolled = ::WindowMode == 0 && !window->parent;
    const int32_t dx = scrolled ? rootOrigin.x : 0, dy = scrolled ? rootOrigin.y : 0;
    std::vector<PresentBox> clipped;
    for (int i = 0; i < count; ++i) {
        PresentBox b{boxes[i].x1 - dx, boxes[i].y1 - dy, boxes[i].x2 - dx, boxes[i].y2 - dy};
        b.x1 = std::max(b.x1, 0);
        b.y1 = std::max(b.y1, 0);
        b.x2 = std::min(b.x2, client[0]);
        b.y2 = std::min(b.y2, client[1]);
        if (b.x1 < b.x2 && b.y1 < b.y2) clipped.push_back(b);
    }
    if (!clipped.empty()) FillWhiteD2D(window->d2dSurface, clipped.data(), int(clipped.size()));
    return true;
}

bool PresentPendingDamage(bool forcePresent, BoxBlitter blit) {
    bool presented = false;
    FrameBlit = blit;
    WalkScreens([&](WindowRecord* w) { return PresentWindowDamage(w, forcePresent, blit, &presented); });
    return presented;
}

bool PresentNativeWindowInto(void* hwnd, void* hdc, BoxBlitter blit) {
    WindowRecord* shown = nullptr;
    WalkScreens([&](WindowRecord* w) {
        const int here = PresentedHere(w);
        if (here != 0 || w->hwnd != hwnd) return here == 1 ? 1 : 2;
        shown = w;
        return 0;
    });
    PixmapRecord* pixmap = shown ? PixmapOf(shown) : nullptr;
    if (!hwnd || !pixmap) return false;
    PrepareWindowSource(shown);
    const int bw = shown->borderWidth;
    xs::Region region;
    xs::RegionInitEmpty(&region);
    bool ok = pixman_region_union_rect(&region, &region, shown->drawable.x - bw, shown->drawable.y - bw,
                                       pixmap->drawable.width, pixmap->drawable.height);
    ok = ok && PresentRegion(shown, pixmap, &region, blit, hdc);
    xs::RegionUninit(&region);
    return ok;
}

bool WindowVisibleRegion(WindowRecord* window, xs::Region* out) {
    if (!xs::RegionCopy(out, &window->clipList)) return false;
    for (WindowRecord* w = window->parent; w; w = w->parent) {
        // Only redirected ancestors (and the root) clip further, up to the native window.
        if (w->parent && !xs::IsRedirected(w)) continue;
        if (w->nativeFlags & OwnNativeWindow) break;
        if (xs::CompositeWindowPrivate* cw = xs::CompositePrivateOf(w))
            if (!xs::RegionIntersect(out, out, &cw->borderClip)) return false;
    }
    int dx = rootOrigin.x, dy = rootOrigin.y;
    if (::WindowMode != 0) {
        // The native top-level: the first ancestor below the root, or one with its own window.
        WindowRecord* top = window;
        while (top->parent && top->parent->parent && !(top->nativeFlags & OwnNativeWindow)) top = top->parent;
        dx = top->drawable.x;
        dy = top->drawable.y;
    }
    xs::RegionTranslate(out, -dx, -dy);
    return true;
}

void UpdateDisplayScale(int scalingMode, bool rootScaled, int clientWidth, int clientHeight, int rootWidth,
                        int rootHeight) {
    DisplayScale = DisplayScaleRecord();
    if (scalingMode == 1 && rootScaled && clientWidth > 0 && clientHeight > 0 && rootWidth > 0 && rootHeight > 0) {
        DisplayScale.scaleX = double(clientWidth) / rootWidth;
        DisplayScale.scaleY = double(clientHeight) / rootHeight;
        DisplayScale.inverseX = double(rootWidth) / clientWidth;
        DisplayScale.inverseY = double(rootHeight) / clientHeight;
    }
    // Every pixel shown may have moved: all of it is presented again.
    RepaintAllWindows();
}

void ForgetMainWindow(void* hwnd) {
    WindowRecord* root = xs::CurrentRootWindow;
    if (!root || root->hwnd != hwnd) return;
    root->hwnd = root->hdc = nullptr;
    DestroyD2DSurface(root->d2dSurface);
    root->d2dSurface = nullptr;
}

PointerMarkerPosition D2DPointerMarker;

void SetD2DPointerMarker(int32_t x, int32_t y) {
    if (D2DPointerMarker.x == x && D2DPointerMarker.y == y) return;
    D2DPointerMarker.x = x;
    D2DPointerMarker.y = y;
    ForceNextPresent();
}

void UpdateScalerKind() {
    AppliedSettingsRecord& a = AppliedSettings;
    if (a.scalingMode == 1)
        a.scalerKind = a.scaler < 0 ? 3 : a.scaler;
    else
        a.scalerKind = a.scaler > 0 ? 1 : 0;
}

}  // namespace kvlc::display
