// The display layer's Win32 side under Wine: the GDI transfer of pixmap boxes, the start-up probe
// with the remote-session library absent and with a double that reports a remote protocol,
// animated cursors on thread timers, pixmap DCs, GDI regions, two-colour bitmaps, layered windows,
// the main window's placement over a shared session's suspension and the desktop-mouse state.
#define NOMINMAX
#include <windows.h>

#include "display/DisplayNative.h"
#include "display/DisplayOutput.h"
#include "display/DisplayScreen.h"
#include "display/DisplayProbes.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorOrder.h"
#include "display/XWindowsWin32.h"
#include "foundation/util/AppliedSettings.h"
#include "display/PresenterWin32.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "shell/SettingsApplier.h"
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
    // Points into the DIB section's memory, which the bitmap owns; it is valid only until the
    // destructor deletes the bitmap.
    uint32_t* bits = nullptr;
    int width, height;
    Canvas(int w, int h, uint32_t fill) : width(w), height(h) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        // A negative height makes row 0 the top one, which lets at() index with y * width.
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
        // The DC goes first, because GDI does not delete a bitmap that is still selected into a
        // DC.
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    uint32_t at(int x, int y) const {
        // GDI may batch drawing calls, so they are flushed before the memory is read directly.
        GdiFlush();
        // The top byte carries no colour in a 32-bit DIB, so it is masked off before comparing.
        return bits[y * width + x] & 0xffffff;
    }
};

// Double for the activeProtocol hook: it succeeds for every session and reports protocol 1, on
// which the probe sets icaSession.
bool ReportsRemote(int32_t, int32_t* protocol) {
    *protocol = 1;
    return true;
}

}  // namespace

TEST_CASE("Boxes of a depth-24 pixmap reach the DC at their place; pixels outside them stay") {
    constexpr int W = 40, H = 30;
    std::vector<uint32_t> pixmap(W * H);
    // Each pixel's colour encodes its position, so a shifted or flipped copy fails the comparison.
    // The largest values, 39 * 6 = 234 and 29 * 8 = 232, still fit their bytes.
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
    // The right and bottom edges are exclusive. The second box ends exactly at the pixmap's edges,
    // which tests the last row and column.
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
    // The offset is subtracted from the box: source pixel 12, 12 lands at 12 - 10 = 2, 12 - 5 = 7,
    // and its old place stays empty.
    REQUIRE(BlitBoxesToDC(moved.dc, source, one, 1, 10, 5));
    CHECK(moved.at(2, 7) == pixmap[12 * W + 12]);
    CHECK(moved.at(12, 12) == 0);
}

TEST_CASE("A depth-8 pixmap without a colormap shows index i as red level i") {
    constexpr int W = 8, H = 2;
    std::vector<uint8_t> pixmap(W * H);
    // The 16 pixels get the indices 0, 16, 32 up to 240, so index 16 must come out as 0x100000.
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
    // An arbitrary start value: it must still be there after the failed query, which shows that a
    // failure leaves the output alone.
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
    // Default hooks replace the double, so later cases do not see a remote session.
    SetRemoteSessionHooks(RemoteSessionHooks());

    // Wine cannot read a display's colour adjustment: the description then says it has nothing.
    DesktopDisplayProperties p;
    const int32_t result = GetDisplayProperties(&p);
    CHECK((result == 0 || result == 1));
    // The modes and ramps are checked only on result 0, since a result of 1 means there is nothing
    // to describe.
    if (result == 0) {
        REQUIRE(p.modes.size() == 1);
        CHECK(p.modes[0].hTotal == p.modes[0].hDisplay + 30);
        CHECK(p.rampRed.size() == 256);
    }
}

