// The session's modeless dialogs under Wine: the startup prompt (117, on its own thread), the reply
// prompt (24100), the launch prompt (428), the Trace Manager (118) and the trace-file question
// (420), read and clicked from the test (the others are modeless on the thread that opens them).
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/ServerTrace.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DesktopServices.h"
#include "shell/HostPrompt.h"
#include "shell/HostPromptDialogsWin32.h"
#include "shell/LinkDialogsWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/OwnerDrawMenuWin32.h"
#include "shell/SaveFileThreadWin32.h"
#include "display/MainWindow.h"
#include "shell/SessionNoticesWin32.h"
#include "shell/SuspendDialogWin32.h"
#include "shell/MessageBoxes.h"
#include "OwnDialogs.h"
#include "../protocol/CaptureStream.h"
#include "TempFolder.h"

namespace {

// The buffer holds 2,047 characters and the terminator; longer text is cut there, which is why the
// Trace Manager's long log is read with FullText. A missing control and an empty one both give "".
std::string ItemText(HWND dialog, int id) {
    char16_t text[2048];
    const int n = GetDlgItemTextW(dialog, id, reinterpret_cast<wchar_t*>(text), 2048);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

// Polls 1,000 times at 10 ms, about 10 seconds, for a dialog that another thread opens and that
// need not exist yet when the opening call returns. A window that exists but is still hidden does
// not count; null means the time ran out.
HWND WaitForDialog(const wchar_t* title) {
    for (int i = 0; i < 1000; ++i) {
        HWND window = FindOwnDialog(title);
        if (window && IsWindowVisible(window)) return window;
        Sleep(10);
    }
    return nullptr;
}

// A visible dialog of another thread that holds control `id` (or `other`), waited for 15 s.
HWND WaitForDialogWith(int id, int other = -1, int tries = 1500) {
    // A try costs about 10 ms, so a caller that wants to show that no dialog is left passes 50 and
    // waits half a second instead of 15.
    for (int i = 0; i < tries; ++i) {
        if (HWND found = FindOwnDialog(
                nullptr, [&](HWND w) { return IsWindowVisible(w) && (GetDlgItem(w, id) || GetDlgItem(w, other)); }))
            return found;
        Sleep(10);
    }
    return nullptr;
}

// Screen coordinates are turned into ones relative to the dialog's client area, so rows of two
// dialogs opened at different places can be compared. The 2 makes MapWindowPoints take the RECT as
// its two corner points.
RECT ChildRect(HWND dialog, int id) {
    RECT r{};
    GetWindowRect(GetDlgItem(dialog, id), &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int Height(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    return r.bottom - r.top;
}

// Runs the window procedures of this thread's modeless dialogs for a fifth of a second.
void Pump() {
    // The queue is emptied 20 times with sleeps between, so timers and messages posted a little
    // later are handled too, not just those waiting at the call.
    for (int i = 0; i < 20; ++i) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

// Entries past the end of the given lists become 0 and "", so a caller writes them only up to the
// last one it needs. In the tests index 0 is the host, 1 the user, 2 the password and 3 the
// command.
HostPromptMessage Startup(std::vector<int32_t> flags, std::vector<std::string> texts) {
    HostPromptMessage m;
    for (int i = 0; i < 7; ++i) {
        m.flags[i] = i < int(flags.size()) ? flags[i] : 0;
        m.texts[i] = i < int(texts.size()) ? texts[i] : "";
    }
    return m;
}

// Replaces the settings as a whole, so a test that ends with "{}" leaves none of its own to the
// next one.
void Settings(const char* json) { REQUIRE(SettingsStoreReplaceJson(json, strlen(json))); }

HWND TraceManager() { return FindOwnDialog(L"Trace Manager - :0"); }

// A control's whole text, however long.
std::string FullText(HWND dialog, int id) {
    // The control is asked for its length first, and one more is added because GetDlgItemText
    // counts the terminator in the size it is given. The returned count, not the buffer's size,
    // bounds the conversion, so no terminator ends up in the result.
    std::u16string text(size_t(GetWindowTextLengthW(GetDlgItem(dialog, id))) + 1, u'\0');
    const int n = GetDlgItemTextW(dialog, id, reinterpret_cast<wchar_t*>(text.data()), int(text.size()));
    return WideToUtf8(text.data(), size_t(n > 0 ? n : 0));
}

void SetText(HWND dialog, int id, const std::string& text) {
    const std::u16string wide = Utf8ToWide(text.c_str(), text.size());
    SetDlgItemTextW(dialog, id, reinterpret_cast<const wchar_t*>(wide.c_str()));
}

// The texts of a queued XMorvoStartupPrompt: flags after the 4-byte header, padded to 4, then each
// flagged text with its 16-bit length.
std::vector<std::string> PromptTexts(const std::vector<uint8_t>& request) {
    std::vector<std::string> texts(7);
    // 4 header bytes, 7 flags and 1 byte of padding make 12, where the first text's length stands.
    // Texts follow one another without padding, so a text of 5 bytes moves `at` by 7. An entry
    // with flag 0 takes no bytes and stays empty. Flags and lengths are read with at(), which
    // throws past the end, so a short request fails the test.
    size_t at = 12;
    for (int i = 0; i < 7; ++i) {
        if (!request.at(4 + size_t(i))) continue;
        const size_t n = request.at(at) | size_t(request.at(at + 1)) << 8;
        texts[size_t(i)].assign(request.begin() + long(at) + 2, request.begin() + long(at + 2 + n));
        at += 2 + n;
    }
    return texts;
}

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

}  // namespace

TEST_CASE("the startup prompt shows the asked fields only, closing the gaps") {
    // Registered before the prompt opens, because Windows refuses to create a dialog whose
    // template names a window class it does not know.
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    InstallResourceStrings();
    // a.example goes into the box itself. The list then gets b.example and c.example and, of the
    // recent hosts, recent.example alone, because b.example is there already: 3 entries.
    Settings("{\"RecentHosts\": [\"recent.example\", \"b.example\"]}");
    // All four rows, then host and password only: two rows shorter, buttons moved up.
    OpenHostPrompt(nullptr, Startup({2, 2, 2, 2}, {"a.example; b.example ;c.example", "u", "p", "cmd"}));
    HWND full = WaitForDialog(L"KVL Connection Parameters");
    REQUIRE(full);
    // Measured now and kept, because this dialog is gone by the time the two-row one is open for
    // comparison.
    const int fullHeight = Height(full);
    const int fullOk = ChildRect(full, IDOK).top;
    const int userTop = ChildRect(full, IDC_PROMPT_USER).top;
    CHECK(ItemText(full, IDC_PROMPT_HOST) == "a.example");
    // The other listed hosts, then the recent ones not listed yet.
    CHECK(SendDlgItemMessageW(full, IDC_PROMPT_HOST, CB_GETCOUNT, 0, 0) == 3);
    // A second prompt while one is open changes nothing.
    g_logged.clear();
    // The sink is set around this one call and the text cleared before it, so the line found below
    // can only come from the refused prompt.
    LogSink.store(CaptureLog);
    OpenHostPrompt(nullptr, Startup({2}, {"other"}));
    LogSink.store(nullptr);
    CHECK(g_logged.find("another prompt is open") != std::string::npos);
    SendMessageW(GetDlgItem(full, IDC_PROMPT_CANCEL), BM_CLICK, 0, 0);
    // The first prompt has to be over before the next OpenHostPrompt, which would otherwise be
    // turned away like the second request above.
    StopStartupPrompt();

    OpenHostPrompt(nullptr, Startup({2, 0, 2, 0}, {"solo.example", "", "pw"}));
    HWND two = WaitForDialog(L"KVL Connection Parameters");
    REQUIRE(two);
    CHECK(IsWindowVisible(GetDlgItem(two, IDC_PROMPT_HOST)));
    CHECK_FALSE(IsWindowVisible(GetDlgItem(two, IDC_PROMPT_USER)));
    CHECK_FALSE(IsWindowVisible(GetDlgItem(two, IDC_PROMPT_COMMAND)));
    // The password row takes the user row's place.
    CHECK(ChildRect(two, IDC_PROMPT_PASSWORD).top == userTop);
    CHECK(ChildRect(two, IDOK).top < fullOk);
    // The buttons rise by exactly what the dialog loses in height, so the margin below them stays
    // the same, whatever the height of a row is.
    CHECK(fullOk - ChildRect(two, IDOK).top == fullHeight - Height(two));
    CHECK(ItemText(two, IDC_PROMPT_PASSWORD) == "pw");
    SendMessageW(GetDlgItem(two, IDC_PROMPT_CANCEL), BM_CLICK, 0, 0);
    StopStartupPrompt();
    Settings("{}");
}

TEST_CASE("a stopped startup prompt closes without an answer, its owner's thread waiting; Cancel answers") {
    InstallResourceStrings();
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    HWND main = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 80, 800, 600, nullptr,
                                nullptr, nullptr, nullptr);
    REQUIRE(main);
    // The prompt finds its owner through this global and not through a parameter, as the GW_OWNER
    // check below shows; OpenHostPrompt gets null here.
    kvlc::display::MainWindowState.mainWindow = main;
    CurrentWriter writer;
    const HostPromptMessage prompt = Startup({2, 0, 0, 0, 0, 1}, {"host.example", "", "", "", "", "3"});
    OpenHostPrompt(nullptr, prompt);
    HWND dialog = WaitForDialog(L"KVL Connection Parameters");
    REQUIRE(dialog);
    CHECK(GetWindow(dialog, GW_OWNER) == main);
    // With the dialog active, closing it passes the activation to its owner, a window of this
    // thread, while this thread waits in StopStartupPrompt and dispatches nothing. A close that
    // needed an answer from here would hang the test.
    SetForegroundWindow(dialog);
    // The session's end or a server reset: this thread, which owns the main window, pumps nothing
    // meanwhile.
    StopStartupPrompt();
    CHECK_FALSE(IsWindow(dialog));
    CHECK(writer.drain().empty());
    // A reply prompt opens again once it is gone.
    HostPromptMessage reply = Startup({1, 0, 0, 1}, {"node", "", "", "Password:"});
    reply.kind = kReplyPromptKind;
    OpenHostPrompt(nullptr, reply);
    // Looked up without waiting: the reply prompt is modeless on this thread and exists as soon as
    // OpenHostPrompt has returned.
    HWND replyDialog = FindOwnDialog(L"Enter Reply For Prompt");
    REQUIRE(replyDialog);
    DestroyWindow(replyDialog);

    // The user's Cancel starts the clients with text 5 (XMorvoStartClients, minor 36).
    OpenHostPrompt(nullptr, prompt);
    dialog = WaitForDialog(L"KVL Connection Parameters");
    REQUIRE(dialog);
    // While it is open, a reply prompt is not opened.
    OpenHostPrompt(nullptr, reply);
    CHECK_FALSE(FindOwnDialog(L"Enter Reply For Prompt"));
    SendMessageW(GetDlgItem(dialog, IDC_PROMPT_CANCEL), BM_CLICK, 0, 0);
    StopStartupPrompt();
    const std::vector<std::string> sent = writer.drain();
    REQUIRE(sent.size() == 1);
    // The drained request is text in hexadecimal: 8C is its first byte, and 24 in base 16 is the
    // 36 named above.
    CHECK(sent[0].rfind("8C 24", 0) == 0);
    CHECK(sent[0].find("03 00") != std::string::npos);
    // Cleared before the window is destroyed, so that no later dialog is given an owner that has
    // gone.
    kvlc::display::MainWindowState.mainWindow = nullptr;
    DestroyWindow(main);
}

TEST_CASE("the reply prompt sends a reply of 16,383 bytes whole, encrypted for the server's key") {
    InstallResourceStrings();
    const PromptKeyPair server("");  // a key pair of the server's side
    REQUIRE(!server.publicKeyDer().empty());
    // Entry 6 carries the server's public key in DER form, and the reply is expected encrypted for
    // it; the other reply prompts in these tests leave that entry empty.
    HostPromptMessage m = Startup({1, 0, 0, 1, 0, 0, 1}, {"node", "", "", "Reply:", "", "", server.publicKeyDer()});
    m.kind = kReplyPromptKind;
    CurrentWriter writer;
    OpenHostPrompt(nullptr, m);
    HWND dialog = FindOwnDialog(L"Enter Reply For Prompt");
    REQUIRE(dialog);
    // The text is put in by program, which an edit control's typing limit does not stop, so the
    // box can hold more than the 16,383 bytes the request is to carry.
    SetText(dialog, IDC_REPLY_TEXT, std::string(20000, 'r'));
    SendMessageW(GetDlgItem(dialog, IDC_REPLY_SEND), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(dialog));
    const std::vector<std::vector<uint8_t>> sent = DrainQueuedRequests(writer.writer);
    REQUIRE(sent.size() == 1);
    // The reply with CR LF has 16,385 bytes, which fill 1,025 blocks of 16 after padding: 16,400.
    // With the 16-byte IV that is 16,416 bytes, and base64 makes 4 characters of 3 bytes: 5,472 *
    // 4 = 21,888. The + 2 in the check rounds an incomplete group up.
    const std::vector<std::string> texts = PromptTexts(sent[0]);
    // 16,383 bytes and CR LF: the IV and 16,400 bytes of ciphertext, in base64.
    CHECK(texts[kPromptCommand].size() == (16 + 16400 + 2) / 3 * 4);
    CHECK(texts[kPromptKey] != server.publicKeyDer());
}

TEST_CASE("the reply prompt shows the cleaned prompt text and enables Send Reply with a reply") {
    InstallResourceStrings();
    // The lone CR is to become CR LF, the line break of an edit control. The byte C8 starts no
    // valid UTF-8 sequence here and becomes one blank, so three blanks stand between "two" and
    // "end".
    HostPromptMessage m = Startup({1, 0, 0, 1}, {"node", "", "", std::string("one\rtwo \xC8 end")});
    m.kind = kReplyPromptKind;
    OpenHostPrompt(nullptr, m);
    HWND dialog = FindOwnDialog(L"Enter Reply For Prompt");
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_REPLY_PROMPT_TEXT) == "one\r\ntwo   end");
    CHECK(ItemText(dialog, IDC_REPLY_STATUS) == "Timed out waiting for prompt");
    CHECK_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_REPLY_SEND)));
    SetDlgItemTextW(dialog, IDC_REPLY_TEXT, L"typed");
    Pump();
    CHECK(IsWindowEnabled(GetDlgItem(dialog, IDC_REPLY_SEND)));
    SendMessageW(GetDlgItem(dialog, IDC_REPLY_SEND), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(dialog));
}

