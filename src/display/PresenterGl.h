// OpenGL windows in the presenter: an X window that GL draws into has a native child window
// (`glHwnd`) that shows the GL output, which the window's pixmap does not hold. The presenter
// leaves those areas out of what it copies and asks the server for an Expose of GL areas that are
// dirty and visible; before the X server reads window contents the GL output is read back into the
// pixmap. The desktop services (client origins, covering windows, GL pixels) are a run-time seam
// the Win32 side installs. Portable; notifier thread only.
#pragma once

#include "display/MonitorLayout.h"
#include "xserver/Region.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdint>
#include <vector>

namespace kvlc::display {

namespace xs = kvlc::xserver;

struct GlPresenterHooks {
    // The desktop position of a native window's client origin; false when it cannot be told.
    bool (*clientOrigin)(void* hwnd, int32_t* x, int32_t* y) = nullptr;
    // The desktop rectangles of the visible native windows above `hwnd` in Z order.
    void (*windowsAbove)(void* hwnd, std::vector<MonitorRect>* out) = nullptr;
    // Reads width x height pixels of the window's GL front buffer from (x, y) of its GL
    // coordinates (bottom row first) as 32-bit BGRA values, rows of `width`; the caller's current
    // GL context is kept. False when nothing could be read.
    bool (*readGlPixels)(xs::WindowRecord* window, int x, int y, int width, int height, uint32_t* out) = nullptr;
    // Deletes the read-back context readGlPixels made for a window (`glContext`).
    void (*deleteGlContext)(void* context) = nullptr;
    // After an exposure of the window: its GL drawable flushed (its context current) or, with its
    // GL window hidden, updated and told its size; after a top-level's exposure (or one above a GL
    // child) every other window's GL drawable marked to apply its region again, or redrawn at once.
    void (*redrawAfterExpose)(xs::WindowRecord* window) = nullptr;
    // Destroys a window's GL child window (`glHwnd`) when its X window goes.
    void (*destroyGlWindow)(void* hwnd) = nullptr;
};
void SetGlPresenterHooks(const GlPresenterHooks& hooks);
GlPresenterHooks GetGlPresenterHooks();
// Win32: installs the system's services (PresenterGlWin32.cpp).
void InstallGlPresenter();

// Depth-first walk of a subtree, the top first: the visitor's 1 enters the children, 2 goes on
// with the next sibling (or up), 0 ends the walk.
template <typename Visit>
void WalkSubtree(xs::WindowRecord* top, Visit visit) {
    for (xs::WindowRecord* w = top; w;) {
        const int result = visit(w);
        if (result == 0) return;
        if (result == 1 && w->firstChild) {
            w = w->firstChild;
            continue;
        }
        while (w && w != top && !w->nextSib) w = w->parent;
        w = w && w != top ? w->nextSib : nullptr;
    }
}

// Presents a window's region (screen coordinates) on its own (the presenter's PresentRegion).
using RegionPresenter = void (*)(xs::WindowRecord* window, xs::Region* region);
// Shrinks R (screen coordinates, the part of `window` being presented) by the areas that GL child
// windows below it show, sends Exposes for dirty visible GL areas, and presents windows that must
// be presented from their own pixmaps through `present`.
void UpdateGlChildClips(xs::WindowRecord* window, xs::Region* region, RegionPresenter present);
// Reduces R (screen coordinates) to what is visible on the desktop.
void SubtractCoveringWindows(xs::WindowRecord* window, xs::Region* region);
// Copies the GL output inside the region (screen coordinates) into the window's pixmap.
void ReadBackGlWindow(xs::WindowRecord* window, xs::Region* region);
// Wraps the screen's prepareSource: GL output is read back into the pixmaps of the drawable's
// subtree before the wrapped procedure runs (after a GLX request, with "Draw2DOverGLX").
void InstallGlReadBack(xs::ScreenRecord* screen);

}  // namespace kvlc::display