namespace {
// Enumeration callback that appends each monitor to the vector passed through data. Returning TRUE
// keeps the enumeration going; FALSE would end it after the first monitor.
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
    // The size of the extended structure tells GetMonitorInfoA that there is room for szDevice.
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
    // The session's settings ask for scaling mode 1: the root is drawn scaled.
    const std::string scaling = R"({"MultipleWindowMode": 0, "ScalingMode": 1})";
    REQUIRE(SettingsStoreReplaceJson(scaling.c_str(), scaling.size()));
    // The window mode is global and is put back after the settings are applied, so
    // MultipleWindowMode 0 does not carry over into later cases.
    const int32_t mode = WindowMode.load();
    ApplySessionSettings();
    WindowMode.store(mode);
    REQUIRE(AppliedSettings.rootScaled);
    // This follows ApplySessionSettings because it reads the scaling mode and rootScaled from the
    // applied record. Both factors become one half: 960 / 1920 and 540 / 1080.
    UpdateDisplayScale(AppliedSettings.scalingMode, AppliedSettings.rootScaled, 960, 540, 1920, 1080);
    Canvas canvas(W, H, 0);
    const PresentBox box[] = {{10, 10, 30, 30}};
    CHECK(BlitBoxesToDC(canvas.dc, source, box, 1, 0, 0));
    // Settings and scale return to their defaults before the pixels are compared; the canvas
    // already holds the drawn result.
    SettingsResetForTest();
    AppliedSettings = AppliedSettingsRecord{};
    UpdateDisplayScale(0, false, 960, 540, 1920, 1080);
    CHECK(DisplayScale.scaleX == 1.0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            INFO(x << "," << y);
            // The box from 10 to 30 is halved in place and size, so it covers 5 up to but not
            // including 15 on both axes.
            const bool inside = x >= 5 && x < 15 && y >= 5 && y < 15;
            CHECK(canvas.at(x, y) == (inside ? 0x00ff00u : 0u));
        }
}

TEST_CASE("The refresh pump's hidden window exists once the pump has started") {
    StartRefreshPump();
    // The second call checks that starting a running pump does no harm.
    StartRefreshPump();
    HWND pump = FindWindowW(L"refresh message pump", L"refresh message pump");
    REQUIRE(pump);
    CHECK_FALSE(IsWindowVisible(pump));
    // The window must belong to the calling thread, because Windows delivers a window's messages
    // only to the thread that created it.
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
    // Millimetres follow from 96 DPI: 1920 * 25.4 / 96 = 508, and for the height 1080 * 25.4 / 96
    // = 285.75, cut to 285.
    CHECK(m.widthMM == 508);
    CHECK(m.heightMM == 285);
    CHECK(m.primary);
    // The frame of an overlapped window with scroll bars is the system's.
    RECT frame{0, 0, 0, 0};
    // Growing an empty rectangle by the frame leaves the frame alone, so right - left is the width
    // that both sides take from the root.
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW | WS_HSCROLL | WS_VSCROLL, FALSE);
    CHECK(RootGeometry.rootWidth == 1920 - (frame.right - frame.left));
    // The handshake's report takes the layout's sizes and list.
    DesktopMachine machine;
    FillDesktopScreens(&machine);
    CHECK(machine.hasMonitors);
    CHECK(machine.rootFullScreen.width == 1920);
    CHECK(machine.rootFullScreen.widthMM == 508);
    MainWindowState.fullScreenOn = false;
    // The same record is filled again on purpose: hasMonitors was true and must be cleared, not
    // merely left unset.
    FillDesktopScreens(&machine);
    CHECK_FALSE(machine.hasMonitors);  // windowed single-window mode: no list
    MonitorLayoutResetForTest();
    WindowMode.store(1);
}

