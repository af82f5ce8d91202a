// Message windows of server notices under Wine: the plain text's fit, the buttons that move with
// it, "&Read more", markdown drawn in Wine's rich edit control, and the window centred on its
// monitor.
#define NOMINMAX
#include <windows.h>
#include <richedit.h>

#include <catch2/catch.hpp>

#include <cstring>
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

// Opens message windows on the test's own thread, reads their geometry, text and formats back with
// window messages, and compares the sizes with those of the untouched dialog template. Windows
// come either from OpenMessageWindow, which hands back the handle, or from showMessageWindow,
// after which FindOwnDialog looks the window up by its title. Log text gathers in this string
// through CaptureLog, so a case can check for a refusal or a failed drawing. Sent messages have
// done their work when the call returns, while posted ones need Pump before the result can be
// checked.
std::string g_logged;
// Appends by the given length, so the text does not have to end with a zero.
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

// The log sink, the Markdown setting and the launch address are shared by the whole process, so
// the destructor puts them back, also when a failed REQUIRE leaves the case early by an exception.
// NoticeWarningShown is not among them: the case that uses it resets it itself.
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

RECT ChildRect(HWND dialog, HWND child) {
    RECT rect = {};
    GetWindowRect(child, &rect);
    // Two points make up one RECT, so both corners go from screen to client coordinates of the
    // dialog. The result no longer depends on where the dialog stands and can be compared between
    // two windows.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}
RECT ChildRect(HWND dialog, int id) { return ChildRect(dialog, GetDlgItem(dialog, id)); }

RECT WindowRect(HWND window) {
    RECT rect = {};
    GetWindowRect(window, &rect);
    return rect;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

std::string Text(HWND window) {
    char16_t text[4096];
    // At most 4095 characters are read, the last place being for the ending zero; the longest text
    // compared here has 1000.
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 4096);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

void Pump() {
    MSG msg;
    // Ends as soon as the queue is empty and does not wait for messages still to come.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The rich edit's text, paragraph marks as "\n".
std::string RichText(HWND edit) {
    const int length = GetWindowTextLengthW(edit);
    std::u16string text(size_t(length) + 1, u'\0');
    // The length asked for beforehand may be larger than the text, so the string is cut to what
    // was really copied.
    text.resize(size_t(GetWindowTextW(edit, reinterpret_cast<wchar_t*>(text.data()), length + 1)));
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A "\r\n" pair loses its "\r" here and a lone "\r" becomes "\n" below, so either kind of
        // paragraph mark gives exactly one "\n".
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        out += text[i] == u'\r' ? "\n" : WideToUtf8(&text[i], 1);
    }
    return out;
}

// The character position of `word` in the control.
LONG Find(HWND edit, const char* word) {
    const std::u16string wide = Utf8ToWide(word, strlen(word));
    FINDTEXTEXW find = {};
    // From 0 to -1 means the whole text, wherever the selection stands.
    find.chrg = {0, -1};
    find.lpstrText = reinterpret_cast<const wchar_t*>(wide.c_str());
    // Gives the first match, also inside a longer word, so the callers pick words whose first
    // occurrence is the one they mean.
    const LONG at = LONG(SendMessageW(edit, EM_FINDTEXTEXW, FR_DOWN | FR_MATCHCASE, reinterpret_cast<LPARAM>(&find)));
    // Stops the case here, so no caller goes on with -1 as a position.
    REQUIRE(at >= 0);
    return at;
}

CHARFORMAT2W CharFormatAt(HWND edit, LONG cp) {
    // The format asked for is that of the selection, so exactly one character is selected; a wider
    // one could mix several formats. The control's selection stays moved afterwards.
    SendMessageW(edit, EM_SETSEL, cp, cp + 1);
    CHARFORMAT2W format = {};
    // The control tells the versions of this structure apart by their size, so it must be set
    // before the message is sent.
    format.cbSize = sizeof format;
    SendMessageW(edit, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format;
}

PARAFORMAT2 ParaFormatAt(HWND edit, LONG cp) {
    // An empty selection is enough, as paragraph formats belong to the whole paragraph around the
    // caret.
    SendMessageW(edit, EM_SETSEL, cp, cp);
    PARAFORMAT2 format = {};
    format.cbSize = sizeof format;
    SendMessageW(edit, EM_GETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&format));
    return format;
}

// True for WM_INITDIALOG lets the dialog manager set the focus; false for the rest leaves them to
// its default handling. Nothing here resizes a control, so the template's own sizes remain.
INT_PTR CALLBACK PlainDialogProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// The template's sizes of a message window, before any text changes them.
struct Template {
    RECT text, ok, box, dialog;
};
Template TemplateOf(int32_t id) {
    HWND window = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), FindDialogTemplate(id), nullptr,
                                             PlainDialogProc, 0);
    REQUIRE(window);
    // Measured before the window is destroyed, as the handles are of no use afterwards. The check
    // box's place is used by the warning window's case only.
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
        // Pixels added to the template's width, for the text and the whole dialog alike: 30
        // characters give -70, 1000 give 200.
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
        // No launch address is set in this case; the warning window's case sets one and expects
        // the button to show.
        CHECK_FALSE(IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_READ_MORE)));
        CHECK(SendDlgItemMessageW(window, IDC_MESSAGE_ICON, STM_GETICON, 0, 0) != 0);
        // Sent, not posted: the click is handled before the call returns, so the window must
        // already be gone on the next line.
        SendMessageW(GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
        CHECK_FALSE(IsWindow(window));
    }
    // A word that cannot break makes the text no taller than 600 pixels more.
    std::string tall;
    // 700 short lines need far more than the allowed height, so the growth must stop at exactly
    // 600 and not merely stay below it.
    for (int i = 0; i < 700; ++i) tall += "line\n";
    HWND window = OpenMessageWindow(nullptr, tall.c_str(), nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    CHECK(Height(ChildRect(window, IDC_MESSAGE_TEXT)) == Height(base.text) + 600);
    DestroyWindow(window);
}

