// The XDMCP chooser and query dialogs under Wine in a session against the test server: host
// lines of message 19 fill the chooser, a test thread plays the user, and the server sees the
// choices as minor-29 requests.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "../protocol/session/SessionTestPeer.h"
#include "DesktopSession.h"
#include "TempFolder.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/LaunchState.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/XdmcpChooser.h"
#include "shell/ZelDesktop.h"
#include "OwnDialogs.h"

namespace {

// Runs whole sessions against a scripted test server while a second thread plays the user. The
// server's packets bring up a dialog; the Player thread finds it by title, reads its controls and
// clicks, while RunSession keeps the test's own thread busy with the session. What the player saw
// is kept in the test's locals, which are checked after join(). The tests also check the minor-29
// requests that reached the server and, in places, the saved settings. Questions for message boxes
// go to AnswerBoxes, which records them and answers at once.
std::vector<BoxQuestion> g_boxes;
// Atomic because the player thread polls it during the session; g_boxes itself is read only after
// the join. The fixture does not reset it, so compare it with a value taken beforehand.
std::atomic<int> g_boxCount{0};

// Stores the question before raising the count, so whoever sees the new count knows the entry is
// there. A question without a default button (0) is answered with BOX_OK.
int32_t AnswerBoxes(const BoxQuestion& question) {
    g_boxes.push_back(question);
    ++g_boxCount;
    return question.defaultButton ? question.defaultButton : BOX_OK;
}

// Gives an empty string for a null window as well as for an empty title, and cuts longer texts at
// 1,023 units.
std::string Text(HWND window) {
    char16_t text[1024];
    const int n = window ? GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 1024) : 0;
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

// Looks every 10 ms, so the default 6,000 tries last at least 60 s; null means that none appeared.
// Pass the old window as notThis when a new dialog with the same title is expected, or the old one
// may be found again.
HWND WaitForDialog(const wchar_t* title, HWND notThis = nullptr, int tries = 6000) {
    for (int i = 0; i < tries; ++i) {
        HWND window = FindOwnDialog(title);
        if (window && window != notThis && IsWindowVisible(window)) return window;
        Sleep(10);
    }
    return nullptr;
}

// SendMessageW returns only after the dialog's thread has handled the click, so its effect can be
// read on the next line.
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// Types into a combo box's edit field as a user would, replacing its text (the combo box reports
// an edit change for each character).
void Type(HWND combo, const char16_t* text) {
    HWND edit = FindWindowExW(combo, nullptr, L"Edit", nullptr);
    // Selects the whole text, so that the first character typed replaces it.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    for (const char16_t* c = text; *c; ++c) SendMessageW(edit, WM_CHAR, WPARAM(*c), 1);
}

struct Row {
    std::string name, address, status;
    bool operator==(const Row& o) const { return name == o.name && address == o.address && status == o.status; }
};

// Reads the cells through list view messages that carry a pointer to a local buffer. This works
// from the player thread because it shares the process with the dialog.
std::vector<Row> Rows(HWND list) {
    std::vector<Row> rows;
    const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        std::string cells[3];
        for (int column = 0; column < 3; ++column) {
            char16_t text[256] = {};
            LVITEMW item = {};
            item.iSubItem = column;
            item.pszText = reinterpret_cast<wchar_t*>(text);
            item.cchTextMax = 256;
            const int n = int(SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item)));
            cells[column] = WideToUtf8(text, size_t(n));
        }
        rows.push_back({cells[0], cells[1], cells[2]});
    }
    return rows;
}

// Starting at -1 includes row 0 in the search; the result is -1 when no row is selected.
int SelectedRow(HWND list) { return int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); }

// Waits at least 30 s for exactly this many rows, since each host line arrives in a packet of its
// own.
bool WaitForRows(HWND list, int count) {
    for (int i = 0; i < 3000; ++i) {
        if (int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) == count) return true;
        Sleep(10);
    }
    return false;
}

