// Win32: the root's device context origin and the main window's resume.
#define NOMINMAX
#include <windows.h>

#include "display/DisplayNative.h"

namespace kvlc::display {

void SetRootDCOrigin(void* hdc, int x, int y, int dx, int dy) {
    HDC dc = static_cast<HDC>(hdc);
    SetWindowOrgEx(dc, x, y, nullptr);
    OffsetClipRgn(dc, dx, dy);
    SelectObject(dc, GetStockObject(NULL_BRUSH));
}

void ResumeMainWindow(void* hwnd, bool maximise) {
    if (!hwnd) return;
    if (maximise)
        ShowWindow(static_cast<HWND>(hwnd), SW_SHOWMAXIMIZED);
    else
        PostMessageW(static_cast<HWND>(hwnd), WM_EXITSIZEMOVE, 0, 0);
}

}  // namespace kvlc::display
