// Win32: the viewer's pointer marker, a small child window of the main window.
#define NOMINMAX
#include <windows.h>

#include "display/CursorNative.h"
#include "display/Cursors.h"
#include "display/DisplayNative.h"
#include "display/MainWindowWin32.h"
#include "foundation/util/AppliedSettings.h"

namespace kvlc::display {

namespace {

constexpr int MarkerSize = 8;

struct MarkerRecord {
    HWND window = nullptr;
    HWND owner = nullptr;  // the main window it was made for
    bool classRegistered = false;
    // In the main window's client coordinates, as the marker is its child.
    int32_t x = 32, y = 32;
} Marker;

LRESULT CALLBACK MarkerWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        // With a size of 8 this is a 4 by 4 white square at (2, 2); the black class brush leaves a
        // border of 2 pixels, so the marker shows on light and dark content.
        PatBlt(dc, 2, 2, MarkerSize - 4, MarkerSize - 4, WHITENESS);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool RegisterMarkerClass() {
    if (Marker.classRegistered) return true;
    WNDCLASSW c{};
    c.style = CS_NOCLOSE | CS_OWNDC;
    c.lpfnWndProc = MarkerWndProc;
    c.hInstance = DisplayInstance();
    c.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    c.lpszClassName = L"Orvane SC";
    // A class that already exists counts as success, as the window can be created from it all the
    // same.
    Marker.classRegistered = RegisterClassW(&c) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    return Marker.classRegistered;
}

// The marker of the current main window (made when missing); null without one.
HWND MarkerWindow() {
    const HWND main = MainHwnd();
    if (!main) return nullptr;
    // Reused only while it belongs to the current main window and still exists: Windows destroys a
    // child together with its parent, which leaves a stale handle here.
    if (Marker.window && Marker.owner == main && IsWindow(Marker.window)) return Marker.window;
    if (!RegisterMarkerClass()) return nullptr;
    // A new marker starts at (32, 32); a position stored earlier is not carried over.
    Marker.x = Marker.y = 32;
    // Made without WS_VISIBLE, so it stays hidden until ShowPointerMarker shows it.
    Marker.window = CreateWindowExW(0, L"Orvane SC", L"", WS_CHILD | WS_CLIPSIBLINGS, Marker.x, Marker.y, MarkerSize,
                                    MarkerSize, main, nullptr, DisplayInstance(), nullptr);
    Marker.owner = Marker.window ? main : nullptr;
    return Marker.window;
}

void Place() {
    // HWND_TOP raises the marker above its sibling windows with each move, and SWP_NOACTIVATE
    // leaves the activation where it was.
    if (Marker.window) SetWindowPos(Marker.window, HWND_TOP, Marker.x, Marker.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace

// The Direct2D presenter draws the marker into its frames instead of the window.
void ShowPointerMarker() {
    if (AppliedSettings.scalerKind != 0) {
        SetD2DPointerMarker(PointerState.markerX, PointerState.markerY);
        return;
    }
    if (HWND marker = MarkerWindow()) ShowWindow(marker, SW_SHOWNOACTIVATE);
}

void HidePointerMarker() {
    if (AppliedSettings.scalerKind != 0) {
        // WindowDrawing passes the marker on only when both coordinates are at least 0, so -1
        // removes it from the next frame.
        SetD2DPointerMarker(-1, -1);
        return;
    }
    // Uses the stored handle rather than MarkerWindow, which would create a window just to hide
    // it.
    if (Marker.window && IsWindow(Marker.window)) ShowWindow(Marker.window, SW_HIDE);
}

bool PointerMarkerShown() {
    // IsWindowVisible also needs every ancestor visible, so a hidden main window gives false.
    return Marker.window && Marker.owner == MainHwnd() && IsWindow(Marker.window) && IsWindowVisible(Marker.window);
}

void MovePointerMarkerTo(int32_t x, int32_t y) {
    Marker.x = x;
    Marker.y = y;
    Place();
}

// Nothing is clamped: from (32, 32) a step of (5, -40) gives (37, -8), partly outside the client
// area, and a later step starts from there.
void MovePointerMarkerBy(int32_t dx, int32_t dy) {
    Marker.x += dx;
    Marker.y += dy;
    Place();
}

}  // namespace kvlc::display
