// Message windows of server notices under Wine: the plain text's fit, the buttons that move with
// it, "&Read more", the markdown path's fallback, and the window centred on its monitor.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/LaunchState.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/NoticeViewerWin32.h"
#include "OwnDialogs.h"

namespace {

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

struct Fixture {
    Fixture() {
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
        g_logged.clear();
        LogSink.store(CaptureLog);
    }
    ~Fixture() {
        LogSink.store(nullptr);
        Markdown = 0;
        LaunchState().launchUrl.clear();
    }
};

RECT ChildRect(HWND dialog, int id) {
    RECT rect = {};
    GetWindowRect(GetDlgItem(dialog, id), &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

RECT WindowRect(HWND window) {
    RECT rect = {};
    GetWindowRect(window, &rect);
    return rect;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

std::string Text(HWND window) {
    char16_t text[4096];
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 4096);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

INT_PTR CALLBACK PlainDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// The template's sizes of a message window, before any text changes them.
struct Template {
    RECT text, ok, box, dialog;
};
Template TemplateOf(int32_t id) {
    HWND window = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), FindDialogTemplate(id), nullptr,
                                             PlainDialogProc, 0);
    REQUIRE(window);
    Template t{ChildRect(window, IDC_MESSAGE_TEXT), ChildRect(window, IDOK), ChildRect(window, IDC_MESSAGE_DONT_SHOW),
               WindowRect(window)};
    DestroyWindow(window);
    return t;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "a short notice narrows the text by 70 pixels, a long one widens it and grows at most 600") {
    const Template base = TemplateOf(IDD_MESSAGE_WINDOW);
    struct Case {
        size_t length;
        int dx;
    } cases[] = {{30, -70}, {60, 0}, {201, 100}, {1000, 200}};
    for (const Case& c : cases) {
        INFO(c.length);
        const std::string text(c.length, 'w');
        HWND window = OpenMessageWindow(nullptr, text.c_str(), nullptr, 16, IDD_MESSAGE_WINDOW);
        REQUIRE(window);
        const RECT shown = ChildRect(window, IDC_MESSAGE_TEXT);
        CHECK(Width(shown) == Width(base.text) + c.dx);
        CHECK(Text(GetDlgItem(window, IDC_MESSAGE_TEXT)) == text);
        // The dialog grows with the text; OK keeps its place at the text's right and bottom.
        const int dy = Height(shown) - Height(base.text);
        CHECK(dy <= 600);
        CHECK(Width(WindowRect(window)) == Width(base.dialog) + c.dx);
        CHECK(Height(WindowRect(window)) == Height(base.dialog) + dy);
        CHECK(ChildRect(window, IDOK).left == base.ok.left + c.dx);
        CHECK(ChildRect(window, IDOK).top == base.ok.top + dy);
        CHECK_FALSE(IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_READ_MORE)));
        CHECK(SendDlgItemMessageW(window, IDC_MESSAGE_ICON, STM_GETICON, 0, 0) != 0);
        SendMessageW(GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
        CHECK_FALSE(IsWindow(window));
    }
    // A word that cannot break makes the text no taller than 600 pixels more.
    std::string tall;
    for (int i = 0; i < 700; ++i) tall += "line\n";
    HWND window = OpenMessageWindow(nullptr, tall.c_str(), nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    CHECK(Height(ChildRect(window, IDC_MESSAGE_TEXT)) == Height(base.text) + 600);
    DestroyWindow(window);
}

TEST_CASE_METHOD(Fixture, "the warning window's check box moves down only; Read more opens only web addresses") {
    const Template base = TemplateOf(IDD_MESSAGE_WARNING);
    LaunchState().launchUrl = "file:///etc/passwd";
    showMessageWindow(std::string(30, 'n').c_str(), 48, IDD_MESSAGE_WARNING);
    HWND window = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(window);
    REQUIRE(GetDlgItem(window, IDC_MESSAGE_DONT_SHOW));
    const int dy = Height(ChildRect(window, IDC_MESSAGE_TEXT)) - Height(base.text);
    CHECK(ChildRect(window, IDC_MESSAGE_DONT_SHOW).left == base.box.left);
    CHECK(ChildRect(window, IDC_MESSAGE_DONT_SHOW).top == base.box.top + dy);
    CHECK(IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_READ_MORE)));
    // The address is not a web address: refused with a log line, and the window goes.
    SendMessageW(GetDlgItem(window, IDC_MESSAGE_READ_MORE), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(window));
    CHECK(g_logged.find("not http or https was not opened") != std::string::npos);
    for (HWND open; (open = FindOwnDialog(L"Orvane Kolvix Client"));) DestroyWindow(open);
    Pump();
}

