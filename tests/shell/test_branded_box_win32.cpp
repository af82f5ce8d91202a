// The branded message box under Wine: the system's box with the banner on top, widened, focus on
// No or Cancel as its flags ask, and the clicked button returned. A test thread inspects and
// clicks it.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>

#include "shell/BrandedMessageBoxWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "OwnDialogs.h"

namespace {

struct Seen {
    const wchar_t* caption;
    int click;
    bool found = false;
    int width = 0, height = 0;
    bool banner = false;
    RECT bannerRect{};
    int bannerStyleBit = 0;
    int focusId = 0;
    int topOfFirstButton = 0;
};

HWND WaitForBox(const wchar_t* caption) {
    for (int i = 0; i < 1000; ++i) {
        HWND box = FindOwnDialog(caption);
        if (box && IsWindowVisible(box)) return box;
        Sleep(10);
    }
    return nullptr;
}

DWORD WINAPI InspectAndClick(void* parameter) {
    Seen& seen = *static_cast<Seen*>(parameter);
    HWND box = WaitForBox(seen.caption);
    if (!box) return 0;
    Sleep(100);  // the box has finished its initialisation
    seen.found = true;
    RECT frame;
    GetWindowRect(box, &frame);
    seen.width = frame.right - frame.left;
    seen.height = frame.bottom - frame.top;
    HWND banner = FindWindowExW(box, nullptr, L"TavmerLogoHeader", nullptr);
    if (banner) {
        seen.banner = true;
        GetWindowRect(banner, &seen.bannerRect);
        MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&seen.bannerRect), 2);
        seen.bannerStyleBit = int(GetWindowLongW(banner, GWL_STYLE) & 0x1);
    }
    // Another program's window taking the X focus meanwhile leaves the box's thread without focus;
    // activating the box again gives the focus back to the control the box chose.
    for (int attempt = 0; attempt < 3 && !seen.focusId; ++attempt) {
        if (attempt) {
            SetForegroundWindow(box);
            Sleep(200);
        }
        GUITHREADINFO info = {sizeof info};
        if (GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info) && info.hwndFocus)
            seen.focusId = GetDlgCtrlID(info.hwndFocus);
    }
    for (int id : {IDOK, IDYES, IDCANCEL}) {
        if (HWND button = GetDlgItem(box, id)) {
            RECT r;
            GetWindowRect(button, &r);
            MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&r), 2);
            seen.topOfFirstButton = r.top;
            break;
        }
    }
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(seen.click, BN_CLICKED), LPARAM(GetDlgItem(box, seen.click)));
    return 0;
}

}  // namespace

TEST_CASE("the branded box: banner on top, at least 300 wide, 48 taller, focus by its flags") {
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    struct Case {
        const char* what;
        UINT type;
        int click;
        int focus;  // 0: the system's choice
    };
    const Case cases[] = {
        {"OK", MB_OK, IDOK, 0},
        {"Yes/No, second default: No has the focus", MB_YESNO | MB_DEFBUTTON2, IDNO, IDNO},
        {"OK/Cancel, second default: Cancel (no No button)", MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL, IDCANCEL},
        {"Yes/No/Cancel, third default: Cancel", MB_YESNOCANCEL | MB_DEFBUTTON3, IDYES, IDCANCEL},
        {"Yes/No with an icon", MB_YESNO | MB_ICONERROR, IDYES, 0},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        // The plain system box, for comparison.
        Seen plain{L"plain box", c.click};
        HANDLE thread = CreateThread(nullptr, 0, InspectAndClick, &plain, 0, nullptr);
        CHECK(MessageBoxW(nullptr, L"x", L"plain box", c.type) == c.click);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);

        Seen branded{L"branded box", c.click};
        thread = CreateThread(nullptr, 0, InspectAndClick, &branded, 0, nullptr);
        CHECK(brandedMessageBox(nullptr, u"x", u"branded box", c.type) == c.click);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);

        REQUIRE(plain.found);
        REQUIRE(branded.found);
        CHECK(branded.width == std::max(plain.width, 300));
        CHECK(branded.height == plain.height + 48);
        CHECK(branded.topOfFirstButton == plain.topOfFirstButton + 48);
        REQUIRE(branded.banner);
        CHECK(branded.bannerRect.top == 0);
        CHECK(branded.bannerRect.left == 0);
        CHECK(branded.bannerRect.bottom == 48);
        CHECK(branded.bannerStyleBit == 1);
        if (c.focus) CHECK(branded.focusId == c.focus);
    }
}