TEST_CASE_METHOD(Fixture, "the warning window's check box moves down only; Read more opens only web addresses") {
    const Template base = TemplateOf(IDD_MESSAGE_WARNING);
    // An address is needed for the button to show, and one that is not http or https lets the
    // click be tested without starting a browser.
    LaunchState().launchUrl = "file:///etc/passwd";
    showMessageWindow(std::string(30, 'n').c_str(), 48, IDD_MESSAGE_WARNING);
    HWND window = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(window);
    REQUIRE(GetDlgItem(window, IDC_MESSAGE_DONT_SHOW));
    const int dy = Height(ChildRect(window, IDC_MESSAGE_TEXT)) - Height(base.text);
    // In the case above 30 characters narrow the text, so an unchanged left edge shows that the
    // box takes no part in the change of width.
    CHECK(ChildRect(window, IDC_MESSAGE_DONT_SHOW).left == base.box.left);
    CHECK(ChildRect(window, IDC_MESSAGE_DONT_SHOW).top == base.box.top + dy);
    CHECK(IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_READ_MORE)));
    // The address is not a web address: refused with a log line, and the window goes.
    SendMessageW(GetDlgItem(window, IDC_MESSAGE_READ_MORE), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(window));
    CHECK(g_logged.find("not http or https was not opened") != std::string::npos);
    // Closes whatever windows with this title are left, so that the next search by title does not
    // find an old one.
    for (HWND open; (open = FindOwnDialog(L"Orvane Kolvix Client"));) DestroyWindow(open);
    Pump();
}

