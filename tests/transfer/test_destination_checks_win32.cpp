// The drive and free-space checks against Wine's drives: C: and Z: are fixed drives, a letter
// that maps to nothing has no root directory.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "protocol/session/DesktopEndReasons.h"
#include "transfer/DestinationChecks.h"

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
    g_boxes.clear();
    // A volume that cannot be asked is refused, task-modal without an owner.
    CHECK_FALSE(checkFreeSpace(nullptr, UnusedDrive() + "\\out\\file.bin", 1));
    REQUIRE(g_boxes.size() == 1);
    CHECK(g_boxes[0].text == u"#238");
    CHECK(g_boxes[0].flags == (MB_ICONINFORMATION | MB_TASKMODAL));
}