TEST_CASE("The layer's seven window classes, each once with its own procedure") {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    CHECK(RegisterDisplayClasses(instance) == 0);
    CHECK(RegisterDisplayClasses(instance) == 0);  // a second start-up finds its own classes
    struct Case {
        const wchar_t* name;
        UINT style;
        bool nullBrush, arrow;
        WNDPROC procedure;
    } cases[] = {
        {L"Orvane Virtual Root Window", 0, true, false, VirtualRootWndProc},
        {L"Orvane X Window", CS_OWNDC | CS_NOCLOSE, true, false, XWindowWndProc},
        {L"Orvane Native X Window", CS_OWNDC, true, false, NativeXWindowWndProc},
        {L"Orvane Toggle Window", CS_OWNDC | CS_DBLCLKS, false, false, ToolbarWndProc},
        {L"ZelMainWindow", CS_OWNDC, false, true, MainWndProc},
        {L"Orvane Auto Scroll Window", CS_OWNDC, false, true, AutoScrollWndProc},
        {L"Orvane Panning Icon Window", CS_OWNDC, false, true, PanningIconWndProc},
    };
    const HCURSOR arrow = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    for (const Case& c : cases) {
        INFO(WideToUtf8(c.name, size_t(lstrlenW(c.name))));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        REQUIRE(GetClassInfoExW(instance, c.name, &wc));
        CHECK(wc.lpfnWndProc == c.procedure);
        CHECK(wc.style == c.style);
        CHECK(wc.cbWndExtra == 8);
        CHECK(wc.cbClsExtra == 0);
        // Comparing two booleans tests both directions: a class marked false must not have the
        // null brush. The cursor check below works the same way.
        CHECK((wc.hbrBackground == GetStockObject(NULL_BRUSH)) == c.nullBrush);
        CHECK((wc.hCursor == arrow) == c.arrow);
    }

    // A class another piece registered first with its own procedure is reported, not taken.
    const wchar_t* clash = L"Orvane Toggle Window";
    // A class name can be registered once per module, so the layer's own class has to go before
    // another can take the name. This also needs all windows of the class to be gone.
    REQUIRE(UnregisterClassW(clash, instance));
    WNDCLASSEXW other{};
    other.cbSize = sizeof other;
    other.lpfnWndProc = DefWindowProcW;
    other.hInstance = instance;
    other.lpszClassName = clash;
    REQUIRE(RegisterClassExW(&other));
    CHECK(RegisterDisplayClasses(instance) == 1);
    // The other class is removed and the layer's registered again, which leaves all seven classes
    // in place for later cases.
    REQUIRE(UnregisterClassW(clash, instance));
    CHECK(RegisterDisplayClasses(instance) == 0);
}

