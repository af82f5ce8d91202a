// X top-levels as native windows under Wine, in modes 1 and 2: after every scripted step (map,
// move, resize, raise, lower, unmap, destroy, a native drag, minimise and maximise) a probe reads
// the native side (EnumWindows, user data, rectangles, z-order) and checks it against the X tree:
// each viewable top-level has exactly one visible native window whose client area holds its outer
// box, none holds the id of an unviewable or destroyed window, and the native order is the X order.
// Also the virtual root's paint, exposes and clicks, and mode 2's owner window fed by the backdrop
// timer.
#define NOMINMAX
#include <windows.h>

#include "CaptureStream.h"
#include "display/CursorNative.h"
#include "display/Cursors.h"
#include "display/DesktopOwner.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "display/NativeRecreation.h"
#include "display/WatermarkOverlay.h"
#include "display/XWindows.h"
#include "display/WindowModeSwitch.h"
#include "display/XWindowsWin32.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/WindowHints.h"
#include "shell/ZelInputState.h"
#include "display/InitDisplay.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "shell/AppResourcesWin32.h"
#include "transfer/DragDrop.h"
#include "xserver/GC.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

#include <catch2/catch.hpp>

#include "CaptureStream.h"
#include "shell/ZelInputState.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using namespace kvlc::display;
namespace xs = kvlc::xserver;

// The session layer's call.
void ApplyWindowModeMessage(uint16_t v);

namespace {

constexpr uint32_t RootId = 0x00200001, A = 0x00200003, B = 0x00200004, C = 0x00200005, Popup = 0x00200006;

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

std::vector<uint8_t> Le(std::initializer_list<std::pair<uint32_t, int>> fields) {
    std::vector<uint8_t> out;
    for (auto [value, width] : fields)
        for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const std::vector<uint8_t>& m) {
    const uint8_t e = handler(m.data(), uint32_t(m.size()));
    Pump();
    return e;
}

struct Session {
    explicit Session(int mode) {
        static bool started = false;
        if (!started) {
            InstallResourceStrings();
            REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
            started = true;
        }
        WindowMode.store(mode);
        AppliedSettings = AppliedSettingsRecord{};
        MainWindowState = MainWindowStateRecord{};
        UpdateMonitorLayout();
        xs::SetClientLimitFromIdMask(0x001FFFFF);
        REQUIRE(xs::InitServerResources());
        REQUIRE(Run(HandleCreateDrawable, Le({{RootId, 4}, {0, 1}, {0, 2}, {0, 2}, {1280, 2}, {900, 2}, {24, 1}})) ==
                0);
    }
    ~Session() {
        for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
        xs::CloseScreens();
        xs::ResetPrivates();
        xs::ClearDepthVisualTypes();
        xs::DestroyServerClient();
        if (MainWindowState.mainWindow && IsWindow(static_cast<HWND>(MainWindowState.mainWindow)))
            DestroyWindow(static_cast<HWND>(MainWindowState.mainWindow));
        if (MainWindowState.virtualRoot && IsWindow(static_cast<HWND>(MainWindowState.virtualRoot)))
            DestroyWindow(static_cast<HWND>(MainWindowState.virtualRoot));
        Pump();
        WindowMode.store(0);
        SettingsResetForTest();
    }
    static void TopLevel(uint32_t id, int x, int y, int w, int h, bool overrideRedirect = false) {
        Window(id, RootId, x, y, w, h, 0, overrideRedirect);
    }
    static void Window(uint32_t id, uint32_t parent, int x, int y, int w, int h, int border,
                       bool overrideRedirect = false) {
        REQUIRE(Run(HandleCreateWindow, Le({{id, 4},
                                            {parent, 4},
                                            {0, 1},
                                            {uint32_t(x), 2},
                                            {uint32_t(y), 2},
                                            {uint32_t(w), 2},
                                            {uint32_t(h), 2},
                                            {uint32_t(border), 2},
                                            {0, 4},
                                            {0x202, 4},
                                            {0x808080, 4},
                                            {overrideRedirect, 1}})) == 0);
    }
    static void Map(uint32_t id) { REQUIRE(Run(HandleMapWindow, Le({{id, 4}})) == 0); }
    static void Property(uint32_t id, uint32_t atom, uint32_t type, uint8_t format, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> m = Le({{format, 1}, {id, 4}, {atom, 4}, {type, 4}});
        m.insert(m.end(), data.begin(), data.end());
        REQUIRE(Run(HandleChangeProperty, m) == 0);
    }
    static void Unmap(uint32_t id) { REQUIRE(Run(HandleUnmapWindow, Le({{id, 4}})) == 0); }
    static void Free(uint32_t id) { REQUIRE(Run(HandleFreeDrawable, Le({{id, 4}})) == 0); }
    static void Configure(uint32_t id, uint32_t mask, std::initializer_list<uint32_t> values) {
        std::vector<std::pair<uint32_t, int>> fields{{id, 4}, {mask, 4}};
        auto v = values.begin();
        for (uint32_t bit = 1; bit <= 0x40; bit <<= 1)
            if (mask & bit) fields.push_back({*v++, bit <= 0x10 ? 2 : bit == 0x20 ? 4 : 1});
        std::vector<uint8_t> m;
        for (auto [value, width] : fields)
            for (int i = 0; i < width; ++i) m.push_back(uint8_t(value >> (8 * i)));
        REQUIRE(Run(HandleConfigureWindow, m) == 0);
    }
};

HWND Hwnd(uint32_t id) {
    xs::WindowRecord* w = XWindowOfId(id);
    return w ? static_cast<HWND>(w->hwnd) : nullptr;
}

struct Probe {
    std::vector<std::pair<HWND, uint32_t>> order;  // this process's X windows, top first
};
BOOL CALLBACK Collect(HWND hwnd, LPARAM data) {
    if (const uint32_t id = XWindowIdOfHwnd(hwnd)) reinterpret_cast<Probe*>(data)->order.push_back({hwnd, id});
    return TRUE;
}

void CheckInvariant(const char* step) {
    INFO("after " << step);
    Pump();
    Probe probe;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&probe));
    std::vector<uint32_t> xOrder, nativeOrder;
    for (xs::WindowRecord* c = xs::CurrentRootWindow->firstChild; c; c = c->nextSib)
        if (xs::IsViewable(c)) xOrder.push_back(c->drawable.id);
    for (auto [hwnd, id] : probe.order) {
        if (id == RootId) continue;  // the root's own windows
        xs::WindowRecord* w = XWindowOfId(id);
        CHECK(w);  // none of a destroyed window
        if (!IsWindowVisible(hwnd)) continue;
        if (!w) continue;
        CHECK(xs::IsViewable(w));
        if (IsIconic(hwnd)) {
            CHECK((w->nativeFlags & NativeFlag::StateMask) == 3);
            continue;
        }
        nativeOrder.push_back(id);
        // The client area holds the X window's outer box.
        RECT client;
        GetClientRect(hwnd, &client);
        POINT corner{0, 0};
        ClientToScreen(hwnd, &corner);
        CHECK(corner.x - RootRect.x == w->drawable.x - w->borderWidth);
        CHECK(corner.y - RootRect.y == w->drawable.y - w->borderWidth);
        CHECK(client.right == w->drawable.width + 2 * w->borderWidth);
        CHECK(client.bottom == w->drawable.height + 2 * w->borderWidth);
    }
    for (uint32_t id : xOrder) {
        int natives = 0;
        for (auto [hwnd, nid] : probe.order) natives += nid == id;
        CHECK(natives == 1);
        CHECK(IsWindowVisible(Hwnd(id)));
    }
    std::vector<uint32_t> shownX;
    for (uint32_t id : xOrder)
        if (!IsIconic(Hwnd(id))) shownX.push_back(id);
    CHECK(nativeOrder == shownX);
}

}  // namespace

TEST_CASE("Native top-levels follow the server's changes in mode 1 and mode 2") {
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s(mode);
        Session::TopLevel(A, 40, 60, 300, 200);
        Session::TopLevel(B, 400, 80, 250, 150);
        Session::TopLevel(C, 120, 400, 200, 120);
        Session::TopLevel(Popup, 500, 500, 90, 60, true);
        CheckInvariant("creation");
        for (uint32_t id : {A, B, C, Popup}) Session::Map(id);
        CheckInvariant("map");
        CHECK((GetWindowLongW(Hwnd(A), GWL_STYLE) & WS_CAPTION) == (mode == 1 ? WS_CAPTION : 0));
        CHECK((GetWindowLongW(Hwnd(Popup), GWL_STYLE) & WS_CAPTION) == 0);
        Session::Configure(A, 0x1 | 0x2, {200, 220});
        CheckInvariant("move");
        const int bx = XWindowOfId(B)->drawable.x, by = XWindowOfId(B)->drawable.y;
        Session::Configure(B, 0x4 | 0x8, {320, 260});
        CheckInvariant("resize");
        CHECK(XWindowOfId(B)->drawable.x == bx);  // not moved by its frame
        CHECK(XWindowOfId(B)->drawable.y == by);
        Session::Configure(A, 0x40, {0});
        CheckInvariant("raise");
        Session::Configure(A, 0x40, {1});
        CheckInvariant("lower");
        Session::Unmap(B);
        CheckInvariant("unmap");
        Session::Map(B);
        CheckInvariant("map again");
        Session::Free(C);
        CheckInvariant("destroy");
        Session::Free(Popup);
        CheckInvariant("destroy the popup");
    }
}

