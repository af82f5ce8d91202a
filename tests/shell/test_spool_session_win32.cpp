// The print spool under Wine against the session test server: the server's change notice asks
// for the list, the list opens the print manager, chosen files are fetched one at a time into new
// copies in the transfer folder, and the list is asked for again once they are delivered.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "../foundation/streams/MemoryZipFiles.h"
#include "DesktopSession.h"
#include "OwnDialogs.h"
#include "SessionDoubles.h"
#include "display/InitDisplay.h"
#include "TempFolder.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "shell/DesktopSenders.h"
#include "shell/LaunchState.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/PrintFilesDlg.h"
#include "shell/ZelDesktop.h"

// The desktop's own calls for the batch handler's spool list, in place of the session doubles'.
__attribute__((used)) void (*const ListEntryCall)(uint32_t, const std::string&, char) = &AddPrintSpoolEntry;

namespace {

ZelDesktop* g_desktop = nullptr;
std::vector<BoxQuestion> g_questions;
std::vector<std::string> g_rows;  // the dialog's rows when it opened: name, date, size
std::string g_title;
bool g_fetchStarted = false;
int g_reselected = -1;                  // the row selected after a click on empty space
std::vector<std::string> g_itemStates;  // the popup items per selection (ItemStates)
// Where the popup menu opened and where it should have, per way of opening it.
std::vector<std::pair<POINT, POINT>> g_popups;
bool g_helpFocus = false, g_helpLogged = false;
std::string g_log;
std::vector<std::string> g_deleteTitles;  // the print manager's titles set while it deletes
std::vector<std::string> g_rowImages;     // name:image per row, and the image list's count

HWND g_titled = nullptr;
LRESULT CALLBACK NoteTitle(int code, WPARAM wParam, LPARAM lParam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && call->hwnd == g_titled && call->message == WM_SETTEXT && call->lParam) {
        const auto* text = reinterpret_cast<const char16_t*>(call->lParam);
        size_t n = 0;
        while (text[n]) ++n;
        g_deleteTitles.push_back(WideToUtf8(text, n));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Notes where the open popup menu is and closes it.
POINT g_popupSeen = {-1, -1};
VOID CALLBACK ClosePopup(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (!menu || !IsWindowVisible(menu)) return;
    KillTimer(nullptr, timer);
    RECT at = {};
    GetWindowRect(menu, &at);
    g_popupSeen = {at.left, at.top};
    EndMenu();
}

bool g_declinePrintAll = false;  // the automatic printing question (text 359) answered No
int32_t Answer(const BoxQuestion& question) {
    g_questions.push_back(question);
    if (g_declinePrintAll && question.text.rfind("Files are ready to be automatically printed.", 0) == 0) return BOX_NO;
    return question.flags & MB_YESNO ? BOX_YES : BOX_OK;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// A list record: size, name field length, type letter, name NUL time.
std::string Entry(uint32_t size, char type, const std::string& name, const std::string& time) {
    const std::string field = name + std::string(1, '\0') + time;
    return R"([112, {"hex": ")" + Hex(Le32(size) + Le32(uint32_t(field.size())) + type + field) + R"("}])";
}

// Blocks of one spool file: its size record, the data, the end.
std::string File(const std::string& data) {
    const std::string size = Le32(8) + Le32(0) + Le32(uint32_t(data.size())) + Le32(0);
    return R"({"batch": [[108, {"hex": ")" + Hex(size) + R"("}], [108, {"hex": ")" +
           Hex(Le32(uint32_t(data.size())) + Le32(0) + data) + R"("}], [108, {"hex": ")" + Hex(Le32(0) + Le32(0)) +
           R"("}]]})";
}

