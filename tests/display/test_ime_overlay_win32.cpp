// The input method and the watermark's overlay windows under Wine on the test Xvfb, over the main
// window of a single-window session made by the root's creation message. The finished composition
// comes from a double of the IME (no input method runs here); everything else is the system's.
#define NOMINMAX
#include <windows.h>

#include <imm.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "CaptureStream.h"
#include "SessionDoubles.h"
#include "SingleWindowSession.h"
#include "display/DisplayHandlers.h"
#include "display/Ime.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/WatermarkOverlay.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

using namespace kvlc::display;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t RootId = 0x00200001, TopId = 0x00200002;

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The IME strings queued (text and code page); `resets` counts the IME notices (sub-code 14).
std::vector<std::pair<std::string, uint32_t>> ImeStrings(CurrentWriter& w, int* resets = nullptr) {
    std::vector<std::pair<std::string, uint32_t>> out;
    while (w.writer.queue()->count() > 0) {
        WQPClientRequest* r = nullptr;
        REQUIRE(w.writer.queue()->pop(r));
        if (auto* ime = dynamic_cast<XMorvoIMEString*>(r)) out.emplace_back(ime->text, ime->codePage);
        if (auto* req = dynamic_cast<XMorvoReq*>(r); req && resets && req->subCode == kMorvoReqImeReset) ++*resets;
        delete r;
    }
    return out;
}

// A single-window session: the main window made by message 1 for a root of 320x200 (which then
// follows the window's size).
struct Session {
    explicit Session(int32_t cjk) {
        window = kvlc::display::test::StartSingleWindowSession(RootId, 320, 200, [cjk] {
            AppliedSettings.cjkProtocol = cjk;
            ImeResetForTest();
        });
    }
    ~Session() {
        SetImeHooks(ImeHooks{});
        kvlc::display::test::EndSingleWindowSession(window);
        ImeResetForTest();
    }
    HWND window = nullptr;
};

// What the IME double gives as the finished composition.
std::u16string Result;
int32_t ResultString(void*, void* buffer, int32_t bytes) {
    const int32_t size = int32_t(Result.size() * 2);
    if (!buffer) return size;
    const int32_t n = size < bytes ? size : bytes;
    memcpy(buffer, Result.data(), size_t(n));
    return n;
}

POINT CompositionPoint(HWND window, DWORD* style) {
    COMPOSITIONFORM form{};
    HIMC context = ImmGetContext(window);
    REQUIRE(context);
    REQUIRE(ImmGetCompositionWindow(context, &form));
    ImmReleaseContext(window, context);
    *style = form.dwStyle;
    return form.ptCurrentPos;
}

int32_t SystemHalfLine() {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, GetStockObject(SYSTEM_FONT));
    TEXTMETRICW m{};
    GetTextMetricsW(dc, &m);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return (m.tmHeight + m.tmExternalLeading) / 2;
}

}  // namespace