TEST_CASE("the loading status is updated in place without taking the focus, centred on the main window") {
    InstallResourceStrings();
    HWND main = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 80, 800, 600, nullptr,
                                nullptr, nullptr, nullptr);
    REQUIRE(main);
    kvlc::display::MainWindowState.mainWindow = main;
    ShowSessionStatus("Loading", 40);
    HWND dialog = FindOwnDialog(nullptr, [](HWND w) { return GetDlgItem(w, IDC_STATUS_PROGRESS) != nullptr; });
    REQUIRE(dialog);
    char caption[64] = {};
    GetWindowTextA(dialog, caption, sizeof caption);
    CHECK(std::string(caption) == "Session Status");
    RECT box, parent;
    GetWindowRect(dialog, &box);
    GetWindowRect(main, &parent);
    // Halving odd sizes rounds, so the two centres may differ by one pixel without the dialog
    // being misplaced.
    CHECK(std::abs((box.left + box.right) / 2 - (parent.left + parent.right) / 2) <= 1);
    CHECK(std::abs((box.top + box.bottom) / 2 - (parent.top + parent.bottom) / 2) <= 1);
    auto position = [&] { return SendDlgItemMessageW(dialog, IDC_STATUS_PROGRESS, PBM_GETPOS, 0, 0); };
    CHECK(position() == 40);
    SetForegroundWindow(main);
    Pump();
    // Other test programs share the window system and may take the foreground meanwhile; what
    // matters is that the status dialog never takes it or the focus.
    auto inDialog = [&](HWND w) { return w && (w == dialog || IsChild(dialog, w)); };
    // 150 as the signed percent byte: the text changes, the bar stays.
    ShowSessionStatus("Almost", int8_t(150));
    Pump();
    CHECK(IsWindow(dialog));
    CHECK(ItemText(dialog, IDC_STATUS_TEXT) == "Almost");
    // 150 does not fit a signed byte: 150 - 256 = -106, which is no percentage, so the bar must
    // still show the 40 of the first call.
    CHECK(position() == 40);
    ShowSessionStatus("Done", 100);
    Pump();
    CHECK(position() == 100);
    // A new search that finds the same handle shows that the later calls updated the dialog
    // instead of opening a second one.
    CHECK(FindOwnDialog(nullptr, [](HWND w) { return GetDlgItem(w, IDC_STATUS_PROGRESS) != nullptr; }) == dialog);
    CHECK_FALSE(inDialog(GetForegroundWindow()));
    CHECK_FALSE(inDialog(GetFocus()));
    CloseSessionStatus();
    CHECK_FALSE(IsWindow(dialog));
    kvlc::display::MainWindowState.mainWindow = nullptr;
    DestroyWindow(main);
}