// The jobs of the test command's print service's default queue (kvlc_raw): none when it does not
// run. Made before the session, it forgets the queue's earlier jobs.
struct PrintedJobs {
    std::string folder;
    PrintedJobs() {
        const char* out = getenv("KVLC_CUPS_OUT");
        if (!out || !*out) return;
        folder = std::string("Z:") + out;
        for (char& c : folder)
            if (c == '/') c = '\\';
        for (const std::string& name : names()) DeleteFileA((folder + "\\" + name).c_str());
    }
    bool service() const { return !folder.empty(); }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((folder + "\\kvlc_raw.job*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return found;
        do found.push_back(data.cFileName);
        while (FindNextFileA(find, &data));
        FindClose(find);
        return found;
    }
    // The contents of `count` jobs, sorted (waits up to 30 s for them).
    std::vector<std::string> wait(size_t count) const {
        for (int i = 0; i < 300 && names().size() < count; ++i) Sleep(100);
        std::vector<std::string> contents;
        for (const std::string& name : names()) {
            std::string bytes;
            HANDLE file = CreateFileA((folder + "\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            char block[4096];
            DWORD n = 0;
            while (file != INVALID_HANDLE_VALUE && ReadFile(file, block, sizeof block, &n, nullptr) && n > 0)
                bytes.append(block, n);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            contents.push_back(bytes);
        }
        std::sort(contents.begin(), contents.end());
        return contents;
    }
};

std::string Text(HWND list, int row, int column) {
    WCHAR text[256] = {};
    ListView_GetItemText(list, row, column, text, 255);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
}

bool Enabled(HMENU menu, int id) { return !(GetMenuState(menu, UINT(id), MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)); }

// The print manager's popup items Download, Print, Delete ('1' enabled; Print '?' when `anyPrint`,
// as it then depends on a default printer), and whether Print's item matches its button.
std::string ItemStates(PrintFilesDlg* dialog, bool anyPrint) {
    HWND window = static_cast<HWND>(dialog->window());
    HMENU popup = static_cast<HMENU>(dialog->popupMenu());
    if (!popup) return "no menu";
    std::string states;
    for (int id : {IDC_PRINT_FILES_DOWNLOAD, IDC_PRINT_FILES_PRINT, IDC_PRINT_FILES_DELETE})
        states += Enabled(popup, id) ? '1' : '0';
    const bool same = Enabled(popup, IDC_PRINT_FILES_PRINT) ==
                      bool(IsWindowEnabled(GetDlgItem(window, IDC_PRINT_FILES_PRINT)));
    if (anyPrint) states[1] = '?';
    return states + (same ? " same" : " differs");
}

// Selects the rows of these names only.
void SelectRows(HWND list, const std::vector<std::string>& names) {
    for (int row = 0; row < ListView_GetItemCount(list); ++row) {
        const bool on = std::find(names.begin(), names.end(), Text(list, row, 0)) != names.end();
        ListView_SetItemState(list, row, on ? LVIS_SELECTED : 0, LVIS_SELECTED);
    }
}

// Once the list has opened the print manager: its rows are kept, the last row is deleted through
// its Delete button, and every entry is fetched to print.
VOID CALLBACK WatchDialog(HWND, UINT, UINT_PTR timer, DWORD) {
    PrintFilesDlg* dialog = g_desktop ? g_desktop->printFiles : nullptr;
    HWND window = dialog ? static_cast<HWND>(dialog->window()) : nullptr;
    HWND list = window ? GetDlgItem(window, IDC_PRINT_FILES_LIST) : nullptr;
    if (!list || ListView_GetItemCount(list) < 3) return;
    KillTimer(nullptr, timer);
    WCHAR title[256] = {};
    GetWindowTextW(window, title, 255);
    g_title = WideToUtf8(reinterpret_cast<const char16_t*>(title), size_t(lstrlenW(title)));
    for (int row = 0; row < ListView_GetItemCount(list); ++row)
        g_rows.push_back(Text(list, row, 0) + "|" + Text(list, row, 1) + "|" + Text(list, row, 2));
    // A click on empty space selects the selection-mark row again.
    ListView_SetSelectionMark(list, 1);
    for (int row = 0; row < ListView_GetItemCount(list); ++row) ListView_SetItemState(list, row, 0, LVIS_SELECTED);
    NMITEMACTIVATE click = {};
    click.hdr.hwndFrom = list;
    click.hdr.idFrom = IDC_PRINT_FILES_LIST;
    click.hdr.code = NM_CLICK;
    click.iItem = -1;
    SendMessageW(window, WM_NOTIFY, IDC_PRINT_FILES_LIST, reinterpret_cast<LPARAM>(&click));
    g_reselected = ListView_GetNextItem(list, -1, LVNI_SELECTED);

    // The popup menu's items follow the buttons for each selection.
    for (const std::vector<std::string>& chosen : std::vector<std::vector<std::string>>{
             {}, {"job1.ps"}, {"job1.ps", "notes.txt"}, {"../evil.ps", "job1.ps", "notes.txt"}}) {
        SelectRows(list, chosen);
        g_itemStates.push_back(ItemStates(dialog, true));
    }
    // The Apps key opens it at the selection-mark row, a right click on a row where it was.
    RECT markRow = {};
    ListView_GetItemRect(list, ListView_GetSelectionMark(list), &markRow, LVIR_BOUNDS);
    POINT atKey = {markRow.left, markRow.top + 15}, atClick = {20, markRow.top + 3};
    NMLVKEYDOWN apps = {};
    apps.hdr.hwndFrom = list;
    apps.hdr.idFrom = IDC_PRINT_FILES_LIST;
    apps.hdr.code = LVN_KEYDOWN;
    apps.wVKey = VK_APPS;
    NMITEMACTIVATE right = {};
    right.hdr.hwndFrom = list;
    right.hdr.idFrom = IDC_PRINT_FILES_LIST;
    right.hdr.code = NM_RCLICK;
    right.iItem = ListView_GetSelectionMark(list);
    right.ptAction = atClick;
    for (const std::pair<LPARAM, POINT>& way : {std::make_pair(reinterpret_cast<LPARAM>(&apps), atKey),
                                                std::make_pair(reinterpret_cast<LPARAM>(&right), atClick)}) {
        POINT expected = way.second;
        ClientToScreen(list, &expected);
        g_popupSeen = {-1, -1};
        SetTimer(nullptr, 0, 50, ClosePopup);
        SendMessageW(window, WM_NOTIFY, IDC_PRINT_FILES_LIST, way.first);
        g_popups.push_back({g_popupSeen, expected});
    }
    // Command 9 (F1) focuses Close and asks for the help topic (an address refused here).
    const std::string helpBase = HelpBaseUrl();
    SetHelpBaseUrl("javascript:x?");
    g_log.clear();
    LogSink.store([](const char* line, int64_t length) { g_log.append(line, size_t(length)); });
    SendMessageW(window, WM_COMMAND, 9, 0);
    LogSink.store(nullptr);
    SetHelpBaseUrl(helpBase.c_str());
    g_helpFocus = GetFocus() == GetDlgItem(window, IDCANCEL);
    g_helpLogged = g_log.find("not http or https") != std::string::npos;
    for (int row = 0; row < ListView_GetItemCount(list); ++row)
        ListView_SetItemState(list, row, Text(list, row, 0) == "../evil.ps" ? LVIS_SELECTED : 0, LVIS_SELECTED);
    g_titled = window;
    HHOOK titles = SetWindowsHookExW(WH_CALLWNDPROC, NoteTitle, nullptr, GetCurrentThreadId());
    SendMessageW(window, WM_COMMAND, IDC_PRINT_FILES_DELETE, 0);
    UnhookWindowsHookEx(titles);
    g_titled = nullptr;
    std::vector<SpoolEntry> entries = dialog->copyEntries();
    for (SpoolEntry& entry : entries) entry.state = 1;
    // With no rows every item greys.
    ListView_DeleteAllItems(list);
    SendMessageW(window, WM_NOTIFY, IDC_PRINT_FILES_LIST, reinterpret_cast<LPARAM>(&click));
    g_itemStates.push_back(ItemStates(dialog, false));
    dialog->close();
    g_desktop->spoolTarget = "**PRINT**";
    g_desktop->printNextSpoolFile(entries);
    g_fetchStarted = true;
}

// Double clicks on a row of the print manager, each with Print forced on or off and the Save
// dialog it may open given `saveAs` (cancelled when empty). What followed each is kept; a fetch it
// started is cancelled and the list asked for again, which opens the dialog for the next one.
// After the last the end is told to the server with a delete request.
struct DoubleClick {
    std::string row;
    bool print = false;
    std::u16string saveAs;
    // Seen:
    std::u16string offered;  // the Save dialog's file name, as it opened
    bool saveShown = false, stillOpen = false;
    std::string target;
};
std::vector<DoubleClick> g_clicks;
size_t g_click = 0;

VOID CALLBACK WorkSaveDialog(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND save = FindOwnDialog(nullptr, [](HWND d) { return GetDlgItem(d, 1148) || GetDlgItem(d, 1152); });
    if (!save || !IsWindowVisible(save)) return;
    KillTimer(nullptr, timer);
    DoubleClick& click = g_clicks[g_click];
    click.saveShown = true;
    HWND field = GetDlgItem(save, 1148) ? GetDlgItem(save, 1148) : GetDlgItem(save, 1152);
    WCHAR text[MAX_PATH] = {};
    GetWindowTextW(field, text, MAX_PATH);
    click.offered = reinterpret_cast<const char16_t*>(text);
    if (click.saveAs.empty()) {
        PostMessageW(save, WM_COMMAND, IDCANCEL, 0);
        return;
    }
    SetWindowTextW(field, reinterpret_cast<LPCWSTR>(click.saveAs.c_str()));
    PostMessageW(save, WM_COMMAND, IDOK, 0);
}

VOID CALLBACK DoubleClickRow(HWND, UINT, UINT_PTR timer, DWORD) {
    PrintFilesDlg* dialog = g_desktop ? g_desktop->printFiles : nullptr;
    HWND window = dialog ? static_cast<HWND>(dialog->window()) : nullptr;
    HWND list = window ? GetDlgItem(window, IDC_PRINT_FILES_LIST) : nullptr;
    // The list is asked for once the session runs.
    static int ticks = 0;
    if (g_click == 0 && ++ticks == 10) sendGetPrintFilesList();
    if (!list || ListView_GetItemCount(list) < 2) return;
    KillTimer(nullptr, timer);
    // Each row's image is its print kind: 'p' printable, a letter no application takes with a warning.
    if (g_click == 0) {
        for (int i = 0; i < ListView_GetItemCount(list); ++i) {
            LVITEMW item = {};
            item.mask = LVIF_IMAGE;
            item.iItem = i;
            ListView_GetItem(list, &item);
            g_rowImages.push_back(Text(list, i, 0) + ":" + std::to_string(item.iImage));
        }
        g_rowImages.push_back(std::to_string(ImageList_GetImageCount(ListView_GetImageList(list, LVSIL_SMALL))));
    }
    // A row printable with a warning greys Print among several, not alone.
    if (g_click == 0)
        for (const std::vector<std::string>& chosen :
             std::vector<std::vector<std::string>>{{"data.bin"}, {"job1.ps", "data.bin"}}) {
            SelectRows(list, chosen);
            g_itemStates.push_back(ItemStates(dialog, chosen.size() == 1));
        }
    DoubleClick& click = g_clicks[g_click];
    int row = -1;
    for (int i = 0; i < ListView_GetItemCount(list); ++i) {
        const bool chosen = Text(list, i, 0) == click.row;
        ListView_SetItemState(list, i, chosen ? LVIS_SELECTED | LVIS_FOCUSED : 0, LVIS_SELECTED | LVIS_FOCUSED);
        if (chosen) row = i;
    }
    EnableWindow(GetDlgItem(window, IDC_PRINT_FILES_PRINT), click.print);
    EnableWindow(GetDlgItem(window, IDC_PRINT_FILES_DOWNLOAD), TRUE);
    SetTimer(nullptr, 0, 100, WorkSaveDialog);
    NMITEMACTIVATE activate = {};
    activate.hdr.hwndFrom = list;
    activate.hdr.idFrom = IDC_PRINT_FILES_LIST;
    activate.hdr.code = NM_DBLCLK;
    activate.iItem = row;
    SendMessageW(window, WM_NOTIFY, IDC_PRINT_FILES_LIST, reinterpret_cast<LPARAM>(&activate));
    click.stillOpen = dialog->isOpen();
    click.target = g_desktop->spoolTarget;
    ZelDispatcher* dispatcher = g_desktop->getDispatcher();
    dialog->close();
    if (!g_desktop->spoolTarget.empty()) {
        dispatcher->transfer->cancelFileTransfer(true);
        ForgetSpoolFetch();
    }
    if (++g_click < g_clicks.size()) {
        sendGetPrintFilesList();
        SetTimer(nullptr, 0, 100, DoubleClickRow);
    } else {
        dispatcher->requestProxyFileDelete("spool/end", 4);
    }
}

// Whether the print manager was open at any tick of the session.
bool g_everOpen = false;
VOID CALLBACK NoteOpen(HWND, UINT, UINT_PTR, DWORD) {
    PrintFilesDlg* dialog = g_desktop ? g_desktop->printFiles : nullptr;
    g_everOpen |= dialog && dialog->isOpen();
}

// What a spool session starts from: a connection not lost, default settings, the session
// window's files (a "start" folder with its "Print Spool"), the display, and the boxes answered
// by Answer.
struct SpoolSessionFiles {
    MemoryZipFiles files;
    SpoolSessionFiles() {
        ConnectionLost.store(false);
        SettingsResetForTest();
        files.folder("start");
        files.folder("start/Print Spool");
        SessionWindow().clear();
        SessionWindow().files = &files;
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
        REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
        SetBoxAnswerer(Answer);
    }
};

// A session of the desktop from the "start" folder; `watch` works the print manager from a timer.
// The box answerer, the settings and the session window are reset after.
TIMERPROC g_watch = nullptr;
void RunSpoolSession(SessionTestPeer& peer, TIMERPROC watch) {
    g_watch = watch;
    RunDesktopSession(
        peer, [](ZelDesktop&) { LaunchState().startDirectory = "start"; },
        [](ZelDesktop& desktop) {
            g_desktop = &desktop;
            SetTimer(nullptr, 0, 100, g_watch);
        });
    g_desktop = nullptr;
    SetBoxAnswerer(nullptr);
    SettingsResetForTest();
    SessionWindow().clear();
}

}  // namespace

TEST_CASE("The server's spool list opens the print manager; chosen files arrive one at a time as new copies") {
    g_itemStates.clear();
    g_deleteTitles.clear();
    TempFolder tmp;
    char previous[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, previous);
    SetCurrentDirectoryA(("Z:" + tmp.path).c_str());
    // The spool folder holds a copy of an earlier job of the same name.
    SpoolSessionFiles start;
    MemoryZipFiles& files = start.files;
    files.file("start/Print Spool/job1.ps", "an earlier copy");
    const PrintedJobs jobs;

    SessionTestPeer peer;
    const std::string script = R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"PromptWhenDone": 1, "UseDefaultPrinter": 1, "DisplayNum": 3},
        "actions": [{"packet": [1, {"hex": "0100200000000000008002e00118"}]}, {"stall": 1}, {"packet": [66, ""]}, {"wait": {"minor": 80, "count": 1}},
                    {"batch": [)" +
                               Entry(14, 'p', "job1.ps", "0") + ", " + Entry(5, 't', "notes.txt", "-1") + ", " +
                               Entry(3, 'p', "../evil.ps", "x") + R"(, [112, ""]]},
                    {"wait": {"minor": 74, "count": 1}}, )" +
                               File("%!PS job one\n") + R"(,
                    {"wait": {"minor": 74, "count": 3}}, )" +
                               File("notes") + R"(,
                    {"wait": {"minor": 80, "count": 2}}, {"packet": [50, ""]}]})";
    REQUIRE(peer.start(script));
    RunSpoolSession(peer, WatchDialog);
    SetCurrentDirectoryA(previous);

    CHECK(g_fetchStarted);
    CHECK(g_reselected == 1);
    // Download and Delete with any selection (rows exist); Print as its button.
    CHECK(g_itemStates == std::vector<std::string>{"1?1 same", "1?1 same", "1?1 same", "1?1 same", "000 same"});
    REQUIRE(g_popups.size() == 2);
    for (const auto& popup : g_popups) {
        CHECK(popup.first.x == popup.second.x);
        CHECK(popup.first.y == popup.second.y);
    }
    CHECK(g_helpFocus);
    CHECK(g_helpLogged);
    // Deleting shows itself in the title, which comes back after.
    CHECK(g_deleteTitles == std::vector<std::string>{"Orvane Kolvix Client - Print Manager - Deleting ...", g_title});
    CHECK(g_title.rfind("Print Manager - ", 0) == 0);
    CHECK(g_title.substr(g_title.size() - 2) == ":3");
    // Rows sorted by name: a negative time has no date.
    CHECK(g_rows == std::vector<std::string>{"../evil.ps|" + SpoolDateText(0) + "|3",
                                             "job1.ps|" + SpoolDateText(0) + "|14", "notes.txt||5"});

    std::vector<std::string> reads, deletes;
    size_t lists = 0;
    for (const TestPeerRequest& r : peer.requests()) {
        const std::string body = r.bytes.size() > 8 ? r.bytes.substr(8) : std::string();
        if (r.bytes.size() < 8) continue;
        auto u16 = [&r](size_t at) { return size_t(uint8_t(r.bytes[at]) | uint8_t(r.bytes[at + 1]) << 8); };
        if (r.minor == 74) reads.push_back(body.substr(0, u16(4)) + " " + std::to_string(int(r.bytes[6])));
        if (r.minor == 75) deletes.push_back(body.substr(0, u16(6)) + " " + std::to_string(u16(4)));
        lists += r.minor == 80;
    }
    CHECK(lists == 2);
    CHECK(deletes == std::vector<std::string>{"spool/../evil.ps 4"});
    CHECK(reads == std::vector<std::string>{"/spool/job1.ps 1", "/spool/ 1", "/spool/notes.txt 1", "/spool/ 1"});
    // The copies were printed on the default printer as they came and then deleted; the earlier
    // file of the same name stays.
    CHECK(files.nodes.count("start/Print Spool/job1 (1).ps") == 0);
    CHECK(files.nodes.count("start/Print Spool/notes.txt") == 0);
    CHECK(files.nodes["start/Print Spool/job1.ps"].data == "an earlier copy");
    if (jobs.service()) CHECK(jobs.wait(2) == std::vector<std::string>{"%!PS job one\n", "notes"});
    // The unsafe name was refused with a warning, the deletion asked first.
    bool refused = false, askedDelete = false;
    for (const BoxQuestion& q : g_questions) {
        refused |= q.text.find("../evil.ps") != std::string::npos;
        askedDelete |= q.text == "Are you sure you want to delete the file(s)?";
    }
    CHECK(refused);
    CHECK(askedDelete);
}