TEST_CASE("The user's moves, raises, minimise and maximise of framed windows reach the X windows") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    Session::Map(A);
    Session::Map(B);
    CheckInvariant("map");
    // A drag of the frame (Wine's move loop ends in SetWindowPos from outside the layer).
    RECT r;
    GetWindowRect(Hwnd(A), &r);
    SetWindowPos(Hwnd(A), nullptr, r.left + 70, r.top + 35, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    CheckInvariant("native move");
    SetWindowPos(Hwnd(A), nullptr, 0, 0, 420, 260, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    CheckInvariant("native resize");
    // A brought to the top natively: the X order follows.
    SetWindowPos(Hwnd(A), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Pump();
    CHECK(xs::CurrentRootWindow->firstChild == XWindowOfId(A));
    CheckInvariant("native raise");
    SendMessageW(Hwnd(B), WM_SYSCOMMAND, SC_MINIMIZE, 0);
    CHECK(IsIconic(Hwnd(B)));
    CHECK((XWindowOfId(B)->nativeFlags & NativeFlag::StateMask) == 3);
    CheckInvariant("minimise");
    SendMessageW(Hwnd(B), WM_SYSCOMMAND, SC_RESTORE, 0);
    CheckInvariant("restore");
    SendMessageW(Hwnd(A), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    CHECK(IsZoomed(Hwnd(A)));
    CheckInvariant("maximise");
}

TEST_CASE("A framed window is reframed for a new DPI and clipped to the root where only some monitors are used") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    CheckInvariant("map");
    // Wine never changes the DPI: the message is sent as the system would.
    void* const saved = DpiState.adjustWindowRectExForDpi;
    DpiState.adjustWindowRectExForDpi = reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi"));
    REQUIRE(DpiState.adjustWindowRectExForDpi);
    RECT before, after;
    GetWindowRect(Hwnd(A), &before);
    RECT suggested{0, 0, 10, 10};  // not used
    CHECK(SendMessageW(Hwnd(A), WM_DPICHANGED, MAKEWPARAM(192, 192), LPARAM(&suggested)) == 1);
    GetWindowRect(Hwnd(A), &after);
    CHECK(after.right - after.left > before.right - before.left);  // a thicker frame
    CheckInvariant("DPI change");                                  // the client area stayed on the X window
    // The framed size of the X window at a DPI: larger at a larger one.
    SIZE size{0, 0}, larger{0, 0};
    CHECK(SendMessageW(Hwnd(A), WM_GETDPISCALEDSIZE, 96, LPARAM(&size)) == 1);
    CHECK(SendMessageW(Hwnd(A), WM_GETDPISCALEDSIZE, 192, LPARAM(&larger)) == 1);
    CHECK(size.cx > 300);
    CHECK(size.cy > 200);
    CHECK(larger.cx > size.cx);
    CHECK(larger.cy > size.cy);
    DpiState.adjustWindowRectExForDpi = saved;

    // The root covers only part of the monitor: a window moved across its edge is clipped to it.
    AppliedSettings.useAllMonitors = 0;
    const RootRectRecord root = RootRect;
    RootRect = RootRectRecord{0, 0, 800, 600};
    GetWindowRect(Hwnd(A), &before);
    SetWindowPos(Hwnd(A), nullptr, 700, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    REQUIRE(GetWindowRgn(Hwnd(A), region) != ERROR);
    RECT box;
    GetRgnBox(region, &box);
    CHECK(box.left == -700);
    CHECK(box.top == -100);
    CHECK(box.right == 100);
    CHECK(box.bottom == 500);
    CHECK(XWindowOfId(A)->hostFlags & XFlag::RootClip);
    SetWindowPos(Hwnd(A), nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    CHECK(GetWindowRgn(Hwnd(A), region) == ERROR);
    CHECK_FALSE(XWindowOfId(A)->hostFlags & XFlag::RootClip);
    DeleteObject(region);
    RootRect = root;
    AppliedSettings.useAllMonitors = 1;
}

namespace {

// The colour a native window shows at a client point, as X's 0xRRGGBB.
uint32_t Shown(HWND hwnd, int x, int y) {
    HDC dc = GetDC(hwnd);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(hwnd, dc);
    return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
}

void Present() {
    Pump();
    PresentPendingDamage(true, BlitBoxesToDC);
    GdiFlush();
}

}  // namespace

TEST_CASE("What an X client draws in a top-level shows in its native window, and a native repaint restores it") {
    constexpr uint32_t Gc = 0x00200010;
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s(mode);
        Session::TopLevel(A, 60, 80, 160, 100);
        Session::TopLevel(B, 400, 300, 100, 80);
        Session::Map(A);
        Session::Map(B);
        REQUIRE(Run(xs::HandleCreateGC, Le({{Gc, 4}, {24, 1}, {4, 4}, {0x3060c0, 4}})) == 0);
        REQUIRE(Run(HandlePolyFillRectangle, Le({{A, 4}, {Gc, 4}, {10, 2}, {20, 2}, {30, 2}, {15, 2}})) == 0);
        REQUIRE(Run(HandlePolyFillRectangle, Le({{B, 4}, {Gc, 4}, {0, 2}, {0, 2}, {5, 2}, {5, 2}})) == 0);
        Present();
        // Client coordinates are the X window's (no border here).
        CHECK(Shown(Hwnd(A), 15, 25) == 0x3060c0);
        CHECK(Shown(Hwnd(A), 100, 80) == 0x808080);
        CHECK(Shown(Hwnd(B), 2, 2) == 0x3060c0);
        CHECK(Shown(Hwnd(B), 50, 50) == 0x808080);

        // Spoiled natively, then repainted at the system's request from the window's contents.
        HDC dc = GetDC(Hwnd(A));
        PatBlt(dc, 0, 0, 160, 100, BLACKNESS);
        ReleaseDC(Hwnd(A), dc);
        REQUIRE(Shown(Hwnd(A), 100, 80) == 0);
        InvalidateRect(Hwnd(A), nullptr, FALSE);
        UpdateWindow(Hwnd(A));
        Present();
        CHECK(Shown(Hwnd(A), 15, 25) == 0x3060c0);
        CHECK(Shown(Hwnd(A), 100, 80) == 0x808080);

        // After a move by the server the window shows the same pixels.
        Session::Configure(A, 0x1 | 0x2, {300, 120});
        Present();
        CHECK(Shown(Hwnd(A), 15, 25) == 0x3060c0);
        CHECK(Shown(Hwnd(A), 100, 80) == 0x808080);
        REQUIRE(Run(xs::HandleFreeGC, Le({{Gc, 4}})) == 0);
    }
}

TEST_CASE("The focus a framed window gets goes on to its modal transient") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 200, 120);
    // B: transient for A, Motif input mode 1 (primary-application modal).
    REQUIRE(Run(HandleChangeProperty, Le({{32, 1}, {B, 4}, {68, 4}, {33, 4}, {A, 4}})) == 0);
    REQUIRE(Run(HandleChangeProperty, Le({{32, 1}, {B, 4}, {69, 4}, {69, 4}, {4, 4}, {0, 4}, {0, 4}, {1, 4}})) == 0);
    Session::Map(A);
    Session::Map(B);
    CheckInvariant("map");
    SetFocus(Hwnd(A));
    Pump();
    CHECK(GetFocus() == Hwnd(B));
    // Without the transient the owner keeps it.
    Session::Unmap(B);
    SetFocus(Hwnd(A));
    Pump();
    CHECK(GetFocus() == Hwnd(A));
}

namespace {
// Whether `lower` lies below `upper` in the z-order.
bool Below(HWND lower, HWND upper) {
    for (HWND h = GetWindow(upper, GW_HWNDNEXT); h; h = GetWindow(h, GW_HWNDNEXT))
        if (h == lower) return true;
    return false;
}
}  // namespace

TEST_CASE("The desktop-mouse backdrop stays below the X windows wherever it is moved") {
    Session s(2);
    // The system's version decides: before Windows 10 a backdrop simply goes to the bottom.
    const int32_t windows10 = std::exchange(DisplayEnvironment.windows10, 1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    for (uint32_t id : {A, B}) Session::Map(id);
    SetDesktopMouseToX(1);
    Pump();
    const HWND backdrop = static_cast<HWND>(BackdropHwnd());
    REQUIRE(backdrop);
    CHECK(IsWindowVisible(backdrop));
    // Wine raises a window it maps once it sees the map: the backdrop is placed again. Whatever
    // place is asked, it goes below every window that covers less than the screen.
    for (HWND asked : {HWND_BOTTOM, HWND_TOP, Hwnd(A)}) {
        SetWindowPos(backdrop, asked, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        Pump();
        CHECK(Below(backdrop, Hwnd(A)));
        CHECK(Below(backdrop, Hwnd(B)));
        CHECK(FirstCoveringHwnd(backdrop) == nullptr);  // in place
    }
    DisplayEnvironment.windows10 = 0;
    CHECK(FirstCoveringHwnd(backdrop) == HWND_BOTTOM);
    DisplayEnvironment.windows10 = windows10;
    SetDesktopMouseToX(0);
    Pump();
    CHECK_FALSE(IsWindowVisible(backdrop));
}

TEST_CASE("The session's mode switches re-create the native windows; mode 2's popups share the owner window") {
    Session s(2);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    for (uint32_t id : {A, B}) Session::Map(id);
    CheckInvariant("map");
    // Where the X windows lie in each mode: the same after every switch back (no drift by a frame).
    std::vector<std::pair<int, int>> places[3];
    for (uint16_t mode : {1, 2, 1, 2}) {
        INFO("switched to mode " << mode);
        const HWND ownerBefore = static_cast<HWND>(DesktopOwner.hwnd);
        ApplyWindowModeMessage(mode);
        REQUIRE(Run(HandleDisplayControl, Le({{6, 1}, {mode, 2}})) == 0);
        CheckInvariant("the switch");
        CHECK(WindowMode.load() == mode);
        std::vector<std::pair<int, int>> place;
        for (uint32_t id : {A, B}) place.emplace_back(XWindowOfId(id)->drawable.x, XWindowOfId(id)->drawable.y);
        if (places[mode].empty()) places[mode] = place;
        CHECK(place == places[mode]);
        const HWND owner = static_cast<HWND>(DesktopOwner.hwnd);
        if (ownerBefore) CHECK_FALSE(IsWindow(ownerBefore));
        for (uint32_t id : {A, B}) {
            CHECK((GetWindowLongW(Hwnd(id), GWL_STYLE) & WS_CAPTION) == (mode == 1 ? WS_CAPTION : 0));
            CHECK(GetWindow(Hwnd(id), GW_OWNER) == owner);
        }
        if (mode == 1) {
            CHECK_FALSE(owner);
            continue;
        }
        // Out of sight but shown: the session's taskbar button.
        REQUIRE(owner);
        WCHAR title[32] = {};
        GetWindowTextW(owner, title, 32);
        CHECK(lstrcmpW(title, L"KVL-Desktop") == 0);
        CHECK(IsWindowVisible(owner));
        RECT r;
        GetWindowRect(owner, &r);
        CHECK(r.left == -30000);
        CHECK(r.top == -30000);
        CHECK(r.right - r.left == xs::CurrentRootWindow->drawable.width);
        CHECK(r.bottom - r.top == xs::CurrentRootWindow->drawable.height - 1);
        CHECK(GetWindowDrawDC(xs::CurrentRootWindow) == DesktopOwner.dc);
    }
}

TEST_CASE("Mode 2: a taskbar activation and a restore of the main window bring the top X window forward") {
    Session s(2);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    Session::Map(A);
    Session::Map(B);
    const HWND main = static_cast<HWND>(MainWindowState.mainWindow);
    REQUIRE(main);
    REQUIRE(xs::CurrentRootWindow->firstChild == XWindowOfId(B));
    const auto elsewhere = [] {
        HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                     nullptr, nullptr);
        SetForegroundWindow(other);
        Pump();
        return other;
    };

    // An activation without the taskbar's icon request raises nothing.
    HWND other = elsewhere();
    SendMessageW(main, WM_ACTIVATEAPP, 1, 0);
    CHECK(GetForegroundWindow() == other);
    // The taskbar asks for the small icon, then activates: the top X window comes forward, once
    // (read at once: the X server's focus events that follow move Wine's foreground).
    SendMessageW(main, WM_GETICON, ICON_SMALL2, 0);
    SendMessageW(main, WM_ACTIVATEAPP, 1, 0);
    CHECK(GetForegroundWindow() == Hwnd(B));
    DestroyWindow(other);
    other = elsewhere();
    SendMessageW(main, WM_ACTIVATEAPP, 1, 0);
    CHECK(GetForegroundWindow() == other);

    // A restore of the main window raises too, and leaves the main window's placement alone.
    RECT before;
    GetWindowRect(main, &before);
    SendMessageW(main, WM_SYSCOMMAND, SC_RESTORE, 0);
    CHECK(GetForegroundWindow() != other);
    RECT after;
    GetWindowRect(main, &after);
    CHECK(EqualRect(&before, &after));
    DestroyWindow(other);
    CheckInvariant("raise");
}

namespace {

std::string Title(HWND hwnd) {
    char text[64] = {};
    GetWindowTextA(hwnd, text, sizeof text);
    return text;
}

// WM_NORMAL_HINTS: minimum, maximum, increments, the base size at the minimum.
void SetSizeHints(uint32_t id, uint32_t minW, uint32_t minH, uint32_t maxW, uint32_t maxH, uint32_t incW,
                  uint32_t incH) {
    std::vector<uint8_t> data;
    for (uint32_t v : {0x10u | 0x20 | 0x40 | 0x100, 0u, 0u, 0u, 0u, minW, minH, maxW, maxH, incW, incH, 0u, 0u, 0u, 0u,
                       minW, minH, 0u})
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(v >> (8 * i)));
    Session::Property(id, 40, 41, 32, data);
}

// The window's frame resized natively for a client size.
void SizeClientTo(HWND hwnd, int width, int height) {
    RECT frame, client;
    GetWindowRect(hwnd, &frame);
    GetClientRect(hwnd, &client);
    SetWindowPos(hwnd, nullptr, 0, 0, width + (frame.right - frame.left) - client.right,
                 height + (frame.bottom - frame.top) - client.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::pair<int, int> ClientSize(HWND hwnd) {
    RECT client;
    GetClientRect(hwnd, &client);
    return {int(client.right), int(client.bottom)};
}

// The window-manager notices (minor 50) queued, as "<kind> <window>".
std::vector<std::string> WmNotices(CurrentWriter& w) {
    std::vector<std::string> out;
    for (const std::string& r : w.drain())
        if (r.size() > 5 && r.substr(3, 2) == "32") out.push_back(r.substr(12));
    return out;
}

// The requests sent since the last call with one of the minor opcodes, in order: the minor
// opcode, then the body in hex (the 4-byte header left out).
std::vector<std::string> Sent(CurrentWriter& writer, std::initializer_list<uint8_t> minors) {
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer.writer))
        if (r.size() >= 4 && std::find(minors.begin(), minors.end(), r[1]) != minors.end())
            out.push_back(std::to_string(r[1]) + ": " + ToHex(std::vector<uint8_t>(r.begin() + 4, r.end())));
    return out;
}

}  // namespace

TEST_CASE("A framed window's size hints hold after a native resize and once a size loop has settled") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    SetSizeHints(A, 100, 60, 400, 300, 10, 20);
    const HWND a = Hwnd(A);
    // Outside a size loop the hints apply at once.
    SizeClientTo(a, 207, 115);
    Pump();
    CHECK(ClientSize(a) == std::pair<int, int>{200, 100});
    CHECK(XWindowOfId(A)->drawable.width == 200);
    CHECK(XWindowOfId(A)->drawable.height == 100);
    CheckInvariant("a resize between the increments");
    SizeClientTo(a, 900, 20);
    Pump();
    CHECK(ClientSize(a) == std::pair<int, int>{400, 60});
    CheckInvariant("a resize past the limits");
    // Inside one nothing passes on until its end; the hints follow a moment later.
    SendMessageW(a, WM_ENTERSIZEMOVE, 0, 0);
    SizeClientTo(a, 333, 177);
    Pump();
    CHECK(ClientSize(a) == std::pair<int, int>{333, 177});
    CHECK(XWindowOfId(A)->drawable.width == 400);
    SendMessageW(a, WM_EXITSIZEMOVE, 0, 0);
    for (int i = 0; i < 100 && ClientSize(a) != std::pair<int, int>{330, 160}; ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        Pump();
    }
    CHECK(ClientSize(a) == std::pair<int, int>{330, 160});
    CheckInvariant("the end of a size loop");
}

