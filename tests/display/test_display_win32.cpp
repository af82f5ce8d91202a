// The display layer's Win32 side under Wine: the GDI transfer of pixmap boxes, the start-up probe
// with the remote-session library absent and with a double that reports a remote protocol, and
// animated cursors on thread timers.
#define NOMINMAX
#include <windows.h>

#include "display/DisplayNative.h"
#include "display/DisplayOutput.h"
#include "display/DisplayScreen.h"
#include "display/DisplayProbes.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/MonitorOrder.h"
#include "foundation/util/AppliedSettings.h"
#include "platform/RemoteSession.h"
#include "render/AnimCursor.h"
#include "xserver/Cursor.h"
#include "xserver/Privates.h"
#include "xserver/ScreenSetup.h"

#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kvlc::display;

namespace {

// A 32-bit top-down DIB section selected into a memory DC, filled with one colour.
struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    uint32_t* bits = nullptr;
    int width, height;
    Canvas(int w, int h, uint32_t fill) : width(w), height(h) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        dc = CreateCompatibleDC(nullptr);
        void* p = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<uint32_t*>(p);
        SelectObject(dc, bitmap);
        for (int i = 0; i < w * h; ++i) bits[i] = fill;
    }
    ~Canvas() {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    uint32_t at(int x, int y) const {
        GdiFlush();
        return bits[y * width + x] & 0xffffff;
    }
};

bool ReportsRemote(int32_t, int32_t* protocol) {
    *protocol = 1;
    return true;
}

}  // namespace

TEST_CASE("Boxes of a depth-24 pixmap reach the DC at their place; pixels outside them stay") {
    constexpr int W = 40, H = 30;
    std::vector<uint32_t> pixmap(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) pixmap[y * W + x] = uint32_t(x * 6) << 16 | uint32_t(y * 8) << 8 | 0x40;
    PresentSource source;
    source.pixels = pixmap.data();
    source.stride = W * 4;
    source.width = W;
    source.height = H;
    source.depth = 24;
    source.bitsPerPixel = 32;
    Canvas canvas(W, H, 0x123456);  // the marker colour
    const PresentBox boxes[] = {{2, 3, 10, 7}, {20, 10, 40, 30}};
    REQUIRE(BlitBoxesToDC(canvas.dc, source, boxes, 2, 0, 0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool inside = (x >= 2 && x < 10 && y >= 3 && y < 7) || (x >= 20 && y >= 10);
            INFO(x << "," << y);
            CHECK(canvas.at(x, y) == (inside ? pixmap[y * W + x] : 0x123456u));
        }
    // An offset moves the destination.
    Canvas moved(W, H, 0);
    const PresentBox one[] = {{12, 12, 14, 14}};
    REQUIRE(BlitBoxesToDC(moved.dc, source, one, 1, 10, 5));
    CHECK(moved.at(2, 7) == pixmap[12 * W + 12]);
    CHECK(moved.at(12, 12) == 0);
}

TEST_CASE("A depth-8 pixmap without a colormap shows index i as red level i") {
    constexpr int W = 8, H = 2;
    std::vector<uint8_t> pixmap(W * H);
    for (int i = 0; i < W * H; ++i) pixmap[i] = uint8_t(i * 16);
    PresentSource source;
    source.pixels = pixmap.data();
    source.stride = W;
    source.width = W;
    source.height = H;
    source.depth = 8;
    source.bitsPerPixel = 8;
    Canvas canvas(W, H, 0xffffff);
    const PresentBox all[] = {{0, 0, W, H}};
    REQUIRE(BlitBoxesToDC(canvas.dc, source, all, 1, 0, 0));
    for (int i = 0; i < W * H; ++i) CHECK(canvas.at(i % W, i / W) == uint32_t(i * 16) << 16);
}

TEST_CASE("The start-up probe: no remote-session library here; a double's remote protocol marks ICA") {
    InstallRemoteSessionLibrary();
    int32_t protocol = -5;
    CHECK_FALSE(RemoteSessionActiveProtocol(-1, &protocol));
    CHECK(protocol == -5);
    ProbeDisplayEnvironment();
    CHECK(DisplayEnvironment.icaSession == 0);
    CHECK(DisplayEnvironment.processId == GetCurrentProcessId());
    CHECK(DisplayEnvironment.deviceName == "DISPLAY");

    RemoteSessionHooks hooks;
    hooks.activeProtocol = ReportsRemote;
    SetRemoteSessionHooks(hooks);
    ProbeDisplayEnvironment();
    CHECK(DisplayEnvironment.icaSession == 1);
    SetRemoteSessionHooks(RemoteSessionHooks());

    // Wine cannot read a display's colour adjustment: the description then says it has nothing.
    DesktopDisplayProperties p;
    const int32_t result = GetDisplayProperties(&p);
    CHECK((result == 0 || result == 1));
    if (result == 0) {
        REQUIRE(p.modes.size() == 1);
        CHECK(p.modes[0].hTotal == p.modes[0].hDisplay + 30);
        CHECK(p.rampRed.size() == 256);
    }
}

namespace {
BOOL CALLBACK CountMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* list = reinterpret_cast<std::vector<HMONITOR>*>(data);
    list->push_back(monitor);
    return TRUE;
}
}  // namespace