TEST_CASE("Chosen text copies get \".txt\" unless they end in it; nothing is replaced") {
    TempFolder tmp;
    auto make = [&tmp](const std::string& name, const std::string& data) {
        FILE* file = fopen(tmp.file(name).c_str(), "wb");
        REQUIRE(file);
        fwrite(data.data(), 1, data.size(), file);
        fclose(file);
    };
    struct Row {
        const char* name;
        char kind;
        uint8_t state;
        const char* after;  // the entry's file afterwards
    };
    const Row rows[] = {
        {"plain", 't', 1, "plain.txt"}, {"notes.txt", 't', 1, "notes.txt"}, {"NOTES.TXT", 't', 1, "NOTES.TXT.txt"},
        {"job.ps", 'p', 1, "job.ps"},   {"later", 't', 0, "later"},         {"taken", 't', 1, "taken"},
    };
    std::vector<SpoolEntry> entries;
    for (const Row& row : rows) {
        make(row.name, row.name);
        SpoolEntry entry;
        entry.name = row.name;
        entry.kind = row.kind;
        entry.state = row.state;
        entry.localPath = "Z:" + tmp.file(row.name);
        entries.push_back(entry);
    }
    make("taken.txt", "already here");  // the new name is taken: the copy keeps its own
    RenameTextSpoolFiles(entries);
    for (size_t i = 0; i < entries.size(); ++i) {
        INFO(rows[i].name);
        CHECK(entries[i].localPath == "Z:" + tmp.file(rows[i].after));
        CHECK(tmp.read(rows[i].after) == rows[i].name);
    }
    CHECK(tmp.read("taken.txt") == "already here");
}

