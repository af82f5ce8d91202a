// Win32: the 48-pixel logo banner that branded dialogs place at their top (class
// "TavmerLogoHeader"), with its help button.
#define NOMINMAX
#include <windows.h>

#include "shell/LogoHeaderWin32.h"

#include "../../resources/resource.h"
#include <new>

#include "foundation/util/SettingsStore.h"

namespace {

constexpr UINT_PTR kHotTimer = 200;

// One per window: allocated at WM_NCCREATE, kept in the window's extra bytes and deleted at
// WM_NCDESTROY together with both bitmaps.
struct LogoHeaderState {
    HBITMAP banner;
    HBITMAP sprite;
    bool hideHelp;
    RECT help;
    int buttonState;  // 0 normal, 1 hot, 2 pressed
    UINT_PTR timer;
};

// Null before WM_NCCREATE has stored the state and after WM_NCDESTROY has cleared it, so message
// handlers test it.
LogoHeaderState* StateOf(HWND window) { return reinterpret_cast<LogoHeaderState*>(GetWindowLongPtrW(window, 0)); }

// Hidden either for all banners by the setting or for a single one by its lowest style bit.
bool HelpHidden(HWND window) {
    return SettingsGetInt("ShowClientHelpMenu", 1) == 0 || (GetWindowLongW(window, GWL_STYLE) & 0x1) != 0;
}

bool OverHelp(const LogoHeaderState* state, LPARAM lParam) {
    // The casts to short keep the sign: a coordinate word of 0xFFFF means -1, not 65535.
    POINT p = {short(LOWORD(lParam)), short(HIWORD(lParam))};
    return !state->hideHelp && PtInRect(&state->help, p);
}

void SetButtonState(HWND window, LogoHeaderState* state, int value) {
    // Without this test, mouse messages that change nothing would still cause a repaint.
    if (state->buttonState == value) return;
    state->buttonState = value;
    InvalidateRect(window, &state->help, FALSE);
}

void Paint(HWND window, LogoHeaderState* state) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    // Read again at each paint, and OverHelp uses the stored value, so the clickable area agrees
    // with what was last drawn.
    state->hideHelp = HelpHidden(window);
    HDC source = CreateCompatibleDC(dc);
    if (source && state->banner) {
        BITMAP info;
        GetObjectW(state->banner, sizeof info, &info);
        HGDIOBJ old = SelectObject(source, state->banner);
        RECT client;
        GetClientRect(window, &client);
        BitBlt(dc, 0, 0, client.right, client.bottom, source, 0, 0, SRCCOPY);
        SelectObject(source, old);
    }
    if (source && state->sprite && !state->hideHelp) {
        HGDIOBJ old = SelectObject(source, state->sprite);
        // The sprite stacks the 20 by 20 pictures 21 rows apart, so state 2 is taken from row 42.
        // Magenta pixels are left out and the banner shows through.
        TransparentBlt(dc, state->help.left, state->help.top, 20, 20, source, 0, state->buttonState * 21, 20, 20,
                       RGB(255, 0, 255));
        // The bitmap is selected out again before the DC is deleted; a bitmap still selected into
        // a DC cannot be deleted later.
        SelectObject(source, old);
    }
    if (source) DeleteDC(source);
    EndPaint(window, &paint);
}

LRESULT CALLBACK logoHeaderWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LogoHeaderState* state = StateOf(window);
    switch (message) {
        case WM_NCCREATE: {
            HINSTANCE instance = GetModuleHandleW(nullptr);
            state = new (std::nothrow) LogoHeaderState{};
            // Returning FALSE makes the window creation fail, so no window lives on without its
            // state.
            if (!state) return FALSE;
            state->banner = static_cast<HBITMAP>(
                LoadImageW(instance, MAKEINTRESOURCEW(IDB_LOGO_BANNER), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
            state->sprite = static_cast<HBITMAP>(
                LoadImageW(instance, MAKEINTRESOURCEW(IDB_HELP_BUTTON), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
            SetWindowLongPtrW(window, 0, reinterpret_cast<LONG_PTR>(state));
            // Goes on to DefWindowProcW, whose result lets the creation continue.
            break;
        }
        case WM_CREATE: {
            RECT client;
            GetClientRect(window, &client);
            // A 20 by 20 square, 10 pixels from the top and right edges: in a client area 400 wide
            // it spans 370 to 390 across and 10 to 30 down.
            SetRect(&state->help, client.right - 30, client.top + 10, client.right - 10, client.top + 30);
            state->hideHelp = HelpHidden(window);
            return 0;
        }
        case WM_PAINT:
            if (!state) break;
            Paint(window, state);
            return 0;
        case WM_MOUSEMOVE:
            if (!state) break;
            if (OverHelp(state, lParam)) {
                if (state->buttonState == 0) {
                    SetButtonState(window, state, 1);
                    // A pointer that leaves the window sends it no more WM_MOUSEMOVE, so the hot
                    // look is ended by polling every 250 ms. Setting the same timer id again
                    // replaces the running timer.
                    state->timer = SetTimer(window, kHotTimer, 250, nullptr);
                }
            } else if (state->buttonState == 1) {
                SetButtonState(window, state, 0);
            }
            return 0;
        case WM_TIMER:
            if (state && wParam == kHotTimer) {
                POINT p;
                GetCursorPos(&p);
                ScreenToClient(window, &p);
                // Also resets a pressed button, because the mouse is not captured and its release
                // outside the window would go unseen here.
                if (!PtInRect(&state->help, p)) {
                    SetButtonState(window, state, 0);
                    KillTimer(window, kHotTimer);
                    state->timer = 0;
                }
            }
            return 0;
        case WM_LBUTTONDOWN:
            if (state && OverHelp(state, lParam)) {
                SetButtonState(window, state, 2);
                // Sent synchronously, so the parent finishes its help command before this returns.
                // The state is not touched afterwards.
                SendMessageW(GetParent(window), WM_COMMAND, IDHELP, 0);
            }
            return 0;
        case WM_LBUTTONUP:
            if (state && state->buttonState == 2) SetButtonState(window, state, 1);
            return 0;
        case WM_NCDESTROY:
            if (state) {
                if (state->banner) DeleteObject(state->banner);
                if (state->sprite) DeleteObject(state->sprite);
                if (state->timer) KillTimer(window, kHotTimer);
                delete state;
                // Messages after this one find a null state instead of a freed one.
                SetWindowLongPtrW(window, 0, 0);
            }
            break;
        default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool RegisterLogoHeaderClass(HINSTANCE instance) {
    WNDCLASSW windowClass = {};
    // A global class can be found by dialogs created with another module's instance handle.
    windowClass.style = CS_GLOBALCLASS;
    windowClass.lpfnWndProc = logoHeaderWndProc;
    // Room for the one 64-bit state pointer kept at offset 0.
    windowClass.cbWndExtra = 8;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = L"TavmerLogoHeader";
    return RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}