TEST_CASE("Wine's one monitor is monitor 1 of the client's numbering") {
    MonitorOrderChanged();
    std::vector<HMONITOR> ordered, system;
    EnumMonitorsOrdered(nullptr, reinterpret_cast<void*>(CountMonitor), reinterpret_cast<intptr_t>(&ordered));
    EnumDisplayMonitors(nullptr, nullptr, CountMonitor, reinterpret_cast<LPARAM>(&system));
    REQUIRE(system.size() == 1);
    CHECK(ordered == system);
    MONITORINFOEXA info{};
    info.cbSize = sizeof info;
    REQUIRE(GetMonitorInfoA(ordered[0], reinterpret_cast<MONITORINFO*>(&info)));
    CHECK(std::string(info.szDevice) == "\\\\.\\DISPLAY1");
}

TEST_CASE("Scaling mode 1 draws a box of a 1920 x 1080 root at half size in a 960 x 540 client area") {
    constexpr int W = 64, H = 40;
    std::vector<uint32_t> pixmap(W * H, 0x00ff00);
    PresentSource source;
    source.pixels = pixmap.data();
    source.stride = W * 4;
    source.width = W;
    source.height = H;
    source.depth = 24;
    source.bitsPerPixel = 32;
    UpdateDisplayScale(1, true, 960, 540, 1920, 1080);
    Canvas canvas(W, H, 0);
    const PresentBox box[] = {{10, 10, 30, 30}};
    CHECK(BlitBoxesToDC(canvas.dc, source, box, 1, 0, 0));
    UpdateDisplayScale(2, true, 960, 540, 1920, 1080);
    CHECK_FALSE(DisplayScale.rootScaled);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            INFO(x << "," << y);
            const bool inside = x >= 5 && x < 15 && y >= 5 && y < 15;
            CHECK(canvas.at(x, y) == (inside ? 0x00ff00u : 0u));
        }
}

TEST_CASE("The refresh pump's hidden window exists once the pump has started") {
    StartRefreshPump();
    StartRefreshPump();
    HWND pump = FindWindowW(L"refresh message pump", L"refresh message pump");
    REQUIRE(pump);
    CHECK_FALSE(IsWindowVisible(pump));
    CHECK(GetWindowThreadProcessId(pump, nullptr) == GetCurrentThreadId());
}

TEST_CASE("Wine's monitor as the layout reads it: one 1920 x 1080 monitor at 96 DPI") {
    InstallMonitorPlatform();
    MonitorLayoutResetForTest();
    WindowMode.store(0);
    MainWindowState.fullScreenOn = true;
    UpdateMonitorLayout();
    REQUIRE(AllMonitors.size() == 1);
    CHECK(AllMonitors[0].monitor == MonitorRect{0, 0, 1920, 1080});
    std::vector<DesktopMonitor> list;
    REQUIRE(GetMonitorList(&list) == 1);
    const DesktopMonitor& m = list[0];
    CHECK((m.x == 0 && m.y == 0 && m.width == 1920 && m.height == 1080));
    CHECK(m.widthMM == 508);
    CHECK(m.heightMM == 285);
    CHECK(m.primary);
    // The frame of an overlapped window with scroll bars is the system's.
    RECT frame{0, 0, 0, 0};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW | WS_HSCROLL | WS_VSCROLL, FALSE);
    CHECK(RootGeometry.rootWidth == 1920 - (frame.right - frame.left));
    // The handshake's report takes the layout's sizes and list.
    DesktopMachine machine;
    FillDesktopScreens(&machine);
    CHECK(machine.hasMonitors);
    CHECK(machine.rootFullScreen.width == 1920);
    CHECK(machine.rootFullScreen.widthMM == 508);
    MainWindowState.fullScreenOn = false;
    FillDesktopScreens(&machine);
    CHECK_FALSE(machine.hasMonitors);  // windowed single-window mode: no list
    MonitorLayoutResetForTest();
    WindowMode.store(1);
}