TEST_CASE("the launch prompt shows its settings' title and text on two lines") {
    InstallResourceStrings();
    // Two layers of escaping: the four backslashes are two in the JSON, which decode to one, so
    // the setting holds a backslash and an "n" rather than a line end. The dialog has to turn that
    // pair into CR LF itself.
    Settings("{\"LaunchPromptTitle\": \"Notice\", \"LaunchPromptText\": \"one\\\\ntwo\"}");
    OpenLaunchPrompt();
    HWND dialog = FindOwnDialog(L"Notice");
    REQUIRE(dialog);
    CHECK(ItemText(dialog, IDC_LAUNCH_TEXT) == "one\r\ntwo");
    // The main window takes no menu commands while it is up, and again once it is gone.
    CHECK(ModalDialogActive.load());
    SendMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(dialog));
    CHECK_FALSE(ModalDialogActive.load());
    Settings("{}");
}

TEST_CASE("the Trace Manager keeps the marks it inserts and closes by Stop, Escape or the session's end") {
    InstallResourceStrings();
    showTraceManagerDialog();
    HWND dialog = TraceManager();
    REQUIRE(dialog);
    // A mark loses its trailing line end and is added to the log below the earlier ones.
    SetDlgItemTextW(dialog, IDC_TRACE_INPUT, L"first\r\n");
    SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    SetDlgItemTextW(dialog, IDC_TRACE_INPUT, L"second");
    SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    // Nothing is left of this input once its line end is gone, so it adds no mark: the log below
    // still holds two, yet the input box is cleared.
    SetDlgItemTextW(dialog, IDC_TRACE_INPUT, L"\r\n");
    SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    CHECK(ItemText(dialog, IDC_TRACE_LOG) == "first\r\n\r\nsecond");
    CHECK(ItemText(dialog, IDC_TRACE_INPUT).empty());
    CHECK(SessionDialogOpen.load());
    // Past 4 KB the log still keeps every mark in full.
    std::string log = "first\r\n\r\nsecond";
    // The log starts with 15 characters, and a round adds two line ends and 1,000 letters, so it
    // ends at 15 + 5 * 1,004 = 5,035, past 4,096.
    for (char letter : {'a', 'b', 'c', 'd', 'e'}) {
        SetText(dialog, IDC_TRACE_INPUT, std::string(1000, letter));
        SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
        log += "\r\n\r\n" + std::string(1000, letter);
    }
    CHECK(FullText(dialog, IDC_TRACE_LOG) == log);
    // Shown once: a second request keeps the same window.
    showTraceManagerDialog();
    CHECK(TraceManager() == dialog);
    CHECK(TraceManagerOpen);

    struct Case {
        const char* what;
        void (*close)(HWND);
    };
    // Escape is sent as WM_COMMAND with IDCANCEL, which is what the system's dialog key handling
    // makes of that key.
    const Case cases[] = {
        {"Stop Trace", [](HWND d) { SendMessageW(GetDlgItem(d, IDC_TRACE_STOP), BM_CLICK, 0, 0); }},
        {"Escape", [](HWND d) { SendMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0); }},
        {"the end of tracing", [](HWND) { closeTraceManagerDialog(); }},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        // On the first pass the dialog from above is still open and this call leaves it as it is;
        // the later passes open a new one. The loop therefore also shows that the Trace Manager
        // can be opened again after it was closed.
        showTraceManagerDialog();
        HWND open = TraceManager();
        REQUIRE(open);
        c.close(open);
        Pump();
        CHECK_FALSE(IsWindow(open));
        CHECK_FALSE(TraceManagerOpen);
        CHECK_FALSE(SessionDialogOpen.load());
    }
}

