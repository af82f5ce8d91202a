// Win32: the branded message box, made from the system's box under a computer-based-training
// hook that subclasses it as it is created.
#define NOMINMAX
#include <windows.h>

#include "shell/BrandedMessageBoxWin32.h"

#include <algorithm>

namespace {

constexpr int kBannerHeight = 48;
constexpr int kMinimumWidth = 300;
const wchar_t kOriginalProc[] = L"KvlcBrandedBoxProc";
const wchar_t kBoxType[] = L"KvlcBrandedBoxType";

// Per-thread state of the box being made; one hook per thread serves nested boxes too.
struct HookState {
    HHOOK hook = nullptr;
    HWND box = nullptr;
    bool subclassed = false;
    UINT type = 0;
};
thread_local HookState* t_state = nullptr;

// The hook reads the state through this plain function: g++ reaches a thread_local through a
// call of __tls_get_addr that it assumes keeps %rdi and %rsi, which the Microsoft calling
// convention of the hook keeps live, so reading it inside the hook corrupted the hook's arguments.
__attribute__((noinline)) HookState* CurrentHookState() { return t_state; }

LRESULT CALLBACK BrandedBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto original = reinterpret_cast<WNDPROC>(GetPropW(box, kOriginalProc));
    if (!original) return DefWindowProcW(box, message, wParam, lParam);
    if (message == WM_INITDIALOG) {
        const LRESULT result = CallWindowProcW(original, box, message, wParam, lParam);
        RECT frame;
        GetWindowRect(box, &frame);
        const int width = std::max<int>(frame.right - frame.left, kMinimumWidth);
        SetWindowPos(box, nullptr, 0, 0, width, frame.bottom - frame.top + kBannerHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            RECT r;
            GetWindowRect(child, &r);
            MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&r), 2);
            SetWindowPos(child, nullptr, r.left, r.top + kBannerHeight, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        RECT client;
        GetClientRect(box, &client);
        CreateWindowExW(0, L"TavmerLogoHeader", L"", WS_CHILD | WS_VISIBLE | 0x1, 0, 0, client.right, kBannerHeight,
                        box, nullptr, GetModuleHandleW(nullptr), nullptr);
        const UINT type = UINT(reinterpret_cast<UINT_PTR>(GetPropW(box, kBoxType)));
        HWND focus = nullptr;
        if (type & MB_DEFBUTTON2) {
            focus = GetDlgItem(box, IDNO);
            if (!focus) focus = GetDlgItem(box, IDCANCEL);
        } else if ((type & MB_DEFBUTTON3) && (type & 3)) {
            focus = GetDlgItem(box, IDCANCEL);
        }
        if (focus) {
            SetFocus(focus);
            return FALSE;
        }
        return result;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        const int id = LOWORD(wParam);
        if (id == IDOK || id == IDCANCEL || id == IDYES || id == IDNO) {
            EndDialog(box, id);
            return 0;
        }
        if (id == IDHELP) return 0;
    }
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
        RemovePropW(box, kOriginalProc);
        RemovePropW(box, kBoxType);
        return CallWindowProcW(original, box, message, wParam, lParam);
    }
    return CallWindowProcW(original, box, message, wParam, lParam);
}

LRESULT CALLBACK BrandingHook(int code, WPARAM wParam, LPARAM lParam) {
    HookState* state = CurrentHookState();
    if (state && code == HCBT_CREATEWND) {
        HWND window = reinterpret_cast<HWND>(wParam);
        const auto* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam);
        const bool isBox = create && create->lpcs && !IS_INTRESOURCE(create->lpcs->lpszClass) &&
                           lstrcmpiW(create->lpcs->lpszClass, L"#32770") == 0;
        const bool isBoxAtom = create && create->lpcs && create->lpcs->lpszClass == MAKEINTRESOURCEW(32770);
        if (!state->box && (isBox || isBoxAtom)) {
            state->box = window;
        } else if (state->box && !state->subclassed) {
            // The box's first control: the box exists, its dialog initialisation is still ahead.
            state->subclassed = true;
            SetPropW(state->box, kBoxType, reinterpret_cast<HANDLE>(UINT_PTR(state->type)));
            SetPropW(state->box, kOriginalProc, reinterpret_cast<HANDLE>(GetWindowLongPtrW(state->box, GWLP_WNDPROC)));
            SetWindowLongPtrW(state->box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BrandedBoxProc));
        }
    }
    return CallNextHookEx(state ? state->hook : nullptr, code, wParam, lParam);
}

}  // namespace

int brandedMessageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    HookState state;
    state.type = type;
    HookState* previous = t_state;
    state.hook = previous ? previous->hook : SetWindowsHookExW(WH_CBT, BrandingHook, nullptr, GetCurrentThreadId());
    t_state = &state;
    const int result = MessageBoxW(owner, reinterpret_cast<const wchar_t*>(text),
                                   reinterpret_cast<const wchar_t*>(caption), type);
    if (!previous && state.hook) UnhookWindowsHookEx(state.hook);
    t_state = previous;
    return result;
}