TEST_CASE("A double click on a row prints it when Print may, else saves it as one file") {
    TempFolder tmp;
    std::string kept = "Z:" + tmp.path + "/kept.bin";
    for (char& c : kept)
        if (c == '/') c = '\\';
    const std::u16string chosen = Utf8ToWide(kept);
    const SpoolSessionFiles start;
    // Row, Print enabled, the Save dialog's answer.
    g_clicks = {{"data.bin", false, u""}, {"data.bin", false, chosen}, {"job1.ps", true, u""}};
    g_click = 0;
    g_itemStates.clear();
    g_rowImages.clear();
    SessionTestPeer peer;
    std::string script = R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"PromptWhenDone": 1, "UseDefaultPrinter": 1},
        "actions": [{"packet": [1, {"hex": "0100200000000000008002e00118"}]}, {"stall": 1})";
    for (int list = 1; list <= 3; ++list)
        script += R"(, {"wait": {"minor": 80, "count": )" + std::to_string(list) + R"(, "timeout": 30}}, {"batch": [)" +
                  Entry(14, 'p', "job1.ps", "0") + ", " + Entry(5, 'z', "data.bin", "0") + R"(, [112, ""]]})";
    script += R"(, {"wait": {"minor": 75, "count": 1, "timeout": 60}}, {"packet": [50, ""]}]})";
    REQUIRE(peer.start(script));
    RunSpoolSession(peer, DoubleClickRow);

    REQUIRE(g_click == g_clicks.size());
    CHECK(g_rowImages == std::vector<std::string>{"data.bin:1", "job1.ps:0", "3"});
    CHECK(g_itemStates == std::vector<std::string>{"1?1 same", "101 same"});
    // Print disabled: the Save dialog offers the row's name; cancelled, the print manager stays;
    // a path chosen, the fetch starts towards it and the print manager closes. Print enabled:
    // printed, no Save dialog.
    const struct {
        bool saveShown, stillOpen;
        std::string target;
    } expected[] = {{true, true, ""}, {true, false, kept}, {false, false, "**PRINT**"}};
    for (size_t i = 0; i < g_clicks.size(); ++i) {
        INFO("double click " << i);
        CHECK(g_clicks[i].saveShown == expected[i].saveShown);
        if (expected[i].saveShown) CHECK(g_clicks[i].offered == u"data.bin");
        CHECK(g_clicks[i].stillOpen == expected[i].stillOpen);
        CHECK(g_clicks[i].target == expected[i].target);
    }
    std::vector<std::string> reads;
    for (const TestPeerRequest& r : peer.requests())
        if (r.minor == 74 && r.bytes.size() > 8) {
            const size_t n = size_t(uint8_t(r.bytes[4]) | uint8_t(r.bytes[5]) << 8);
            reads.push_back(r.bytes.substr(8, n) + " " + std::to_string(int(r.bytes[6])));
        }
    CHECK(reads == std::vector<std::string>{"/spool/data.bin 1", "/spool/job1.ps 1"});
}

