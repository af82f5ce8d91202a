// The main window as the program starts it (ClientStartup with every seam the program installs,
// and the file manager) under Wine on the test Xvfb: a left-button hold that leaves the window
// hands the drag to drag and drop, the window's end closes the file manager and the root's
// watermark overlay, a window minimised from full screen comes back in full screen, a root applied
// in full screen places the window on the full-screen rectangle again, an X client's drag outside
// the window sends no motion, and a display change fits a maximised window to its monitor again.
#define NOMINMAX
#include <windows.h>

#include <commctrl.h>

#include <catch2/catch.hpp>

#include <string>
#include <utility>
#include <vector>

#include "CaptureStream.h"
#include "display/DisplayHandlers.h"
#include "display/Cursors.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorLayout.h"
#include "display/WatermarkOverlay.h"
#include "display/DisplayNative.h"
#include "render/Damage.h"
#include "display/WindowModeSwitch.h"
#include "display/XWindows.h"
#include "display/XWindowsWin32.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "app/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/SettingsApplier.h"
#include "transfer/DragDrop.h"
#include "transfer/FileTransferDialog.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

using namespace kvlc::display;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t RootId = 0x00200001;

void Pump(int rounds = 20) {
    MSG msg;
    for (int i = 0; i < rounds; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
}

// The program's start-up once per process, then the settings and a single-window root of the size
// by message 1; the main window goes with the server's resources at the end. With `applied` the
// settings applier takes the settings (the window mode and scaling among them) as at a session's
// start; otherwise the window mode is `mode` and scaling mode 0.
struct StartedMainWindow {
    explicit StartedMainWindow(const std::string& settings, int width = 640, int height = 480, int mode = 0,
                               bool applied = false) {
        static bool started = false;
        if (!started) {
            // The controls the program's entry makes available to its dialogs.
            INITCOMMONCONTROLSEX controls = {sizeof controls,
                                             ICC_LINK_CLASS | ICC_USEREX_CLASSES | ICC_COOL_CLASSES | ICC_BAR_CLASSES};
            InitCommonControlsEx(&controls);
            RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
            MorvLaunchingInfo info = BuildLaunchingInfo("-server 127.0.0.1:5999");
            ClientStartup(&info);
            started = true;
        }
        REQUIRE(SettingsStoreReplaceJson(settings.c_str(), settings.size()));
        AppliedSettings = AppliedSettingsRecord{};
        MainWindowState = MainWindowStateRecord{};
        FullScreenFields = FullScreenStateFields{};
        FullScreenState = FullScreenStateRecord{};
        if (applied) {
            ApplySessionSettings();
        } else {
            WindowMode.store(mode);
            AppliedSettings.scalingMode = 0;
        }
        UpdateMonitorLayout();
        xs::SetClientLimitFromIdMask(0x001FFFFF);
        REQUIRE(xs::InitServerResources());
        const uint8_t body[14] = {
            uint8_t(RootId), uint8_t(RootId >> 8), uint8_t(RootId >> 16), uint8_t(RootId >> 24), 0, 0, 0, 0, 0,
            uint8_t(width),  uint8_t(width >> 8),  uint8_t(height),       uint8_t(height >> 8),  24};
        REQUIRE(HandleCreateDrawable(body, sizeof body) == 0);
        window = static_cast<HWND>(GetMainWindow());
        REQUIRE(window);
        Pump();
    }
    ~StartedMainWindow() {
        if (IsWindow(window)) DestroyWindow(window);
        if (MainWindowState.virtualRoot && IsWindow(static_cast<HWND>(MainWindowState.virtualRoot)))
            DestroyWindow(static_cast<HWND>(MainWindowState.virtualRoot));
        DestroyToolbar(true);
        for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
        xs::CloseScreens();
        xs::ResetPrivates();
        xs::ClearDepthVisualTypes();
        xs::DestroyServerClient();
        FullScreenFields = FullScreenStateFields{};
        FullScreenState = FullScreenStateRecord{};
        AppliedSettings = AppliedSettingsRecord{};
        SettingsResetForTest();
        WindowMode.store(0);
    }
    HWND window = nullptr;
};

// Drag and drop's pointer events as the window layer calls them, passed on to the program's own.
std::vector<std::pair<void*, int32_t>> PointerEvents;
int32_t (*RealPointerEvent)(void*, int32_t) = nullptr;
int32_t NotedPointerEvent(void* window, int32_t kind) {
    PointerEvents.emplace_back(window, kind);
    return RealPointerEvent ? RealPointerEvent(window, kind) : 1;
}
bool HeldLeft() { return true; }
bool FarAway(int32_t* x, int32_t* y) {
    *x = *y = -5000;
    return true;
}

// The drag-area notice of a cancelled drag out: a ConfigureNotify of window 0 and all sizes 0.
bool HasDragAreaReset(const std::vector<std::string>& requests) {
    for (const std::string& r : requests)
        if (r.rfind("8C 28", 0) == 0 && r.find("00 00 00 00 00 00 00 00 00 00 00 00") != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_CASE("A left-button hold in the main window hands a drag leaving it to drag and drop") {
    StartedMainWindow s("{}");
    CurrentWriter current;
    const DisplayDragCalls program = DisplayDragSeam.get();
    REQUIRE(program.pointerEvent);
    RealPointerEvent = program.pointerEvent;
    DisplayDragCalls noted = program;
    noted.pointerEvent = NotedPointerEvent;
    DisplayDragSeam.set(noted);
    const DragPointerHooks pointer = DragPointerSeam.get();
    DragPointerSeam.set({HeldLeft, FarAway});
    PointerEvents.clear();

    // Motion without the left button watches nothing.
    SendMessageW(s.window, WM_MOUSEMOVE, 0, MAKELPARAM(20, 20));
    Pump(30);
    CHECK_FALSE(HasDragAreaReset(current.drain()));
    CHECK(PointerEvents.empty());

    // The press makes the main window the drag's source; the first held motion drops any drag out
    // and the watch finds the pointer outside.
    SendMessageW(s.window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
    CHECK(DragDropSeam.get().lastPressWindow() == s.window);
    SendMessageW(s.window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(30, 30));
    CHECK(HasDragAreaReset(current.drain()));
    Pump(40);
    REQUIRE_FALSE(PointerEvents.empty());
    CHECK(PointerEvents.front() == std::make_pair(static_cast<void*>(s.window), int32_t(0)));
    // One watch at a time: more held motion starts no second one.
    SendMessageW(s.window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(31, 31));
    CHECK_FALSE(HasDragAreaReset(current.drain()));

    // The release ends the watch.
    SendMessageW(s.window, WM_LBUTTONUP, 0, MAKELPARAM(31, 31));
    Pump(5);
    PointerEvents.clear();
    Pump(40);
    CHECK(PointerEvents.empty());

    DragPointerSeam.set(pointer);
    DisplayDragSeam.set(program);
}

TEST_CASE("The main window's end closes the file manager and the root's watermark overlay") {
    StartedMainWindow s(R"({"WatermarkShow": 1})");
    xs::WindowRecord* root = xs::CurrentRootWindow;
    REQUIRE(root);
    HWND overlay = static_cast<HWND>(GetOverlayWindow(s.window));
    REQUIRE(overlay);
    ShowFileTransferDialog();
    HWND manager = static_cast<HWND>(FileTransferDialogWindow());
    REQUIRE(manager);
    CHECK(IsWindowVisible(manager));

    DestroyWindow(s.window);
    CHECK(FileTransferDialogWindow() == nullptr);
    CHECK_FALSE(IsWindow(manager));
    CHECK_FALSE(IsWindow(overlay));
    CHECK(root->overlayHwnd == nullptr);
}

namespace {
// The main window of a screen-sized root in full screen by its command, with the toolbar shown.
HWND FullScreenWithToolbar(HWND window) {
    MonitorLayouts[0].useAllMode = 2;
    SendMessageW(window, WM_COMMAND, 1268, 0);
    Pump();
    REQUIRE(MainWindowState.fullScreenOn);
    ShowToolbar(window);
    HWND bar = static_cast<HWND>(FullScreenToolbarWindow());
    REQUIRE(bar);
    return bar;
}
}  // namespace

TEST_CASE("A main window minimised from full screen comes back in full screen") {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    for (const UINT show : {UINT(SW_RESTORE), UINT(SW_SHOWMAXIMIZED)}) {
        INFO("show " << show);
        StartedMainWindow s("{}", width, height);
        HWND bar = FullScreenWithToolbar(s.window);
        SendMessageW(bar, WM_COMMAND, 659, 0);  // the toolbar's Minimize
        Pump();
        REQUIRE(IsIconic(s.window));
        REQUIRE_FALSE(MainWindowState.fullScreenOn);

        ShowWindow(s.window, int(show));
        Pump();
        CHECK(MainWindowState.fullScreenOn);
        CHECK_FALSE(IsIconic(s.window));
        CHECK((GetWindowLongW(s.window, GWL_STYLE) & WS_CAPTION) != WS_CAPTION);
    }
}

namespace {
// The batch handler's thread: a closing notice (message 47, kinds 18 and 248).
DWORD WINAPI ClosingNoticeThread(void*) {
    HideMainWindowForClose();
    return 0;
}
}  // namespace

TEST_CASE("A closing notice from another thread takes the full-screen toolbar away on the window's own") {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    StartedMainWindow s("{}", width, height);
    HWND bar = FullScreenWithToolbar(s.window);
    REQUIRE(IsWindowVisible(s.window));
    HANDLE thread = CreateThread(nullptr, 0, ClosingNoticeThread, nullptr, 0, nullptr);
    REQUIRE(thread);
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) Pump(1);
    CloseHandle(thread);
    Pump();
    CHECK_FALSE(IsWindow(bar));
    CHECK(FullScreenToolbarWindow() == nullptr);
    CHECK(FullScreenState.showToolbar == 0);
    CHECK_FALSE(IsWindowVisible(s.window));
}

// The main window's procedure, with the private messages and timers it got noted.
WNDPROC ProgramProcedure = nullptr;
int PlacedAgain = 0;
bool ApplyRootMark = false;
LRESULT CALLBACK NotingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 26) ++PlacedAgain;
    if (message == WM_TIMER && wParam == kTimerApplyRoot) ApplyRootMark = true;
    return CallWindowProcW(ProgramProcedure, window, message, wParam, lParam);
}

TEST_CASE("A root applied in full screen places the main window on the full-screen rectangle again") {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    StartedMainWindow s("{}", width, height);
    AppliedSettings.scalingMode = 2;
    MonitorLayouts[0].useAllMode = 2;
    ProgramProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(s.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NotingProcedure)));
    PlacedAgain = 0;
    ApplyRootMark = false;

    // Entering full screen makes the root follow the window: the root so applied places the
    // window again and starts its 1000 ms mark.
    SendMessageW(s.window, WM_COMMAND, 1268, 0);
    Pump();
    REQUIRE(MainWindowState.fullScreenOn);
    CHECK(PlacedAgain >= 1);
    CHECK((KillTimer(s.window, kTimerApplyRoot) || ApplyRootMark));
    RECT r;
    GetWindowRect(s.window, &r);
    CHECK(r.left == RootGeometry.windowRect.left);
    CHECK(r.right - r.left == RootGeometry.windowSizeWidth);
    CHECK(r.bottom - r.top == RootGeometry.windowSizeHeight);
    CHECK(IsWindowVisible(s.window));

    // Windowed, the root's changes leave the window where it is.
    ToggleFullScreen(s.window);
    Pump();
    REQUIRE_FALSE(MainWindowState.fullScreenOn);
    PlacedAgain = 0;
    RootFollowsClient();
    Pump();
    CHECK(PlacedAgain == 0);
    SetWindowLongPtrW(s.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ProgramProcedure));
}