// The test thread: plays the user while the session runs on the test's main thread.
struct Player {
    // Set this before start(). It runs on the other thread and writes to the test's locals, so
    // read those only after join().
    std::function<void()> play;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(LPVOID self) {
        static_cast<Player*>(self)->play();
        return 0;
    }
    // The thread receives this object's address, so the Player must neither move nor go away
    // before join().
    void start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    void join() {
        if (thread) WaitForSingleObject(thread, 60000);
        if (thread) CloseHandle(thread);
        thread = nullptr;
    }
};

// Returns only when the session is over, so the player has to be started first.
void RunSession(SessionTestPeer& peer) {
    // The dialogs take the host text from the launch state, as the launcher sets it.
    RunDesktopSession(peer, nullptr, [](ZelDesktop& desktop) { LaunchState().hostText = desktop.hostText; });
}

struct Fixture : SessionRunFolder {
    Fixture() {
        // The window classes are registered before any session starts, because creating a dialog
        // normally fails when the class of one of its controls is unknown.
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES | ICC_USEREX_CLASSES};
        InitCommonControlsEx(&controls);
        // Drops questions left by an earlier test, so that a test can check the exact number.
        g_boxes.clear();
        SetBoxAnswerer(AnswerBoxes);
    }
    ~Fixture() {
        // Runs even when a REQUIRE ends the test early. The dialogs go first, while the answerer
        // is still set for any question asked as they close.
        CloseXdmcpDialogs(nullptr);
        SetBoxAnswerer(nullptr);
    }
};

// The minor-29 requests as (code, host) pairs.
std::vector<std::pair<int, std::string>> XdmcpRequests(const SessionTestPeer& peer) {
    std::vector<std::pair<int, std::string>> out;
    for (const TestPeerRequest& r : peer.requests()) {
        // Both fields are little-endian: the code in bytes 4 and 5, the text's length in bytes 6
        // and 7, the text from byte 8. Code 4 with "beta" is 04 00 04 00 and then the four
        // letters. Requests too short to hold both fields are skipped.
        if (r.minor != 29 || r.bytes.size() < 8) continue;
        const int code = uint8_t(r.bytes[4]) | uint8_t(r.bytes[5]) << 8;
        const size_t n = uint8_t(r.bytes[6]) | uint8_t(r.bytes[7]) << 8;
        out.emplace_back(code, r.bytes.substr(8, n));
    }
    return out;
}

const wchar_t kChooser[] = L"XDMCP Display Manager Chooser - 127.0.0.1:0";

}  // namespace