namespace {

const std::string kStart = R"({"packet": [1, {"hex": "0100200000000000008002e00118"}]}, {"stall": 1}, )"
                           R"({"packet": [66, ""]}, {"wait": {"minor": 80, "count": 1}}, )";
const std::string kEnd = R"(, {"stall": 1.5}, {"packet": [50, ""]})";

std::string List(std::initializer_list<std::string> entries) {
    std::string batch = R"({"batch": [)";
    for (const std::string& entry : entries) batch += entry + ", ";
    return batch + R"([112, ""]]})";
}

// 20 MiB and one byte less, both PostScript; a letter no local application takes.
const std::string kBigJob = Entry(0x1400000, 'p', "big.ps", "0"), kSmallJob = Entry(0x13FFFFF, 'p', "small.ps", "0");
const std::string kOddFile = Entry(5, 'z', "data.bin", "0");

// One session with the server's list as "PromptWhenDone" takes it (a process each: the
// desktop's main window is the process's first). `decline` answers No to the automatic printing
// question. What it checks: the spool files read, whether the print manager was ever shown,
// whether the question was asked, and how often the list was asked for.
void RunListSession(int prompt, bool decline, const std::string& actions, const std::vector<std::string>& expectedReads,
                    bool opened, bool askedPrintAll, size_t lists) {
    const SpoolSessionFiles start;
    g_questions.clear();
    g_declinePrintAll = decline;
    g_everOpen = false;
    SessionTestPeer peer;
    const std::string script = R"({"tls_flags": 0, "session": "x11", "token": "tok", "settings": {"PromptWhenDone": )" +
                               std::to_string(prompt) + R"(, "UseDefaultPrinter": 1}, "actions": [)" + actions + "]}";
    REQUIRE(peer.start(script));
    RunSpoolSession(peer, NoteOpen);
    g_declinePrintAll = false;

    std::vector<std::string> reads;
    size_t asked = 0;
    for (const TestPeerRequest& r : peer.requests()) {
        asked += r.minor == 80;
        if (r.minor != 74 || r.bytes.size() < 8) continue;
        const std::string path = r.bytes.substr(8, size_t(uint8_t(r.bytes[4]) | uint8_t(r.bytes[5]) << 8));
        if (path != "/spool/") reads.push_back(path);
    }
    bool question = false;
    for (const BoxQuestion& q : g_questions)
        question |= q.text.rfind("Files are ready to be automatically printed.", 0) == 0;
    CHECK(reads == expectedReads);
    CHECK(g_everOpen == opened);
    CHECK(question == askedPrintAll);
    CHECK(asked == lists);
}

}  // namespace