TEST_CASE("A framed window's titles follow its state; a minimise takes its transients and is told once") {
    Session s(1);
    CurrentWriter writer;
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    Session::Property(A, 39, 31, 8, {'E', 'd', 'i', 't', 'o', 'r'});
    Session::Property(A, 37, 31, 8, {'E', 'd'});
    Session::Property(B, 68, 33, 32, Le({{A, 4}}));
    Session::Map(A);
    Session::Map(B);
    const HWND a = Hwnd(A);
    // The transient took the focus at its map: A takes it back (no activation moves at the minimise).
    SetFocus(a);
    Pump();
    writer.drain();
    SendMessageW(a, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    Pump();
    CHECK(IsIconic(a));
    CHECK(Title(a) == "Ed");
    CHECK((XWindowOfId(B)->nativeFlags & NativeFlag::StateMask) == 3);  // the transient went with it
    // Each minimised once, the transient first.
    CHECK(WmNotices(writer) == std::vector<std::string>{"03 00 00 00 04 00 20 00", "03 00 00 00 03 00 20 00"});
    CHECK(SendMessageW(a, WM_QUERYOPEN, 0, 0) == 1);
    CHECK(Title(a) == "Editor");
    SendMessageW(a, WM_SYSCOMMAND, SC_RESTORE, 0);
    Pump();
    CHECK(Title(a) == "Editor");
    CheckInvariant("restore");
    writer.drain();

    // The client losing the activation is one focus loss, whichever of its windows hears of it.
    for (HWND h : {a, Hwnd(B)}) SendMessageW(h, WM_ACTIVATEAPP, TRUE, 0);
    CHECK(WmNotices(writer).empty());
    for (HWND h : {a, Hwnd(B)}) SendMessageW(h, WM_ACTIVATEAPP, FALSE, 0);
    CHECK(WmNotices(writer).size() == 1);
    SendMessageW(Hwnd(B), WM_ACTIVATEAPP, FALSE, 0);
    CHECK(WmNotices(writer).empty());
}

TEST_CASE("A framed window whose state list asks for full screen or maximised takes its X window with it and back") {
    Session s(1);
    CurrentWriter writer;
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND a = Hwnd(A);
    const auto states = [](std::initializer_list<uint32_t> atoms) {
        std::vector<uint8_t> data;
        for (uint32_t atom : atoms)
            for (int i = 0; i < 4; ++i) data.push_back(uint8_t(atom >> (8 * i)));
        Session::Property(A, 95, 4, 32, data);
    };
    const auto sizeNotices = [&writer](uint32_t width, uint32_t height) {
        int n = 0;
        for (const std::string& r : Sent(writer, {40}))
            n += r.find(ToHex(Le({{A, 4}}))) == 4 && r.find(ToHex(Le({{width, 2}, {height, 2}}))) == 4 + 3 * 12;
        return n;
    };
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    REQUIRE(GetMonitorInfoW(MonitorFromWindow(a, MONITOR_DEFAULTTONEAREST), &monitor));
    const RECT& m = monitor.rcMonitor;
    Sent(writer, {});
    states({104});
    CHECK(GetWindowLongW(a, GWL_STYLE) & WS_POPUP);
    CHECK(XWindowOfId(A)->drawable.width == m.right - m.left);
    CHECK(XWindowOfId(A)->drawable.height == m.bottom - m.top);
    CHECK(sizeNotices(uint32_t(m.right - m.left), uint32_t(m.bottom - m.top)) == 1);
    CheckInvariant("full screen");
    states({});
    CHECK(XWindowOfId(A)->drawable.width == 300);
    CHECK(XWindowOfId(A)->drawable.height == 200);
    CHECK(sizeNotices(300, 200) == 1);
    CheckInvariant("full screen left");
    states({98, 99});
    CHECK(IsZoomed(a));
    CheckInvariant("maximised");
    states({});
    CHECK_FALSE(IsZoomed(a));
    CHECK(XWindowOfId(A)->drawable.width == 300);
    CheckInvariant("maximised no more");

    // Full screen over a maximised window covers the monitor too; leaving both brings the frame
    // back with the window's place.
    RECT framed;
    GetWindowRect(a, &framed);
    states({98, 99});
    states({104});
    CHECK_FALSE(GetWindowLongW(a, GWL_STYLE) & WS_CAPTION);
    CHECK(XWindowOfId(A)->drawable.width == m.right - m.left);
    CHECK(XWindowOfId(A)->drawable.height == m.bottom - m.top);
    CheckInvariant("full screen over maximised");
    states({});
    CHECK((GetWindowLongW(a, GWL_STYLE) & WS_CAPTION) == WS_CAPTION);
    CHECK_FALSE(IsZoomed(a));
    RECT back;
    GetWindowRect(a, &back);
    CHECK((back.left == framed.left && back.top == framed.top && back.right == framed.right &&
           back.bottom == framed.bottom));
    CHECK(XWindowOfId(A)->drawable.width == 300);
    CHECK(XWindowOfId(A)->drawable.height == 200);
    CheckInvariant("full screen and maximised left");
}

TEST_CASE("Touch points on an X window go to the server as touch events when the setting says so") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    // Wine makes no pointer messages and knows no pointers: pointer 7 is fed here.
    const TopLevelHooks saved = GetTopLevelHooks();
    TopLevelHooks h = saved;
    h.pointerLocation = [](uint32_t id, int32_t* x, int32_t* y) {
        if (id != 7) return false;
        *x = 300, *y = -20;
        return true;
    };
    SetTopLevelHooks(h);
    struct Case {
        UINT message;
        uint32_t pointer;
        int32_t setting;
        int kind;  // 0: nothing sent
    } cases[] = {
        {WM_POINTERDOWN, 7, 1, 18}, {WM_POINTERUPDATE, 7, 1, 19},
        {WM_POINTERUP, 7, 1, 20},   {WM_POINTERDOWN, 8, 1, 0},  // an unknown pointer
        {WM_POINTERDOWN, 7, 0, 0},                              // touch events not sent to X
    };
    for (const Case& c : cases) {
        INFO("message " << c.message << " pointer " << c.pointer << " setting " << c.setting);
        AppliedSettings.sendTouchEventsToX = c.setting;
        writer.drain();
        SendMessageW(Hwnd(A), c.message, MAKEWPARAM(c.pointer, 0), 0);
        const std::vector<std::string> sent = writer.drain();
        if (!c.kind) {
            CHECK(sent.empty());
            continue;
        }
        REQUIRE(sent.size() == 1);
        char expected[64];
        std::snprintf(expected, sizeof expected, "07 00 00 00 %02X 00 2C 01 EC FF", c.kind);
        CHECK(sent[0].find(expected) != std::string::npos);
    }
    AppliedSettings.sendTouchEventsToX = 0;
    SetTopLevelHooks(saved);
    ZelInputState::setCurrent(nullptr);
}

TEST_CASE("A framed window shows the X cursor over its client area only") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND a = Hwnd(A);
    SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Pump();
    const HCURSOR cross = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
    const HCURSOR wait = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
    void* const savedCursor = NativeCurrentCursor();
    NativeSetCurrentCursor(cross);
    xs::CursorRecord current{};
    RECT frame;
    GetWindowRect(a, &frame);
    POINT inside{150, 100};
    ClientToScreen(a, &inside);
    struct Case {
        const char* name;
        POINT at;
        WORD hit;
        bool xCursor;  // an X cursor is current
        bool shown;
    } cases[] = {
        {"client area", inside, HTCLIENT, true, true},
        // Wine leaves a frame to the window manager: a point off the window stands for the frame.
        {"outside the client area", {frame.right + 20, frame.top + 30}, HTNOWHERE, true, false},
        {"client area without an X cursor", inside, HTCLIENT, false, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        PointerState.nativeCursorOwner = c.xCursor ? &current : nullptr;
        SetCursorPos(c.at.x, c.at.y);
        for (int i = 0; i < 50; ++i) {
            POINT p;
            if (GetCursorPos(&p) && p.x == c.at.x && p.y == c.at.y) break;
            Sleep(10);
        }
        if (c.hit == HTCLIENT) REQUIRE(WindowFromPoint(c.at) == a);
        SetCursor(wait);
        const LRESULT r = SendMessageW(a, WM_SETCURSOR, WPARAM(a), MAKELPARAM(c.hit, WM_MOUSEMOVE));
        CHECK((GetCursor() == cross) == c.shown);
        if (c.shown) CHECK(r == 1);
    }
    PointerState.nativeCursorOwner = nullptr;
    NativeSetCurrentCursor(savedCursor);
}

TEST_CASE("With panning on, the focused window sticking out past the screen's edge slides back under the pointer") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND a = Hwnd(A);
    REQUIRE(!AllMonitors.empty());
    const RECT work{AllMonitors[0].work.left, AllMonitors[0].work.top, AllMonitors[0].work.right,
                    AllMonitors[0].work.bottom};
    // Half the frame past the work area's left edge, the pointer on that edge over the client area.
    RECT frame;
    GetWindowRect(a, &frame);
    SetWindowPos(a, HWND_TOPMOST, work.left - 100, frame.top, 0, 0, SWP_NOSIZE);
    SetFocus(a);
    Pump();
    REQUIRE(GetFocus() == a);
    POINT edge{work.left, 0}, client{0, 100};
    ClientToScreen(a, &client);
    edge.y = client.y;
    REQUIRE(WindowFromPoint(edge) == a);
    POINT at = edge;
    ScreenToClient(a, &at);
    for (int32_t panning : {0, 1}) {
        INFO("Panning " << panning);
        AppliedSettings.panning = panning;
        SendMessageW(a, WM_MOUSEMOVE, 0, MAKELPARAM(at.x, at.y));
        Pump();
        GetWindowRect(a, &frame);
        CHECK(frame.left == (panning ? work.left : work.left - 100));
    }
    AppliedSettings.panning = 0;
    CheckInvariant("panning");  // the X window followed
}

TEST_CASE("The virtual root paints the root from its contents, exposes what they lack and passes clicks on") {
    constexpr uint32_t Gc = 0x00200010;
    Session s(1);
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    const HWND root = static_cast<HWND>(MainWindowState.virtualRoot);
    REQUIRE(root);
    SetWindowPos(root, nullptr, RootRect.x, RootRect.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(root, SW_SHOWNOACTIVATE);
    REQUIRE(Run(xs::HandleCreateGC, Le({{Gc, 4}, {24, 1}, {4, 4}, {0x3060c0, 4}})) == 0);
    REQUIRE(Run(HandlePolyFillRectangle, Le({{RootId, 4}, {Gc, 4}, {100, 2}, {100, 2}, {50, 2}, {40, 2}})) == 0);
    Present();
    REQUIRE(Shown(root, 110, 110) == 0x3060c0);
    const uint32_t background = Shown(root, 300, 300);
    REQUIRE(background != 0xffffff);

    // Spoiled natively, then repainted at the system's request: all of it from the root's contents.
    HDC dc = GetDC(root);
    PatBlt(dc, 0, 0, 400, 400, WHITENESS);
    ReleaseDC(root, dc);
    REQUIRE(Shown(root, 110, 110) == 0xffffff);
    writer.drain();
    InvalidateRect(root, nullptr, FALSE);
    UpdateWindow(root);
    Present();
    CHECK(Shown(root, 110, 110) == 0x3060c0);
    CHECK(Shown(root, 300, 300) == background);
    CHECK(Sent(writer, {10}).empty());

    // GL output is not in the contents: what a GL child has still to draw goes to the server.
    xs::WindowRecord* x = xs::CurrentRootWindow;
    const HWND gl = CreateWindowExW(0, L"STATIC", L"gl", WS_CHILD, 200, 200, 60, 40, root, nullptr, nullptr, nullptr);
    x->glHwnd = gl;
    xs::Region dirty;
    xs::RegionInitEmpty(&dirty);
    xs::RegionReset(&dirty, xs::Box{200, 200, 260, 240});
    x->dirtyRegion = &dirty;
    x->hostFlags |= XFlag::GlInside;
    // While the server resets the X server the virtual root leaves its windows alone.
    ResetInProgress = true;
    InvalidateRect(root, nullptr, FALSE);
    UpdateWindow(root);
    CHECK(Sent(writer, {10}).empty());
    ResetInProgress = false;
    InvalidateRect(root, nullptr, FALSE);
    UpdateWindow(root);
    // The root's id, then the box (x, y, width, height).
    CHECK(Sent(writer, {10}) == std::vector<std::string>{"10: 01 00 20 00 C8 00 C8 00 3C 00 28 00"});
    x->hostFlags &= ~XFlag::GlInside;
    x->dirtyRegion = nullptr;
    x->glHwnd = nullptr;
    xs::RegionUninit(&dirty);
    DestroyWindow(gl);

    // A click on it reaches the server as a click on the root, in root coordinates.
    SendMessageW(root, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 40));
    SendMessageW(root, WM_LBUTTONUP, 0, MAKELPARAM(30, 40));
    // Button 1's press and release (minor opcodes 19 and 24) at (30, 40).
    CHECK(Sent(writer, {19, 24}) == std::vector<std::string>{"19: 1E 00 28 00", "24: 1E 00 28 00"});
    ShowWindow(root, SW_HIDE);
    REQUIRE(Run(xs::HandleFreeGC, Le({{Gc, 4}})) == 0);
    ZelInputState::setCurrent(nullptr);
}

