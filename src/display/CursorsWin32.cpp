// Win32: native cursors from the planes the portable builders make, the current native cursor
// that the session windows show, and the pointer itself. Notifier thread.
#define NOMINMAX
#include <windows.h>

#include "display/CursorNative.h"
#include "display/MonitorLayout.h"

#include <vector>

namespace kvlc::display {

namespace {

// Builds native cursor handles from cursor planes and keeps one of them as the current cursor.
// Making a handle shows nothing: it has to be passed to NativeSetCurrentCursor, and
// PostSetCursorUnderPointer then asks the window under the pointer to apply it. While no handle is
// set, the system arrow stands in. The remaining functions read or move the pointer and convert
// positions; those that return false leave their output parameters untouched.
HCURSOR Current = nullptr;

HWND MainHwnd() { return static_cast<HWND>(MainWindowState.mainWindow); }

HCURSOR Arrow() { return LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)); }

// A 1-bit bitmap of top-down rows of width / 8 bytes (a multiple of 4: the rows need no repacking).
HBITMAP MaskBitmap(const CursorPlanes& p) { return CreateBitmap(p.width, p.height, 1, 1, p.andPlane); }

HBITMAP ColourBitmap(const CursorPlanes& p, HBITMAP mask) {
    struct {
        BITMAPINFOHEADER header;
        // BITMAPINFO ends in a single colour entry, but a 1-bit bitmap reads two, so the header is
        // followed by room for both.
        RGBQUAD colours[2];
    } info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = p.width;
    info.header.biPlanes = 1;
    if (p.colourBits == 32) {
        // A negative height makes the rows top-down. Pixels of 4 bytes need no row padding, so one
        // copy fills the bitmap: 32 x 32 takes 4096 bytes.
        info.header.biHeight = -p.height;
        info.header.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP dib = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, nullptr,
                                       0);
        if (dib && bits) memcpy(bits, p.xorPlane, size_t(p.width) * p.height * 4);
        return dib;
    }
    info.header.biHeight = p.height;  // bottom-up
    info.header.biBitCount = WORD(p.colourBits);
    if (p.colourBits == 1) {
        // RGBQUAD stores blue first, so the low byte of the colour is blue: 0xFF8000 becomes blue
        // 0x00, green 0x80, red 0xFF.
        info.colours[0] = {BYTE(p.background), BYTE(p.background >> 8), BYTE(p.background >> 16), 0};
        info.colours[1] = {BYTE(p.foreground), BYTE(p.foreground >> 8), BYTE(p.foreground >> 16), 0};
    }
    // The screen's DC gives the bitmap the screen's colour format; a fresh memory DC would give a
    // monochrome one.
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBitmap(screen, &info.header, CBM_INIT, p.xorPlane, reinterpret_cast<BITMAPINFO*>(&info),
                                    DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    // The system XORs the colour of transparent pixels onto the screen: a background colour that
    // is not black is cleared there (destination AND NOT mask).
    if (colour && p.colourBits == 1 && p.background != 0) {
        HDC target = CreateCompatibleDC(nullptr), source = CreateCompatibleDC(nullptr);
        HGDIOBJ oldTarget = SelectObject(target, colour), oldSource = SelectObject(source, mask);
        // A set mask bit is blitted as white and a clear one as black, so transparent pixels
        // become 0 and opaque pixels keep their colour.
        BitBlt(target, 0, 0, p.width, p.height, source, 0, 0, 0x00220326);
        // Both bitmaps must leave their DCs before the caller builds the cursor from them and
        // deletes them.
        SelectObject(source, oldSource);
        SelectObject(target, oldTarget);
        DeleteDC(source);
        DeleteDC(target);
    }
    return colour;
}

}  // namespace

void* NativeCreateCursor(const CursorPlanes& p) {
    if (!p.colourBits)
        return CreateCursor(GetModuleHandleW(nullptr), p.hotX, p.hotY, p.width, p.height, p.andPlane, p.xorPlane);
    HBITMAP mask = MaskBitmap(p);
    if (!mask) return nullptr;
    HBITMAP colour = ColourBitmap(p, mask);
    HICON icon = nullptr;
    if (colour) {
        // FALSE asks for a cursor; for an icon the system would ignore the hot spot.
        ICONINFO info{FALSE, DWORD(p.hotX), DWORD(p.hotY), mask, colour};
        icon = CreateIconIndirect(&info);
        // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
        // succeeded.
        DeleteObject(colour);
    }
    DeleteObject(mask);
    return icon;
}

// The flag must match how the handle was made: true for one from CreateIconIndirect, false for one
// from CreateCursor.
void NativeDestroyCursor(void* handle, bool icon) {
    if (!handle) return;
    if (icon)
        DestroyIcon(static_cast<HICON>(handle));
    else
        DestroyCursor(static_cast<HCURSOR>(handle));
}

void* NativeArrowCursor() { return Arrow(); }

void NativeSetCurrentCursor(void* handle) { Current = static_cast<HCURSOR>(handle); }

void* NativeCurrentCursor() { return Current ? Current : Arrow(); }

int PostSetCursorUnderPointer() {
    POINT p;
    if (!GetCursorPos(&p)) return 0;
    HWND window = WindowFromPoint(p);
    // Windows of other threads are left alone, so this has to run on the thread that owns the
    // session windows.
    if (!window || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return 0;
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (window != MainHwnd() && lstrcmpW(name, L"Orvane X Window") != 0 &&
        lstrcmpW(name, L"Orvane Native X Window") != 0)
        return 0;
    return PostMessageW(window, WM_SETCURSOR, 0, 0);
}

bool NativePointerPosition(int32_t* x, int32_t* y) {
    POINT p;
    if (!GetCursorPos(&p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

void NativeMovePointer(int32_t x, int32_t y) { SetCursorPos(x, y); }

// GetFocus sees the calling thread's windows only, so focus in another program reads as null.
bool NativeThreadHasFocus() { return GetFocus() != nullptr; }

bool NativeLeftButtonState() { return GetKeyState(VK_LBUTTON) != 0; }

bool NativeClientSize(void* window, int32_t* width, int32_t* height) {
    RECT r;
    // A client rectangle starts at (0, 0), so its right and bottom are the width and height.
    if (!window || !GetClientRect(static_cast<HWND>(window), &r)) return false;
    *width = r.right;
    *height = r.bottom;
    return true;
}

bool NativeMainClientSize(int32_t* width, int32_t* height) { return NativeClientSize(MainHwnd(), width, height); }

bool NativeMainClientToScreen(int32_t* x, int32_t* y) {
    POINT p{*x, *y};
    if (!MainHwnd() || !ClientToScreen(MainHwnd(), &p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

bool NativeMainScreenToClient(int32_t* x, int32_t* y) {
    POINT p{*x, *y};
    if (!MainHwnd() || !ScreenToClient(MainHwnd(), &p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

}  // namespace kvlc::display