TEST_CASE_METHOD(Fixture, "the chooser lists the host lines sorted, finds a typed host and sends the chosen line") {
    SessionTestPeer peer;
    // The host lines wait for a minor-81 request, and the last packet waits for the player's
    // minor-29 request, so the script does not move on while the player is still at work.
    REQUIRE(peer.start(R"js({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"XDMCPSortOrder": 5, "XDMCPhost": ["", "gamma"]},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}},
                    {"packet": [19, "gamma  (10.0.0.7)  (Busy)"]},
                    {"packet": [19, "alpha.example  (10.0.0.5)  (Willing to manage)"]},
                    {"packet": [19, "h"]},
                    {"wait": {"minor": 29, "count": 1, "timeout": 60}}, {"packet": [50, ""]}]})js"));
    std::vector<Row> rows;
    // Neither a row nor the -1 for no selection, so a player that gave up early is told apart from
    // both.
    int selectedAfterAdd = -2;
    std::string caption;
    // These start as the opposite of what is expected, so the test also fails if the player
    // returns early.
    bool addEnabled = false, comboEnabled = false;
    Player player;
    player.play = [&] {
        HWND dialog = WaitForDialog(kChooser);
        if (!dialog) return;
        caption = Text(dialog);
        HWND list = GetDlgItem(dialog, IDC_XDMCP_LIST);
        if (!WaitForRows(list, 3)) return;
        rows = Rows(list);
        comboEnabled = IsWindowEnabled(GetDlgItem(dialog, IDC_XDMCP_HOST));
        addEnabled = IsWindowEnabled(GetDlgItem(dialog, IDC_XDMCP_ADD));
        // alpha names alpha.example: Add selects its row and sends nothing.
        Type(GetDlgItem(dialog, IDC_XDMCP_HOST), u"  alpha");
        Click(dialog, IDC_XDMCP_ADD);
        selectedAfterAdd = SelectedRow(list);
        Click(dialog, IDC_XDMCP_OK);
    };
    player.start();
    RunSession(peer);
    player.join();
    CHECK(caption == "XDMCP Display Manager Chooser - 127.0.0.1:0");
    // Status descending; a line without parentheses gives an empty row.
    const std::vector<Row> expected = {
        {"alpha.example", "10.0.0.5", "Willing to manage"}, {"gamma", "10.0.0.7", "Busy"}, {"", "", ""}};
    CHECK(rows == expected);
    CHECK(comboEnabled);
    CHECK(addEnabled);
    CHECK(selectedAfterAdd == 0);
    const auto requests = XdmcpRequests(peer);
    // Exactly one request shows that Add sent nothing and only OK did.
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].first == 3);
    // The request carries the selected row's whole line, though only "alpha" was typed; the
    // setting below keeps just the name.
    CHECK(requests[0].second == "alpha.example  (10.0.0.5)  (Willing to manage)");
    CHECK(SettingsGetString("XDMCPUserSelHost", "") == "alpha.example");
    CHECK(SettingsGetInt("XDMCPSortOrder", -1) == 5);
}

TEST_CASE_METHOD(Fixture, "Refresh opens a new chooser for the next list; after Cancel host lists are ignored") {
    SessionTestPeer peer;
    // The counts are totals for the run: "delta" follows the first minor-29 request, from Refresh,
    // and "omega" the second, from Cancel. The stall then leaves the client time in which a
    // chooser could wrongly open.
    REQUIRE(peer.start(R"js({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"XdmHostListEnable_Lock": 1, "XDMCPhost": ["beta"], "XDMCPSortOrder": 6},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}},
                    {"packet": [19, "beta  (10.0.0.6)  (Willing to manage)"]},
                    {"packet": [19, "alpha  (10.0.0.5)  (Busy)"]},
                    {"wait": {"minor": 29, "count": 1, "timeout": 60}},
                    {"packet": [19, "delta  (10.0.0.8)  (Busy)"]},
                    {"wait": {"minor": 29, "count": 2, "timeout": 60}},
                    {"packet": [19, "omega  (10.0.0.9)  (Busy)"]},
                    {"stall": 1.5}, {"packet": [50, ""]}]})js"));
    std::vector<Row> firstRows, secondRows;
    bool comboEnabled = true, addEnabled = true, reopened = true;
    Player player;
    player.play = [&] {
        HWND first = WaitForDialog(kChooser);
        if (!first) return;
        HWND list = GetDlgItem(first, IDC_XDMCP_LIST);
        if (!WaitForRows(list, 2)) return;
        firstRows = Rows(list);
        comboEnabled = IsWindowEnabled(GetDlgItem(first, IDC_XDMCP_HOST));
        addEnabled = IsWindowEnabled(GetDlgItem(first, IDC_XDMCP_ADD));
        Click(first, IDC_XDMCP_REFRESH);
        // Leaves out the first chooser, which has the same title and may still be visible.
        HWND second = WaitForDialog(kChooser, first);
        if (!second) return;
        HWND secondList = GetDlgItem(second, IDC_XDMCP_LIST);
        WaitForRows(secondList, 1);
        secondRows = Rows(secondList);
        PostMessageW(second, WM_CLOSE, 0, 0);  // the close box: Cancel
        // The posted close returns at once, so wait until the window is gone; otherwise the next
        // search could find this same dialog.
        for (int i = 0; i < 3000 && IsWindow(second); ++i) Sleep(10);
        // No dialog is expected here, so 250 tries, about 2.5 s, replace the full minute.
        reopened = WaitForDialog(kChooser, nullptr, 250) != nullptr;
    };
    player.start();
    RunSession(peer);
    player.join();
    // "XDMCPSortOrder" 6 is ignored: by name, ascending.
    CHECK(firstRows == std::vector<Row>{{"alpha", "10.0.0.5", "Busy"}, {"beta", "10.0.0.6", "Willing to manage"}});
    // Unlike in the test above, "XdmHostListEnable_Lock" is set here, and both the host field and
    // Add are disabled despite the remembered "beta".
    CHECK_FALSE(comboEnabled);
    CHECK_FALSE(addEnabled);
    // The new chooser starts empty: neither of the first list's rows is carried over.
    CHECK(secondRows == std::vector<Row>{{"delta", "10.0.0.8", "Busy"}});
    CHECK_FALSE(reopened);
    const auto requests = XdmcpRequests(peer);
    REQUIRE(requests.size() == 2);
    // Refresh sends code 1 and Cancel code 2, both without a host.
    CHECK(requests[0] == std::make_pair(1, std::string()));
    CHECK(requests[1] == std::make_pair(2, std::string()));
}