TEST_CASE("Mode 2: the backdrop timer shows the root's drawing in the popups' owner window") {
    constexpr uint32_t Gc = 0x00200010;
    Session s(2);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND owner = static_cast<HWND>(DesktopOwner.hwnd);
    REQUIRE(owner);
    // Brought onto the screen to be read (its procedure keeps it where it is otherwise).
    SetWindowPos(owner, nullptr, RootRect.x, RootRect.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSENDCHANGING);
    Pump();
    REQUIRE(Run(xs::HandleCreateGC, Le({{Gc, 4}, {24, 1}, {4, 4}, {0x3060c0, 4}})) == 0);
    REQUIRE(Run(HandlePolyFillRectangle, Le({{RootId, 4}, {Gc, 4}, {800, 2}, {600, 2}, {40, 2}, {30, 2}})) == 0);
    CHECK(Shown(owner, 810, 610) != 0x3060c0);
    PresentRootBackdrop(BlitBoxesToDC);
    GdiFlush();
    CHECK(Shown(owner, 810, 610) == 0x3060c0);
    CHECK(Shown(owner, 839, 629) == 0x3060c0);
    CHECK(Shown(owner, 841, 610) != 0x3060c0);
    // The next frame has nothing to draw: what is drawn over natively stays.
    HDC dc = GetDC(owner);
    PatBlt(dc, 800, 600, 40, 30, WHITENESS);
    ReleaseDC(owner, dc);
    PresentRootBackdrop(BlitBoxesToDC);
    GdiFlush();
    CHECK(Shown(owner, 810, 610) == 0xffffff);
    SetWindowPos(owner, nullptr, -30000, -30000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSENDCHANGING);
    REQUIRE(Run(xs::HandleFreeGC, Le({{Gc, 4}})) == 0);
}

// --- native window creation and destruction ----------------------------------------------------