TEST_CASE("the trace-file question closes with either answer") {
    InstallResourceStrings();
    for (int answer : {IDYES, IDNO}) {
        ShowTraceFileQuestion();
        HWND dialog = FindOwnDialog(L"Orvane Kolvix Client");
        REQUIRE(dialog);
        // rfind with position 0 can match at the start only, so comparing its result with 0 tests
        // for a beginning.
        CHECK(ItemText(dialog, IDC_TRACE_FILE_TEXT).rfind("A trace file is saved", 0) == 0);
        CHECK(SessionDialogOpen.load());
        SendMessageW(GetDlgItem(dialog, answer), BM_CLICK, 0, 0);
        CHECK_FALSE(IsWindow(dialog));
        CHECK_FALSE(SessionDialogOpen.load());
    }
}

TEST_CASE("the suspend dialog: template by participants, description limits, Suspend and Cancel") {
    InstallResourceStrings();
    struct Case {
        const char* what;
        int32_t participants;
        bool collaborative, presenter;
        const char* text;  // start of text 1275
    };
    // The number in the text is the participants less one: 3 give "2 other participant(s)". The
    // presenting row is collaborative with 5 participants but gets the text of a session alone, so
    // the presenter flag decides before the other two.
    const Case cases[] = {
        {"alone", 1, false, false, "Your session will be suspended."},
        {"collaborative, 3 participants", 3, true, false,
         "This session currently has 2 other participant(s).\r\n\r\n"
         "If you suspend the session, it will continue"},
        {"shared, 2 participants", 2, false, false, "This session currently has 1 other participant(s)."},
        {"presenting", 5, true, true, "Your session will be suspended."},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        SuspendDialogInputs in;
        in.participants = c.participants;
        in.collaborative = c.collaborative;
        in.presenter = c.presenter;
        in.hostName = "node.example";
        in.displayNumber = 7;
        in.defaultDescription = "xterm on node.example:7";
        // "(none)" cannot be taken for a description from the dialog, so a callback that did not
        // run differs from one called with "".
        std::string suspended = "(none)";
        OpenSuspendDialog(in, [&](const std::string& d) { suspended = d; });
        HWND dialog = FindOwnDialog(L"Orvane Kolvix Client - node.example:7");
        REQUIRE(dialog);
        CHECK(ItemText(dialog, IDC_CLOSE_DESCRIPTION) == "xterm on node.example:7");
        // The first 40 characters reach past the participant count in the longer texts, so the
        // number is compared as well as the wording before it.
        CHECK(ItemText(dialog, IDC_CLOSE_TEXT).rfind(std::string(c.text).substr(0, 40), 0) == 0);
        CHECK(IsWindowEnabled(GetDlgItem(dialog, IDC_CLOSE_SUSPEND)));
        // An empty description disables Suspend until something is typed; typing stops at 45.
        SetDlgItemTextW(dialog, IDC_CLOSE_DESCRIPTION, L"");
        Pump();
        CHECK_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_CLOSE_SUSPEND)));
        // 50 digits are inserted the way typed text is, and the control's limit applies to them;
        // 45 must remain.
        SendDlgItemMessageW(dialog, IDC_CLOSE_DESCRIPTION, EM_REPLACESEL, FALSE,
                            reinterpret_cast<LPARAM>(L"12345678901234567890123456789012345678901234567890"));
        Pump();
        CHECK(ItemText(dialog, IDC_CLOSE_DESCRIPTION) == "123456789012345678901234567890123456789012345");
        CHECK(IsWindowEnabled(GetDlgItem(dialog, IDC_CLOSE_SUSPEND)));
        SendMessageW(GetDlgItem(dialog, IDC_CLOSE_SUSPEND), BM_CLICK, 0, 0);
        CHECK_FALSE(IsWindow(dialog));
        CHECK(suspended == "123456789012345678901234567890123456789012345");
    }
    // Cancel suspends nothing and clears the suspend flags.
    SuspendInProgressFlag.store(true);
    std::string suspended = "(none)";
    // Default inputs have no description, so Suspend is disabled from the start, and no host with
    // display 0 gives the title's ":0".
    OpenSuspendDialog(SuspendDialogInputs{}, [&](const std::string& d) { suspended = d; });
    HWND dialog = FindOwnDialog(L"Orvane Kolvix Client - :0");
    REQUIRE(dialog);
    CHECK_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_CLOSE_SUSPEND)));
    SendMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(dialog));
    CHECK(suspended == "(none)");
    CHECK_FALSE(SuspendInProgressFlag.load());
}

