// The drive and free-space checks against Wine's drives (C: and Z: are fixed drives, a letter
// that maps to nothing has no root directory), and the folder browser and replace question worked
// from a timer of the test's thread as a user would.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"
#include "transfer/DestinationChecks.h"
#include "transfer/DestinationChecksWin32.h"

namespace {

struct Box {
    void* owner;
    std::u16string text;
    uint32_t flags;
};
std::vector<Box> g_boxes;

int32_t Shown(void* owner, const char16_t* text, uint32_t flags) {
    g_boxes.push_back({owner, text, flags});
    return IDOK;
}
std::string Text(uint32_t id) { return "#" + std::to_string(id); }

// The string table of the test's own resources.
std::string LoadText(uint32_t id) {
    WCHAR text[256] = {};
    const int n = LoadStringW(GetModuleHandleW(nullptr), id, text, 256);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(n > 0 ? n : 0));
}

std::string WindowText(HWND window) {
    WCHAR text[512] = {};
    GetWindowTextW(window, text, 512);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
}

// The dialog the test's thread shows (found by a timer while the dialog's loop runs) and what is
// done with it: the command posted, what it showed.
struct Seen {
    WPARAM command = 0;
    HWND dialog = nullptr;
    std::string caption, text;
    WPARAM defaultButton = 0;
    int ticks = 0;
} g_seen;

BOOL CALLBACK FindDialog(HWND window, LPARAM) {
    WCHAR name[16] = {};
    GetClassNameW(window, name, 16);
    if (!IsWindowVisible(window) ||
        WideToUtf8(reinterpret_cast<const char16_t*>(name), size_t(lstrlenW(name))) != "#32770")
        return TRUE;
    g_seen.dialog = window;
    return FALSE;
}

VOID CALLBACK WorkDialog(HWND, UINT, UINT_PTR timer, DWORD) {
    g_seen.dialog = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindDialog, 0);
    if (!g_seen.dialog) return;
    // Worked once it has been up for a few ticks.
    if (++g_seen.ticks < 3) return;
    KillTimer(nullptr, timer);
    g_seen.caption = WindowText(g_seen.dialog);
    if (HWND text = GetDlgItem(g_seen.dialog, IDC_REPLACE_TEXT)) g_seen.text = WindowText(text);
    g_seen.defaultButton = LOWORD(SendMessageW(g_seen.dialog, DM_GETDEFID, 0, 0));
    PostMessageW(g_seen.dialog, WM_COMMAND, g_seen.command, 0);
}

void WorkNextDialog(WPARAM command) {
    g_seen = Seen();
    g_seen.command = command;
    SetTimer(nullptr, 0, 100, WorkDialog);
}

// A drive letter that names no drive in this prefix.
std::string UnusedDrive() {
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Q'; letter <= 'Y'; ++letter)
        if (!(drives & (1u << (letter - 'A')))) return std::string(1, letter) + ":";
    return "";
}

struct Fixture {
    Fixture() {
        g_boxes.clear();
        DesktopUiHooks hooks;
        hooks.messageBoxOwnedW = Shown;
        hooks.loadString = Text;
        SetDesktopUiHooks(hooks);
    }
    ~Fixture() { SetDesktopUiHooks(DesktopUiHooks()); }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "fixed and network destinations pass; a drive without a root is refused") {
    for (const char* path : {"C:", "C:\\users", "Z:\\tmp\\x", "\\\\server\\share\\folder"}) {
        INFO(path);
        CHECK(checkDestinationDrive(nullptr, path));
    }
    CHECK(g_boxes.empty());
    const std::string unused = UnusedDrive();
    REQUIRE_FALSE(unused.empty());
    CHECK_FALSE(checkDestinationDrive(reinterpret_cast<void*>(0x1234), unused + "\\out"));
    REQUIRE(g_boxes.size() == 1);
    CHECK(g_boxes[0].text == u"#173");
    CHECK(g_boxes[0].owner == reinterpret_cast<void*>(0x1234));
    CHECK(g_boxes[0].flags == MB_ICONINFORMATION);
}

TEST_CASE_METHOD(Fixture, "free space is measured on the folder that would hold the file") {
    char temp[MAX_PATH];
    REQUIRE(GetTempPathA(MAX_PATH, temp) > 0);
    ULARGE_INTEGER available;
    REQUIRE(GetDiskFreeSpaceExA(temp, &available, nullptr, nullptr));
    // A file that does not exist yet, in a folder that does.
    const std::string file = std::string(temp) + "kvlc-not-yet-written.bin";
    CHECK(checkFreeSpace(nullptr, file, 1));
    if (available.QuadPart < 0xFFFFFFFFu) CHECK_FALSE(checkFreeSpace(nullptr, file, 0xFFFFFFFFu));
    CHECK(g_boxes.size() == (available.QuadPart < 0xFFFFFFFFu ? 1u : 0u));
    // Totals beyond 32 bits (several files) are not cut short.
    CHECK(checkFreeSpace(nullptr, file, available.QuadPart / 2));
    CHECK_FALSE(checkFreeSpace(nullptr, file, available.QuadPart + (uint64_t(1) << 32)));
    g_boxes.clear();
    // A volume that cannot be asked is refused, task-modal without an owner.
    CHECK_FALSE(checkFreeSpace(nullptr, UnusedDrive() + "\\out\\file.bin", 1));
    REQUIRE(g_boxes.size() == 1);
    CHECK(g_boxes[0].text == u"#238");
    CHECK(g_boxes[0].flags == (MB_ICONINFORMATION | MB_TASKMODAL));
}

TEST_CASE("the replace question answers by its buttons; Esc, 8 and Enter answer No") {
    DesktopUiHooks hooks;
    hooks.loadString = LoadText;
    SetDesktopUiHooks(hooks);
    const struct {
        WPARAM command;
        int32_t answer;
    } table[] = {{kReplaceYes, kReplaceYes},       {kReplaceAll, kReplaceAll}, {kReplaceNo, kReplaceNo},
                 {kReplaceCancel, kReplaceCancel}, {IDCANCEL, kReplaceNo},     {8, kReplaceNo}};
    for (const auto& row : table) {
        INFO(row.command);
        WorkNextDialog(row.command);
        CHECK(AskReplaceFile(nullptr, "C:\\out\\é.ps") == row.answer);
        CHECK(g_seen.caption == LoadText(266));
        CHECK(g_seen.text == "The file \"C:\\out\\é.ps\" already exists.\nDo you wish to overwrite it?");
        CHECK(g_seen.defaultButton == WPARAM(kReplaceNo));
    }
    SetDesktopUiHooks(DesktopUiHooks());
}

TEST_CASE("the folder browser gives the folder chosen with OK, nothing when cancelled") {
    // Wine's browser does not reliably show the folder it is asked to select (the callback's
    // selection), so what OK gives is checked to be a folder.
    char profile[MAX_PATH];
    REQUIRE(GetEnvironmentVariableA("USERPROFILE", profile, MAX_PATH) > 0);
    WorkNextDialog(IDOK);
    const std::string chosen = BrowseForFolder(nullptr, "Pick", profile);
    CAPTURE(chosen);
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(Utf8ToWide(chosen).c_str()));
    CHECK((attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)));
    WorkNextDialog(IDCANCEL);
    CHECK(BrowseForFolder(nullptr, "Pick", profile).empty());
}