// [pointer]: runs alone (the pointer is the shared display's; other test programs move it).
TEST_CASE("An X client's drag outside the main window sends no motion and scrolls only when asked", "[pointer]") {
    for (const bool scrolls : {false, true}) {
        INFO("scrolls " << scrolls);
        StartedMainWindow s(scrolls ? R"({"DragDropDisableScrollBar": 0})" : "{}", 4000, 3000);
        const DisplayDragCalls program = DisplayDragSeam.get();
        DisplayDragCalls noted = program;
        RealPointerEvent = nullptr;
        noted.pointerEvent = NotedPointerEvent;
        DisplayDragSeam.set(noted);
        ShowWindow(s.window, SW_SHOWNORMAL);
        // Room for the pointer right of the window.
        SetWindowPos(s.window, nullptr, 200, 150, 900, 700, SWP_NOZORDER | SWP_NOACTIVATE);
        Pump();
        RECT client;
        GetClientRect(s.window, &client);
        REQUIRE(client.right < 4000);
        POINT outside{client.right + 40, client.bottom / 2};
        ClientToScreen(s.window, &outside);
        SetCursorPos(outside.x, outside.y);
        Sleep(100);
        const int16_t scrolledX = rootOrigin.x;
        MSG msg;
        const auto scrolled = [&] {
            bool any = false;
            while (PeekMessageW(&msg, s.window, WM_HSCROLL, WM_HSCROLL, PM_REMOVE)) any = true;
            return any;
        };

        // Inside the window the drag's motion goes to the root as usual.
        SendMessageW(s.window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
        XDragActive = true;
        SendMessageW(s.window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(10, 10));
        CHECK(PointerState.lastX == scrolledX + 10);
        scrolled();
        // Outside it, none; the root scrolls at the edge only when asked.
        SetCursorPos(outside.x + 20, outside.y);
        Sleep(100);
        while (PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
        }
        SendMessageW(s.window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(client.right + 60, client.bottom / 2));
        CHECK(PointerState.lastX == scrolledX + 10);
        CHECK(scrolled() == scrolls);

        // Without the X drag, motion outside is sent.
        XDragActive = false;
        SendMessageW(s.window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(client.right + 61, 20));
        CHECK(PointerState.lastX != scrolledX + 10);
        SendMessageW(s.window, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
        Pump();
        DisplayDragSeam.set(program);
    }
}

TEST_CASE("A display change fits a maximised main window to its monitor again") {
    StartedMainWindow s(R"({"MinimumSize": 0})");
    AppliedSettings.scalingMode = 2;
    AppliedSettings.queryDisplayChangeDelay = 0;
    ShowWindow(s.window, SW_SHOWMAXIMIZED);
    Pump();
    RECT maximised;
    GetWindowRect(s.window, &maximised);
    SetWindowPos(s.window, nullptr, 0, 0, maximised.right - maximised.left - 300,
                 maximised.bottom - maximised.top - 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    REQUIRE(IsZoomed(s.window));
    RECT r;
    GetWindowRect(s.window, &r);
    REQUIRE(r.right - r.left != maximised.right - maximised.left);

    SendMessageW(s.window, WM_DISPLAYCHANGE, 24,
                 MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
    Pump();
    CHECK(IsZoomed(s.window));
    GetWindowRect(s.window, &r);
    CHECK(r.right - r.left == maximised.right - maximised.left);
    CHECK(r.bottom - r.top == maximised.bottom - maximised.top);
}

// The system's monitors and, right of them in the numbering, a 1280x1024 monitor left of the
// primary.
void (*SystemMonitors)(std::vector<MonitorReading>*) = nullptr;
void MonitorsWithOneOnTheLeft(std::vector<MonitorReading>* monitors) {
    SystemMonitors(monitors);
    monitors->push_back(MonitorReading{true, {-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}, 0, 96, 96});
}

TEST_CASE("A monitor added left of the desktop leaves the framed X windows where they are") {
    constexpr uint32_t Top = 0x00200003;
    StartedMainWindow s("{}", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), 1);
    AppliedSettings.queryDisplayChangeDelay = 50;
    // A 300x200 top-level at (60, 80), mapped: its framed native window.
    // id, parent, depth, x, y, width, height, border, visual, value mask, background, override.
    std::vector<uint8_t> create;
    for (const auto [value, bytes] : std::initializer_list<std::pair<uint32_t, int>>{{Top, 4},
                                                                                     {RootId, 4},
                                                                                     {0, 1},
                                                                                     {60, 2},
                                                                                     {80, 2},
                                                                                     {300, 2},
                                                                                     {200, 2},
                                                                                     {0, 2},
                                                                                     {0, 4},
                                                                                     {0x202, 4},
                                                                                     {0x808080, 4},
                                                                                     {0, 1}})
        for (int i = 0; i < bytes; ++i) create.push_back(uint8_t(value >> (8 * i)));
    REQUIRE(HandleCreateWindow(create.data(), uint32_t(create.size())) == 0);
    REQUIRE(HandleMapWindow(create.data(), 4) == 0);
    Pump();
    xs::WindowRecord* top = XWindowOfId(Top);
    REQUIRE(top);
    const HWND native = static_cast<HWND>(top->hwnd);
    REQUIRE(native);
    REQUIRE(native != s.window);
    POINT before{0, 0};
    ClientToScreen(native, &before);
    const int16_t xBefore = top->drawable.x, yBefore = top->drawable.y;

    const MonitorPlatformHooks program = GetMonitorPlatformHooks();
    SystemMonitors = program.enumerate;
    MonitorPlatformHooks withLeft = program;
    withLeft.enumerate = MonitorsWithOneOnTheLeft;
    SetMonitorPlatformHooks(withLeft);
    SendMessageW(s.window, WM_DISPLAYCHANGE, 24,
                 MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
    // The display settles (timer 19), and the root's corner moves onto the new monitor.
    Pump(60);
    SetMonitorPlatformHooks(program);
    REQUIRE(RootRect.x == -1280);
    // The virtual root covers the new root, and the root's (0, 0) on the desktop moved with it.
    RECT popup;
    REQUIRE(GetWindowRect(static_cast<HWND>(MainWindowState.virtualRoot), &popup));
    CHECK((popup.left == RootRect.x && popup.top == RootRect.y && popup.right - popup.left == RootRect.width &&
           popup.bottom - popup.top == RootRect.height));
    CHECK((rootOrigin.x == RootRect.x && rootOrigin.y == RootRect.y));
    POINT after{0, 0};
    ClientToScreen(native, &after);
    CHECK(after.x == before.x);
    CHECK(after.y == before.y);
    top = XWindowOfId(Top);
    REQUIRE(top);
    CHECK(top->drawable.x == xBefore + 1280);
    CHECK(top->drawable.y == yBefore);
}

TEST_CASE("A main window made smaller in scaling mode 1 presents the whole root at the new scale") {
    StartedMainWindow s(R"({"MultipleWindowMode": 0, "ScalingMode": 1})", 640, 480, 0, true);
    REQUIRE(AppliedSettings.scalingMode == 1);
    ShowWindow(s.window, SW_SHOWNORMAL);
    SetWindowPos(s.window, nullptr, 50, 50, 700, 560, SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    xs::WindowRecord* root = xs::CurrentRootWindow;
    REQUIRE(root);
    kvlc::render::DamageRecord* record = PresentDamageOf(root);
    REQUIRE(record);
    kvlc::render::ClearDamageRegion(record);
    // Smaller: nothing of the window is invalid, yet every shown pixel moved.
    SetWindowPos(s.window, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client;
    GetClientRect(s.window, &client);
    CHECK(DisplayScale.scaleX == Approx(double(client.right) / 640));
    const xs::Box e = record->damage.extents;
    CHECK((e.x1 == 0 && e.y1 == 0 && e.x2 == 640 && e.y2 == 480));
    // Minimised and restored, the root is drawn scaled again.
    ShowWindow(s.window, SW_MINIMIZE);
    Pump();
    ShowWindow(s.window, SW_RESTORE);
    Pump();
    GetClientRect(s.window, &client);
    REQUIRE(client.right > 0);
    CHECK(DisplayScale.scaleX == Approx(double(client.right) / 640));
    CHECK(DisplayScale.scaleY == Approx(double(client.bottom) / 480));
}

namespace {

// Message 55 (display control): a sub-operation and its 16-bit value.
uint8_t DisplayControl(uint8_t sub, uint16_t value) {
    const uint8_t body[3] = {sub, uint8_t(value), uint8_t(value >> 8)};
    return HandleDisplayControl(body, sizeof body);
}

}  // namespace

TEST_CASE("Send Desktop Mouse Actions to X places the X-window-manager backdrop and keeps it over mode switches") {
    StartedMainWindow s(R"({"MultipleWindowModeWManager": "X"})", GetSystemMetrics(SM_CXSCREEN),
                        GetSystemMetrics(SM_CYSCREEN), 0, true);
    REQUIRE(WindowMode.load() == 2);
    CurrentWriter current;
    // The menu command tells the server and the helper window applies it.
    SendMessageW(s.window, WM_COMMAND, 34151, 0);
    Pump();
    CHECK(DesktopMouseToX() == 1);
    CHECK(current.drain() == std::vector<std::string>{"8C 26 02 00 1C 00 01 00"});  // request 28, on
    const HWND backdrop = static_cast<HWND>(BackdropHwnd());
    REQUIRE(backdrop);
    CHECK(IsWindowVisible(backdrop));
    // The server's mode switches: native frames hide it, the X window manager shows it again.
    CHECK(DisplayControl(6, 1) == 0);
    Pump();
    CHECK_FALSE(IsWindowVisible(backdrop));
    CHECK(DisplayControl(6, 2) == 0);
    Pump();
    CHECK(IsWindowVisible(backdrop));
    // A mode the switch refuses answers success and changes nothing.
    CHECK(DisplayControl(6, 0) == 0);
    CHECK(WindowMode.load() == 2);
    SendMessageW(s.window, WM_COMMAND, 34151, 0);
    Pump();
    CHECK(DesktopMouseToX() == 0);
    CHECK_FALSE(IsWindowVisible(backdrop));
    CHECK(DisplayControl(6, 1) == 0);
    CHECK(DisplayControl(6, 2) == 0);
    Pump();
    CHECK_FALSE(IsWindowVisible(backdrop));
}

TEST_CASE("A session started with \"FullScreen\" is in full screen; after the toolbar's Restore, Maximize goes back") {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    StartedMainWindow s(R"({"MultipleWindowMode": 0, "ScalingMode": 0, "FullScreen": 1})", width, height, 0, true);
    Pump(40);
    REQUIRE(MainWindowState.fullScreenOn);
    CHECK((GetWindowLongW(s.window, GWL_STYLE) & WS_CAPTION) != WS_CAPTION);
    CHECK(FullScreenToolbarWindow() != nullptr);
    RECT placed;
    GetWindowRect(s.window, &placed);
    // Nobody moves a full-screen window without a sizing frame.
    SetWindowPos(s.window, nullptr, placed.left + 40, placed.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    RECT r;
    GetWindowRect(s.window, &r);
    CHECK((r.left == placed.left && r.top == placed.top));

    HWND bar = static_cast<HWND>(FullScreenToolbarWindow());
    SendMessageW(bar, WM_COMMAND, 657, 0);  // the toolbar's Restore
    Pump();
    REQUIRE_FALSE(MainWindowState.fullScreenOn);
    SendMessageW(s.window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    Pump();
    CHECK(MainWindowState.fullScreenOn);
    CHECK((GetWindowLongW(s.window, GWL_STYLE) & WS_CAPTION) != WS_CAPTION);
}

TEST_CASE("Windowed with full screen wanted, a root larger than its monitor may grow the window to full size") {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    StartedMainWindow s("{}", width + 200, height + 100);
    MonitorLayouts[0].useAllMode = 2;
    SendMessageW(s.window, WM_COMMAND, 1268, 0);  // full screen, then the toolbar's Restore
    Pump();
    if (HWND bar = static_cast<HWND>(FullScreenToolbarWindow())) SendMessageW(bar, WM_COMMAND, 657, 0);
    Pump();
    REQUIRE_FALSE(MainWindowState.fullScreenOn);
    REQUIRE(FullScreenFields.fullScreenWanted);
    CheckRootFitsMonitor(s.window);
    REQUIRE_FALSE(MainWindowState.rootFitsMonitor);
    MINMAXINFO info{};
    // The first asks records the work area's origin; the second has the limits.
    SendMessageW(s.window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    info = MINMAXINFO{};
    SendMessageW(s.window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    RECT r;
    GetWindowRect(s.window, &r);
    int32_t b = 0, c = 0;
    StyleFrameMetrics(DWORD(GetWindowLongW(s.window, GWL_STYLE)) & ~DWORD(WS_MAXIMIZE), r, &b, &c);
    CHECK(info.ptMaxTrackSize.x == RootGeometry.fsWidth + 2 * b);
    CHECK(info.ptMaxTrackSize.y == RootGeometry.fsHeight + 2 * b + c);
}

TEST_CASE("Full screen moved to a monitor centres the session's open question on it again") {
    StartedMainWindow s("{}", 640, 480);
    // The server's shadow request (WM_USER+12): the question over the main window.
    const auto posted = [](const std::u16string& text) {
        auto* copy = static_cast<char16_t*>(malloc((text.size() + 1) * sizeof(char16_t)));
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = 0;
        return reinterpret_cast<uintptr_t>(copy);
    };
    SendMessageW(s.window, WM_USER + 12, WPARAM(posted(u"request")), LPARAM(posted(u"root")));
    HWND question = nullptr;
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT))
        if (GetWindow(w, GW_OWNER) == s.window && IsWindowVisible(w) && w != FullScreenToolbarWindow()) question = w;
    REQUIRE(question);
    SetWindowPos(question, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    FullScreenOnMonitor(s.window, 0);
    Pump();
    RECT q;
    GetWindowRect(question, &q);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(s.window, MONITOR_DEFAULTTONEAREST), &info);
    const RECT& work = info.rcWork;
    CHECK(q.left == work.left + ((work.right - work.left) - (q.right - q.left)) / 2);
    CHECK(q.top == work.top + ((work.bottom - work.top) - (q.bottom - q.top)) / 2);
    DestroyWindow(question);
}

// [tracking]: runs alone (the active-window tracking is the display's; the first client only).
TEST_CASE("Native frames with a focus policy track the active window; the X window manager restores it", "[tracking]") {
    BOOL before = FALSE;
    SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &before, 0);
    SystemParametersInfoW(SPI_SETACTIVEWINDOWTRACKING, 0, reinterpret_cast<void*>(FALSE), 0);
    {
        StartedMainWindow s(R"({"MultipleWindowModeWManager": "Native", "NativeWinFocusPol": "Mouse"})",
                            GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), 0, true);
        REQUIRE(WindowMode.load() == 1);
        BOOL tracking = FALSE;
        SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &tracking, 0);
        CHECK(tracking);
        // The session's mode switch, as the dispatcher passes message 55/6 on to the window layer.
        const auto switchMode = [](uint16_t mode) {
            ApplyWindowModeMessage(mode);
            CHECK(DisplayControl(6, mode) == 0);
            Pump();
        };
        switchMode(2);
        SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &tracking, 0);
        CHECK_FALSE(tracking);
        switchMode(1);
        SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &tracking, 0);
        CHECK(tracking);
    }
    {
        // "Click" keeps the tracking off.
        StartedMainWindow s(R"({"MultipleWindowModeWManager": "Native", "NativeWinFocusPol": "Click"})",
                            GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), 0, true);
        BOOL tracking = TRUE;
        SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &tracking, 0);
        CHECK_FALSE(tracking);
    }
    SystemParametersInfoW(SPI_SETACTIVEWINDOWTRACKING, 0, reinterpret_cast<void*>(intptr_t(before)), 0);
}

// [pointer]: runs alone (the pointer is placed inside the main window).
TEST_CASE("A settings update of \"EnableMiddle\" decides at once whether a middle press starts auto-scroll",
          "[pointer]") {
    StartedMainWindow s(R"({"MultipleWindowMode": 0, "ScalingMode": 0, "EnableMiddle": 1, "EnableEdge": 1})", 4000,
                        3000, 0, true);
    ShowWindow(s.window, SW_SHOWNORMAL);
    SetWindowPos(s.window, nullptr, 100, 100, 800, 600, SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    RECT r;
    GetWindowRect(s.window, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    const auto middleClick = [&] {
        SendMessageW(s.window, WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(300, 300));
        const bool marker = AutoScrollMarkerShown();
        SendMessageW(s.window, WM_MBUTTONUP, 0, MAKELPARAM(300, 300));
        if (marker) SendMessageW(s.window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 300));  // closes it
        SendMessageW(s.window, WM_LBUTTONUP, 0, MAKELPARAM(300, 300));
        return marker;
    };
    CHECK(middleClick());
    const std::string update = std::string(1, '\0') + R"({"EnableMiddle": 0})";
    REQUIRE(HandleSettingsUpdate(reinterpret_cast<const uint8_t*>(update.data()), uint32_t(update.size())) == 0);
    CHECK_FALSE(middleClick());
}

TEST_CASE(
    "A viewer's pointer marker on the Direct2D presenter: drawn at the warp, left out while the viewer has "
    "control, never a marker window") {
    StartedMainWindow s(R"({"MultipleWindowMode": 0})");
    // The window's presenter is the Direct2D one (chosen again after the settings update, which
    // applies the settings' choice).
    const auto direct2d = [] {
        AppliedSettings.scaler = 1;
        UpdateScalerKind();
        REQUIRE(AppliedSettings.scalerKind != 0);
    };
    direct2d();
    const auto markerWindow = [&s] { return FindWindowExW(s.window, nullptr, L"Orvane SC", nullptr); };
    // The session's owner is another client: this one views it, the marker shown.
    const std::string owner = "\x01{\"OwnerID\": \"someone else\"}";
    REQUIRE(HandleSettingsUpdate(reinterpret_cast<const uint8_t*>(owner.data()), uint32_t(owner.size())) == 0);
    REQUIRE(MainWindowState.viewer);
    REQUIRE(WindowMode.load() == 0);
    CHECK_FALSE(markerWindow());
    direct2d();
    const uint8_t warp[8] = {0, 0, 0, 0, 100, 0, 80, 0};  // window 0: the session's pointer at (100, 80)
    REQUIRE(HandleWarpPointer(warp, sizeof warp) == 0);
    // Drawn where the warp put it (in the presenter's scale).
    const PointerMarkerPosition drawn = D2DPointerMarker;
    CHECK(drawn.x >= 0);
    CHECK(drawn.y >= 0);
    struct Step {
        const char* name;
        WPARAM role;  // the sharing role the main window is told (WM_USER + 1)
        bool shown;
    } steps[] = {
        {"the viewer gets control", 4, false},
        {"the control goes back", 2, true},
        {"the viewer gets control again", 4, false},
    };
    for (const Step& step : steps) {
        INFO(step.name);
        SendMessageW(s.window, WM_USER + 1, step.role, 0);
        CHECK(D2DPointerMarker.x == (step.shown ? drawn.x : -1));
        CHECK(D2DPointerMarker.y == (step.shown ? drawn.y : -1));
        CHECK_FALSE(markerWindow());
    }
}