namespace {

struct ShownFrame {
    kvlc::xserver::CursorRecord* cursor;
    DWORD at;
};
// The showCursor procedure has no parameter for user data, so the recorder reaches the test's
// vector through this pointer. It must be set before a cursor is shown and is cleared before the
// vector dies.
std::vector<ShownFrame>* Shown = nullptr;

bool RecordShown(kvlc::xserver::ScreenRecord*, kvlc::xserver::CursorRecord* cursor) {
    Shown->push_back({cursor, timeGetTime()});
    return true;
}

// Runs a message loop on this thread for about ms milliseconds. Thread timers fire only while
// messages are dispatched, so a plain Sleep would stop the animation.
void PumpFor(DWORD ms) {
    const DWORD end = timeGetTime() + ms;
    // The signed difference stays right when the 32-bit clock wraps: with now at 0xfffffffb and
    // end at 5 it is 10, while a plain comparison would end the loop at once.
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
    // The recorder goes in before InitAnimCursorScreen, so the animation code sits on top of it
    // and the recorder receives the single frames instead of the animated cursor.
    screen->procs.showCursor = RecordShown;
    REQUIRE(render::InitAnimCursorScreen(screen));
    InstallAnimCursorTimers();

    xs::CursorRecord* frames[3];
    for (auto*& f : frames) {
        f = static_cast<xs::CursorRecord*>(std::calloc(1, sizeof(xs::CursorRecord)));
        // This one reference is the test's own; it is dropped by the FreeCursor loop at the end.
        f->refCount = 1;
    }
    // One round takes 40 + 40 + 150 = 230 ms, so 700 ms hold about three rounds. The check below
    // asks for just four frames to allow for a slow machine.
    const uint32_t delays[3] = {40, 40, 150};
    xs::CursorRecord* animated = nullptr;
    REQUIRE(render::CreateAnimCursor(frames, delays, 3, &animated, screen) == 0);
    screen->procs.showCursor(screen, animated);
    PumpFor(700);

    // Frames in order from the first, each shown no earlier than its predecessor's delay.
    REQUIRE(shown.size() >= 4);
    for (size_t i = 0; i < shown.size(); ++i) {
        INFO("frame " << i);
        // The frames repeat from the first, so entry 3 is frames[0] again. Its predecessor is
        // frames[2], the 150 ms one, which is what (3 - 1) % 3 == 2 selects below.
        CHECK(shown[i].cursor == frames[i % 3]);
        // Timer periods may come a tick early; 150 ms frames stand apart from 40 ms ones.
        if (i > 0 && (i - 1) % 3 == 2) CHECK(shown[i].at - shown[i - 1].at >= 120);
    }

    // Another cursor stops the animation: nothing more is shown.
    screen->procs.showCursor(screen, frames[1]);
    // Counted after the switch, so a record of frames[1] itself is not taken for a further
    // animation step.
    const size_t count = shown.size();
    // Waiting 250 ms outlasts the longest delay of 150 ms, so a timer left running would show up.
    PumpFor(250);
    CHECK(shown.size() == count);

    // The animated cursor is released before the test gives up its own references to the frames.
    xs::FreeCursor(animated, 0);
    for (auto* f : frames) xs::FreeCursor(f, 0);
    xs::CloseScreens();
    xs::ResetPrivates();
    xs::ClearDepthVisualTypes();
    Shown = nullptr;
}

namespace {

// Screen 0 of the display layer without a root (no main window), torn down at the end.
struct DisplayScreenScope {
    DisplayScreenScope() {
        kvlc::xserver::ResetPrivates();
        REQUIRE(kvlc::xserver::InitServerResources());
        // The root rectangle is set before the output starts, so the screen is created with a size
        // of 64 by 64.
        RootRect = RootRectRecord{0, 0, 64, 64};
        REQUIRE(InitDisplayOutput());
    }
    ~DisplayScreenScope() {
        kvlc::xserver::CloseScreens();
        kvlc::xserver::ResetPrivates();
        kvlc::xserver::ClearDepthVisualTypes();
    }
    kvlc::xserver::ScreenRecord* screen() const { return kvlc::xserver::Screens[0]; }
    // A pixmap of the screen with every 32-bit unit of its rows set to `fill`.
    kvlc::xserver::PixmapRecord* pixmap(int width, int height, int depth, uint32_t fill) const {
        kvlc::xserver::PixmapRecord* p = screen()->procs.newPixmap(screen(), width, height, depth, 0);
        REQUIRE(p);
        auto* units = static_cast<uint32_t*>(p->pixels);
        // Fills whole rows including their padding, whatever the depth. It counts on the positive
        // stride of a new pixmap; GetPixmapDC can make the stride negative later.
        for (size_t i = 0; i < size_t(p->stride / 4) * size_t(height); ++i) units[i] = fill;
        return p;
    }
};

uint32_t PixmapPixel(const kvlc::xserver::PixmapRecord* p, int x, int y) {
    // The stride is signed: in a bottom-up pixmap pixels points at the top row and the next row
    // lies at a lower address. An unsigned product would step the wrong way.
    return reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(p->pixels) + ptrdiff_t(y) * p->stride)[x];
}

}  // namespace