namespace {

std::u16string MenuText(HMENU menu, UINT item, UINT by) {
    WCHAR text[64] = {};
    GetMenuStringW(menu, item, text, 64, by);
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

// --- framed windows: native restacks, geometry read back, and the order passes ----------------

namespace {

std::vector<uint32_t> XOrder() {
    std::vector<uint32_t> out;
    for (xs::WindowRecord* c = xs::CurrentRootWindow->firstChild; c; c = c->nextSib) out.push_back(c->drawable.id);
    return out;
}

// Puts the native windows in an order (top first) as the layer's own restack would: unreported.
void NativeOrderAs(const std::vector<uint32_t>& ids) {
    restackGuard = 1;
    HWND after = HWND_TOP;
    for (uint32_t id : ids) {
        SetWindowPos(Hwnd(id), after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = Hwnd(id);
    }
    restackGuard = 0;
}

bool SyncPosted(HWND hwnd) {
    MSG m;
    return PeekMessageW(&m, hwnd, 8028, 8028, PM_NOREMOVE) != 0;
}

int MovedWithBitGravity = -1;
void (*SavedMoveResize)(xs::WindowRecord*, int, int, int, int, xs::WindowRecord*) = nullptr;
void RecordMoveResize(xs::WindowRecord* w, int x, int y, int width, int height, xs::WindowRecord* sibling) {
    MovedWithBitGravity = xs::BitGravityOf(w);
    SavedMoveResize(w, x, y, width, height, sibling);
}

}  // namespace

TEST_CASE("A framed window's system menu: Close retitled, the Edit pop-up the settings leave, Close by the hints") {
    struct Case {
        const char* settings;
        bool noClose;   // Motif hints without the close function
        int editItems;  // -1: no Edit pop-up
        bool editGreyed;
    } cases[] = {
        {"{}", false, 6, false},
        {R"({"AllowLocalCapture": 0})", false, 3, false},
        {R"({"AllowClearXSelection": 0, "AllowPasteToXSelection": 0})", false, 4, false},
        {R"({"AllowLocalCapture": 0, "AllowCopyXSelection": 0, "AllowPasteToXSelection": 0,
             "AllowClearXSelection": 0})",
         false, -1, false},
        {R"({"DisableClientMenues": 1})", false, 6, true},
        {"{}", true, 6, false},
    };
    for (const Case& c : cases) {
        INFO(c.settings << (c.noClose ? " without close" : ""));
        Session s(1);
        REQUIRE(SettingsStoreReplaceJson(c.settings, strlen(c.settings)));
        Session::TopLevel(A, 50, 50, 300, 200);
        if (c.noClose) Session::Property(A, 69, 69, 32, Le({{1, 4}, {0x1E, 4}, {0, 4}, {0, 4}, {0, 4}}));
        Session::Map(A);
        const HWND hwnd = static_cast<HWND>(XWindowOfId(A)->hwnd);
        REQUIRE(hwnd);
        const HMENU system = GetSystemMenu(hwnd, FALSE);
        CHECK(MenuText(system, SC_CLOSE, MF_BYCOMMAND) == u"&Close");
        CHECK(bool(GetMenuState(system, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) == c.noClose);
        const int last = GetMenuItemCount(system) - 1;
        const HMENU edit = GetSubMenu(system, last);
        if (c.editItems < 0) {
            CHECK(edit == nullptr);
            continue;
        }
        REQUIRE(edit);
        CHECK(MenuText(system, UINT(last), MF_BYPOSITION) == u"Ed&it");
        CHECK(GetMenuItemCount(edit) == c.editItems);
        CHECK(bool(GetMenuState(system, UINT(last), MF_BYPOSITION) & MF_GRAYED) == c.editGreyed);
        // The pop-up lives as long as the window's menu.
        Session::Free(A);
        CHECK_FALSE(IsMenu(edit));
    }
}

TEST_CASE("Icons set before a framed window's first map show with it and are destroyed with it") {
    Session s(1);
    Session::TopLevel(A, 50, 50, 300, 200);
    // An icon list of a 16x16 and a 32x32 image.
    std::vector<uint8_t> icons;
    const auto put = [&icons](uint32_t v) {
        for (int i = 0; i < 4; ++i) icons.push_back(uint8_t(v >> (8 * i)));
    };
    for (uint32_t size : {16u, 32u}) {
        put(size);
        put(size);
        for (uint32_t i = 0; i < size * size; ++i) put(0xFF2080C0u);
    }
    Session::Property(A, 85, 6, 32, icons);
    Session::Map(A);
    const HWND hwnd = static_cast<HWND>(XWindowOfId(A)->hwnd);
    REQUIRE(hwnd);
    const HICON big = HICON(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0));
    const HICON smallIcon = HICON(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0));
    REQUIRE(big);
    REQUIRE(smallIcon);
    CHECK(big != smallIcon);
    ICONINFO info{};
    REQUIRE(GetIconInfo(big, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    CHECK(bitmap.bmWidth == 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    Session::Free(A);
    CHECK_FALSE(GetIconInfo(big, &info));
    CHECK_FALSE(GetIconInfo(smallIcon, &info));
}

TEST_CASE(
    "A user's restack of a framed window under its X neighbour above synchronises only an order differing above") {
    constexpr uint32_t D = 0x00200007;
    struct Case {
        const char* name;
        std::vector<uint32_t> nativeBefore;  // top first; B then goes right below C
        bool sync;
        std::vector<uint32_t> xAfter;
    } cases[] = {
        {"the rest of the order agrees", {D, C, A, B}, false, {D, C, B, A}},
        {"a window above is elsewhere natively", {C, A, B, D}, true, {C, B, A, D}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Session s(1);
        for (uint32_t id : {A, B, C, D}) {
            Session::TopLevel(id, 40 + 60 * int(id - A), 60, 200, 150);
            Session::Map(id);
        }
        REQUIRE(XOrder() == std::vector<uint32_t>{D, C, B, A});
        NativeOrderAs(c.nativeBefore);
        SetWindowPos(Hwnd(B), Hwnd(C), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        CHECK(SyncPosted(Hwnd(B)) == c.sync);
        Pump();
        CHECK(XOrder() == c.xAfter);
        CheckInvariant(c.name);
    }
    // The restacks of a re-creation batch are the layer's: X keeps its order.
    Session s(1);
    for (uint32_t id : {A, B}) {
        Session::TopLevel(id, 40 + 60 * int(id - A), 60, 200, 150);
        Session::Map(id);
    }
    recreateBatch = true;
    SetWindowPos(Hwnd(A), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    recreateBatch = false;
    CHECK_FALSE(SyncPosted(Hwnd(A)));
    Pump();
    CHECK(XOrder() == std::vector<uint32_t>{B, A});
}

TEST_CASE(
    "A framed window's native geometry read into X keeps its contents by window gravity; a maximised one takes its "
    "hints") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND a = Hwnd(A);
    xs::WindowRecord* w = XWindowOfId(A);
    constexpr uint32_t Gravities = 0xFFu << xs::WindowState::BitGravityShift;
    w->state = (w->state & ~Gravities) | 1u << xs::WindowState::BitGravityShift |
               5u << xs::WindowState::WinGravityShift;
    // Resized by the layer (unreported), then read back.
    restackGuard = 1;
    SizeClientTo(a, 350, 240);
    restackGuard = 0;
    xs::ScreenProcedures& procs = xs::Screens[0]->procs;
    SavedMoveResize = procs.moveResizeWindow;
    procs.moveResizeWindow = RecordMoveResize;
    SyncHostGeometry(XWindowOfId(A));
    procs.moveResizeWindow = SavedMoveResize;
    w = XWindowOfId(A);
    CHECK(w->drawable.width == 350);
    CHECK(w->drawable.height == 240);
    CHECK(MovedWithBitGravity == 5);
    CHECK(xs::BitGravityOf(w) == 1);
    CHECK(xs::WinGravityOf(w) == 5);

    // Maximised: X takes the largest size of the hints' steps inside the client area.
    SetSizeHints(A, 100, 60, 4000, 4000, 9, 17);
    SendMessageW(a, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    Pump();
    REQUIRE(IsZoomed(a));
    const auto [clientWidth, clientHeight] = ClientSize(a);
    INFO("client area " << clientWidth << "x" << clientHeight);
    REQUIRE(((clientWidth - 100) % 9 || (clientHeight - 60) % 17));
    CHECK(XWindowOfId(A)->drawable.width == 100 + (clientWidth - 100) / 9 * 9);
    CHECK(XWindowOfId(A)->drawable.height == 60 + (clientHeight - 60) / 17 * 17);
}

TEST_CASE("An X window given the focus hands it back to a dialog of ours and remembers the focus before it") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 200, 120);
    Session::Map(A);
    Session::Map(B);
    const auto make = [](const wchar_t* cls, DWORD style) {
        return CreateWindowExW(0, cls, L"", WS_POPUP | style, 700, 500, 120, 80, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    };
    const HWND dialog = make(L"#32770", WS_VISIBLE), hidden = make(L"#32770", 0), other = make(L"STATIC", WS_VISIBLE);
    REQUIRE(dialog);
    struct Case {
        const char* name;
        HWND hwnd;
        bool own;
    } cases[] = {
        {"a dialog shown", dialog, true}, {"a dialog hidden", hidden, false}, {"another class", other, false},
        {"an X window", Hwnd(A), false},  {"none", nullptr, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        CHECK(IsOwnDialogWindow(c.hwnd) == c.own);
    }
    // The focus comes from another X window: remembered for B's hide.
    FocusState.previousFocus = nullptr;
    SendMessageW(Hwnd(B), WM_SETFOCUS, WPARAM(Hwnd(A)), 0);
    CHECK(FocusState.previousFocus == Hwnd(A));
    // It comes from our dialog: the dialog takes it back, nothing is remembered.
    FocusState.previousFocus = nullptr;
    SendMessageW(Hwnd(B), WM_SETFOCUS, WPARAM(dialog), 0);
    Pump();
    CHECK(GetFocus() == dialog);
    CHECK(FocusState.previousFocus == nullptr);
    for (HWND h : {dialog, hidden, other}) DestroyWindow(h);
    TopLevelFocusResetForTest();
}

// The work a step makes (window messages through hooks, configure notices, stacking syncs) and
// what sustained drawing leaves behind (this thread's windows, the process's GDI objects).
namespace {

constexpr uint32_t RedrawGc = 0x00200010;

// Two framed windows and an override-redirect popup, mapped, and the GC that draws into them.
void MapRedrawScene() {
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    Session::TopLevel(Popup, 500, 500, 90, 60, true);
    for (uint32_t id : {A, B, Popup}) Session::Map(id);
    REQUIRE(Run(xs::HandleCreateGC, Le({{RedrawGc, 4}, {24, 1}, {4, 4}, {0x3060c0, 4}})) == 0);
}

// Frame `i`'s drawing: a small rectangle in each window of the scene, moving with the frame.
void FillRedrawScene(uint32_t i) {
    for (uint32_t id : {A, B, Popup})
        REQUIRE(Run(HandlePolyFillRectangle,
                    Le({{id, 4}, {RedrawGc, 4}, {i % 40, 2}, {i % 30, 2}, {20, 2}, {10, 2}})) == 0);
}

long HookedMessages = 0;  // this thread's window messages, sent and taken from the queue

LRESULT CALLBACK CountSent(int code, WPARAM wParam, LPARAM lParam) {
    ++HookedMessages;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK CountTaken(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == PM_REMOVE) ++HookedMessages;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

struct MessageHooks {
    HHOOK sent = SetWindowsHookExW(WH_CALLWNDPROC, CountSent, nullptr, GetCurrentThreadId());
    HHOOK taken = SetWindowsHookExW(WH_GETMESSAGE, CountTaken, nullptr, GetCurrentThreadId());
    ~MessageHooks() {
        UnhookWindowsHookEx(sent);
        UnhookWindowsHookEx(taken);
    }
};

void Reparent(uint32_t id, uint32_t parent, int x, int y) {
    REQUIRE(Run(HandleReparentWindow, Le({{id, 4}, {parent, 4}, {uint32_t(x), 2}, {uint32_t(y), 2}})) == 0);
}

void OverrideRedirect(uint32_t id, bool on) {
    REQUIRE(Run(HandleChangeWindowAttributes, Le({{id, 4}, {0x200, 4}, {on, 1}})) == 0);
}

// WM_TRANSIENT_FOR of the window: the owner, or deleted for 0.
void TransientFor(uint32_t id, uint32_t owner) {
    if (owner)
        Session::Property(id, 68, 33, 32, Le({{owner, 4}}));
    else
        REQUIRE(Run(HandleChangeProperty, Le({{32, 1}, {id, 4}, {68, 4}, {33, 4}})) == 0);
}

// Idles the thread for about 50 ms, running what comes.
void Idle() {
    for (int i = 0; i < 5; ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        Pump();
    }
}

BOOL CALLBACK CountWindow(HWND, LPARAM count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

BOOL CALLBACK CountWindowTree(HWND hwnd, LPARAM count) {
    ++*reinterpret_cast<int*>(count);
    EnumChildWindows(hwnd, CountWindow, count);
    return TRUE;
}

// This thread's windows, children included.
int ThreadWindows() {
    int count = 0;
    EnumThreadWindows(GetCurrentThreadId(), CountWindowTree, reinterpret_cast<LPARAM>(&count));
    return count;
}

// The process's live GDI objects. Wine's GetGuiResources is a stub; its GDI handle table takes a
// handle by its slot alone, so each used slot answers GetObjectType.
int LiveGdiObjects() {
    int count = 0;
    for (uintptr_t slot = 1; slot < 0x10000; ++slot) count += GetObjectType(reinterpret_cast<HGDIOBJ>(slot)) != 0;
    return count;
}

}  // namespace

TEST_CASE("A step makes a bounded number of window messages and configure notices; only the client's order is synced",
          "[bounds]") {
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s(mode);
        CurrentWriter writer;
        Session::TopLevel(A, 40, 60, 300, 200);
        Session::TopLevel(B, 400, 80, 250, 150);
        Session::TopLevel(C, 120, 400, 200, 120);
        Session::TopLevel(Popup, 500, 500, 160, 100, true);  // wide enough for a frame of its own
        MessageHooks hooks;
        struct Step {
            const char* name;
            void (*run)();
            // Mode 1 tells the server an order of its own: a framed window mapped under mapped
            // siblings comes to the top; a transient of that window comes above its owner.
            bool nativeOrder = false;
        } steps[] = {
            {"map",
             [] {
                 for (uint32_t id : {A, B, C, Popup}) Session::Map(id);
             }},
            {"move",
             [] {
                 Session::Configure(A, 0x1 | 0x2, {200, 220});
             }},
            {"resize",
             [] {
                 Session::Configure(B, 0x4 | 0x8, {320, 260});
             }},
            {"raise", [] { Session::Configure(A, 0x40, {0}); }},
            {"lower", [] { Session::Configure(A, 0x40, {1}); }},
            {"restack below a sibling",
             [] {
                 Session::Configure(C, 0x20 | 0x40, {B, 1});
             }},
            {"reparent into another top-level", [] { Reparent(C, A, 10, 10); }},
            {"reparent into the root", [] { Reparent(C, RootId, 600, 300); }},
            {"map a transient",
             [] {
                 Session::Unmap(B);
                 TransientFor(B, A);
                 Session::Map(B);
             },
             true},
            {"a transient of the transient", [] { TransientFor(C, B); }, true},
            {"the owner changed", [] { TransientFor(C, A); }},
            {"the owner deleted", [] { TransientFor(B, 0); }},
            {"the popup's override-redirect off", [] { OverrideRedirect(Popup, false); }},
            {"the popup's override-redirect on", [] { OverrideRedirect(Popup, true); }},
            {"move and raise the popup",
             [] {
                 Session::Configure(Popup, 0x1 | 0x2 | 0x40, {520, 480, 0});
             }},
            {"unmap", [] { Session::Unmap(B); }},
            {"destroy", [] { Session::Free(C); }},
        };
        for (const Step& step : steps) {
            INFO("step " << step.name);
            Sent(writer, {});
            HookedMessages = 0;
            step.run();
            Pump();
            const long messages = HookedMessages;
            CHECK(messages <= 120);  // a step takes tens; a feedback loop runs far past
            int notices[4] = {}, syncs = 0;
            for (const std::string& r : Sent(writer, {40, 97})) {
                syncs += r.substr(0, 3) == "97:";
                for (int i = 0; i < 4; ++i) notices[i] += r.find(ToHex(Le({{A + uint32_t(i), 4}}))) == 4;
            }
            // No stacking sync of an order the server set; one of the client's own.
            CHECK(syncs == (mode == 1 && step.nativeOrder ? 1 : 0));
            for (int n : notices) CHECK(n <= 2);
            CheckInvariant(step.name);
            // Settled: nothing more about the windows while the thread idles.
            Idle();
            CHECK(Sent(writer, {40, 97}).empty());
        }
    }
}

TEST_CASE("Sustained drawing, moves and restacks leave the native windows and GDI objects as they were", "[bounds]") {
    // The count sees an object made and freed.
    const int before = LiveGdiObjects();
    HBRUSH brush = CreateSolidBrush(0x123456);
    CHECK(LiveGdiObjects() == before + 1);
    DeleteObject(brush);
    CHECK(LiveGdiObjects() == before);
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s(mode);
        MapRedrawScene();
        const auto frame = [](uint32_t i) {
            FillRedrawScene(i);
            Session::Configure(A, 0x1 | 0x2, {40 + i % 200, 60 + i % 100});
            Session::Configure(B, 0x40, {i % 2});
            Session::Configure(Popup, 0x4 | 0x8, {90 + i % 50, 60 + i % 30});
            Present();
        };
        for (uint32_t i = 0; i < 100; ++i) frame(i);  // caches filled
        const int windows = ThreadWindows(), gdi = LiveGdiObjects();
        for (uint32_t i = 100; i < 700; ++i) frame(i);
        CHECK(ThreadWindows() == windows);
        CHECK(LiveGdiObjects() == gdi);
        CheckInvariant("sustained drawing");
        REQUIRE(Run(xs::HandleFreeGC, Le({{RedrawGc, 4}})) == 0);
    }
}

// Hiding the owner of a shown transient: whatever Windows does with the transient, the X order
// stays the server's and the native order follows it.
namespace {

constexpr uint32_t Transient = 0x00200007, Kept = 0x00200008;

// The viewable top-levels, top first.
std::vector<uint32_t> ViewableOrder() {
    std::vector<uint32_t> out;
    for (xs::WindowRecord* c = xs::CurrentRootWindow->firstChild; c; c = c->nextSib)
        if (xs::IsViewable(c)) out.push_back(c->drawable.id);
    return out;
}

}  // namespace

TEST_CASE("Hiding the owner of a shown transient leaves the X order the server's and the native order with it") {
    Session s(1);
    CurrentWriter writer;
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    Session::TopLevel(Transient, 100, 500, 160, 100);
    Session::TopLevel(Kept, 700, 300, 160, 100);
    TransientFor(Transient, A);
    for (uint32_t id : {A, B, Transient, Kept}) Session::Map(id);
    TransientFor(Transient, B);  // re-created with its new owner
    Pump();
    CheckInvariant("the transient's owner changed");
    REQUIRE(ViewableOrder() == std::vector<uint32_t>{Kept, Transient, B, A});
    Sent(writer, {});
    Session::Unmap(B);
    Pump();
    CHECK(ViewableOrder() == std::vector<uint32_t>{Kept, Transient, A});
    CheckInvariant("unmap the owner");
    CHECK(Sent(writer, {40, 97}).empty());  // nothing restacked by the client
}

// --- framed windows: the system menu at destruction, the activation after a mode switch, the
// repaint under overlay-plane GL children after a move loop, the drag timer, the native order's
// X windows -----------------------------------------------------------------------------------

namespace {

WNDPROC FramedProcedure = nullptr;
HMENU EditPopup = nullptr;
int EditPopupAtDestroy = -1;  // IsMenu of the Edit pop-up when WM_DESTROY came

LRESULT CALLBACK WatchDestroy(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) EditPopupAtDestroy = IsMenu(EditPopup) ? 1 : 0;
    return CallWindowProcW(FramedProcedure, hwnd, message, wParam, lParam);
}

int DragCancels = 0;
int LeaveEvents = 0;
bool DragOn = true;
void CountCancel() { ++DragCancels; }
bool DragEnabled() { return DragOn; }
int32_t CountLeave(void*, int32_t kind) {
    LeaveEvents += kind == 0;
    return 0;
}
bool HeldNow() { return true; }
bool FarAway(int32_t* x, int32_t* y) {
    *x = *y = -20000;
    return true;
}

}  // namespace

TEST_CASE("A framed window's system menu is put back before the window goes, freeing the Edit pop-up") {
    Session s(1);
    Session::TopLevel(A, 50, 50, 300, 200);
    Session::Map(A);
    const HWND hwnd = Hwnd(A);
    REQUIRE(hwnd);
    const HMENU system = GetSystemMenu(hwnd, FALSE);
    EditPopup = GetSubMenu(system, GetMenuItemCount(system) - 1);
    REQUIRE(EditPopup);
    FramedProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchDestroy)));
    EditPopupAtDestroy = -1;
    Session::Free(A);
    CHECK_FALSE(IsWindow(hwnd));
    CHECK(EditPopupAtDestroy == 0);
    CHECK_FALSE(IsMenu(EditPopup));
}

TEST_CASE("After the window-mode message a framed window's deactivation is told even if the client seemed inactive") {
    Session s(1);
    CurrentWriter writer;
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(Popup, 500, 500, 90, 60, true);
    for (uint32_t id : {A, Popup}) Session::Map(id);
    const HWND a = Hwnd(A);
    SendMessageW(a, WM_ACTIVATEAPP, FALSE, 0);
    writer.drain();
    // Seen inactive already: a second deactivation is not told.
    SendMessageW(a, WM_ACTIVATEAPP, FALSE, 0);
    CHECK(WmNotices(writer).empty());
    ApplyWindowModeMessage(1);
    // The popups' procedure leaves the flag to a framed window.
    SendMessageW(Hwnd(Popup), WM_ACTIVATEAPP, FALSE, 0);
    CHECK(WmNotices(writer).empty());
    // Focus lost (kind 2) by A, once.
    SendMessageW(a, WM_ACTIVATEAPP, FALSE, 0);
    CHECK(WmNotices(writer) == std::vector<std::string>{"02 00 00 00 03 00 20 00"});
    SendMessageW(a, WM_ACTIVATEAPP, FALSE, 0);
    CHECK(WmNotices(writer).empty());
}

TEST_CASE("A framed window's move loop ending repaints what lies under the overlay-plane GL children in it") {
    constexpr uint32_t Overlaid = 0x00200007, MainPlane = 0x00200008;
    Session s(1);
    CurrentWriter writer;
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(Overlaid, 0, 0, 100, 80);
    Session::TopLevel(MainPlane, 0, 0, 100, 80);
    Reparent(Overlaid, A, 20, 30);
    Reparent(MainPlane, A, 150, 30);
    for (uint32_t id : {Overlaid, MainPlane, A}) Session::Map(id);
    const HWND a = Hwnd(A);
    REQUIRE(a);
    // Each child has a GL child over its top-left 60x40 with drawing still to come, as the GL code
    // leaves them; only the first one's context is on an overlay plane.
    xs::Region dirty;
    xs::RegionInitEmpty(&dirty);
    xs::RegionReset(&dirty, xs::Box{0, 0, 60, 40});
    std::vector<HWND> gl;
    for (uint32_t id : {Overlaid, MainPlane}) {
        xs::WindowRecord* w = XWindowOfId(id);
        gl.push_back(CreateWindowExW(0, L"STATIC", L"gl", WS_CHILD, w->drawable.x - 40, w->drawable.y - 60, 60, 40, a,
                                     nullptr, nullptr, nullptr));
        w->glHwnd = gl.back();
        w->dirtyRegion = &dirty;
        w->hostFlags |= XFlag::GlInside | (id == Overlaid ? XFlag::GlOverlayInside : 0);
    }
    XWindowOfId(A)->hostFlags |= XFlag::GlInside;
    writer.drain();
    const struct {
        const char* what;
        bool overlay;
        std::vector<std::string> exposes;
    } cases[] = {
        {"no overlay plane in the window", false, {}},
        // The overlaid child's id, then the box (x, y, width, height).
        {"an overlay plane below", true, {"10: 07 00 20 00 00 00 00 00 3C 00 28 00"}},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        xs::WindowRecord* top = XWindowOfId(A);
        top->hostFlags = c.overlay ? top->hostFlags | XFlag::GlOverlayInside : top->hostFlags & ~XFlag::GlOverlayInside;
        SendMessageW(a, WM_ENTERSIZEMOVE, 0, 0);
        SendMessageW(a, WM_EXITSIZEMOVE, 0, 0);
        CHECK(Sent(writer, {10}) == c.exposes);
    }
    for (uint32_t id : {Overlaid, MainPlane}) {
        xs::WindowRecord* w = XWindowOfId(id);
        w->glHwnd = nullptr;
        w->dirtyRegion = nullptr;
        w->hostFlags &= ~(XFlag::GlInside | XFlag::GlOverlayInside);
    }
    xs::RegionUninit(&dirty);
    for (HWND h : gl) DestroyWindow(h);
}

TEST_CASE("An X window's drag timer starts at the first motion with the left button down, not at the press") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND a = Hwnd(A);
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    const DragPointerHooks realPointer = DragPointerSeam.get();
    DisplayDragCalls calls;
    calls.cancel = CountCancel;
    calls.enabled = DragEnabled;
    calls.pointerEvent = CountLeave;
    DisplayDragSeam.set(calls);
    // Each motion starting the timer abandons any drag out first.
    const auto move = [a](WPARAM keys) { SendMessageW(a, WM_MOUSEMOVE, keys, MAKELPARAM(10, 10)); };
    DragCancels = 0;
    SendMessageW(a, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    CHECK(DragCancels == 0);
    move(0);
    CHECK(DragCancels == 0);
    move(MK_LBUTTON);
    CHECK(DragCancels == 1);
    move(MK_LBUTTON);  // running already
    CHECK(DragCancels == 1);
    SendMessageW(a, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));  // stops it
    move(MK_LBUTTON);
    CHECK(DragCancels == 2);
    SendMessageW(a, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));  // stops it
    DragOn = false;
    move(MK_LBUTTON);
    CHECK(DragCancels == 2);
    DragOn = true;

