// Win32: the display layer's window classes. The classes of the window modes and tools not built
// yet have procedures that only do the system's default.
#define NOMINMAX
#include <windows.h>

#include "display/InitDisplay.h"
#include "display/XWindowsWin32.h"

namespace kvlc::display {

namespace {

LRESULT CALLBACK DefaultWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

struct ClassEntry {
    const wchar_t* name;
    UINT style;
    bool nullBrush, arrow, main;
    WNDPROC procedure;  // null: the default
};

const ClassEntry Classes[] = {
    {L"Orvane Virtual Root Window", 0, true, false, false, VirtualRootWndProc},
    {L"Orvane X Window", CS_OWNDC | CS_NOCLOSE, true, false, false, XWindowWndProc},
    {L"Orvane Native X Window", CS_OWNDC, true, false, false, NativeXWindowWndProc},
    {L"Orvane Toggle Window", CS_OWNDC | CS_DBLCLKS, false, false, false},
    {L"ZelMainWindow", CS_OWNDC, false, true, true},
    {L"Orvane Auto Scroll Window", CS_OWNDC, false, true, false},
    {L"Orvane Panning Icon Window", CS_OWNDC, false, true, false},
};

}  // namespace

void RegisterDisplayClasses(void* instance, void* mainWindowProcedure) {
    for (const ClassEntry& c : Classes) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = c.style;
        wc.lpfnWndProc = c.main        ? reinterpret_cast<WNDPROC>(mainWindowProcedure)
                         : c.procedure ? c.procedure
                                       : DefaultWndProc;
        wc.cbWndExtra = 8;
        wc.hInstance = static_cast<HINSTANCE>(instance);
        wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(100));
        wc.hCursor = c.arrow ? LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)) : nullptr;
        wc.hbrBackground = c.nullBrush ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)) : nullptr;
        wc.lpszClassName = c.name;
        RegisterClassExW(&wc);  // a failure leaves that class out
    }
}

}  // namespace kvlc::display
