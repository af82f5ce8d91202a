// Top-level properties on real native windows under Wine: titles through the system's code pages,
// icons read back from the window, full screen on the monitor, the topmost band and window regions.
#define NOMINMAX
#include <windows.h>

#include "Bytes.h"
#include "display/DisplayHandlers.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelNative.h"
#include "display/TopLevelProperties.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "xserver/Privates.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"

#include <catch2/catch.hpp>

#include <vector>

using namespace kvlc::display;
namespace xs = kvlc::xserver;

namespace {

// Both ids carry the same bits above the mask 0x001FFFFF given to SetClientLimitFromIdMask:
// 0x00200001 and 0x00200101 each leave 0x00200000.
constexpr uint32_t RootId = 0x00200001, TopId = 0x00200101;

// Drains the thread's queue and returns as soon as it is empty, so a test never blocks here when
// no message is waiting.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// Calls a handler directly with the message body. A result other than 0 ends the test at once,
// since later steps build on the state the handler set up.
void Message(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    REQUIRE(handler(m.bytes.data(), uint32_t(m.bytes.size())) == 0);
}

// A native-mode session with one mapped top-level drawn into a real framed window.
struct Session {
    Session() {
        // InitDisplay runs once per process although each test builds its own Session. The flag is
        // set only after the REQUIRE, so a failed start is tried again by the next test.
        static bool started = false;
        if (!started) {
            InstallResourceStrings();
            REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
            started = true;
        }
        // The mode is 0 while the root is created and becomes 1 before the top-level is created
        // and mapped. The settings are put back to their defaults before any handler runs.
        WindowMode.store(0);
        AppliedSettings = AppliedSettingsRecord{};
        UpdateMonitorLayout();
        xs::SetClientLimitFromIdMask(0x001FFFFF);
        REQUIRE(xs::InitServerResources());
        Message(HandleCreateDrawable, Bytes().u32(RootId).u32(0).u8(0).u16(320).u16(200).u8(24));
        WindowMode.store(1);
        Message(HandleCreateWindow,
                Bytes().u32(TopId).u32(RootId).u8(0).u16(10).u16(10).u16(100).u16(80).u16(0).u32(0).u32(0));
        Message(HandleMapWindow, Bytes().u32(TopId));
        top = LookupWindowId(TopId);
        REQUIRE(top);
        // The native window is created here and attached to the record by hand. Its 300x200 size
        // at 100,100 is independent of the 100x80 given to the X window.
        hwnd = CreateWindowExW(0, L"Orvane X Window", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        REQUIRE(hwnd);
        // The link is needed both ways: the user data leads from the native window to the X id,
        // and the record leads back to the handle. Pump comes after both, so queued messages are
        // dispatched with the link complete.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(TopId));
        top->hwnd = hwnd;
        Pump();
    }
    ~Session() {
        // The record is looked up again instead of trusting the stored pointer. Its handle is
        // cleared before the window is destroyed, so the resource teardown below doesn't find a
        // dead handle there.
        if (top && (top = LookupWindowId(TopId))) top->hwnd = nullptr;
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
        if (HWND main = static_cast<HWND>(GetMainWindow())) DestroyWindow(main);
        WindowMode.store(0);
        // Resources go from the highest client index down to 0, while the screens still exist; the
        // screens and the server client follow.
        for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
        xs::CloseScreens();
        xs::ResetPrivates();
        xs::ClearDepthVisualTypes();
        xs::DestroyServerClient();
        // Settings are global, so a value such as directAppMode = 1 would otherwise carry over
        // into the next test.
        AppliedSettings = AppliedSettingsRecord{};
        TopLevelPropertiesResetForTest();
        WindowHintsResetForTest();
        SettingsResetForTest();
    }
    // The body is the format, window id, atom and type, followed by the raw data with no length
    // field; the data's size follows from the message length. Pump then lets messages queued by
    // the change reach the window before the test reads it back.
    void Property(int32_t atom, uint32_t type, uint8_t format, const Bytes& data) {
        Bytes m;
        m.u8(format).u32(TopId).u32(uint32_t(atom)).u32(type);
        m.bytes.insert(m.bytes.end(), data.bytes.begin(), data.bytes.end());
        Message(HandleChangeProperty, m);
        Pump();
    }
    xs::WindowRecord* top = nullptr;
    HWND hwnd = nullptr;
};

std::u16string Title(HWND hwnd) {
    char16_t text[64] = {};
    GetWindowTextW(hwnd, reinterpret_cast<WCHAR*>(text), 64);
    return text;
}

// The size of an icon of the window and the colour of its middle pixel (0x00RRGGBB).
struct IconRead {
    int width = 0, height = 0;
    uint32_t middle = 0;
};
// Leaves everything 0 when the window has no such icon. The icon still belongs to the window and
// isn't destroyed, but GetIconInfo makes new bitmaps that must be deleted here.
IconRead ReadIcon(HWND hwnd, WPARAM which) {
    IconRead out;
    HICON icon = HICON(SendMessageW(hwnd, WM_GETICON, which, 0));
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return out;
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    out.width = bm.bmWidth, out.height = bm.bmHeight;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bm.bmWidth;
    // A negative height asks for the rows from top to bottom.
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    std::vector<uint32_t> pixels(size_t(bm.bmWidth) * size_t(bm.bmHeight));
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, info.hbmColor, 0, UINT(bm.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    // Half the pixels plus half a row gives the centre for an even height: at 48x48, 1152 + 24 =
    // 1176, which is row 24, column 24. The mask drops the top byte, so 0xFFFF0000 reads as
    // 0xFF0000.
    if (!pixels.empty()) out.middle = pixels[pixels.size() / 2 + size_t(bm.bmWidth) / 2] & 0xFFFFFF;
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return out;
}

}  // namespace

TEST_CASE("Titles and icon lists on a real framed window") {
    Session s;
    s.Property(AtomWmName, AtomString, 8, Bytes().u8('c').u8('a').u8('f').u8(0xE9));
    CHECK(Title(s.hwnd) == u"caf\u00e9");
    // The two bytes C3 A9 must come back as the single character U+00E9, which shows that the
    // system really decoded them as UTF-8.
    s.Property(AtomWmName, AtomUtf8String, 8, Bytes().u8('n').u8(0xC3).u8(0xA9));
    CHECK(Title(s.hwnd) == u"n\u00e9");
    s.Property(AtomWmName, AtomString, 16, Bytes().u16(0x43A).u16('x'));
    CHECK(Title(s.hwnd) == u"\u043ax");

    // This test sends no WM_HINTS, so the icon list alone has to set the icons.
    AppliedSettings.directAppMode = 1;
    Bytes list;
    // Each size has its own colour, so the checks tell which image was used and would notice one
    // scaled from another.
    const struct { uint32_t size, colour; } images[] = {{16, 0xFF0000FF}, {32, 0xFF00FF00}, {48, 0xFFFF0000}};
    for (const auto& image : images) {
        list.u32(image.size).u32(image.size);
        for (uint32_t i = 0; i < image.size * image.size; ++i) list.u32(image.colour);
    }
    s.Property(AtomIconList, 6, 32, list);
    const IconRead big = ReadIcon(s.hwnd, ICON_BIG), small_ = ReadIcon(s.hwnd, ICON_SMALL);
    CHECK(big.width == 48);
    CHECK(big.middle == 0xFF0000);
    CHECK(small_.width == 16);
    CHECK(small_.middle == 0x0000FF);
}

TEST_CASE("Full screen on the monitor and back, the topmost band, window regions") {
    Session s;
    RECT before{};
    GetWindowRect(s.hwnd, &before);
    // Position and style are taken before the state changes, as leaving full screen must restore
    // both exactly.
    const LONG style = GetWindowLongW(s.hwnd, GWL_STYLE);
    s.Property(AtomWindowStateList, 4, 32, Bytes().u32(StateFullScreen));
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST), &info);
    RECT r{};
    GetWindowRect(s.hwnd, &r);
    CHECK((r.left == info.rcMonitor.left && r.top == info.rcMonitor.top && r.right == info.rcMonitor.right &&
           r.bottom == info.rcMonitor.bottom));
    // Visibility and WS_CLIPSIBLINGS are left out of the comparison, since Windows adds the latter
    // to top-level windows itself.
    CHECK((GetWindowLongW(s.hwnd, GWL_STYLE) & ~(WS_VISIBLE | WS_CLIPSIBLINGS)) == LONG(WS_POPUP));
    // An empty list removes the state.
    s.Property(AtomWindowStateList, 4, 32, Bytes());
    GetWindowRect(s.hwnd, &r);
    CHECK((r.left == before.left && r.top == before.top && r.right == before.right && r.bottom == before.bottom));
    CHECK(GetWindowLongW(s.hwnd, GWL_STYLE) == style);