    // It runs: the cursor away from the window with the button held is a leave (no drag out yet).
    DragPointerSeam.set({HeldNow, FarAway});
    LeaveEvents = 0;
    move(MK_LBUTTON);
    for (int i = 0; i < 100 && LeaveEvents < 2; ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        Pump();
    }
    CHECK(LeaveEvents >= 2);
    SendMessageW(a, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
    LeaveEvents = 0;
    for (int i = 0; i < 15; ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        Pump();
    }
    CHECK(LeaveEvents == 0);
    DragPointerSeam.set(realPointer);
    DisplayDragSeam.set({});
    ZelInputState::setCurrent(nullptr);
}

TEST_CASE("The native order's X windows: the next one up or down skips other windows; the user-data lookup") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    for (uint32_t id : {A, B}) Session::Map(id);
    const HWND a = Hwnd(A), b = Hwnd(B);
    const HWND other = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                       nullptr, nullptr);
    REQUIRE(other);
    constexpr UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
    SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, keep);
    const HWND top = NextXWindowHwnd(other, GW_HWNDNEXT);
    REQUIRE((top == a || top == b));
    const HWND second = top == a ? b : a;
    CHECK(NextXWindowHwnd(top, GW_HWNDPREV) == nullptr);
    // A window of no X window between the two.
    SetWindowPos(other, top, 0, 0, 0, 0, keep);
    REQUIRE(GetWindow(top, GW_HWNDNEXT) == other);
    CHECK(NextXWindowHwnd(top, GW_HWNDNEXT) == second);
    CHECK(NextXWindowHwnd(second, GW_HWNDPREV) == top);
    // The lookup takes any id a window holds, the root's too.
    CHECK(LookupHwndWindow(a) == XWindowOfId(A));
    CHECK(LookupHwndWindow(MainWindowState.virtualRoot) == xs::CurrentRootWindow);
    CHECK(LookupHwndWindow(other) == nullptr);
    DestroyWindow(other);
}

TEST_CASE("A top-level's native window destroyed by the system is let go by the window and its children") {
    constexpr uint32_t Child = 0x00200007;
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(Child, 0, 0, 100, 80);
    Reparent(Child, A, 20, 30);
    for (uint32_t id : {Child, A}) Session::Map(id);
    const HWND a = Hwnd(A);
    REQUIRE(a);
    REQUIRE(XWindowOfId(Child)->hwnd == a);
    DestroyWindow(a);
    for (uint32_t id : {A, Child}) {
        INFO(std::hex << id);
        CHECK(XWindowOfId(id)->hwnd == nullptr);
        CHECK(XWindowOfId(id)->hdc == nullptr);
    }
    // Drawn into and destroyed without it.
    REQUIRE(Run(xs::HandleCreateGC, Le({{0x00200010, 4}, {24, 1}, {4, 4}, {0x3060c0, 4}})) == 0);
    REQUIRE(Run(HandlePolyFillRectangle, Le({{Child, 4}, {0x00200010, 4}, {0, 2}, {0, 2}, {20, 2}, {10, 2}})) == 0);
    REQUIRE(Run(xs::HandleFreeGC, Le({{0x00200010, 4}})) == 0);
    Session::Free(A);
    CHECK(XWindowOfId(A) == nullptr);
}

// --- the desktop's side of a framed window's close, dialogs keeping the focus, keys and commands
// passed on to the system, and the USER objects and memory sustained drawing leaves -------------

#include "protocol/session/DesktopEndReasons.h"
#include "shell/DialogControlsWin32.h"

#include <atomic>
#include <cstring>
#include <fstream>

namespace {

// The desktop's side of the window layer: closing or not, its close notices and Edit-menu commands.
struct DesktopDouble {
    static inline bool closing = false;
    static inline std::vector<std::pair<uint32_t, HWND>> closeNotices, editCommands;
    TopLevelHooks saved = GetTopLevelHooks();
    DesktopDouble() {
        closing = false;
        closeNotices.clear();
        editCommands.clear();
        TopLevelHooks h = saved;
        h.desktopClosing = [] { return closing; };
        h.closeWindowNotify = [](uint32_t id, void* hwnd) { closeNotices.push_back({id, static_cast<HWND>(hwnd)}); };
        h.editMenuCommand = [](uint32_t command, void* hwnd) {
            editCommands.push_back({command, static_cast<HWND>(hwnd)});
            return true;
        };
        SetTopLevelHooks(h);
    }
    ~DesktopDouble() { SetTopLevelHooks(saved); }
};

// Suspending frees every client's resources, the root's too: the server sends the root again.
void Suspend(bool on) {
    REQUIRE(Run(HandleDisplayControl, Le({{7, 1}, {on, 2}})) == 0);
    if (on)
        REQUIRE(Run(HandleCreateDrawable, Le({{RootId, 4}, {0, 1}, {0, 2}, {0, 2}, {1280, 2}, {900, 2}, {24, 1}})) ==
                0);
}

// Takes the first message of the kind posted to the window; its wParam, or -1 when none is queued.
intptr_t TakePosted(HWND hwnd, UINT message) {
    MSG m;
    return PeekMessageW(&m, hwnd, message, message, PM_REMOVE) ? intptr_t(m.wParam) : -1;
}

struct DialogOpen {
    std::atomic<bool>& flag;
    explicit DialogOpen(std::atomic<bool>& f, bool on) : flag(f) { flag.store(on); }
    ~DialogOpen() { flag.store(false); }
};

}  // namespace

TEST_CASE("A framed window's Close asks the main window first, then the server, but nothing while the desktop closes") {
    constexpr UINT ConfirmClose = 8064, ClosePending = 8065;
    struct Case {
        const char* name;
        bool warn, closing, pending;
        LPARAM lParam;
        bool confirm, notice;  // 8064 posted to the main window; the close notice sent
    };
    const Case running[] = {
        {"a first close", false, false, false, 0, true, false},
        {"a first close while the desktop closes", false, true, false, 0, false, false},
        {"the close confirmed", false, false, false, 256, false, true},
        {"the close confirmed while the desktop closes", false, true, false, 256, false, false},
        {"a first close with a confirmation pending", false, false, true, 0, false, false},
        {"a close confirmed with a confirmation pending", false, false, true, 256, false, false},
        {"with the warning on", true, false, false, 0, false, true},
        {"with the warning on while the desktop closes", true, true, false, 0, false, false},
    };
    // The server's suspension of its X clients (message 55 sub-kind 7) holds back no close: only
    // the user's suspension of the session does (with the warning on).
    const Case suspended[] = {
        {"the close confirmed while the server suspends", false, false, false, 256, false, true},
        {"with the warning on while the server suspends", true, false, false, 0, false, true},
    };
    Session s(1);
    DesktopDouble desktop;
    const auto close = [](const Case& c) {
        INFO(c.name);
        const HWND hwnd = Hwnd(A), main = static_cast<HWND>(MainWindowState.mainWindow);
        REQUIRE(hwnd);
        REQUIRE(main);
        AppliedSettings.closeWarnOnXClientExit = c.warn;
        DesktopDouble::closing = c.closing;
        DesktopDouble::closeNotices.clear();
        if (c.pending) PostMessageW(main, ClosePending, 0, 0);
        CHECK(SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, c.lParam) == 0);
        CHECK(TakePosted(main, ConfirmClose) == (c.confirm ? intptr_t(hwnd) : -1));
        TakePosted(main, ClosePending);
        CHECK(DesktopDouble::closeNotices == (c.notice ? std::vector<std::pair<uint32_t, HWND>>{{A, hwnd}}
                                                       : std::vector<std::pair<uint32_t, HWND>>{}));
        // The window stays until the server unmaps or destroys it.
        Pump();
        CHECK(Hwnd(A) == hwnd);
        CHECK(IsWindowVisible(hwnd));
    };
    Session::TopLevel(A, 50, 50, 300, 200);
    Session::Map(A);
    for (const Case& c : running) close(c);
    Suspend(true);
    Session::TopLevel(A, 50, 50, 300, 200);
    Session::Map(A);
    for (const Case& c : suspended) close(c);
    Suspend(false);
}