namespace {

SaveFileResult* g_saveResult = nullptr;
bool g_saveCompleted = false;
// The record now belongs to the receiver: it is kept for the checks and deleted by the test. The
// separate flag tells a completion with a null record from none at all.
void SaveCompleted(SaveFileResult* result) {
    g_saveResult = result;
    g_saveCompleted = true;
}

// The save thread's result arrives as a message whose lParam names a call. RunWindowCall carries
// it out here, on the window's own thread, so the two globals above are written and read by one
// thread.
LRESULT CALLBACK SaveResultWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSaveFileResult) {
        kvlc::display::RunWindowCall(uint64_t(lParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

struct SaveDriver {
    std::u16string shown;  // the file name the dialog offered
    std::u16string title;  // the dialog's caption
    std::u16string type;   // typed before OK; empty: Cancel
    bool found = false;
};

// Runs on a thread of its own, because the test's thread is pumping or blocked while the dialog is
// open. If no dialog appears it returns with `found` still false, and the test's REQUIRE reports
// that. Caption and offered name are read first, since the answer closes the dialog.
DWORD WINAPI DriveSaveDialog(void* parameter) {
    auto& driver = *static_cast<SaveDriver*>(parameter);
    // The file name box of the system's save dialog: a combo box (1148) or an edit field (1152).
    HWND dialog = WaitForDialogWith(1148, 1152);
    if (!dialog) return 0;
    driver.found = true;
    char16_t caption[256] = {};
    const int m = GetWindowTextW(dialog, reinterpret_cast<wchar_t*>(caption), 256);
    driver.title.assign(caption, size_t(m > 0 ? m : 0));
    HWND name = GetDlgItem(dialog, 1148) ? GetDlgItem(dialog, 1148) : GetDlgItem(dialog, 1152);
    char16_t text[600] = {};
    const int n = GetWindowTextW(name, reinterpret_cast<wchar_t*>(text), 600);
    driver.shown.assign(text, size_t(n > 0 ? n : 0));
    if (driver.type.empty()) {
        // Posted rather than sent, so this thread does not have to wait inside a dialog that is
        // closing.
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    } else {
        SetWindowTextW(name, reinterpret_cast<const wchar_t*>(driver.type.c_str()));
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
    return 0;
}

}  // namespace

TEST_CASE("the save-file thread offers the suggested name within its buffer and posts the choice") {
    InstallResourceStrings();
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = SaveResultWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KvlcSaveResultTest";
    RegisterClassW(&windowClass);
    // A message-only window is enough: it receives the posted result but is never shown or listed
    // among the top-level windows.
    HWND main = CreateWindowW(L"KvlcSaveResultTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    REQUIRE(main);
    char16_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, reinterpret_cast<wchar_t*>(temp));
    const std::u16string chosen = std::u16string(temp) + u"kvlc-save-test.zip";
    struct Case {
        const char* what;
        std::string suggested;
        std::u16string type;
        bool chosen;
    };
    const Case cases[] = {
        {"cancelled", "offer.zip", u"", false},
        {"a 300-character remote name, then a path typed", "/home/u/" + std::string(300, 'n') + ".zip", chosen, true},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        g_saveCompleted = false;
        g_saveResult = nullptr;
        SaveDriver driver;
        driver.type = c.type;
        HANDLE thread = CreateThread(nullptr, 0, DriveSaveDialog, &driver, 0, nullptr);
        int dispatcher = 0;
        ThreadedGetSaveFileName save(&dispatcher, main, SaveCompleted, c.suggested);
        save.start();
        // Pump dispatches the result message; without it SaveCompleted would not run, however long
        // the test waited. The count only bounds a failure.
        for (int i = 0; i < 2000 && !g_saveCompleted; ++i) Pump();
        // The driver's fields are written by the other thread, so they are read after that thread
        // has ended.
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        REQUIRE(driver.found);
        REQUIRE(g_saveCompleted);
        CHECK(driver.shown.size() <= 259);
        // 259 is MAX_PATH less the terminator. The folder is dropped and the 300 letters are cut
        // to 255, so that the ending still fits: 255 + 4 = 259.
        if (c.suggested.size() > 259) CHECK(driver.shown == std::u16string(255, u'n') + u".zip");
        // A cancel is a record too (empty path), so the owner always learns the question's end.
        REQUIRE(g_saveResult);
        // The dispatcher serves as an identity only: the test passes the address of a local int
        // and expects the same pointer back.
        CHECK(g_saveResult->dispatcher == &dispatcher);
        CHECK(g_saveResult->suggested == c.suggested);
        CHECK(g_saveResult->path == (c.chosen ? WideToUtf8(chosen) : std::string()));
        delete g_saveResult;
    }

    // Destroyed while its dialog is open (the session ends): the dialog closes, the thread ends
    // and nothing is posted to the main window.
    g_saveCompleted = false;
    {
        int dispatcher = 0;
        std::unique_ptr<ZelThread> save(NewSaveFileThread(&dispatcher, "left-open.zip", SaveCompleted));
        REQUIRE(save);
        save->start();
        REQUIRE(WaitForDialogWith(1148, 1152));
        // GetTickCount wraps around, but the unsigned difference below stays right across that.
        // The 10 seconds are a generous bound; a destructor that waited for an answer would not
        // return at all.
        const DWORD before = GetTickCount();
        save.reset();
        CHECK(GetTickCount() - before < 10000);
    }
    // Half a second of looking shows that the dialog is gone, and the second of pumping after it
    // would deliver a result posted by mistake.
    CHECK_FALSE(WaitForDialogWith(1148, 1152, 50));
    for (int i = 0; i < 5; ++i) Pump();
    CHECK_FALSE(g_saveCompleted);
    DestroyWindow(main);
}

TEST_CASE("the transfer's save question offers the proposed name under its title and returns the choice") {
    char16_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, reinterpret_cast<wchar_t*>(temp));
    const std::u16string chosen = std::u16string(temp) + u"kvlc-transfer-test.txt";
    for (bool accept : {false, true}) {
        INFO("accepted " << accept);
        SaveDriver driver;
        driver.type = accept ? chosen : u"";
        // TransferAskSavePath returns only once its dialog has been answered, so the driver has to
        // be running before the call.
        HANDLE thread = CreateThread(nullptr, 0, DriveSaveDialog, &driver, 0, nullptr);
        // The string goes in as the proposed name and comes back as the chosen path, or empty
        // after a cancel. 280 letters are cut to 255, which with ".txt" makes the 259 characters
        // the dialog can take.
        std::string path = std::string(280, 'p') + ".txt";
        const bool answered = TransferAskSavePath("Save File As", &path);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        REQUIRE(driver.found);
        CHECK(driver.shown == std::u16string(255, u'p') + u".txt");
        CHECK(driver.title == u"Save File As");
        CHECK(answered == accept);
        CHECK(path == (accept ? WideToUtf8(chosen) : std::string()));
    }
}

namespace {

int g_measured = 0, g_drawn = 0;

LRESULT CALLBACK MenuOwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_MEASUREITEM) {
        ++g_measured;
        // `item` points at the structure the handler fills in, so its width is meaningful only
        // after the call below.
        const auto* item = reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam);
        handleOwnerDrawMenu(window, message, wParam, lParam);
        CHECK(item->itemWidth >= 64);
        return TRUE;
    }
    if (message == WM_DRAWITEM) {
        ++g_drawn;
        handleOwnerDrawMenu(window, message, wParam, lParam);
        return TRUE;
    }
    // WM_ENTERIDLE comes when the open menu has no more messages waiting. Ending the menu here
    // lets CreatePopupNow return; otherwise it would wait for a choice that nobody makes.
    if (message == WM_ENTERIDLE && wParam == MSGF_MENU) {
        EndMenu();  // the menu has been shown and drawn
        return 0;
    }
    // WM_CREATE and WM_DESTROY go on to DefWindowProc even when the menu code has handled them, so
    // the window still gets its default treatment of both.
    if (handleOwnerDrawMenu(window, message, wParam, lParam) && message != WM_CREATE && message != WM_DESTROY) return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

TEST_CASE("owner-drawn pop-up menus copy the items, measure and draw them, and refuse an empty menu") {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = MenuOwnerProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KvlcMenuOwnerTest";
    RegisterClassW(&windowClass);
    HWND owner = CreateWindowW(L"KvlcMenuOwnerTest", L"menu owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    REQUIRE(owner);
    SetForegroundWindow(owner);
    SetPopupMenuSidebar("KVL", 4 | 8, 0);
    struct Case {
        const char* what;
        std::vector<const wchar_t*> items;  // null: a separator
        size_t texts, longest;
        bool shows;
    };
    // `longest` is a position in the whole menu with separators counted: "Longer item" is 2 there,
    // though it would be 1 among the texts. Separators alone still make a menu, with no text to
    // measure, while an empty source gives null.
    const Case cases[] = {
        {"items and a separator", {L"&Open", nullptr, L"Longer item", L"Exit"}, 3, 2, true},
        {"only separators", {nullptr, nullptr}, 0, 0, true},
        {"no items", {}, 0, 0, false},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        HMENU source = CreatePopupMenu();
        UINT id = 100;
        for (const wchar_t* item : c.items) AppendMenuW(source, item ? MF_STRING : MF_SEPARATOR, id++, item);
        g_measured = g_drawn = 0;
        POINT at = {40, 40};
        // What comes back is a copy of `source`, so the two menus are destroyed separately below.
        HMENU shown = CreatePopupNow(owner, nullptr, source, &at);
        CHECK((shown != nullptr) == c.shows);
        if (shown) {
            CHECK(GetMenuItemCount(shown) == int(c.items.size()));
            CHECK(PopupMenuTextCount() == c.texts);
            CHECK(PopupMenuLongestItem() == c.longest);
            if (c.texts) {
                CHECK(g_measured >= int(c.texts));
                CHECK(g_drawn >= 1);
            }
            DestroyMenu(shown);
        }
        DestroyMenu(source);
    }
    DestroyWindow(owner);
}

TEST_CASE("the join question, the join-state notices and the inactivity countdown") {
    InstallResourceStrings();
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    ShowSessionMessageDialog(nullptr, "bob", "The user \"bob\" has requested permission to join session \"work\".");
    HWND question = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(question);
    CHECK(ItemText(question, IDC_NOTICE_TEXT).rfind("The user \"bob\"", 0) == 0);
    SendMessageW(question, WM_CLOSE, 0, 0);  // answered 0
    CHECK_FALSE(IsWindow(question));

    // A pending join, then the owner's refusal replaces it.
    ShowSessionStateDialog("owner", "viewer:prompt", "work");
    HWND waiting = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(waiting);
    CHECK(ItemText(waiting, IDC_NOTICE_TEXT) ==
          "Waiting for permission from session owner to allow you to join session \"work\".  Close this dialog if you "
          "want to cancel.");
    ShowSessionStateDialog("owner", "denied", "work");
    CHECK_FALSE(IsWindow(waiting));
    HWND denied = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(denied);
    CHECK(ItemText(denied, IDC_NOTICE_TEXT) ==
          "The session owner \"owner\" has denied you from joining session \"work\".");
    SendMessageW(GetDlgItem(denied, IDCANCEL), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(denied));
    // "allowed" only closes a shown notice.
    ShowSessionStateDialog("owner", "viewer:prompt", "work");
    ShowSessionStateDialog("owner", "allowed", "work");
    CHECK_FALSE(FindOwnDialog(L"Orvane Kolvix Client"));
    ShowSessionStateDialog("owner", "suspended", "work");
    HWND suspended = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(suspended);
    CHECK(ItemText(suspended, IDC_NOTICE_TEXT) == "The session \"work\" is currently suspended and cannot be joined.");
    SendMessageW(suspended, WM_CLOSE, 0, 0);
    // The join-state notice has its own window: an open question is neither closed nor taken for
    // an earlier notice, and closing the question leaves the notice.
    ShowSessionMessageDialog(nullptr, "bob", "A question");
    HWND open = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(open);
    ShowSessionStateDialog("owner", "viewer:prompt", "work");
    CHECK(IsWindow(open));
    // The question and the notice have the same title, so the filter skips the question's handle
    // to reach the other window.
    HWND notice = FindOwnDialog(L"Orvane Kolvix Client", [&](HWND w) { return w != open; });
    REQUIRE(notice);
    CHECK(ItemText(notice, IDC_NOTICE_TEXT).rfind("Waiting for permission", 0) == 0);
    ShowShadowRequest(nullptr, "-request", "root");
    CHECK_FALSE(IsWindow(open));
    CHECK(IsWindow(notice));
    SendMessageW(notice, WM_CLOSE, 0, 0);
    CHECK_FALSE(IsWindow(notice));

    // The countdown shows each second left, then closes by itself; Cancel closes it at once.
    ToggleCountdownDialog(nullptr, CountdownKind::Lock, 3, "node.example", 4);
    HWND countdown = FindOwnDialog(L"Orvane Kolvix Client - node.example:4");
    REQUIRE(countdown);
    // The text at opening is the first entry, and another is added only when it differs from the
    // last. Five looks a second are enough to catch each second's text, so 3, 2 and 1 make three
    // entries and entry i shows 3 - i. The loop gives up after about 10 seconds.
    std::vector<std::string> shown = {ItemText(countdown, IDC_NOTICE_TEXT)};
    for (int i = 0; i < 50 && IsWindow(countdown); ++i) {
        Pump();
        if (IsWindow(countdown) && ItemText(countdown, IDC_NOTICE_TEXT) != shown.back())
            shown.push_back(ItemText(countdown, IDC_NOTICE_TEXT));
    }
    CHECK_FALSE(IsWindow(countdown));
    REQUIRE(shown.size() == 3);
    for (size_t i = 0; i < shown.size(); ++i)
        CHECK(shown[i].find("Locking session in " + std::to_string(3 - i) + " seconds...") != std::string::npos);
    ToggleCountdownDialog(nullptr, CountdownKind::Suspend, 10, "node.example", 4);
    countdown = FindOwnDialog(L"Orvane Kolvix Client - node.example:4");
    REQUIRE(countdown);
    CHECK(ItemText(countdown, IDC_NOTICE_TEXT).find("Suspending session in 10 seconds...") != std::string::npos);
    SendMessageW(GetDlgItem(countdown, IDCANCEL), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(countdown));
    // The main window's toggle shows the session's countdown values (no desktop: no host, display 0).
    InactivityCountdown = InactivityCountdownValues{CountdownKind::Suspend, 5};
    ToggleInactivityCountdown(nullptr);
    countdown = FindOwnDialog(L"Orvane Kolvix Client - :0");
    REQUIRE(countdown);
    CHECK(ItemText(countdown, IDC_NOTICE_TEXT).find("Suspending session in 5 seconds...") != std::string::npos);
    // The same call that opened the countdown closes it when it is already shown, without waiting
    // for the seconds left.
    ToggleInactivityCountdown(nullptr);
    CHECK_FALSE(IsWindow(countdown));
    InactivityCountdown = InactivityCountdownValues{};
}

namespace {

// A click on a link of control `id` as the SysLink control reports it.
void ClickLink(HWND dialog, int id, const wchar_t* url) {
    NMLINK link = {};
    link.hdr.hwndFrom = GetDlgItem(dialog, id);
    link.hdr.idFrom = UINT_PTR(id);
    link.hdr.code = NM_CLICK;
    lstrcpynW(link.item.szUrl, url, L_MAX_URL_LENGTH);
    SendMessageW(dialog, WM_NOTIFY, WPARAM(id), reinterpret_cast<LPARAM>(&link));
}

struct LinkBoxDriver {
    bool found = false;
};

// showLinkMessageBox does not return until the box is answered, so the click and the OK have to
// come from this second thread. The link is clicked first, since OK ends the box.
DWORD WINAPI DriveLinkBox(void* parameter) {
    auto& driver = *static_cast<LinkBoxDriver*>(parameter);
    HWND dialog = WaitForDialogWith(IDC_LINK_BOX_LINK);
    if (!dialog) return 0;
    driver.found = true;
    ClickLink(dialog, IDC_LINK_BOX_LINK, L"file:///C:/windows/system32/calc.exe");
    SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    return 0;
}

}  // namespace

TEST_CASE("links of the link box and the About window open only web addresses") {
    InstallResourceStrings();
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LINK_CLASS};
    InitCommonControlsEx(&controls);
    const std::string text = "Read <a href=\"file:///C:/windows/system32/calc.exe\">this</a> first.";
    g_logged.clear();
    LogSink.store(CaptureLog);
    LinkBoxDriver driver;
    HANDLE thread = CreateThread(nullptr, 0, DriveLinkBox, &driver, 0, nullptr);
    CHECK(showLinkMessageBox(nullptr, 32516, text) == IDOK);
    WaitForSingleObject(thread, 20000);
    CloseHandle(thread);
    CHECK(driver.found);
    CHECK(g_logged.find("An address that is not http or https was not opened") != std::string::npos);

    // The quotes are escaped twice, once for C++ and once for the JSON, so the setting's value is
    // plain markup with an href in double quotes.
    Settings("{\"AboutDialogCustomMessage\": \"<a href=\\\"javascript:alert(1)\\\">More</a>\"}");
    // Cleared again, so the refusal found below comes from the About window and not from the link
    // box.
    g_logged.clear();
    HWND about = ShowAboutDialog(nullptr);
    REQUIRE(about);
    RECT r;
    GetWindowRect(about, &r);
    CHECK(r.right - r.left == 665);
    CHECK(r.bottom - r.top == 374);
    // The background is bitmap 100 at its full 665 x 374.
    BITMAP background = {};
    HGDIOBJ image = reinterpret_cast<HGDIOBJ>(
        SendDlgItemMessageW(about, IDC_ABOUT_BACKGROUND, STM_GETIMAGE, IMAGE_BITMAP, 0));
    REQUIRE(image);
    REQUIRE(GetObjectW(image, sizeof background, &background) == sizeof background);
    CHECK(background.bmWidth == 665);
    CHECK(background.bmHeight == 374);
    CHECK(ItemText(about, IDC_ABOUT_TITLE) == "Orvane Kolvix Client for Windows x86_64");
    CHECK(ItemText(about, IDC_ABOUT_VERSION).rfind("Version: ", 0) == 0);
    CHECK(ItemText(about, IDC_ABOUT_LIBRARIES) ==
          "This software uses libraries from the FFmpeg project licensed under the LGPLv2.1.");
    ClickLink(about, IDC_ABOUT_LINK, L"javascript:alert(1)");
    CHECK(g_logged.find("An address that is not http or https was not opened") != std::string::npos);
    LogSink.store(nullptr);
    // The link leaves the bitmap showing through.
    CHECK(GetClassLongPtrW(GetDlgItem(about, IDC_ABOUT_LINK), GCLP_HBRBACKGROUND) ==
          reinterpret_cast<ULONG_PTR>(GetStockObject(NULL_BRUSH)));
    CHECK(SessionDialogOpen.load());
    SendMessageW(about, WM_LBUTTONDOWN, 0, 0);
    CHECK_FALSE(IsWindow(about));
    CHECK_FALSE(SessionDialogOpen.load());

    // Centred on its owner in single-window mode (kept on the screen), on the desktop in the
    // multiple-window modes.
    HWND owner = CreateWindowW(L"Static", L"about owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                               nullptr, nullptr, nullptr);
    REQUIRE(owner);
    RECT screen;
    GetWindowRect(GetDesktopWindow(), &screen);
    for (int32_t mode : {0, 1, 2}) {
        INFO("window mode " << mode);
        WindowMode.store(mode);
        HWND shown = ShowAboutDialog(owner);
        REQUIRE(shown);
        GetWindowRect(shown, &r);
        // 332 and 187 are half of 665 and 374, rounded down. In mode 0 the owner's centre is at
        // 150, 100, which would put the window's corner at -182, -87; kept on the screen, it moves
        // to 0, 0.
        CHECK(r.left == (mode == 0 ? 0 : screen.left + (screen.right - screen.left) / 2 - 332));
        CHECK(r.top == (mode == 0 ? 0 : screen.top + (screen.bottom - screen.top) / 2 - 187));
        DestroyWindow(shown);
    }
    WindowMode.store(0);
    DestroyWindow(owner);
    Settings("{}");
}

TEST_CASE("USB notices disable their owner until Ok; the graphics warning closes by OK or a second request") {
    InstallResourceStrings();
    HWND owner = CreateWindowW(L"Static", L"usb owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                               nullptr, nullptr, nullptr);
    REQUIRE(owner);
    for (int id : {IDD_USB_IN_USE, IDD_USB_DRIVER_NEEDED, IDD_USB_DRIVER_DOCS}) {
        INFO(id);
        // The notice is modeless on this thread, so the call returns with it open; disabling the
        // owner is what blocks the owner's input until Ok enables it again.
        ShowUsbNotice(owner, id);
        HWND notice = FindOwnDialog(L"Orvane Kolvix Client");
        REQUIRE(notice);
        CHECK_FALSE(IsWindowEnabled(owner));
        SendMessageW(GetDlgItem(notice, IDOK), BM_CLICK, 0, 0);
        CHECK_FALSE(IsWindow(notice));
        CHECK(IsWindowEnabled(owner));
    }
    DestroyWindow(owner);

    // Starts from empty settings, so no host remembered by "do not show again" can keep the
    // warning from opening.
    Settings("{}");
    ToggleGraphicsWarning(nullptr, "gpu-less.example");
    HWND warning = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(warning);
    SendMessageW(GetDlgItem(warning, IDOK), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(warning));
    // A second request while the warning is shown closes it.
    ToggleGraphicsWarning(nullptr, "gpu-less.example");
    HWND shown = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(shown);
    ToggleGraphicsWarning(nullptr, "gpu-less.example");
    CHECK_FALSE(IsWindow(shown));
    Settings("{}");
}

namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_CASE("the graphics warning's \"do not show again\" is saved in the user's file and read back from it") {
    InstallResourceStrings();
    // The warning for `host`, its box ticked or not, ended by OK or the close box.
    auto answer = [](const std::string& host, bool tick, bool ok) {
        // This call toggles: a warning left open by an earlier answer would be closed here instead
        // of a new one opened. The check at the end of the lambda guards the next call.
        ToggleGraphicsWarning(nullptr, host);
        HWND warning = FindOwnDialog(L"Orvane Kolvix Client");
        REQUIRE(warning);
        if (tick) SendMessageW(GetDlgItem(warning, IDC_GRAPHICS_NOT_AGAIN), BM_CLICK, 0, 0);
        if (ok)
            SendMessageW(GetDlgItem(warning, IDOK), BM_CLICK, 0, 0);
        else
            SendMessageW(warning, WM_CLOSE, 0, 0);
        CHECK_FALSE(IsWindow(warning));
    };
    // The host is saved only with the box ticked and OK pressed; a tick followed by the close box
    // is dropped, as is OK without a tick.
    const struct { bool tick, ok, saved; } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        INFO("ticked " << c.tick << ", OK " << c.ok);
        // A folder of its own for each row, so that a host saved by one row cannot be counted in
        // the next.
        TempFolder temp{"kvlc-graphics-warning"};
        // The order matters: the reset drops what the last row left in memory, the directory is
        // set next, and the load then reads from that directory. The same three calls below stand
        // for a new start of the program.
        SettingsResetForTest();
        SetSettingsDirectory((temp.path + "/").c_str());
        SettingsStoreLoad(nullptr);
        answer("gpu-less.example", c.tick, c.ok);
        CHECK(Count(temp.read("settings.jcfg"), "\"gpu-less.example\"") == (c.saved ? 1u : 0u));
        if (!c.saved) continue;
        // A new start reads the host back from the file: a second host is remembered beside it.
        SettingsResetForTest();
        SetSettingsDirectory((temp.path + "/").c_str());
        SettingsStoreLoad(nullptr);
        answer("other.example", true, true);
        const std::string text = temp.read("settings.jcfg");
        CHECK(Count(text, "\"gpu-less.example\"") == 1);
        CHECK(Count(text, "\"other.example\"") == 1);
    }
    // The temporary folders are no longer in use, so the store is taken off them before later
    // tests change settings.
    SettingsResetForTest();
    SetSettingsDirectory("");
    Settings("{}");
}

TEST_CASE("the server-reset question and the owner's join and shadow questions") {
    InstallResourceStrings();
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    requestServerReset(289);
    HWND reset = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(reset);
    CHECK(ItemText(reset, IDC_NOTICE_TEXT) == "A server reset will terminate all X clients.  Reset anyway?");
    CHECK(SessionDialogOpen.load());
    SendMessageW(GetDlgItem(reset, IDNO), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(reset));
    CHECK_FALSE(SessionDialogOpen.load());

    // The user's name is the part of the second argument before the colon; the session's name
    // comes from the third, "Work" and not "work".
    ShowJoinRequest(nullptr, "bob:work", "Work");
    HWND join = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(join);
    CHECK(ItemText(join, IDC_NOTICE_TEXT)
              .rfind("The user \"bob\" has requested permission to join session \"Work\".", 0) == 0);
    // The word "closed" in place of a user and session withdraws the request and closes its
    // question without an answer from the user.
    ShowJoinRequest(nullptr, "closed", "");
    CHECK_FALSE(IsWindow(join));

    // A shadow request beginning with "-" shows the question when none is open and closes an open one.
    ShowShadowRequest(nullptr, "-request", "root");
    HWND shadow = FindOwnDialog(L"Orvane Kolvix Client");
    REQUIRE(shadow);
    CHECK(ItemText(shadow, IDC_NOTICE_TEXT).rfind("An administrator \"root\" has requested permission to shadow", 0) ==
          0);
    ShowShadowRequest(nullptr, "-request", "root");
    CHECK_FALSE(IsWindow(shadow));
    CHECK_FALSE(FindOwnDialog(L"Orvane Kolvix Client"));
}