TEST_CASE("A finished composition goes to the server in the keyboard's ANSI code page") {
    Session s(1);
    CurrentWriter w;
    SetImeHooks(ImeHooks{ResultString});
    REQUIRE(ImmGetContext(s.window));
    const uint32_t codePage = 1252;  // of the US layout Wine reads from Xvfb's keymap
    struct Case {
        std::u16string composed;
        std::string sent;
    };
    const Case cases[] = {
        {u"kvlc ime", "kvlc ime"},  // ASCII: a byte a character
        {u"caf\u00e9", "caf\xe9"},  // one byte in the code page
        {u"\u65e5\u672c", "??"},    // no mapping: the default character
        {u"", ""},                  // nothing to send
    };
    for (const Case& c : cases) {
        Result = c.composed;
        SendMessageW(s.window, WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
        const auto sent = ImeStrings(w);
        if (c.sent.empty()) {
            CHECK(sent.empty());
        } else {
            REQUIRE(sent.size() == 1);
            CHECK(sent[0].first == c.sent);
            CHECK(sent[0].second == codePage);
        }
    }
    // Without the result flag nothing is sent.
    Result = u"abc";
    SendMessageW(s.window, WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    CHECK(ImeStrings(w).empty());
    // The server's suspension of its X clients (message 55 sub-kind 7) holds no text back (the
    // user's suspension of the session does), nor does the resume.
    for (const uint8_t value : {1, 0}) {
        const uint8_t control[3] = {7, value, 0};
        REQUIRE(HandleDisplayControl(control, 3) == 0);
        SendMessageW(s.window, WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
        CHECK(ImeStrings(w).size() == 1);
    }
}

TEST_CASE("Without \"CJKProtocol\" the main window has no input context and sends nothing") {
    Session s(0);
    CurrentWriter w;
    SetImeHooks(ImeHooks{ResultString});
    Result = u"abc";
    SendMessageW(s.window, WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    CHECK(ImmGetContext(s.window) == nullptr);
    CHECK(ImeMode == 0);
    CHECK(ImeStrings(w).empty());
}

TEST_CASE("The composition window goes to the server's spot") {
    Session s(1);
    DWORD style = 0;
    // No spot: composition messages leave the window where it is.
    HIMC context = ImmGetContext(s.window);
    REQUIRE(context);
    COMPOSITIONFORM start{};
    start.dwStyle = CFS_POINT;
    start.ptCurrentPos = POINT{5, 6};
    ImmSetCompositionWindow(context, &start);
    ImmReleaseContext(s.window, context);
    SendMessageW(s.window, WM_IME_STARTCOMPOSITION, 0, 0);
    POINT p = CompositionPoint(s.window, &style);
    CHECK((p.x == 5 && p.y == 6));

    MainWindowState.imeSpotX = 100;
    MainWindowState.imeSpotY = 200;
    SendMessageW(s.window, WM_IME_STARTCOMPOSITION, 0, 0);
    p = CompositionPoint(s.window, &style);
    CHECK(style == CFS_POINT);
    CHECK((p.x == 107 && p.y == 200 + SystemHalfLine()));
    CHECK(ImeHalfLineHeight > 0);

    WindowMode.store(1);
    PlaceImeWindow(s.window);
    p = CompositionPoint(s.window, &style);
    WindowMode.store(0);
    CHECK((p.x == 99 && p.y == 187));
}

// Runs alone (its own test entry): a focus change closes the IME and sends the IME notice.
TEST_CASE("The IME's open state: toggle keys when it opens, the IME notice when it closes", "[focus]") {
    Session s(1);
    CurrentWriter w;
    // The window's activation and focus notices arrive first. A late one still closes the IME
    // (with a notice), so no message is pumped between setting the state and the counted notice.
    for (int i = 0; i < 5; ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        Pump();
    }
    CloseIme(s.window);
    CHECK(IsImeOpen(s.window) == 0);
    OpenImeIfClosed(s.window);
    REQUIRE(IsImeOpen(s.window) == 1);

    // The open notice: the two toggle keys posted to the window (last, after any the opening
    // itself posted), and no IME notice.
    int resets = 0;
    ImeStrings(w);
    SendMessageW(s.window, WM_IME_NOTIFY, IMN_SETOPENSTATUS, 0);
    ImeStrings(w, &resets);
    CHECK(resets == 0);
    MSG msg;
    std::vector<std::pair<UINT, LPARAM>> keys;
    while (PeekMessageW(&msg, s.window, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) keys.emplace_back(msg.message, msg.lParam);
    REQUIRE(keys.size() >= 2);
    CHECK(std::vector<std::pair<UINT, LPARAM>>(keys.end() - 2, keys.end()) ==
          std::vector<std::pair<UINT, LPARAM>>{{WM_KEYDOWN, 0x00FE0001}, {WM_KEYUP, LPARAM(0xC0FE0001u)}});

    // The close notice: sub-code 14 to the server.
    CloseIme(s.window);
    REQUIRE(IsImeOpen(s.window) == 0);
    ImeStrings(w);
    SendMessageW(s.window, WM_IME_NOTIFY, IMN_SETOPENSTATUS, 0);
    ImeStrings(w, &resets);
    CHECK(resets == 1);
}

TEST_CASE("Overlay windows: made on demand with the window's outer size, gone when it is unmapped") {
    Session s(0);
    xs::WindowRecord* root = xs::CurrentRootWindow;
    HWND overlay = static_cast<HWND>(GetOverlayWindow(s.window));
    REQUIRE(overlay);
    CHECK(GetOverlayWindow(s.window) == overlay);
    CHECK(GetParent(overlay) == s.window);
    CHECK((GetWindowLongW(overlay, GWL_EXSTYLE) & (WS_EX_LAYERED | WS_EX_TRANSPARENT)) ==
          (WS_EX_LAYERED | WS_EX_TRANSPARENT));
    CHECK((GetWindowLongW(overlay, GWL_STYLE) & (WS_CHILD | WS_VISIBLE)) == (WS_CHILD | WS_VISIBLE));
    WCHAR name[64] = {0};
    GetClassNameW(overlay, name, 64);
    CHECK(std::u16string(reinterpret_cast<const char16_t*>(name)) == u"Orvane X Window");
    RECT r{};
    GetClientRect(overlay, &r);
    // The root follows the main window here (scaling mode 2): the overlay has the root's size.
    CHECK((r.right == root->drawable.width && r.bottom == root->drawable.height));
    CHECK(GetOverlayWindow(nullptr) == nullptr);

    // The watermark changed: the overlay is redrawn and handed to the capture code.
    SessionWindow().clear();
    RefreshWatermarks();
    CHECK(SessionWindow().named("updateWatermarkOverlay").size() == 1);

    // A top-level of 300x200 with a border of 2 on a native window of its own.
    const uint8_t create[] = {uint8_t(TopId),
                              uint8_t(TopId >> 8),
                              uint8_t(TopId >> 16),
                              uint8_t(TopId >> 24),
                              uint8_t(RootId),
                              uint8_t(RootId >> 8),
                              uint8_t(RootId >> 16),
                              uint8_t(RootId >> 24),
                              0,
                              10,
                              0,
                              10,
                              0,
                              44,
                              1,
                              200,
                              0,
                              2,
                              0,
                              0,
                              0,
                              0,
                              0};
    REQUIRE(HandleCreateWindow(create, sizeof create) == 0);
    xs::WindowRecord* top = LookupWindowId(TopId);
    REQUIRE(top);
    HWND native = CreateWindowExW(0, L"Orvane X Window", nullptr, WS_POPUP, 0, 0, 400, 300, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    REQUIRE(native);
    SetWindowLongPtrW(native, GWLP_USERDATA, LONG_PTR(TopId));
    top->hwnd = native;
    CHECK(GetOverlayWindow(native) == nullptr);  // not mapped
    const uint8_t id[4] = {uint8_t(TopId), uint8_t(TopId >> 8), uint8_t(TopId >> 16), uint8_t(TopId >> 24)};
    REQUIRE(HandleMapWindow(id, 4) == 0);
    HWND topOverlay = static_cast<HWND>(GetOverlayWindow(native));
    REQUIRE(topOverlay);
    GetWindowRect(topOverlay, &r);
    RECT parent{};
    GetWindowRect(native, &parent);
    CHECK((r.left == parent.left && r.top == parent.top && r.right - r.left == 304 && r.bottom - r.top == 204));
    REQUIRE(HandleUnmapWindow(id, 4) == 0);
    CHECK(GetOverlayWindow(native) == nullptr);
    CHECK_FALSE(IsWindow(topOverlay));
    CHECK(top->overlayHwnd == nullptr);
    top->hwnd = nullptr;
    DestroyWindow(native);

    // The main window went: its overlay went with it and is made again for a new one.
    DestroyOverlayWindow(root);
    CHECK_FALSE(IsWindow(overlay));
}

TEST_CASE("Whether a layered child's pixels show on this X server (noted, not required)") {
    Session s(0);
    ShowWindow(s.window, SW_SHOWNORMAL);
    SetWindowPos(s.window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    Pump();
    HWND overlay = static_cast<HWND>(GetOverlayWindow(s.window));
    REQUIRE(overlay);
    // A premultiplied opaque red square of 32x32.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 32;
    info.bmiHeader.biHeight = -32;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    HDC memory = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    REQUIRE(bitmap);
    for (int i = 0; i < 32 * 32; ++i) static_cast<uint32_t*>(bits)[i] = 0xFFFF0000u;
    HGDIOBJ old = SelectObject(memory, bitmap);
    POINT origin{0, 0};
    SIZE size{32, 32};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    const BOOL updated = UpdateLayeredWindow(overlay, nullptr, nullptr, &size, memory, &origin, 0, &blend, ULW_ALPHA);
    Pump();
    Sleep(200);
    Pump();
    POINT corner{0, 0};
    ClientToScreen(s.window, &corner);
    auto screenPixel = [&corner] {
        HDC screen = GetDC(nullptr);
        const COLORREF pixel = GetPixel(screen, corner.x + 16, corner.y + 16);
        ReleaseDC(nullptr, screen);
        return pixel;
    };
    const COLORREF layered = screenPixel();
    // The same square drawn by a plain child, to tell the read-back apart from the layered window.
    DestroyOverlayWindow(xs::CurrentRootWindow);
    WNDCLASSW red{};
    red.lpfnWndProc = DefWindowProcW;
    red.hInstance = GetModuleHandleW(nullptr);
    red.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
    red.lpszClassName = L"RedChild";
    RegisterClassW(&red);
    HWND plain = CreateWindowExW(0, L"RedChild", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 32, 32, s.window, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    REQUIRE(plain);
    UpdateWindow(plain);
    Pump();
    Sleep(200);
    Pump();
    const COLORREF drawn = screenPixel();
    DestroyWindow(plain);
    WARN("UpdateLayeredWindow on the child overlay " << (updated ? "succeeded" : "failed") << "; the pixel under it 0x"
                                                     << std::hex << layered << ", under a plain child drawn red 0x"
                                                     << drawn << " (red reads 0xff)");
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
}
