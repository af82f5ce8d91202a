// The print spool under Wine against the session test server: the server's change notice asks
// for the list, the list opens the print manager, chosen files are fetched one at a time into new
// copies in the transfer folder, and the list is asked for again once they are delivered.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "../foundation/streams/MemoryZipFiles.h"
#include "DesktopSession.h"
#include "SessionDoubles.h"
#include "display/InitDisplay.h"
#include "TempFolder.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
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

int32_t Answer(const BoxQuestion& question) {
    g_questions.push_back(question);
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
    for (int row = 0; row < ListView_GetItemCount(list); ++row)
        ListView_SetItemState(list, row, Text(list, row, 0) == "../evil.ps" ? LVIS_SELECTED : 0, LVIS_SELECTED);
    SendMessageW(window, WM_COMMAND, IDC_PRINT_FILES_DELETE, 0);
    std::vector<SpoolEntry> entries = dialog->copyEntries();
    for (SpoolEntry& entry : entries) entry.state = 1;
    dialog->close();
    g_desktop->spoolTarget = "**PRINT**";
    g_desktop->printNextSpoolFile(entries);
    g_fetchStarted = true;
}

}  // namespace

TEST_CASE("The server's spool list opens the print manager; chosen files arrive one at a time as new copies") {
    ConnectionLost.store(false);
    SettingsResetForTest();
    TempFolder tmp;
    char previous[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, previous);
    SetCurrentDirectoryA(("Z:" + tmp.path).c_str());
    // The spool folder holds a copy of an earlier job of the same name.
    MemoryZipFiles files;
    files.folder("start");
    files.folder("start/Print Spool");
    files.file("start/Print Spool/job1.ps", "an earlier copy");
    const PrintedJobs jobs;
    SessionWindow().clear();
    SessionWindow().files = &files;
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
    SetBoxAnswerer(Answer);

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
    RunDesktopSession(
        peer, [](ZelDesktop&) { LaunchState().startDirectory = "start"; },
        [](ZelDesktop& desktop) {
            g_desktop = &desktop;
            SetTimer(nullptr, 0, 100, WatchDialog);
        });
    g_desktop = nullptr;
    SetBoxAnswerer(nullptr);
    SetCurrentDirectoryA(previous);
    SettingsResetForTest();
    SessionWindow().clear();

    CHECK(g_fetchStarted);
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