TEST_CASE(
    "While a session dialog or the close-desktop dialog is open, an X window given the focus brings our dialog "
    "forward") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const auto make = [](const wchar_t* cls, DWORD style, int x) {
        return CreateWindowExW(0, cls, L"", WS_POPUP | style, x, 500, 120, 80, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    };
    // Top first: a shown window of another class, a hidden dialog, then two shown dialogs.
    const HWND lower = make(L"#32770", WS_VISIBLE, 700), upper = make(L"#32770", WS_VISIBLE, 830),
               hidden = make(L"#32770", 0, 960), other = make(L"STATIC", WS_VISIBLE, 1090);
    REQUIRE(lower);
    REQUIRE(other);
    struct Case {
        const char* name;
        std::atomic<bool>* open;
    } cases[] = {
        {"a session dialog", &SessionDialogOpen},
        {"the close-desktop dialog", &CloseDesktopDialogOpen},
        {"none", nullptr},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        SetWindowPos(lower, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetWindowPos(upper, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetWindowPos(hidden, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetForegroundWindow(other);
        Pump();
        REQUIRE(GetForegroundWindow() == other);
        FocusState.previousFocus = nullptr;
        {
            std::atomic<bool> unused{false};
            DialogOpen open(c.open ? *c.open : unused, true);
            CHECK(SendMessageW(Hwnd(A), WM_SETFOCUS, WPARAM(other), 0) == 0);
            Pump();
        }
        if (c.open) {
            // The first shown dialog from the top takes the foreground; the focus is not noted.
            CHECK(GetForegroundWindow() == upper);
            CHECK(FocusState.previousFocus == nullptr);
        } else {
            CHECK(GetForegroundWindow() == other);
            CHECK(FocusState.previousFocus == other);
        }
    }
    for (HWND h : {lower, upper, hidden, other}) DestroyWindow(h);
    TopLevelFocusResetForTest();
}

TEST_CASE("An Alt key given to Windows passes a system character on; the Edit pop-up's commands reach the desktop") {
    Session s(1);
    DesktopDouble desktop;
    REQUIRE(SettingsStoreReplaceJson("{}", 2));  // the Edit pop-up whole
    Session::TopLevel(A, 50, 50, 300, 200);
    Session::Map(A);
    const HWND hwnd = Hwnd(A);
    REQUIRE(hwnd);

    {
        // Passed on, Alt+Enter on a minimised window asks the system to restore it.
        ShowWindow(hwnd, SW_MINIMIZE);
        Pump();
        REQUIRE(IsIconic(hwnd));
        struct Case {
            const char* name;
            std::initializer_list<int> down;
            bool leftMapped, rightMapped, korean101;
            bool passed;
        } cases[] = {
            {"right Alt, mapped", {VK_RMENU}, false, true, false, true},
            {"right Alt, only the left mapped", {VK_RMENU}, true, false, false, false},
            {"left Alt, mapped", {VK_LMENU}, true, false, false, true},
            {"left Alt, only the right mapped", {VK_LMENU}, false, true, false, false},
            {"Kana as right Alt", {VK_KANA}, false, true, false, true},
            {"Kana on a Korean 101 keyboard", {VK_KANA}, false, true, true, false},
            {"no Alt key", {}, true, true, false, false},
            {"both Alt keys, none mapped", {VK_LMENU, VK_RMENU}, false, false, false, false},
        };
        for (const Case& c : cases) {
            INFO(c.name);
            BYTE keys[256] = {};
            for (int vk : c.down) keys[vk] = 0x80;
            SetKeyboardState(keys);
            AppliedSettings.leftAltWindows = c.leftMapped;
            AppliedSettings.rightAltWindows = c.rightMapped;
            AppliedSettings.korean101Compatible = c.korean101;
            Pump();
            CHECK(SendMessageW(hwnd, WM_SYSCHAR, '\r', LPARAM(1) | LPARAM(1) << 29) == 0);
            const intptr_t posted = TakePosted(hwnd, WM_SYSCOMMAND);
            CHECK(posted == (c.passed ? intptr_t(SC_RESTORE) : -1));
        }
        BYTE none[256] = {};
        SetKeyboardState(none);
        CHECK(IsIconic(hwnd));
    }

    // Every command id of the pop-up's items (from the system menu), and no other.
    {
        const HMENU system = GetSystemMenu(hwnd, FALSE);
        const HMENU edit = GetSubMenu(system, GetMenuItemCount(system) - 1);
        REQUIRE(edit);
        std::vector<std::pair<uint32_t, HWND>> expected;
        std::vector<HMENU> menus{edit};
        while (!menus.empty()) {
            const HMENU menu = menus.back();
            menus.pop_back();
            for (int i = 0; i < GetMenuItemCount(menu); ++i) {
                if (const HMENU sub = GetSubMenu(menu, i)) {
                    menus.push_back(sub);
                } else if (const UINT id = GetMenuItemID(menu, i); id != 0 && id != UINT(-1)) {
                    expected.push_back({id, hwnd});
                    CHECK(SendMessageW(hwnd, WM_SYSCOMMAND, id, 0) == 0);
                }
            }
        }
        CHECK(expected.size() >= 6);
        CHECK(DesktopDouble::editCommands == expected);
        // Every command of the pop-up, whatever the settings leave in it; none beside.
        DesktopDouble::editCommands.clear();
        expected.clear();
        for (uint32_t id : {146u, 147u, 152u, 157u, 158u, 34151u, 34152u, 34153u}) {
            const bool edits = (id >= 147 && id <= 157) || id == 34152;
            if (edits) expected.push_back({id, hwnd});
            SendMessageW(hwnd, WM_SYSCOMMAND, id, 0);
        }
        CHECK(DesktopDouble::editCommands == expected);
        CHECK(Hwnd(A) == hwnd);
    }
}

namespace {

// This process's live menus, icons and cursors. Wine's USER handle table, like its GDI one, takes
// a handle by its slot alone when the handle's high word is 0 (slots from 0x20, two apart).
int LiveUserObjects() {
    int count = 0;
    for (uintptr_t handle = 0x20; handle < 0xFFF0; handle += 2) {
        DWORD rate = 0, steps = 0;
        count += IsMenu(reinterpret_cast<HMENU>(handle)) ||
                 GetCursorFrameInfo(reinterpret_cast<HCURSOR>(handle), 0, 0, &rate, &steps) != nullptr;
    }
    return count;
}

// The process's private memory in use: its anonymous resident pages (Wine's GetProcessMemoryInfo
// gives only the swap as private bytes).
int64_t PrivateBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
    return -1;
}

// A 32-bit icon list of one 16x16 image of the colour.
std::vector<uint8_t> IconList(uint32_t argb) {
    std::vector<uint32_t> words{16, 16};
    words.resize(2 + 16 * 16, argb);
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

}  // namespace

TEST_CASE(
    "Sustained drawing with icon changes and re-created windows leaves USER objects and private memory as they "
    "were",
    "[bounds]") {
    // The counts see what is made and freed.
    const int users = LiveUserObjects();
    const HMENU menu = CreatePopupMenu();
    const BYTE andMask[32 * 4] = {}, xorMask[32 * 4] = {};
    const HICON icon = CreateIcon(GetModuleHandleW(nullptr), 32, 32, 1, 1, andMask, xorMask);
    CHECK(LiveUserObjects() == users + 2);
    DestroyMenu(menu);
    DestroyIcon(icon);
    CHECK(LiveUserObjects() == users);
    constexpr int64_t Tolerance = 512 << 10;  // a leak of about 900 bytes a frame
    const int64_t bytes = PrivateBytes();
    REQUIRE(bytes > 0);
    auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4 * Tolerance, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    REQUIRE(block);
    memset(block, 1, 4 * Tolerance);
    CHECK(PrivateBytes() - bytes > 3 * Tolerance);
    VirtualFree(block, 0, MEM_RELEASE);

    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s(mode);
        AppliedSettings.directAppMode = 1;  // icon list changes reach shown windows
        MapRedrawScene();
        const auto frame = [](uint32_t i) {
            FillRedrawScene(i);
            Session::Configure(A, 0x1 | 0x2, {40 + i % 200, 60 + i % 100});
            Session::Configure(B, 0x40, {i % 2});
            Session::Property(A, 39, 31, 8, {'F', uint8_t('0' + i % 10)});
            if (i % 10 == 0) Session::Property(A, 85, 6, 32, IconList(0xFF000000u | i));
            if (i % 50 == 0) OverrideRedirect(B, (i / 50) % 2 != 0);  // re-created
            Present();
        };
        for (uint32_t i = 0; i < 100; ++i) frame(i);  // caches filled
        const int windows = ThreadWindows(), gdi = LiveGdiObjects(), user = LiveUserObjects();
        const int64_t memory = PrivateBytes();
        for (uint32_t i = 100; i < 700; ++i) frame(i);
        CHECK(ThreadWindows() == windows);
        CHECK(LiveGdiObjects() == gdi);
        CHECK(LiveUserObjects() == user);
        const int64_t grown = PrivateBytes() - memory;
        INFO("private memory grown by " << grown << " bytes over 600 frames");
        CHECK(grown < Tolerance);
        CheckInvariant("sustained drawing with icons and re-creations");
        REQUIRE(Run(xs::HandleFreeGC, Le({{RedrawGc, 4}})) == 0);
    }
}

namespace {

// The X place of the last configure notice about the window among the requests (minor 40, the
// window at body offset 0 and x, y at 8 and 10), or (-1, -1) when none was sent.
std::pair<int, int> NoticedPlace(const std::vector<std::vector<uint8_t>>& requests, uint32_t id) {
    std::pair<int, int> place{-1, -1};
    for (const std::vector<uint8_t>& r : requests) {
        if (r.size() < 16 || r[1] != 40) continue;
        const uint8_t* b = r.data() + 4;
        if ((uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) != id) continue;
        place = {int16_t(b[8] | b[9] << 8), int16_t(b[10] | b[11] << 8)};
    }
    return place;
}

}  // namespace

TEST_CASE("A window-mode switch tells the server where each X window went; mode 1 again puts them back") {
    Session s(1);
    CurrentWriter writer;
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    for (uint32_t id : {A, B}) Session::Map(id);
    CheckInvariant("map");
    const auto places = [] {
        std::vector<std::pair<int, int>> out;
        for (uint32_t id : {A, B}) out.emplace_back(XWindowOfId(id)->drawable.x, XWindowOfId(id)->drawable.y);
        return out;
    };
    const std::vector<std::pair<int, int>> framed = places();
    for (uint16_t mode : {2, 1}) {
        INFO("switched to mode " << mode);
        const std::vector<std::pair<int, int>> before = places();
        DrainQueuedRequests(writer.writer);
        ApplyWindowModeMessage(mode);
        REQUIRE(Run(HandleDisplayControl, Le({{6, 1}, {mode, 2}})) == 0);
        CheckInvariant("the switch");
        const std::vector<std::vector<uint8_t>> requests = DrainQueuedRequests(writer.writer);
        const std::vector<std::pair<int, int>> after = places();
        for (size_t i = 0; i < after.size(); ++i) {
            INFO("window " << i);
            // The popups take their frames' corners: the X windows moved.
            CHECK(after[i] != before[i]);
            CHECK(NoticedPlace(requests, i ? B : A) == after[i]);
        }
    }
    CHECK(places() == framed);
}

namespace {

constexpr int32_t NoMotion = -12345;
bool LeftDown = false;
struct PointerEventSeen {
    void* hwnd;
    int32_t kind;
    int32_t pointerX;  // the input state's last pointer position when it came
};
std::vector<PointerEventSeen> PointerEvents;
bool LeftDownNow() { return LeftDown; }
int32_t RecordPointerEvent(void* hwnd, int32_t kind) {
    ZelInputState* input = ZelInputState::current();
    PointerEvents.push_back({hwnd, kind, input ? input->pointerX : NoMotion});
    return 0;
}

}  // namespace

TEST_CASE(
    "Pointer motion with the left button held goes to drag and drop first; over the root's overlay it is dropped") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Map(A);
    const HWND a = Hwnd(A);
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    const DragPointerHooks realPointer = DragPointerSeam.get();
    DragPointerSeam.set({LeftDownNow, realPointer.cursorPos});
    DisplayDragCalls calls;
    calls.pointerEvent = RecordPointerEvent;
    DisplayDragSeam.set(calls);
    // Watermark overlays: the root's and a top-level's; neither is an X window.
    const auto overlay = [](HWND parent) {
        return CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT, L"Orvane X Window", nullptr, WS_CHILD, 0, 0, 50, 50,
                               parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    };
    const HWND rootParent = MainWindowState.virtualRoot ? static_cast<HWND>(MainWindowState.virtualRoot) : a;
    const HWND rootOverlay = overlay(rootParent), topOverlay = overlay(a);
    REQUIRE(rootOverlay);
    REQUIRE(topOverlay);
    xs::CurrentRootWindow->overlayHwnd = rootOverlay;
    struct Case {
        const char* name;
        HWND hwnd;
        bool left;
        int32_t kind;  // -1: no drag and drop call
        bool motion;
    } cases[] = {
        {"X window, left held", a, true, 1, true},
        {"X window, left up", a, false, -1, true},
        {"top-level's overlay, left held", topOverlay, true, 0, true},
        {"root's overlay, left held", rootOverlay, true, -1, false},
    };
    int16_t x = 10;
    for (const Case& c : cases) {
        INFO(c.name);
        LeftDown = c.left;
        PointerEvents.clear();
        const int32_t before = input.pointerX;
        x += 7;
        SendMessageW(c.hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, 20));
        CHECK((input.pointerX != before) == c.motion);
        if (c.kind < 0) {
            CHECK(PointerEvents.empty());
            continue;
        }
        REQUIRE(PointerEvents.size() == 1);
        CHECK(PointerEvents[0].hwnd == c.hwnd);
        CHECK(PointerEvents[0].kind == c.kind);
        CHECK(PointerEvents[0].pointerX == before);  // before the motion went out
    }
    xs::CurrentRootWindow->overlayHwnd = nullptr;
    DestroyWindow(rootOverlay);
    DestroyWindow(topOverlay);
    LeftDown = false;
    DragPointerSeam.set(realPointer);
    DisplayDragSeam.set({});
    ZelInputState::setCurrent(nullptr);
}