TEST_CASE("\"PromptWhenDone\" 0 leaves the server's list alone", "[automatic][automatic_left]") {
    RunListSession(0, false, kStart + List({kSmallJob}) + kEnd, {}, false, false, 1);
}

TEST_CASE("Automatic printing with every file too large or not plainly printable opens the print manager",
          "[automatic][automatic_shown]") {
    RunListSession(2, false, kStart + List({kBigJob, kOddFile}) + kEnd, {}, true, false, 1);
}

// A list that comes while the fetch runs and the dialog is closed opens nothing.
TEST_CASE("Automatic printing fetches the file under 20 MiB, not the one of 20 MiB", "[automatic][automatic_printed]") {
    if (!HasDefaultPrinter()) {
        WARN("no default printer: automatic printing shows the list instead");
        return;
    }
    RunListSession(2, false,
                   kStart + List({kBigJob, kSmallJob}) + R"(, {"wait": {"minor": 74, "count": 1}}, )" +
                       List({Entry(3, 'p', "later.ps", "0")}) + R"(, {"stall": 1}, )" + File("%!PS small\n") +
                       R"(, {"wait": {"minor": 80, "count": 2, "timeout": 30}})" + kEnd,
                   {"/spool/small.ps"}, false, false, 2);
}

// Shown by the first list (nothing plainly printable); the second asks before it closes the
// dialog to print.
TEST_CASE("Automatic printing with the print manager open asks first; No prints nothing",
          "[automatic][automatic_declined]") {
    if (!HasDefaultPrinter()) {
        WARN("no default printer: automatic printing shows the list instead");
        return;
    }
    RunListSession(2, true, kStart + List({kOddFile}) + R"(, {"stall": 1}, )" + List({kSmallJob}) + kEnd, {}, true,
                   true, 1);
}