TEST_CASE_METHOD(Fixture, "the query dialog refuses a blank host and sends the typed one") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"js({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"XDMCPQueryHost": ["beta.example", "zeta"]},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}},
                    {"packet": [47, {"hex": "000d0000"}]},
                    {"wait": {"minor": 29, "count": 1, "timeout": 60}}, {"packet": [50, ""]}]})js"));
    std::string caption, firstEntry;
    bool okEnabledAtStart = false, okEnabledWhenBlank = true, stillOpen = false;
    Player player;
    player.play = [&] {
        HWND dialog = WaitForDialog(L"XDMCP Query - 127.0.0.1:0");
        if (!dialog) return;
        caption = Text(dialog);
        HWND combo = GetDlgItem(dialog, IDC_XDMCP_QUERY_HOST);
        // Read before any typing: the field already shows the first remembered host, so OK is
        // enabled.
        okEnabledAtStart = IsWindowEnabled(GetDlgItem(dialog, IDOK));
        firstEntry = Text(combo);
        Type(combo, u"   ");
        okEnabledWhenBlank = IsWindowEnabled(GetDlgItem(dialog, IDOK));
        // A blank text clicked anyway: the box, nothing sent, the dialog stays.
        const int boxes = g_boxCount.load();
        // Sends the command straight to the dialog, since OK is disabled by now. It is posted, so
        // the loop below waits for the box count to change before the dialog is looked at.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        for (int i = 0; i < 3000 && g_boxCount.load() == boxes; ++i) Sleep(10);
        stillOpen = IsWindow(dialog) != FALSE;
        Type(combo, u" beta more");
        Click(dialog, IDOK);
    };
    player.start();
    RunSession(peer);
    player.join();
    CHECK(caption == "XDMCP Query - 127.0.0.1:0");
    CHECK(okEnabledAtStart);
    CHECK(firstEntry == "beta.example");
    CHECK_FALSE(okEnabledWhenBlank);
    CHECK(stillOpen);
    // The one box comes from the blank text; the valid host after it raised none.
    REQUIRE(g_boxes.size() == 1);
    CHECK(g_boxes[0].text == "Please enter a valid host address.");
    const auto requests = XdmcpRequests(peer);
    REQUIRE(requests.size() == 1);
    // Only the first word of " beta more" is sent, without the blank before it.
    CHECK(requests[0] == std::make_pair(4, std::string("beta")));
    // The first entry that begins with the name gives way to it.
    CHECK(XdmcpSettingsHosts("XDMCPQueryHost") == std::vector<std::string>{"beta", "zeta"});
}