TEST_CASE(
    "A press on a frame ends the X drag's hold on the pointer; popups take their size hints; motion while the server "
    "suspends") {
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(Popup, 400, 300, 120, 80, true);
    // WM_NORMAL_HINTS (atom 40, type 41): minimum 50 x 40, maximum 150 x 100.
    Session::Property(Popup, 40, 41, 32,
                      Le({{0x30, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {50, 4}, {40, 4}, {150, 4}, {100, 4}}));
    Session::Map(A);
    Session::Map(Popup);
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);

    // A window manager's drag in X let motion outside through while the left button is held; a
    // press on a native frame is a whole click, so the hold ends with it.
    WindowManagerDragging = true;
    SendMessageW(Hwnd(A), WM_NCLBUTTONDOWN, HTNOWHERE, MAKELPARAM(60, 70));
    CHECK_FALSE(WindowManagerDragging);
    CHECK(Sent(writer, {19, 24}).size() == 2);

    // An override-redirect popup asked for its limits gets those of its size hints.
    MINMAXINFO limits{};
    limits.ptMinTrackSize = POINT{1, 1};
    limits.ptMaxTrackSize = limits.ptMaxSize = POINT{5000, 5000};
    SendMessageW(Hwnd(Popup), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    CHECK((limits.ptMinTrackSize.x == 50 && limits.ptMinTrackSize.y == 40));
    CHECK((limits.ptMaxTrackSize.x == 150 && limits.ptMaxTrackSize.y == 100));

    // The server's suspension of its X clients (message 55 sub-kind 7): the session's windows go;
    // one the server makes again takes the pointer's motion (only the user's suspension of the
    // session stops it), before and after the resume.
    REQUIRE(Run(HandleDisplayControl, Le({{7, 1}, {1, 2}})) == 0);
    REQUIRE(Run(HandleCreateDrawable, Le({{RootId, 4}, {0, 1}, {0, 2}, {0, 2}, {1280, 2}, {900, 2}, {24, 1}})) == 0);
    Session::TopLevel(B, 100, 100, 200, 150, true);
    Session::Map(B);
    REQUIRE(Hwnd(B));
    SendMessageW(Hwnd(B), WM_MOUSEMOVE, 0, MAKELPARAM(33, 44));
    CHECK(input.pointerX == 133);
    REQUIRE(Run(HandleDisplayControl, Le({{7, 1}, {0, 2}})) == 0);
    SendMessageW(Hwnd(B), WM_MOUSEMOVE, 0, MAKELPARAM(35, 44));
    CHECK(input.pointerX == 135);
    ZelInputState::setCurrent(nullptr);
}

TEST_CASE("A framed window smaller than the system's own limits keeps the size its X window has") {
    Session s(1);
    // WM_NORMAL_HINTS (atom 40, type 41) allowing 10 x 10, before the native window is made.
    Session::TopLevel(A, 200, 150, 40, 30);
    Session::Property(A, 40, 41, 32, Le({{0x10, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {10, 4}, {10, 4}}));
    Session::Map(A);
    REQUIRE(Hwnd(A));
    RECT client{};
    GetClientRect(Hwnd(A), &client);
    CHECK(client.right == 40);
    CHECK(client.bottom == 30);
    CheckInvariant("a small framed window");
}

TEST_CASE("A re-created framed window's watermark overlay goes with its old native window and is made anew") {
    Session s(1);
    SettingsSetInt("WatermarkShow", 1);
    Session::TopLevel(A, 200, 150, 300, 200);
    Session::Map(A);
    const HWND before = Hwnd(A);
    const HWND overlay = static_cast<HWND>(GetOverlayWindow(before));
    REQUIRE(overlay);
    REQUIRE(GetParent(overlay) == before);
    RecreateWindowHwnd(XWindowOfId(A), nullptr, true);
    Pump();
    REQUIRE(Hwnd(A));
    REQUIRE(Hwnd(A) != before);
    CHECK_FALSE(IsWindow(overlay));
    CHECK(XWindowOfId(A)->overlayHwnd == nullptr);
    // Asked for again, one overlay over the new native window.
    const HWND again = static_cast<HWND>(GetOverlayWindow(Hwnd(A)));
    REQUIRE(again);
    CHECK(GetParent(again) == Hwnd(A));
    int children = 0;
    for (HWND c = GetWindow(Hwnd(A), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ++children;
    CHECK(children == 1);
}

TEST_CASE(
    "Mode 2 raising at the press: a wheel turn over a window raises it as a click does, then goes to the server") {
    Session s(2);
    SettingsSetInt("xRaiseOnClick", 0);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 200, 120, 250, 150);
    Session::Map(A);
    Session::Map(B);
    REQUIRE(XOrder() == std::vector<uint32_t>{B, A});
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    // Something outside the layer put A's native window over B's; B was not raised by a click yet.
    NativeOrderAs({A, B});
    SendMessageW(Hwnd(B), WM_KILLFOCUS, 0, 0);
    writer.drain();

    // The wheel message carries screen coordinates: the server gets them in root coordinates, as
    // button 4's press and release (minor opcodes 22 and 27).
    SendMessageW(Hwnd(B), WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(RootRect.x + 250, RootRect.y + 150));
    CheckInvariant("a wheel turn over the lower window");
    CHECK(Sent(writer, {22, 27}) == std::vector<std::string>{"22: FA 00 96 00", "27: FA 00 96 00"});
    ZelInputState::setCurrent(nullptr);
}

namespace {

// The native order of this process's X windows, top first (EnumWindows).
std::vector<uint32_t> NativeOrder() {
    Probe probe;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&probe));
    std::vector<uint32_t> out;
    for (auto [hwnd, id] : probe.order)
        if (id != RootId && IsWindowVisible(hwnd)) out.push_back(id);
    return out;
}

// The system's monitors as a test lays them out (each readable, the first the primary).
std::vector<MonitorRect> Monitors;
void EnumerateMonitors(std::vector<MonitorReading>* out) {
    out->clear();
    for (size_t i = 0; i < Monitors.size(); ++i) {
        MonitorReading m;
        m.monitor = m.work = Monitors[i];
        m.flags = i == 0 ? 1 : 0;
        out->push_back(m);
    }
}
struct MonitorsLaidOut {
    MonitorPlatformHooks program = GetMonitorPlatformHooks();
    explicit MonitorsLaidOut(std::vector<MonitorRect> monitors) {
        Monitors = std::move(monitors);
        MonitorPlatformHooks h = program;
        h.enumerate = EnumerateMonitors;
        SetMonitorPlatformHooks(h);
    }
    ~MonitorsLaidOut() {
        SetMonitorPlatformHooks(program);
        UpdateMonitorLayout();
    }
};

}  // namespace

TEST_CASE("A framed window mapped under mapped siblings comes to the top natively and in X, and the server hears") {
    struct Case {
        const char* name;
        std::vector<uint32_t> above;  // mapped first, each above A in X
        std::vector<uint32_t> order;  // X and native afterwards, top first
    } cases[] = {
        {"under one sibling", {B}, {A, B}},
        {"under two", {B, C}, {A, C, B}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Session s(1);
        CurrentWriter writer;
        Session::TopLevel(A, 40, 60, 300, 200);
        Session::TopLevel(B, 200, 120, 250, 150);
        Session::TopLevel(C, 500, 300, 200, 120);
        for (uint32_t id : c.above) Session::Map(id);
        Sent(writer, {});
        Session::Map(A);
        CheckInvariant(c.name);
        std::vector<uint32_t> shown;
        for (uint32_t id : XOrder())
            if (xs::IsViewable(XWindowOfId(id))) shown.push_back(id);
        CHECK(shown == c.order);
        CHECK(NativeOrder() == c.order);
        // An order the server did not set: it is told (StackSync).
        CHECK(Sent(writer, {97}).size() == 1);
    }
}

TEST_CASE("A transient shown by its reparenting into the root minimises and comes back with its owner") {
    constexpr uint32_t K = 0x00200007;
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::TopLevel(B, 400, 80, 250, 150);
    Session::Window(K, B, 10, 10, 160, 100, 0);
    Session::Property(K, 68, 33, 32, Le({{A, 4}}));
    for (uint32_t id : {A, B, K}) Session::Map(id);
    REQUIRE(Run(HandleReparentWindow, Le({{K, 4}, {RootId, 4}, {500, 2}, {300, 2}})) == 0);
    CheckInvariant("the transient reparented into the root");
    const HWND k = Hwnd(K);
    REQUIRE(k);
    CHECK_FALSE(GetWindowLongW(k, GWL_STYLE) & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    SendMessageW(Hwnd(A), WM_SYSCOMMAND, SC_MINIMIZE, 0);
    Pump();
    CHECK_FALSE(xs::IsMapped(XWindowOfId(K)));
    CHECK((XWindowOfId(K)->nativeFlags & NativeFlag::StateMask) == 3);
    SendMessageW(Hwnd(A), WM_SYSCOMMAND, SC_RESTORE, 0);
    Pump();
    CHECK(xs::IsMapped(XWindowOfId(K)));
    CheckInvariant("the owner restored");
}

TEST_CASE("The last top-level's going restarts the cascade, whether it had a native window or none yet") {
    constexpr uint32_t D = 0x00200007;
    for (const bool lastMapped : {true, false}) {
        INFO((lastMapped ? "the last one mapped" : "the last one never mapped"));
        Session s(1);
        Session::TopLevel(A, 0, 0, 300, 200);
        Session::Map(A);
        RECT first;
        GetWindowRect(Hwnd(A), &first);
        Session::TopLevel(B, 0, 0, 300, 200);
        if (lastMapped) Session::Map(B);
        Session::Free(A);
        Session::Free(B);
        // A window asking for (0, 0) again lands where the first one did.
        Session::TopLevel(D, 0, 0, 300, 200);
        Session::Map(D);
        RECT again;
        GetWindowRect(Hwnd(D), &again);
        CHECK((again.left == first.left && again.top == first.top));
    }
}

TEST_CASE("Over two monitors a desktop window shown at the bottom is a pixel short of its X window's height") {
    constexpr uint32_t D = 0x0020000B;  // an id no other case uses: it stays on the desktop-window list
    for (const int mode : {1, 2}) {
        INFO("window mode " << mode);
        MonitorsLaidOut monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
        const std::string settings = R"({"ShowDesktopBackdrop": 1})";
        REQUIRE(SettingsStoreReplaceJson(settings.c_str(), settings.size()));
        Session s(mode);
        Session::TopLevel(A, 40, 60, 300, 200);
        Session::TopLevel(D, 0, 0, 1280, 900);
        Session::Property(D, 86, 4, 32, Le({{87, 4}}));
        Session::Map(A);
        Session::Map(D);
        const HWND d = Hwnd(D);
        REQUIRE(d);
        CHECK(IsWindowVisible(d));
        RECT r;
        GetWindowRect(d, &r);
        CHECK(r.right - r.left == 1280);
        CHECK(r.bottom - r.top == 899);
    }
}

TEST_CASE("A multiple-window root has its origin at the monitors' corner from its creation") {
    for (const int mode : {1, 2}) {
        INFO("window mode " << mode);
        MonitorsLaidOut monitors({{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}});
        Session s(mode);
        CHECK(RootRect.x == -1280);
        CHECK(RootRect.y == 0);
        CHECK(rootOrigin.x == -1280);
        // A top-level at the root's left lies on the left monitor.
        Session::TopLevel(A, 40, 60, 300, 200);
        Session::Map(A);
        CheckInvariant("a top-level on the left monitor");
        POINT corner{0, 0};
        ClientToScreen(Hwnd(A), &corner);
        CHECK(corner.x < 0);
    }
}

TEST_CASE("A drag out's pointer-follow timer moves the X pointer as X windows do: not past the root") {
    Session s(1);
    CurrentWriter writer;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    const auto follow = DragDropSeam.get().followCursor;
    REQUIRE(follow);
    struct Case {
        int x, y;
        int32_t pointerX;  // where the server's pointer is after the tick
    } cases[] = {
        {200, 150, 200},
        {1500, 300, 200},  // past the root's width (1280)
        {300, 950, 200},   // past its height (900)
        {400, 500, 400},
    };
    for (const Case& c : cases) {
        INFO("cursor at " << c.x << ", " << c.y);
        SetCursorPos(c.x, c.y);
        follow();
        CHECK(input.pointerX == c.pointerX);
    }
    ZelInputState::setCurrent(nullptr);
}

TEST_CASE("The main window's focus changes are the root's in single-window mode and nobody's in mode 1") {
    for (const int mode : {0, 1}) {
        INFO("window mode " << mode);
        Session s(mode);
        CurrentWriter writer;
        void* main = MainWindowState.mainWindow;
        REQUIRE(main);
        CHECK(WindowFromHwnd(main) == (mode == 0 ? xs::CurrentRootWindow : nullptr));
        writer.drain();
        // As the print manager tells a focus it takes away.
        NotifyXWindowFocus(main, WmFocusOut, 0);
        CHECK(WmNotices(writer) ==
              (mode == 0 ? std::vector<std::string>{"02 00 00 00 00 00 00 00"} : std::vector<std::string>{}));
    }
}

TEST_CASE("A bordered transient unmapped and mapped again comes back at its X place") {
    constexpr uint32_t T = 0x00200009;
    Session s(1);
    Session::TopLevel(A, 40, 60, 300, 200);
    Session::Window(T, RootId, 500, 300, 160, 100, 5);
    Session::Property(T, 68, 33, 32, Le({{A, 4}}));
    Session::Map(A);
    Session::Map(T);
    CheckInvariant("the transient mapped");
    const int16_t x = XWindowOfId(T)->drawable.x, y = XWindowOfId(T)->drawable.y;
    // Its native window goes with the unmap; the new one takes the frame of the old place.
    for (int round = 0; round < 2; ++round) {
        Session::Unmap(T);
        Session::Map(T);
        CheckInvariant("the transient mapped again");
        CHECK(XWindowOfId(T)->drawable.x == x);
        CHECK(XWindowOfId(T)->drawable.y == y);
    }
}