TEST_CASE("A pixmap's DC shares its pixels with the renderer, top-down or bottom-up") {
    namespace xs = kvlc::xserver;
    DisplayScreenScope scope;
    xs::ScreenRecord* screen = scope.screen();
    for (bool bottomUp : {false, true}) {
        INFO("bottom-up " << bottomUp);
        xs::PixmapRecord* pixmap = scope.pixmap(8, 4, 24, 0x0000ff);
        // Only row 0 turns red and the others stay blue, so a pixmap turned upside down is
        // noticed.
        for (int x = 0; x < 8; ++x) static_cast<uint32_t*>(pixmap->pixels)[x] = 0xff0000;
        HDC dc = GetPixmapDC(pixmap, bottomUp);
        REQUIRE(dc);
        CHECK(GetPixmapDC(pixmap, bottomUp) == dc);
        CHECK((pixmap->stride < 0) == bottomUp);
        // The rows moved: row 0 is still the top one, for GDI and for the renderer.
        CHECK(GetPixel(dc, 3, 0) == RGB(0xff, 0, 0));
        CHECK(GetPixel(dc, 3, 3) == RGB(0, 0, 0xff));
        CHECK((PixmapPixel(pixmap, 3, 0) & 0xffffff) == 0xff0000);
        // What GDI draws the renderer reads.
        SetPixel(dc, 5, 2, RGB(0, 0xff, 0));
        GdiFlush();
        CHECK((PixmapPixel(pixmap, 5, 2) & 0xffffff) == 0x00ff00);

        // A pixmap still referenced keeps its DC; the last release deletes it.
        ++pixmap->refCount;
        screen->procs.releasePixmap(pixmap);
        CHECK(GetObjectType(dc) == OBJ_MEMDC);
        screen->procs.releasePixmap(pixmap);
        CHECK(GetObjectType(dc) == 0);
    }
}

TEST_CASE("X regions as GDI regions, on the stack and past it") {
    namespace xs = kvlc::xserver;
    for (long count : {3L, 100L}) {
        INFO(count << " boxes");
        std::vector<xs::Box> boxes;
        for (long i = 0; i < count; ++i)
            boxes.push_back(xs::Box{int16_t(10 + 4 * i), int16_t(20), int16_t(12 + 4 * i), int16_t(30)});
        // The origin 10, 20 is subtracted, so the first box, 10 to 12 by 20 to 30, becomes 0 to 2
        // by 0 to 10. The boxes are 2 wide and 4 apart, which leaves gaps that must stay outside.
        HRGN region = RegionToHrgn(boxes.data(), count, 10, 20);
        REQUIRE(region);
        CHECK(PtInRegion(region, 0, 0));
        CHECK_FALSE(PtInRegion(region, 2, 0));
        // Tests the last box, so a list cut short would fail: with 100 boxes the point is x = 4 *
        // 99 + 1 = 397. Row 9 is the last inside, as the bottom edge of 10 is exclusive.
        CHECK(PtInRegion(region, int(4 * (count - 1) + 1), 9));
        CHECK_FALSE(PtInRegion(region, int(4 * (count - 1) + 1), 10));
        RECT bounds;
        GetRgnBox(region, &bounds);
        CHECK((bounds.left == 0 && bounds.top == 0 && bounds.right == 4 * (count - 1) + 2 && bounds.bottom == 10));
        DeleteObject(region);
    }
}

TEST_CASE("A two-colour bitmap draws its 0 and 1 bits in the given colours, first pixel in bit 0") {
    namespace xs = kvlc::xserver;
    DisplayScreenScope scope;
    xs::PixmapRecord* bitmap = scope.pixmap(40, 2, 1, 0);
    auto* rows = static_cast<uint8_t*>(bitmap->pixels);
    rows[0] = 0x01;                   // pixel 0 of row 0
    // Byte 4 holds pixels 32 to 39 with the lowest bit first, so 0x80 is pixel 4 * 8 + 7 = 39. The
    // stride is in bytes and leads to row 1.
    rows[bitmap->stride + 4] = 0x80;  // pixel 39 of row 1
    Canvas canvas(40, 2, 0x00123456);
    // The first colour is for 0 bits and the second for 1 bits. The expected result, 2, equals the
    // number of rows.
    CHECK(BlitBitmapTwoColour(canvas.dc, 40, 2, &bitmap->drawable, RGB(0, 0, 0xff), RGB(0xff, 0xff, 0)) == 2);
    CHECK(canvas.at(0, 0) == 0xffff00);
    CHECK(canvas.at(1, 0) == 0x0000ff);
    CHECK(canvas.at(39, 1) == 0xffff00);
    CHECK(canvas.at(38, 1) == 0x0000ff);
    scope.screen()->procs.releasePixmap(bitmap);
}

