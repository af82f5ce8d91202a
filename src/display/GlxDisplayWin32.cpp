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

const char* GlxDisplayDevice() { return DisplayEnvironment.deviceName.c_str(); }

}  // namespace

void InstallGlxDisplay() {
    glx::GlxDisplayHooks hooks = glx::GetGlxDisplayHooks();
    hooks.rootOrigin = GlxRootOrigin;
    hooks.visibleRegion = GlxVisibleRegion;
    hooks.pixmapDc = GlxPixmapDc;
    hooks.markWindowDirty = MarkWindowDirty;
    hooks.realizeNativeWindow = GlxRealizeNativeWindow;
    hooks.windowPalette = GetWindowPalette;
    hooks.mainWindow = GlxMainWindow;
    hooks.displayDevice = GlxDisplayDevice;
    glx::SetGlxDisplayHooks(hooks);
    InstallGlPresenter();
}

}  // namespace kvlc::display