    s.Property(AtomWindowStateList, 4, 32, Bytes().u32(StateAbove));
    CHECK((GetWindowLongW(s.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST));
    s.Property(AtomWindowStateList, 4, 32, Bytes());
    CHECK_FALSE((GetWindowLongW(s.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST));

    // A region of two boxes, then none.
    const TopLevelHooks h = GetTopLevelHooks();
    // Right and bottom edges are exclusive, so columns 10 to 19 lie in neither box. The gap makes
    // the region complex, while its bounding box spans 0 to 30.
    const xs::Box boxes[2] = {{0, 0, 10, 10}, {20, 0, 30, 10}};
    h.setWindowRegion(s.hwnd, boxes, 2);
    // GetWindowRgn copies into an existing region, so an empty one is made first. The copy stays
    // the test's own and is deleted at the end.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    CHECK(GetWindowRgn(s.hwnd, region) == COMPLEXREGION);
    GetRgnBox(region, &r);
    CHECK((r.left == 0 && r.right == 30 && r.bottom == 10));
    // A count of -1 takes the region away, and GetWindowRgn reports ERROR for a window without
    // one.
    h.setWindowRegion(s.hwnd, nullptr, -1);
    CHECK(GetWindowRgn(s.hwnd, region) == ERROR);
    DeleteObject(region);
}