TEST_CASE("A layered window is presented whole through UpdateLayeredWindow") {
    namespace xs = kvlc::xserver;
    DisplayScreenScope scope;
    // The top byte is alpha. At 0xff the pixels are opaque, so the green is shown at full
    // strength.
    xs::PixmapRecord* pixmap = scope.pixmap(32, 32, 32, 0xff00c000);
    HWND window = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Static", L"layered", WS_POPUP,
                                  300, 300, 32, 32, nullptr, nullptr, nullptr, nullptr);
    REQUIRE(window);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    CHECK(PresentLayeredWindow(window, pixmap));
    // Not a layered window: UpdateLayeredWindow refuses.
    HWND plain = CreateWindowExW(0, L"Static", L"plain", WS_POPUP, 0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr);
    CHECK_FALSE(PresentLayeredWindow(plain, pixmap));
    DestroyWindow(plain);
    // Whether the X screen shows it: read back through the desktop's DC.
    PumpFor(300);
    HDC screenDc = GetDC(nullptr);
    // The window covers 300 to 332 on both axes, so 316, 316 is its middle.
    const COLORREF shown = GetPixel(screenDc, 316, 316);
    ReleaseDC(nullptr, screenDc);
    // Only reported, not checked: what the desktop's DC returns depends on the screen the test
    // runs on.
    WARN("layered window pixel read back from the screen: " << std::hex << shown);
    DestroyWindow(window);
    scope.screen()->procs.releasePixmap(pixmap);
}

TEST_CASE("A shared session's suspension keeps the main window's placement, restored on resume") {
    HWND window = CreateWindowExW(0, L"Static", L"main", WS_OVERLAPPEDWINDOW, 120, 90, 400, 300, nullptr, nullptr,
                                  nullptr, nullptr);
    REQUIRE(window);
    ShowWindow(window, SW_SHOWNORMAL);
    RECT before;
    GetWindowRect(window, &before);
    RememberMainWindowPlacement(window);
    // Moved and resized after its placement was remembered, so that a restore has something to
    // undo.
    MoveWindow(window, 10, 10, 200, 150, TRUE);

    // Not shared: nothing is restored.
    MainWindowState.sharingState = 0;
    CHECK_FALSE(RestoreMainWindowPlacement(window));
    MainWindowState.sharingState = 1;
    MainWindowState.viewer = true;
    CHECK_FALSE(RestoreMainWindowPlacement(window));
    MainWindowState.viewer = false;
    // The two refusals above must not use up the remembered placement, or this call would have
    // nothing left to restore.
    CHECK(RestoreMainWindowPlacement(window));
    RECT after;
    GetWindowRect(window, &after);
    CHECK((after.left == before.left && after.top == before.top && after.right == before.right &&
           after.bottom == before.bottom));
    CHECK(IsWindowVisible(window));
    // Restored once.
    CHECK_FALSE(RestoreMainWindowPlacement(window));
    MainWindowState = MainWindowStateRecord();
    DestroyWindow(window);
}

TEST_CASE("Before the helper window exists the desktop-mouse state is kept as the setting") {
    // The setting is saved: into a folder of the test's own.
    char temp[MAX_PATH];
    REQUIRE(GetTempPathA(MAX_PATH, temp));
    // The process id keeps test runs at the same time out of each other's folder.
    const std::string folder = std::string(temp) + "kvlc-mouse-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    // The folder is set before the first change, because SetSendDesktopMouseToX saves the setting
    // to disk.
    SetSettingsDirectory(folder.c_str());
    SettingsResetForTest();
    MainWindowState = MainWindowStateRecord{};
    CHECK(SetSendDesktopMouseToX(1) == 1);
    // The default is the opposite of the expected value, here and in the check for 0, so a key
    // that was never written fails the check.
    CHECK(SettingsGetInt("RootMouseToX", 0) == 1);
    CHECK(SetSendDesktopMouseToX(0) == 0);
    CHECK(SettingsGetInt("RootMouseToX", 1) == 0);
    SettingsResetForTest();
    // The file goes first, since RemoveDirectoryA removes only an empty folder.
    DeleteFileA((folder + "settings.jcfg").c_str());
    RemoveDirectoryA(folder.c_str());
    SetSettingsDirectory("");
}