TEST_CASE_METHOD(Fixture, "with Markdown on, the notice is drawn in a rich edit control in place of the text") {
    // Must be set before the window is opened: by the time OpenMessageWindow returns, the rich
    // edit has already taken the text's place.
    Markdown = 1;
    const Template base = TemplateOf(IDD_MESSAGE_WINDOW);
    HWND window = OpenMessageWindow(nullptr,
                                    "# Title\n\n**bold** and *italic* ~~gone~~ `code` [site](file:///etc/passwd)\n\n"
                                    "1. alpha\n2. beta\n\n- dot\n\n> quoted\n",
                                    nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    CHECK(g_logged.find("Markdown failed") == std::string::npos);
    CHECK_FALSE(IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_TEXT)));
    HWND edit = FindWindowExW(window, nullptr, L"RICHEDIT50W", nullptr);
    REQUIRE(edit);
    CHECK(IsWindowVisible(edit));
    const std::string text = RichText(edit);
    CHECK(text.find("Title") == 0);
    CHECK(text.find("**") == std::string::npos);
    // Zero-width spaces stand between the words, so a search for "bold and" would fail; the checks
    // below therefore look for single words.
    CHECK(text.find("bold\u200b and\u200b italic\u200b gone\u200b code\u200b site\u200b") != std::string::npos);

    const struct {
        const char* word;
        DWORD effects;  // of bold, italic, strike-through and link
        // Null where the font is not checked.
        const char* face;
    } cases[] = {
        {"bold", CFE_BOLD, nullptr}, {"italic", CFE_ITALIC, nullptr}, {"gone", CFE_STRIKEOUT, nullptr},
        {"code", 0, "Consolas"},     {"site", CFE_LINK, nullptr},     {"and", 0, nullptr},
        {"alpha", 0, nullptr},
    };
    const CHARFORMAT2W plain = CharFormatAt(edit, Find(edit, "and"));
    for (const auto& c : cases) {
        INFO(c.word);
        const CHARFORMAT2W format = CharFormatAt(edit, Find(edit, c.word));
        // The mask keeps other bits, such as automatic colour, from upsetting the comparison.
        CHECK((format.dwEffects & (CFE_BOLD | CFE_ITALIC | CFE_STRIKEOUT | CFE_LINK)) == c.effects);
        if (c.face)
            CHECK(WideToUtf8(reinterpret_cast<const char16_t*>(format.szFaceName), lstrlenW(format.szFaceName)) ==
                  c.face);
    }
    // Heights are in twips, 20 to a point: the heading must be 8 points, or 160 twips, taller than
    // plain text.
    CHECK(CharFormatAt(edit, Find(edit, "Title")).yHeight == plain.yHeight + 8 * 20);
    CHECK(CharFormatAt(edit, Find(edit, "quoted")).dwEffects & CFE_SHADOW);
    // Lists and quotes through the control's paragraph formats.
    const PARAFORMAT2 one = ParaFormatAt(edit, Find(edit, "alpha")), two = ParaFormatAt(edit, Find(edit, "beta"));
    CHECK(one.wNumbering == PFN_ARABIC);
    CHECK(one.wNumberingStyle == PFNS_PERIOD);
    CHECK(one.wNumberingStart == 1);
    CHECK(two.wNumbering == PFN_ARABIC);
    CHECK(ParaFormatAt(edit, Find(edit, "dot")).wNumbering == PFN_BULLET);
    CHECK(ParaFormatAt(edit, Find(edit, "Title")).wNumbering == 0);
    const PARAFORMAT2 quoted = ParaFormatAt(edit, Find(edit, "quoted"));
    // The offset counts from the first line's indent, so the sum is the indent of the following
    // lines: 160 twips, or 8 points.
    CHECK(quoted.dxStartIndent + quoted.dxOffset == 8 * 20);

    // A click on the link opens its address, here refused as it is no web address.
    POINTL at = {};
    // One character into the word, and a few pixels further below, so that the click lands inside
    // the link and not on its border.
    SendMessageW(edit, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at), Find(edit, "site") + 1);
    const LPARAM point = MAKELPARAM(at.x + 2, at.y + 4);
    SendMessageW(edit, WM_LBUTTONDOWN, MK_LBUTTON, point);
    SendMessageW(edit, WM_LBUTTONUP, 0, point);
    CHECK(g_logged.find("not http or https was not opened") != std::string::npos);

    // The control takes the size it asked for; OK moves with it.
    const RECT shown = ChildRect(window, edit);
    CHECK(Height(shown) <= 750);
    // OK moves down by the difference between the rich edit's height and that of the text control
    // it replaces.
    CHECK(ChildRect(window, IDOK).top - base.ok.top == Height(shown) - Height(base.text));
    PostMessageW(window, WM_CLOSE, 0, 0);
    Pump();
    CHECK_FALSE(IsWindow(window));
}

TEST_CASE_METHOD(Fixture, "a rich-edit text taller than 750 pixels is cut to 750 with a scroll bar") {
    Markdown = 1;
    std::string tall;
    // The blank line after each makes 80 separate paragraphs, enough to pass the limit.
    for (int i = 0; i < 80; ++i) tall += "paragraph " + std::to_string(i) + "\n\n";
    HWND window = OpenMessageWindow(nullptr, tall.c_str(), nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    HWND edit = FindWindowExW(window, nullptr, L"RICHEDIT50W", nullptr);
    REQUIRE(edit);
    CHECK(Height(ChildRect(window, edit)) == 750);
    CHECK(GetWindowLongW(edit, GWL_STYLE) & WS_VSCROLL);
    DestroyWindow(window);
}

TEST_CASE_METHOD(Fixture, "a message window is centred in its monitor's work area") {
    HWND window = OpenMessageWindow(nullptr, "centred", nullptr, 0, IDD_MESSAGE_WINDOW);
    REQUIRE(window);
    RECT work = {};
    // The first member is the structure's size, which GetMonitorInfoW requires to be filled in.
    MONITORINFO info = {sizeof info};
    REQUIRE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info));
    work = info.rcWork;
    const RECT rect = WindowRect(window);
    // Each half is rounded down by itself: a work area 1024 wide and a window 401 wide give 512 -
    // 200 = 312, where halving the difference would give 311.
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
        // Set anew for each row, since a row that ends without hiding the warnings leaves it
        // false.
        NoticeWarningShown.store(true);  // as the session layer sets it when it opens the window
        showMessageWindow("warning", 48, IDD_MESSAGE_WARNING);
        HWND window = FindOwnDialog(L"Orvane Kolvix Client");
        REQUIRE(window);
        if (c.tick) SendMessageW(GetDlgItem(window, IDC_MESSAGE_DONT_SHOW), BM_CLICK, 0, 0);
        // A command id goes out as WM_COMMAND, and 0 as WM_CLOSE.
        SendMessageW(window, c.end ? WM_COMMAND : WM_CLOSE, c.end, 0);
        CHECK_FALSE(IsWindow(window));
        // The flag staying true is what keeps later warnings hidden; a tick alone, ended by Escape
        // or the close box, must clear it.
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
    // The fixture does not restore this flag, so it is cleared here for the cases that follow.
    NoticeWarningShown.store(false);
    Pump();
}
