// Win32: the input method of session windows.
#define NOMINMAX
#include <windows.h>

#include <imm.h>

#include "display/DisplayHandlers.h"
#include "display/Ime.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelFocus.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/DesktopSenders.h"

namespace kvlc::display {

namespace {

int32_t SystemResultString(void* context, void* buffer, int32_t bytes) {
    return int32_t(ImmGetCompositionStringW(static_cast<HIMC>(context), GCS_RESULTSTR, buffer, DWORD(bytes)));
}

// The default ANSI code page of the language of the thread's keyboard layout.
UINT KeyboardCodePage() {
    // The low word of the layout handle is the language identifier; thread 0 means the calling
    // thread.
    const LANGID language = LOWORD(reinterpret_cast<ULONG_PTR>(GetKeyboardLayout(0)));
    WCHAR text[8] = {0};
    if (!GetLocaleInfoW(MAKELCID(language, SORT_DEFAULT), LOCALE_IDEFAULTANSICODEPAGE, text, 8)) return CP_ACP;
    UINT page = 0;
    // The locale gives the page as decimal text, so "932" becomes 932. A language without an ANSI
    // page gives "0", which equals CP_ACP.
    for (const WCHAR* c = text; *c >= L'0' && *c <= L'9'; ++c) page = page * 10 + UINT(*c - L'0');
    return page;
}

HWND Target(void* hwnd) { return hwnd ? static_cast<HWND>(hwnd) : GetActiveWindow(); }

int32_t MeasureHalfLine() {
    HDC dc = GetDC(nullptr);
    if (!dc) return 0;
    // The stock font needs no deletion, but the old font must be selected back before the DC is
    // released.
    HGDIOBJ old = SelectObject(dc, GetStockObject(SYSTEM_FONT));
    TEXTMETRICW metrics{};
    const bool measured = GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    // A failure gives 0, which PlaceImeWindow takes as not yet measured, so the next placement
    // tries again.
    return measured ? int32_t(metrics.tmHeight + metrics.tmExternalLeading) / 2 : 0;
}

}  // namespace

void InstallIme() {
    ImeHooks hooks = GetImeHooks();
    hooks.resultString = SystemResultString;
    SetImeHooks(hooks);
}

// Asks for the result's size, fetches it as UTF-16, then converts it in two passes, the first only
// for the length. Two kanji are 4 bytes, so count is 2, and in code page 932 the text is 4 bytes
// long. The terminators are allocated but not counted in the length sent.
void SendImeComposition(void* hwnd) {
    const UINT codePage = KeyboardCodePage();
    const auto resultString = GetImeHooks().resultString;
    HIMC context = ImmGetContext(static_cast<HWND>(hwnd));
    if (!context) return;
    const int32_t bytes = resultString ? resultString(context, nullptr, 0) : 0;
    if (bytes <= 0) {
        ImmReleaseContext(static_cast<HWND>(hwnd), context);
        return;
    }
    auto* wide = static_cast<WCHAR*>(GlobalAlloc(GPTR, SIZE_T(bytes) + 2));
    if (wide) resultString(context, wide, bytes);
    // The context is needed only for the copy; it is released before the test of wide so that a
    // failed allocation does not leak it.
    ImmReleaseContext(static_cast<HWND>(hwnd), context);
    if (!wide) return;
    const int count = bytes / 2;
    const int length = WideCharToMultiByte(codePage, 0, wide, count, nullptr, 0, nullptr, nullptr);
    auto* text = length > 0 ? static_cast<char*>(GlobalAlloc(GPTR, SIZE_T(length) + 1)) : nullptr;
    if (text) {
        WideCharToMultiByte(codePage, 0, wide, count, text, length, nullptr, nullptr);
        // Without a current writer, or with the desktop suspended, the composition is dropped, not
        // kept for later.
        if (WQPRequestWriter::current() && !DesktopSuspended())
            WQPRequestWriter::sendImeString(text, uint32_t(length), codePage);
        GlobalFree(text);
    }
    GlobalFree(wide);
}

void PlaceImeWindow(void* hwnd) {
    if (ImeHalfLineHeight == 0) ImeHalfLineHeight = MeasureHalfLine();
    COMPOSITIONFORM form{};
    form.dwStyle = CFS_POINT;
    int32_t x = 0, y = 0;
    // The spot is read afresh on each call, while the half line is measured once and kept.
    ImeCompositionPoint(MainWindowState.imeSpotX, MainWindowState.imeSpotY, ImeHalfLineHeight, &x, &y);
    form.ptCurrentPos = POINT{x, y};
    HIMC context = ImmGetContext(static_cast<HWND>(hwnd));
    if (!context) return;
    ImmSetCompositionWindow(context, &form);
    ImmReleaseContext(static_cast<HWND>(hwnd), context);
}

void OpenImeIfClosed(void* hwnd) {
    HIMC context = ImmGetContext(static_cast<HWND>(hwnd));
    if (!context) return;
    if (!ImmGetOpenStatus(context)) ImmSetOpenStatus(context, TRUE);
    ImmReleaseContext(static_cast<HWND>(hwnd), context);
}

void CloseIme(void* hwnd) {
    HIMC context = ImmGetContext(static_cast<HWND>(hwnd));
    if (!context) return;
    ImmSetOpenStatus(context, FALSE);
    ImmReleaseContext(static_cast<HWND>(hwnd), context);
}

int32_t IsImeOpen(void* hwnd) {
    // Resolved once, because the context must be released with the same window it was obtained
    // from, even if the active window changes.
    const HWND window = Target(hwnd);
    HIMC context = ImmGetContext(window);
    if (!context) return 0;
    const int32_t open = ImmGetOpenStatus(context) ? 1 : 0;
    ImmReleaseContext(window, context);
    return open;
}

void PostImeToggleKeys(void* hwnd) {
    const HWND window = Target(hwnd);
    // A press and release of virtual key 0 with scan code 0xFE and repeat count 1. The release
    // also sets bits 30 and 31, the previous-state and transition bits of a key-up. Being posted,
    // both are handled after the current message.
    PostMessageW(window, WM_KEYDOWN, 0, 0x00FE0001);
    PostMessageW(window, WM_KEYUP, 0, LPARAM(0xC0FE0001u));
}

void HandleImeMessage(void* hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (DecideImeMode() == 0) return;
    // A spot of (0, 0) counts as not set, and the composition window then stays where the system
    // puts it.
    const bool spotSet = MainWindowState.imeSpotX != 0 || MainWindowState.imeSpotY != 0;
    switch (message) {
        case WM_IME_STARTCOMPOSITION:
            if (spotSet) PlaceImeWindow(hwnd);
            break;
        case WM_IME_COMPOSITION:
            // Placed again at every change of the composition, since the text spot may have moved
            // since the start.
            if (spotSet) PlaceImeWindow(hwnd);
            // One composition message can carry several changes; only the flag for a finished
            // result sends text.
            if (lParam & GCS_RESULTSTR) SendImeComposition(hwnd);
            break;
        case WM_IME_NOTIFY:
            if (wParam != IMN_SETOPENSTATUS) break;
            // The notice does not say which way the state changed, so it is asked for: open posts
            // the toggle keys to this window, closed sends a request instead.
            if (IsImeOpen(hwnd)) {
                OpenImeIfClosed(hwnd);
                PostImeToggleKeys(hwnd);
            } else {
                sendRequestCode14();
            }
            break;
        default: break;
    }
}

}  // namespace kvlc::display