TEST_CASE("The layer's seven window classes") {
    RegisterDisplayClasses(GetModuleHandleW(nullptr), reinterpret_cast<void*>(DefWindowProcW));
    struct Case {
        const wchar_t* name;
        UINT style;
        bool nullBrush, arrow;
    } cases[] = {
        {L"Orvane Virtual Root Window", 0, true, false},
        {L"Orvane X Window", CS_OWNDC | CS_NOCLOSE, true, false},
        {L"Orvane Native X Window", CS_OWNDC, true, false},
        {L"Orvane Toggle Window", CS_OWNDC | CS_DBLCLKS, false, false},
        {L"ZelMainWindow", CS_OWNDC, false, true},
        {L"Orvane Auto Scroll Window", CS_OWNDC, false, true},
        {L"Orvane Panning Icon Window", CS_OWNDC, false, true},
    };
    const HCURSOR arrow = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    for (const Case& c : cases) {
        INFO(c.style);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        REQUIRE(GetClassInfoExW(GetModuleHandleW(nullptr), c.name, &wc));
        CHECK(wc.style == c.style);
        CHECK(wc.cbWndExtra == 8);
        CHECK(wc.cbClsExtra == 0);
        CHECK((wc.hbrBackground == GetStockObject(NULL_BRUSH)) == c.nullBrush);
        CHECK((wc.hCursor == arrow) == c.arrow);
    }
}

namespace {

struct ShownFrame {
    kvlc::xserver::CursorRecord* cursor;
    DWORD at;
};
std::vector<ShownFrame>* Shown = nullptr;

void RecordShown(kvlc::xserver::ScreenRecord*, kvlc::xserver::CursorRecord* cursor) {
    Shown->push_back({cursor, timeGetTime()});
}

void PumpFor(DWORD ms) {
    const DWORD end = timeGetTime() + ms;
    while (int32_t(end - timeGetTime()) > 0) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(2);
    }
}

}  // namespace

TEST_CASE("Animated cursors step on the thread's timers in a real message loop and stop for another cursor") {
    namespace xs = kvlc::xserver;
    namespace render = kvlc::render;
    xs::ResetPrivates();
    REQUIRE(xs::InitServerResources());
    RootRect = RootRectRecord{0, 0, 64, 64};
    LoadOutputDescription();
    REQUIRE(xs::NewScreen() == 0);
    xs::ScreenRecord* screen = xs::Screens[0];
    std::vector<ShownFrame> shown;
    Shown = &shown;
    screen->procs.showCursor = RecordShown;
    REQUIRE(render::InitAnimCursorScreen(screen));
    InstallAnimCursorTimers();

    xs::CursorRecord* frames[3];
    for (auto*& f : frames) {
        f = static_cast<xs::CursorRecord*>(std::calloc(1, sizeof(xs::CursorRecord)));
        f->refCount = 1;
    }
    const uint32_t delays[3] = {40, 40, 150};
    xs::CursorRecord* animated = nullptr;
    REQUIRE(render::CreateAnimCursor(frames, delays, 3, &animated, screen) == 0);
    screen->procs.showCursor(screen, animated);
    PumpFor(700);

    // Frames in order from the first, each shown no earlier than its predecessor's delay.
    REQUIRE(shown.size() >= 4);
    for (size_t i = 0; i < shown.size(); ++i) {
        INFO("frame " << i);
        CHECK(shown[i].cursor == frames[i % 3]);
        // Timer periods may come a tick early; 150 ms frames stand apart from 40 ms ones.
        if (i > 0 && (i - 1) % 3 == 2) CHECK(shown[i].at - shown[i - 1].at >= 120);
    }

    // Another cursor stops the animation: nothing more is shown.
    screen->procs.showCursor(screen, frames[1]);
    const size_t count = shown.size();
    PumpFor(250);
    CHECK(shown.size() == count);

    xs::FreeCursor(animated, 0);
    for (auto* f : frames) xs::FreeCursor(f, 0);
    xs::CloseScreens();
    xs::ResetPrivates();
    xs::ClearDepthVisualTypes();
    Shown = nullptr;
}