TEST_CASE_METHOD(Fixture, "with Markdown on, a rich edit without the text object model falls back to plain text") {
    Markdown = 1;
    HWND window = OpenMessageWindow(nullptr, "**bold** and *italic*", nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    // Wine's rich edit control has no ITextDocument2: the notice is the plain text.
    CHECK(g_logged.find("Failed to get ITextDocument2 interface.") != std::string::npos);
    CHECK(g_logged.find("Markdown failed. Falling back to plain-text.") != std::string::npos);
    CHECK(IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_TEXT)));
    CHECK(Text(GetDlgItem(window, IDC_MESSAGE_TEXT)) == "**bold** and *italic*");
    CHECK_FALSE(FindWindowExW(window, nullptr, L"RICHEDIT50W", nullptr));
    PostMessageW(window, WM_CLOSE, 0, 0);
    Pump();
    CHECK_FALSE(IsWindow(window));
}

TEST_CASE_METHOD(Fixture, "a message window is centred in its monitor's work area") {
    HWND window = OpenMessageWindow(nullptr, "centred", nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    RECT work = {};
    MONITORINFO info = {sizeof info};
    REQUIRE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info));
    work = info.rcWork;
    const RECT rect = WindowRect(window);
    CHECK(rect.left == work.left + (Width(work) / 2 - Width(rect) / 2));
    CHECK(rect.top == work.top + (Height(work) / 2 - Height(rect) / 2));
    DestroyWindow(window);
}

TEST_CASE_METHOD(Fixture, "a warning window keeps later warnings hidden only when it ends by OK with its box ticked") {
    const struct {
        const char* what;
        bool tick;
        UINT end;  // the command that ends it; 0: its close box
        bool hidden;
    } cases[] = {
        {"OK", false, IDOK, false},
        {"OK with the box ticked", true, IDOK, true},
        {"the close box with the box ticked", true, 0, false},
        {"Escape with the box ticked", true, IDCANCEL, false},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        NoticeWarningShown.store(true);  // as the session layer sets it when it opens the window
        showMessageWindow("warning", 48, IDD_MESSAGE_WARNING);
        HWND window = FindOwnDialog(L"Orvane Kolvix Client");
        REQUIRE(window);
        if (c.tick) SendMessageW(GetDlgItem(window, IDC_MESSAGE_DONT_SHOW), BM_CLICK, 0, 0);
        SendMessageW(window, c.end ? WM_COMMAND : WM_CLOSE, c.end, 0);
        CHECK_FALSE(IsWindow(window));
        CHECK(NoticeWarningShown.load() == c.hidden);
    }
    // A plain notice's OK leaves the warnings' flag alone.
    for (bool shown : {false, true}) {
        NoticeWarningShown.store(shown);
        showMessageWindow("notice", 64, IDD_MESSAGE_WINDOW);
        HWND window = FindOwnDialog(L"Orvane Kolvix Client");
        REQUIRE(window);
        SendMessageW(window, WM_COMMAND, IDOK, 0);
        CHECK(NoticeWarningShown.load() == shown);
    }
    NoticeWarningShown.store(false);
    Pump();
}
