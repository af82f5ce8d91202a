// Win32: the virtual root popup of the multiple-window modes, which stands for the X root on the
// desktop (a desktop snapshot, a grab of the root): it paints the root and passes mouse input to
// the X window procedure.
#define NOMINMAX
#include <windows.h>

#include "display/DisplayScreen.h"
#include "display/XWindows.h"
#include "display/XWindowsWin32.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace {

// What the system asks to repaint is drawn from the root's contents; the rest is exposed.
void PaintRoot(HWND hwnd, xs::WindowRecord* root) {
    HRGN system = CreateRectRgn(0, 0, 0, 0);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    const int got = system && dc ? GetRandomRgn(dc, system, SYSRGN) : 0;
    xs::Region region;
    xs::RegionInitEmpty(&region);
    if (got == 1 && RegionFromHrgn(system, &region) && xs::RegionNotEmpty(&region)) {
        // Screen to root coordinates.
        xs::RegionTranslate(&region, -RootRect.x, -RootRect.y);
        RepaintWindowRegion(root, &region);
    }
    xs::RegionUninit(&region);
    EndPaint(hwnd, &ps);
    if (system) DeleteObject(system);
    // Redirected windows reach the root's pixmap for the presenter.
    if ((root = xs::CurrentRootWindow))
        if (xs::ScreenRecord* screen = root->drawable.screen; screen && screen->procs.prepareSource)
            screen->procs.prepareSource(&root->drawable, 0, 0, root->drawable.width, root->drawable.height, 1);
}

}  // namespace

LRESULT CALLBACK VirtualRootWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The server resets the X server: its windows are being torn down.
    if (ResetInProgress) return DefWindowProcW(hwnd, message, wParam, lParam);
    xs::WindowRecord* root = xs::CurrentRootWindow;
    switch (message) {
        case WM_CREATE: return 0;
        case WM_PAINT:
            if (!root) break;
            PaintRoot(hwnd, root);
            return 0;
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
        case WM_MOUSEWHEEL:
        case WM_XBUTTONDOWN:
        case WM_XBUTTONUP:
            if (root) return XWindowWndProc(hwnd, message, wParam, lParam);
            break;
        default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace kvlc::display
