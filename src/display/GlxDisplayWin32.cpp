// Win32: the display layer's services for the GLX server and its WGL binding (root origin,
// visible regions, pixmap DCs, presenting GL output).
#include "display/InitDisplay.h"

#include "display/Colormaps.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/MainWindowWin32.h"
#include "display/PresenterGl.h"
#include "display/PresenterWin32.h"
#include "display/XWindows.h"
#include "glx/GlxServer.h"
#include "xserver/Drawable.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace {

void GlxRootOrigin(int32_t* x, int32_t* y) {
    *x = rootOrigin.x;
    *y = rootOrigin.y;
}

void* GlxVisibleRegion(xserver::WindowRecord* window) { return GetWindowVisibleRgn(window); }

void* GlxPixmapDc(xserver::PixmapRecord* pixmap, bool bottomUp) { return GetPixmapDC(pixmap, bottomUp); }

void GlxRealizeNativeWindow(xserver::WindowRecord* top) { EnsureTopLevelHwnd(top); }

void* GlxMainWindow() { return MainHwnd(); }

// The pointer refers to the string inside DisplayEnvironment and becomes invalid when deviceName
// is changed or destroyed, so callers must not free it or keep it across such a change.
const char* GlxDisplayDevice() { return DisplayEnvironment.deviceName.c_str(); }

// The GLX context that draws into a GL drawable, null when none does.
const glx::GlxContext* DrawingContext(const glx::GlDrawable* drawable) {
    // Contexts without a driver are skipped, and the first match in list order wins.
    for (const glx::GlxContext* c = glx::GlxContexts; c; c = c->next)
        if (c->driver && c->driver->drawDrawable == drawable) return c;
    return nullptr;
}

// Needs both an X drawable and a child window, and checks for null before reading the type, so
// pixmaps and drawables without a native window yet are refused.
bool IsWindowDrawable(const glx::GlDrawable* g) {
    return g->xDrawable && g->childWindow &&
           static_cast<const xserver::DrawableHeader*>(g->xDrawable)->type == xserver::DrawableWindow;
}

void FlushCurrentGl() {
    using FlushFn = void(WINAPI*)();
    // Looked up once, on the first call. A failed load is remembered as null, and later calls then
    // do nothing.
    static FlushFn flush = [] {
        HMODULE gl = LoadLibraryW(L"opengl32.dll");
        return gl ? reinterpret_cast<FlushFn>(reinterpret_cast<void*>(GetProcAddress(gl, "glFlush"))) : nullptr;
    }();
    if (flush) flush();
}

// Handles the window's own GL drawable first, then the other GL windows that the expose may have
// affected.
void GlRedrawAfterExpose(xserver::WindowRecord* window) {
    glx::GlDrawable* own = glx::FindGlDrawable(&window->drawable);
    if (own && IsWindowDrawable(own)) {
        const glx::GlxContext* context = DrawingContext(own);
        if (context && context->isCurrent) FlushCurrentGl();
        HWND child = static_cast<HWND>(own->childWindow);
        if (!IsWindowVisible(child)) {
            glx::SyncGlxWindowRegion(own);
            // SendMessageW delivers the size before going on. WM_SIZE carries the width in the low
            // word and the height in the high word.
            SendMessageW(child, WM_SIZE, SIZE_RESTORED, MAKELPARAM(own->width, own->height));
        }
    }
    constexpr uint32_t kGlChildBelow = 0x800;  // hostFlags: a GL child window lies below
    // A top-level window is one whose parent is the root, the only window without a parent. Other
    // windows go on only if the flag marks a GL child below them.
    const bool topLevel = window->parent && !window->parent->parent;
    if (!topLevel && !(window->hostFlags & kGlChildBelow)) return;
    for (glx::GlDrawable* g = glx::GlDrawables; g; g = g->next) {
        if (g == own || !IsWindowDrawable(g)) continue;
        HWND child = static_cast<HWND>(g->childWindow);
        const glx::GlxContext* context = DrawingContext(g);
        if (!context || context->isCurrent || !IsWindowVisible(child)) {
            // The region is only marked here when no context draws into the window, when its
            // context is current, or when the child isn't visible. Otherwise it is updated and
            // repainted at once.
            g->regionUpdatePending = 1;  // applied at its next staleness check
        } else {
            glx::SyncGlxWindowRegion(g);
            // RDW_UPDATENOW makes the child paint before this call returns, so the region has to
            // be synchronised first.
            RedrawWindow(child, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        }
    }
}

}  // namespace

void InstallGlxDisplay() {
    // The current hooks are copied, changed and written back, so those not named here keep their
    // values.
    glx::GlxDisplayHooks hooks = glx::GetGlxDisplayHooks();
    hooks.rootOrigin = GlxRootOrigin;
    hooks.visibleRegion = GlxVisibleRegion;
    hooks.pixmapDc = GlxPixmapDc;
    hooks.markWindowDirty = MarkWindowDirty;
    hooks.realizeNativeWindow = GlxRealizeNativeWindow;
    hooks.windowPalette = GetWindowPalette;
    hooks.installedPalette = InstalledColormapPalette;
    hooks.mainWindow = GlxMainWindow;
    hooks.displayDevice = GlxDisplayDevice;
    glx::SetGlxDisplayHooks(hooks);
    InstallGlPresenter();
    // Read after InstallGlPresenter, so that whatever it puts into the hooks is kept and only
    // redrawAfterExpose is replaced.
    GlPresenterHooks presenter = GetGlPresenterHooks();
    presenter.redrawAfterExpose = GlRedrawAfterExpose;
    SetGlPresenterHooks(presenter);
}

}  // namespace kvlc::display
