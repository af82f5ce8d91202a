// The main window under Wine on the test Xvfb: made by the root's creation message, its menus by
// command id over settings, viewer and window mode, its commands as request bytes, its scroll
// bars and size limits, its z-order on a click, its closing notice, and the calls other threads
// hand to it.
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CaptureStream.h"
#include "display/DisplayProbes.h"
#include "display/WindowModeSwitch.h"
#include "TempFolder.h"
#include "SessionDoubles.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayScreen.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/InitDisplay.h"
#include "display/MainWindow.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelNative.h"
#include "display/CursorNative.h"
#include "display/DisplayHandlers.h"
#include "display/WatermarkOverlay.h"
#include "display/WindowHints.h"
#include "xserver/Privates.h"
#include "protocol/session/DesktopEndReasons.h"
#include "devices/UsbDeviceList.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "platform/UsbLib.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/ServerTrace.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/KeyboardHook.h"
#include "shell/ZelInputState.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

using namespace kvlc::display;
namespace xs = kvlc::xserver;

namespace {

// With the 21-bit id mask that the session sets (0x001FFFFF), the bits above the mask are 1 and
// the bits below it are 1 too. Ids the tests add for further windows count on from here, as RootId
// + 1 = 0x00200002.
constexpr uint32_t RootId = 0x00200001;

// Empties this thread's queue twenty times with a 5 ms pause after each pass, so a call takes at
// least about 100 ms. The repeats catch what a handler posts in its turn and what timers bring
// later. The null window takes the messages of all the thread's windows, and a quit message does
// not end the loop.
void Pump() {
    MSG msg;
    for (int i = 0; i < 20; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
}

// One icon of the test's own in the notification area for the whole run. Without a window manager
// Wine shows the area in a window of its own, and hides that window (waiting up to 2 s for a window
// manager that Xvfb lacks) each time its last icon goes: at every main window's end here.
void KeepNotificationAreaShown() {
    // Static, so that repeated calls name the same owner. The shell knows an icon by its window
    // and uID together, and the icon lives only as long as its owner does, which is why nothing
    // here destroys this window.
    static HWND owner = CreateWindowW(L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = 99;
    data.uFlags = NIF_ICON;
    data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    Shell_NotifyIconW(NIM_ADD, &data);
}

// Message 1 making the root of the given size: id, kind 0 (the root), x, y, width, height, depth.
uint8_t CreateRoot(int width, int height) {
    // Numbers go low byte first: a width of 640 is 0x0280 and is sent as 80 02. The five zeros
    // after the id are the kind byte and two 16-bit coordinates, which makes 4 + 1 + 4 + 4 + 1 =
    // 14 bytes.
    const uint8_t body[14] = {
        uint8_t(RootId), uint8_t(RootId >> 8), uint8_t(RootId >> 16), uint8_t(RootId >> 24), 0, 0, 0, 0, 0,
        uint8_t(width),  uint8_t(width >> 8),  uint8_t(height),       uint8_t(height >> 8),  24};
    return HandleCreateDrawable(body, sizeof body);
}

// The settings, the window mode and the scaling mode, then a root of the size by message 1; the
// main window goes with the server's resources at the end.
struct MainWindowSession {
    // The root's creation message makes the main window, so whatever the window or its menus
    // should see at birth has to be stored before CreateRoot. A test that changes AppliedSettings,
    // MainWindowState or MonitorLayouts afterwards must rebuild the menus or send the message that
    // reads the value.
    MainWindowSession(const std::string& settings, int32_t mode, int32_t scaling, int width = 640, int height = 480,
                      bool viewer = false, int32_t minimumSize = 1) {
        // Process-wide setup: the resource strings, the display's one initialisation and the
        // notification icon are made by whichever session comes first and are shared by the later
        // ones. The destructor leaves them alone.
        static bool started = false;
        if (!started) {
            InstallResourceStrings();
            REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
            KeepNotificationAreaShown();
            started = true;
        }
        REQUIRE(SettingsStoreReplaceJson(settings.c_str(), settings.size()));
        WindowMode.store(mode);
        // The whole record is put back to its defaults before two fields are set, so that a value
        // another test left, such as usbRedirection, cannot reach this session.
        AppliedSettings = AppliedSettingsRecord{};
        AppliedSettings.scalingMode = scaling;
        AppliedSettings.minimumSize = minimumSize;
        // Must come before CreateRoot: afterwards it would wipe the handles that making the window
        // has stored in the record.
        MainWindowState = MainWindowStateRecord{};
        MainWindowState.viewer = viewer;
        UpdateMonitorLayout();
        xs::SetClientLimitFromIdMask(0x001FFFFF);
        REQUIRE(xs::InitServerResources());
        REQUIRE(CreateRoot(width, height) == 0);
        // Read before Pump handles any posted message. With scaling mode 2 the window can change
        // the root's size while it is being made, and the test of that mode checks that this
        // happened inside the creation message and not later.
        createdWidth = xs::CurrentRootWindow->drawable.width;
        createdHeight = xs::CurrentRootWindow->drawable.height;
        window = static_cast<HWND>(GetMainWindow());
        REQUIRE(window);
        // Handles what the window's creation posted, so that each test starts from a settled
        // window and finds no old messages of the setup in the queue.
        Pump();
    }
    ~MainWindowSession() {
        // A test may have destroyed the window itself, and one that makes a second root must store
        // the new window here, or the live window would be left behind. The window goes first,
        // while the server's resources it shows still exist.
        if (IsWindow(window)) DestroyWindow(window);
        // Counts down so that client 0 loses its resources last. The screens, the privates and the
        // depth and visual types follow only when no client's resources are left, and
        // InitServerResources can then start afresh for the next session.
        for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
        xs::CloseScreens();
        xs::ResetPrivates();
        xs::ClearDepthVisualTypes();
        xs::DestroyServerClient();
        WindowMode.store(1);
        AppliedSettings = AppliedSettingsRecord{};
        SettingsResetForTest();
    }
    // FALSE asks for the window's own copy of the system menu, the one the client's items were
    // added to. TRUE would throw that copy away and bring back the default menu.
    HMENU system() const { return GetSystemMenu(window, FALSE); }
    HWND window = nullptr;
    int createdWidth = 0, createdHeight = 0;  // the root's size when its creation message returned
};

// -1 for an item that is not there; else its MF_GRAYED and MF_CHECKED bits.
int ItemState(HMENU menu, UINT id) {
    // A search by command also looks into the pop-ups, so a File or View item is found from the
    // system menu's handle. The mask drops other bits, such as a separator's, so that the result
    // can be compared with the constants Plain, Grey and Checked or their combination.
    const UINT state = GetMenuState(menu, id, MF_BYCOMMAND);
    return state == UINT(-1) ? -1 : int(state & (MF_GRAYED | MF_CHECKED));
}

std::string ItemText(HMENU menu, UINT id) {
    // Zeroed first, so an item that is not there gives an empty string. Ampersands that mark
    // access keys stay in the text and have to be written in what a test expects.
    WCHAR text[128] = {0};
    GetMenuStringW(menu, id, text, 127, MF_BYCOMMAND);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text));
}

// The pop-up of the system menu whose title is the text.
HMENU Popup(HMENU system, const char* title) {
    // Goes by position because a pop-up has no command id of its own to search for. The title must
    // match in full with its ampersand, as in "&View" or "Ed&it". Null means no such pop-up, and
    // some tests count on that answer.
    for (int i = 0; i < GetMenuItemCount(system); ++i) {
        WCHAR text[64] = {0};
        GetMenuStringW(system, UINT(i), text, 63, MF_BYPOSITION);
        if (WideToUtf8(reinterpret_cast<const char16_t*>(text)) == title) return GetSubMenu(system, i);
    }
    return nullptr;
}

// Missing is -1, which no combination of the two state bits can give, so an absent item is never
// mistaken for an enabled, grey or ticked one.
constexpr int Missing = -1, Plain = 0, Grey = MF_GRAYED, Checked = MF_CHECKED;

}  // namespace

TEST_CASE("Menus by command id over settings, viewer and window mode") {
    struct Case {
        const char* name;
        // Replaces the whole settings store, so a name left out of the JSON counts as unconfigured
        // and takes its default.
        const char* settings;
        int32_t mode;
        bool viewer;
        // Command id and expected state. Only the items that a case is about are listed; the
        // others are not checked.
        std::vector<std::pair<UINT, int>> states;
    } cases[] = {
        {"single window, defaults",
         "{}",
         0,
         false,
         {{1268, Grey},      // scaling mode 0 with a root unlike the monitors
          {34061, Missing},  // not shared: no scaling item
          {34158, Plain},
          {34058, Grey},
          {34151, Grey},
          {34162, Grey},
          {632, Grey},
          {630, Plain},
          {557, Plain},
          {155, Plain},
          {34152, Plain},
          {34402, Plain},
          {61536, Plain}}},
        {"single window, a viewer",
         "{}",
         0,
         true,
         {{1268, Grey}, {34061, Plain}, {557, Missing}, {632, Missing}, {34402, Missing}}},
        {"multiple windows",
         "{}",
         1,
         false,
         {{1268, Missing},
          {unsigned(SC_MAXIMIZE), Missing},
          {unsigned(SC_MOVE), Missing},
          {34061, Missing},
          {34158, Grey},
          {34058, Plain},
          {34151, Plain},
          {34162, Plain},
          {632, Grey}}},
        {"sharing allowed, no suspend, no exit",
         R"({"ShareSession": 1, "EnableSuspendResume": 0, "DisableMainWindowExit": 1})",
         0,
         false,
         {{632, Plain}, {630, Grey}, {61536, Grey}}},
        {"file transfer off, no print options, no panel, no dashboard",
         R"({"EnableFileAndPrintManager": 0, "DisablePrintOptions": 1, "PerformancePanelShowInMenu": 0,
             "ClientMenuShowLaunchDashboard": 0, "ViewSessionLog": 0, "XInput": 0})",
         0,
         false,
         {{557, Grey}, {156, Grey}, {153, Grey}, {148, Grey}, {34402, Missing}, {650, Grey}, {653, Grey}, {550, Grey}}},
        {"no edit permissions: no Edit pop-up",
         R"({"AllowLocalCapture": 0, "AllowCopyXSelection": 0,
             "AllowPasteToXSelection": 0, "AllowClearXSelection": 0})",
         0,
         false,
         {{155, Missing}, {147, Missing}, {34152, Missing}}},
        {"keyboard file: the IME item stays grey",
         R"({"KeyboardFile": "us.kbf", "KbdSyncIME": 1})",
         0,
         false,
         {{552, Grey}, {664, Plain}}},
        {"no help menu", R"({"ShowClientHelpMenu": 0})", 0, false, {{639, Missing}, {641, Missing}}},
        {"device redirection by settings",
         R"({"DevicesUsbDevRedirect": 1, "DevicesUsbDevRedirectUserSelect": 1,
             "DirectWindowsAccess": 1})",
         0,
         false,
         {{20000, Grey}, {20100, Plain}}},
        {"device redirection needs access 1",
         R"({"DevicesUsbDevRedirect": 1, "DevicesUsbDevRedirectUserSelect": 1,
             "DirectWindowsAccess": 2})",
         0,
         false,
         {{20000, Missing}}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MainWindowSession s(c.settings, c.mode, 0, 640, 480, c.viewer);
        // CHECK lets the loop go on after a mismatch, so one run reports every wrong item of a
        // case, and the two INFO lines name the case and the id.
        for (auto [id, state] : c.states) {
            INFO("item " << id);
            CHECK(ItemState(s.system(), id) == state);
        }
    }
}

TEST_CASE("The trace-start item is grey while a trace runs, the Trace Manager or a progress window is shown") {
    MainWindowSession s("{}", 0, 0, 640, 480);
    // The flags are globals of the process. The last row has all three off, which proves that the
    // item comes back and also leaves the flags clear for the tests that follow.
    const struct {
        bool trace, manager, progress;
        int state;
    } cases[] = {{true, false, false, Grey},
                 {false, true, false, Grey},
                 {false, false, true, Grey},
                 {true, true, false, Grey},
                 {false, false, false, Plain}};
    for (const auto& c : cases) {
        INFO("trace " << c.trace << " manager " << c.manager << " progress " << c.progress);
        ServerTraceOn = c.trace;
        TraceManagerOpen = c.manager;
        ProgressDialogShown = c.progress;
        // The flags alone change nothing in the menu: the item's state is worked out again only by
        // this call.
        UpdateClientMenuState(s.window);
        CHECK(ItemState(s.system(), 634) == c.state);
    }
}

TEST_CASE("The View Log item greys while a transfer runs, unless the session log is off") {
    const struct {
        const char* settings;
        bool enable;
        int state;
    } cases[] = {{"{}", false, Grey}, {"{}", true, Plain}, {R"({"ViewSessionLog": 0})", true, Grey}};
    for (const auto& c : cases) {
        INFO(c.settings << " enable " << c.enable);
        MainWindowSession s(c.settings, 0, 0, 640, 480);
        // The request to enable is not the last word. In the third case it is called with true,
        // but ViewSessionLog is 0 and the item has to stay grey.
        kvlc::display::EnableViewLogMenuItem(c.enable);
        CHECK(ItemState(s.system(), 653) == c.state);
    }
}

TEST_CASE("The full-screen toolbar's Menu button shows the full-screen pop-up of the same pop-ups") {
    for (const bool viewer : {false, true}) {
        INFO("viewer " << viewer);
        MainWindowSession s("{}", 0, 0, 640, 480, viewer);
        HMENU menu = static_cast<HMENU>(FullScreenToolbarMenu);
        REQUIRE(menu);
        // The same command is grey in the system menu of such a session, whose 640 x 480 root does
        // not fit the monitors. In the toolbar's menu it is ticked, because that menu is shown in
        // full screen.
        CHECK(ItemState(menu, 1268) == Checked);
        // Compares handles, not contents: both menus hold the one pop-up, so a change to an item
        // shows in both, and destroying one menu with its pop-ups would take them from the other.
        CHECK(Popup(menu, "&View") == Popup(s.system(), "&View"));
        CHECK((Popup(menu, "&File") != nullptr) == !viewer);
        // Exit is the client's own command everywhere: a viewer's item, or File's last.
        CHECK(ItemState(menu, 455) != Missing);
        CHECK(ItemState(menu, 61536) == Missing);
        if (!viewer) {
            HMENU file = Popup(menu, "&File");
            REQUIRE(file);
            // Positions count from 0, so Exit at position 4 is the last of the five. The File
            // handle is then compared with the system menu's, which holds the same pop-up.
            CHECK(GetMenuItemCount(file) == 5);
            CHECK(GetMenuItemID(file, 4) == 455);
            CHECK(Popup(s.system(), "&File") == file);
        }
        // The command asks the main window to end the session.
        MSG msg;
        // Takes away any such message already waiting, so that the one found below can only come
        // from command 455.
        while (PeekMessageW(&msg, s.window, WM_ENDSESSION, WM_ENDSESSION, PM_REMOVE)) {
        }
        SendMessageW(s.window, WM_COMMAND, 455, 0);
        // PeekMessage returns posted messages only, so this also shows that the command posts the
        // request and does not handle it within SendMessage. Removing it keeps the session from
        // being ended under the test.
        REQUIRE(PeekMessageW(&msg, s.window, WM_ENDSESSION, WM_ENDSESSION, PM_REMOVE));
        CHECK(msg.wParam == 1);
    }
    {
        MainWindowSession s(R"({"DisableMainWindowExit": 1})", 0, 0);
        // File's own Exit and the window's SC_CLOSE (61536) are two separate items, and the one
        // setting has to grey both.
        CHECK(ItemState(Popup(s.system(), "&File"), 455) == Grey);
        CHECK(ItemState(s.system(), SC_CLOSE) == Grey);
    }
}

TEST_CASE("The View pop-up by sharing state, window mode and the performance panel setting") {
    // GetMenuItemID returns 0 for a separator, so the lists can show where the separators stand
    // among the commands.
    constexpr UINT Sep = 0;
    struct Case {
        int32_t mode, sharingState;
        const char* settings;
        std::vector<UINT> items;
    } cases[] = {
        {0, 1, "{}", {34061, Sep, 34158, 34162, Sep, 34402, Sep, 34058, 34151}},
        {0, 0, "{}", {34158, 34162, Sep, 34402, Sep, 34058, 34151}},
        {0, 1, R"({"PerformancePanelShowInMenu": 0})", {34061, Sep, 34158, 34162, Sep, 34058, 34151}},
        {0, 0, R"({"PerformancePanelShowInMenu": 0})", {34158, 34162, Sep, 34058, 34151}},
        {1, 0, R"({"PerformancePanelShowInMenu": 0})", {34158, 34162, Sep, 34058, 34151}},
        {2, 1, R"({"PerformancePanelShowInMenu": 0})", {34061, Sep, 34158, 34162, Sep, 34058, 34151}},
    };
    // Reads the ids in menu order, so the comparison below checks the order and the separators as
    // well as which items are there.
    auto items = [](HMENU menu) {
        std::vector<UINT> out;
        for (int i = 0; i < GetMenuItemCount(menu); ++i) out.push_back(GetMenuItemID(menu, i));
        return out;
    };
    for (const Case& c : cases) {
        INFO("mode " << c.mode << " sharing " << c.sharingState << " " << c.settings);
        MainWindowSession s(c.settings, c.mode, 0);
        // The session built its menus while the sharing state was still the default, so they have
        // to be built again before the new state can show. With state 1 and the panel setting on
        // the pop-up has nine entries; leaving out either 34061 or 34402 takes a separator along
        // and gives seven, leaving out both gives five.
        MainWindowState.sharingState = c.sharingState;
        BuildClientMenus(s.window);
        HMENU view = Popup(s.system(), "&View");
        REQUIRE(view);
        CHECK(items(view) == c.items);
        // The toolbar builds its menu again over the same pop-ups: nothing more goes.
        CreateToolbar(s.window);
        CHECK(FullScreenToolbarWindow() != nullptr);
        CHECK(Popup(static_cast<HMENU>(FullScreenToolbarMenu), "&View") == view);
        CHECK(items(view) == c.items);
        // The toolbar is taken down while the main window that owns it still exists, and before
        // the next case creates one over its own menus.
        DestroyToolbar(true);
    }
}

namespace {

// A checksum of what a window shows in its client area.
uint64_t ClientPixels(HWND window) {
    RECT r;
    GetClientRect(window, &r);
    HDC dc = GetDC(window);
    HDC memory = CreateCompatibleDC(dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = r.right;
    // A negative height makes the bitmap top-down, with the first pixel at the window's upper left
    // corner. The sum would be as usable bottom-up, as long as all windows are read the same way.
    info.bmiHeader.biHeight = -r.bottom;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, r.right, r.bottom, dc, 0, 0, SRCCOPY);
    // GDI may still hold the copy back in its batch. The bits are read directly below, and without
    // the flush the sum could be taken over pixels not yet written.
    GdiFlush();
    uint64_t sum = 0;
    const uint32_t* p = static_cast<const uint32_t*>(bits);
    // Multiplying by 31 at each step makes a pixel's place count as well as its colour, and
    // overflow simply wraps in the unsigned sum. The mask drops the fourth byte, which carries no
    // colour. If no bitmap could be made, bits is null and the sum stays 0.
    for (long i = 0; bits && i < long(r.right) * r.bottom; ++i) sum = sum * 31 + (p[i] & 0xFFFFFF);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, dc);
    return sum;
}

}  // namespace

TEST_CASE("The toolbar's title shows the caption's text as it changes") {
    MainWindowSession s("{}", 0, 0);
    // Emptied so that the host and display text found after CreateToolbar and Pump must have been
    // written by the client and not left by an earlier test.
    std::strcpy(MainWindowToolbarText[0], "");
    CreateToolbar(s.window);
    HWND bar = static_cast<HWND>(FullScreenToolbarWindow());
    REQUIRE(bar);
    // The title is the Static child of the button bar.
    HWND title = FindWindowExW(FindWindowExW(bar, nullptr, L"ToolbarWindow32", nullptr), nullptr, L"Static", nullptr);
    REQUIRE(title);
    Pump();
    CHECK(std::string(MainWindowToolbarText[0]).find(':') != std::string::npos);  // host and display
    // Sets the text, asks for the repaint as the client does, then forces the title to draw at
    // once, so that the checksum is never taken from the picture before the change.
    auto shown = [&](const char* text) {
        std::strcpy(MainWindowToolbarText[0], text);
        RepaintToolbarTitle();
        RedrawWindow(title, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
        Pump();
        return ClientPixels(title);
    };
    // The three calls run from left to right. The first and the last draw the same empty text: if
    // the long text were not erased, the last sum would differ from the first.
    const uint64_t empty = shown(""), paused = shown("[Paused] WWWWWWWW"), again = shown("");
    CHECK(paused != empty);
    CHECK(again == empty);
    DestroyToolbar(true);
    std::strcpy(MainWindowToolbarText[0], "");
}

namespace {

// The panning icon of this process: other test programs on the shared desktop may show theirs.
HWND OwnPanningIcon() {
    // Each search starts behind the window found last, so the loop passes over icons of other
    // processes and ends with null when there are no more.
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"Orvane Panning Icon Window", nullptr));) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

}  // namespace

TEST_CASE("Dragging the toolbar down out of full screen takes the panning icon away") {
    // A root larger than the client: scroll bars and the panning icon.
    MainWindowSession s("{}", 0, 0, 4000, 3000);
    CreateToolbar(s.window);
    HWND bar = static_cast<HWND>(FullScreenToolbarWindow());
    REQUIRE(bar);
    RECT r;
    GetWindowRect(bar, &r);
    const int x = (r.right - r.left) / 2;
    // The messages go straight to the toolbar without a real mouse. The press is at y = 16 and the
    // move ends at 16 + 32 + 60 = 108, far enough below the bar to count as pulling it out of full
    // screen.
    SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, 16));
    SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, 16 + 32 + 60));
    // The restore the drag sent is done; the window shows its scroll bars and the panning icon.
    CreatePanningIcon(s.window);
    REQUIRE(OwnPanningIcon());
    // Timer 15 runs the drag out; the caption drag it posts is left out (no button is held).
    for (int i = 0; i < 60; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.message != WM_NCLBUTTONDOWN) DispatchMessageW(&msg);
        Sleep(5);
    }
    CHECK_FALSE(OwnPanningIcon());
    DestroyToolbar(true);
    // Drag and full-screen fields are global and outlive the session, so they are put back to
    // their defaults for the next test.
    FullScreenFields = FullScreenStateFields{};
}

TEST_CASE("The full-screen pop-up carries the Device Redirection pop-up in driver mode") {
    ResetUsbDeviceLists();
    MainWindowSession s("{}", 0, 0);
    // Set after the session is made, because its constructor resets the applied settings. The
    // menus are then built a second time to take the value in.
    AppliedSettings.usbRedirection = 1;
    BuildClientMenus(s.window);
    HMENU usb = Popup(s.system(), "Device Redirection");
    REQUIRE(usb);
    CHECK(Popup(static_cast<HMENU>(FullScreenToolbarMenu), "Device Redirection") == usb);
    ResetUsbDeviceLists();
}

TEST_CASE("The full-screen item follows the root's fit to the monitors") {
    RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    {
        // The root is exactly as large as the screen, which is enough for the item in scaling mode
        // 0. The block below uses the default 640 x 480 root, and there it is scaling mode 2 that
        // makes the item available.
        MainWindowSession s("{}", 0, 0, screen.right, screen.bottom);
        CHECK(ItemState(s.system(), 1268) == Plain);
    }
    {
        MainWindowSession s("{}", 0, 2);  // the root follows the window: always possible
        CHECK(ItemState(s.system(), 1268) == Plain);
    }
}

TEST_CASE("Command 1268 enters full screen; on one monitor unscaled only for a root that fits it") {
    const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    struct Case {
        int width, height;
        int32_t useAllMode;  // 2: the primary monitor only
        bool fullScreen;
    } cases[] = {{int(screen.right), int(screen.bottom), 2, true},
                 {int(screen.right) + 200, int(screen.bottom), 2, false},
                 {int(screen.right) + 200, int(screen.bottom), 1, true}};
    for (const Case& c : cases) {
        INFO(c.width << "x" << c.height << " mode " << c.useAllMode);
        FullScreenFields = FullScreenStateFields{};
        MainWindowSession s("{}", 0, 0, c.width, c.height);
        // Overrides what the constructor's UpdateMonitorLayout worked out, so it has to come after
        // the session. The command reads it: a root 200 pixels too wide is refused with value 2
        // and accepted with value 1.
        MonitorLayouts[0].useAllMode = c.useAllMode;
        SendMessageW(s.window, WM_COMMAND, 1268, 0);
        Pump();  // the posted maximise
        CHECK(MainWindowState.fullScreenOn == c.fullScreen);
        // Holds in all three cases: the wish for full screen by menu is noted even when the root
        // does not fit and the window stays as it is.
        CHECK(FullScreenFields.fullScreenByMenu);
        if (c.fullScreen) {
            RECT r;
            GetWindowRect(s.window, &r);
            CHECK(
                (r.left == screen.left && r.top == screen.top && r.right == screen.right && r.bottom == screen.bottom));
        }
        // Full screen on a monitor that does not exist does nothing.
        const bool before = MainWindowState.fullScreenOn;
        // The command number carries the monitor, here 7 above the base 10124, which is 10131. The
        // flag is compared with its value before, as the cases arrive here both in and out of full
        // screen.
        SendMessageW(s.window, WM_COMMAND, 10124 + 7, 0);
        CHECK(MainWindowState.fullScreenOn == before);
    }
    FullScreenFields = FullScreenStateFields{};
}

TEST_CASE("The Edit pop-up keeps what its permissions allow") {
    {
        MainWindowSession s("{}", 0, 0);
        HMENU edit = Popup(s.system(), "Ed&it");
        REQUIRE(edit);
        // Six entries with every permission given. Withdrawing three of them below leaves two, so
        // besides the three items a separator has gone as well.
        CHECK(GetMenuItemCount(edit) == 6);
    }
    {
        MainWindowSession s(R"({"AllowCopyXSelection": 0, "AllowPasteToXSelection": 0, "AllowClearXSelection": 0})", 0,
                            0);
        HMENU edit = Popup(s.system(), "Ed&it");
        REQUIRE(edit);
        CHECK(GetMenuItemCount(edit) == 2);  // the trailing separator went too
    }
}

TEST_CASE("Commands and their requests") {
    MainWindowSession s("{}", 0, 0);
    // Gathers the requests that the commands write. Each drain returns them as hex text and
    // empties the queue, so every case sees only its own.
    CurrentWriter current;
    // The cases share one session and build on each other: 550 is sent twice to see it go on and
    // off again, and 34158 comes last because the checks after the loop look at what it did.
    // Inserting or reordering cases changes the expected states.
    struct Case {
        UINT command;
        std::vector<std::string> requests;
        UINT item;
        int state;
    } cases[] = {
        {550, {"8C 26 02 00 1D 00 01 00"}, 550, Checked},             // touch events to X on
        {550, {"8C 26 02 00 1D 00 00 00"}, 550, Plain},               // and off
        {34058, {"8C 26 02 00 1B 00 01 00"}, 34058, Grey | Checked},  // backdrop (greyed in this mode)
        {34151, {"8C 26 02 00 1C 00 01 00"}, 34151, Grey | Checked},  // desktop mouse actions
        {664, {"8C 26 02 00 15 00 01 00"}, 664, Plain},               // switch keyboard: to the alternate one
        {34166, {"8C 26 02 00 0D 00 00 00"}, 34166, Missing},
        {34158, {}, 34158, Checked},  // always on top: no request
    };
    for (const Case& c : cases) {
        INFO("command " << c.command);
        // Sent straight to the window, so a grey item is no obstacle: 34058 and 34151 are grey in
        // this mode and still send their request and get their tick.
        SendMessageW(s.window, WM_SYSCOMMAND, c.command, 0);
        CHECK(current.drain() == c.requests);
        CHECK(ItemState(s.system(), c.item) == c.state);
    }
    // The keyboard switch has no tick. Its state shows only in the item's text, which after the
    // switch to the alternate keyboard offers the way back.
    CHECK(ItemText(s.system(), 664) == "Switch to Primary &Keyboard");
    CHECK((GetWindowLongW(s.window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    SendMessageW(s.window, WM_SYSCOMMAND, 34158, 0);
    CHECK((GetWindowLongW(s.window, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0);

    // While a close decision or a session dialog holds the thread, commands do nothing and no menu
    // opens.
    for (std::atomic<bool>* flag : {&CloseInProgressFlag, &SessionDialogOpen}) {
        // Each flag is tried alone, so each must be enough to hold the commands back. It is
        // cleared again within the pass, since it is global and would silence the commands of
        // later tests.
        flag->store(true);
        SendMessageW(s.window, WM_SYSCOMMAND, 550, 0);
        CHECK(SendMessageW(s.window, WM_ENTERMENULOOP, 0, 0) == 0);
        flag->store(false);
        CHECK(current.drain().empty());
    }
}

TEST_CASE("The watermark follows every change of the main window but a plain move") {
    MainWindowSession s(R"({"WatermarkShow": 1})", 0, 0);
    struct Case {
        const char* change;
        UINT flags;
        size_t redraws;
    } cases[] = {{"move", SWP_NOSIZE, 0}, {"resize", SWP_NOMOVE, 1}, {"move and resize", 0, 1}};
    // Grows by 10 for each case, so every call asks for a place and a size that really differ from
    // the present ones. Windows tells the window nothing of a move or a resize that changes
    // nothing, and the count would then be 0 for the wrong reason.
    int step = 0;
    for (const Case& c : cases) {
        INFO(c.change);
        RECT r;
        GetWindowRect(s.window, &r);
        step += 10;
        SessionWindow().clear();
        // Smaller: a larger window would be held at the root's size.
        SetWindowPos(s.window, nullptr, r.left + step, r.top + step, r.right - r.left - step, r.bottom - r.top - step,
                     c.flags | SWP_NOZORDER | SWP_NOACTIVATE);
        // Moving and resizing in one call must still give one redraw, not two.
        CHECK(SessionWindow().named("updateWatermarkOverlay").size() == c.redraws);
    }
}

namespace {

// The text of the queued requests (hex bytes back to characters).
std::string RequestText(const std::vector<std::string>& requests) {
    std::string out;
    for (const std::string& r : requests) {
        // Each byte takes three characters, two hex digits and a blank, so "66 75" is read at 0
        // and 3. The newline after each request keeps a searched text from being found across the
        // border of two requests.
        for (size_t i = 0; i + 1 < r.size(); i += 3) out += char(std::stoi(r.substr(i, 2), nullptr, 16));
        out += '\n';
    }
    return out;
}

}  // namespace

TEST_CASE("Full screen from the menu after a windowed start tells the server the full-screen root") {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    for (const bool windowedStart : {true, false}) {
        INFO("windowed start " << windowedStart);
        FullScreenFields = FullScreenStateFields{};
        MainWindowSession s("{}", 0, 0, width, height);
        CurrentWriter current;
        MonitorLayouts[0].useAllMode = 2;
        // The windowed start is set after the session is made and used up by the command, so each
        // pass sets it anew and the end of the test clears it.
        FullScreenState.windowedStart1 = windowedStart ? 1 : 0;
        // Drops the requests queued so far, so that the text searched below holds only what the
        // command sent.
        current.drain();
        SendMessageW(s.window, WM_COMMAND, 1268, 0);
        // After a windowed start full screen is entered at once and reported; otherwise the posted
        // maximise enters it.
        CHECK(MainWindowState.fullScreenOn == windowedStart);
        const std::string sent = RequestText(current.drain());
        CHECK((sent.find("\"fullscreen state\":\"on\"") != std::string::npos) == windowedStart);
        Pump();
        CHECK(MainWindowState.fullScreenOn);
        CHECK(FullScreenFields.fullScreenByMenu);
        CHECK(MainWindowState.fullScreenFromWindowedStart == windowedStart);
        if (windowedStart) {
            CHECK(sent.find("\"root full screen\"") != std::string::npos);
            CHECK(RootRect.width == RootGeometry.fsRootWidth);
            // The Xinerama single-window layout's start is used up.
            CHECK(FullScreenState.windowedStart1 == 0);
            CHECK(AppliedSettings.xineramaSingleWindowMode == 0);
        }
    }
    FullScreenState.windowedStart1 = 0;
    FullScreenFields = FullScreenStateFields{};
}

TEST_CASE("After a settings update changed the monitors, restoring the window enters full screen again") {
    // Three facts decide together: the monitors changed, the window was in full screen before, and
    // that full screen did not come from the menu after a windowed start. The first case meets all
    // three, and each of the others fails exactly one.
    struct Case {
        const char* name;
        bool configChanged, fullScreenBefore, fromWindowedStart;
        bool fullScreen;
    } cases[] = {
        {"monitors changed, full screen before", true, true, false, true},
        {"monitors unchanged", false, true, false, false},
        {"windowed before", true, false, false, false},
        {"full screen from the menu after a windowed start", true, true, true, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MainWindowSession s("{}", 0, 0);
        MainWindowState.monitorConfigChanged = c.configChanged;
        MainWindowState.fullScreenBeforeUpdate = c.fullScreenBefore;
        MainWindowState.fullScreenFromWindowedStart = c.fromWindowedStart;
        RootGeometry.fullScreen = 0;
        // Sent, not posted, so the window has been restored and the full-screen decision is made
        // when the call returns.
        SendMessageW(s.window, WM_USER + 26, 0, 0);
        CHECK(IsWindowVisible(s.window));
        CHECK(MainWindowState.fullScreenOn == c.fullScreen);
        CHECK((FullScreenToolbarWindow() != nullptr) == c.fullScreen);
        // Only the first case makes a toolbar, but the cleanup runs for all, and the flag is
        // cleared so that the window is destroyed outside full screen.
        DestroyToolbar(true);
        MainWindowState.fullScreenOn = false;
    }
}

TEST_CASE("A viewer sees the pointer marker only while another user has the control") {
    MainWindowSession s("{}", 0, 0, 640, 480, true);
    // Role 2 takes the control away, and roles 1, 4 and 0 give it. The steps return to role 2 in
    // between, so each of the three is seen to turn control on and the marker off from the
    // opposite state.
    const struct {
        WPARAM role;
        bool control, marker;
    } steps[] = {{2, false, true}, {1, true, false}, {2, false, true},
                 {4, true, false}, {2, false, true}, {0, true, false}};
    for (const auto& step : steps) {
        INFO("role " << step.role);
        SendMessageW(s.window, WM_USER + 1, step.role, 0);
        CHECK(MainWindowState.hasControl == step.control);
        CHECK(PointerMarkerShown() == step.marker);
    }
}

TEST_CASE("The sharing state sets the sharing items' flag for the owner and the full-screen helper flag") {
    MainWindowSession s("{}", 0, 0, 640, 480, true);
    // The order matters, as the flag remembers. Value 2 for the owner leaves sharingMenuEnabled as
    // it was: false in the first step, but true in the third, after value 1 had set it. A viewer's
    // call or value 0 clears it, and only value 0 sets the helper flag.
    const struct {
        int32_t value;
        bool viewer, menuEnabled, helper;
    } steps[] = {{2, false, false, false},
                 {1, false, true, false},
                 {2, false, true, false},
                 {1, true, false, false},
                 {0, false, false, true}};
    MainWindowState.sharingMenuEnabled = false;
    MainWindowState.fullScreenHelper = false;
    for (const auto& step : steps) {
        INFO("value " << step.value << " viewer " << step.viewer);
        ApplySharingState(step.value, step.viewer);
        CHECK(MainWindowState.sharingState == step.value);
        CHECK(MainWindowState.sharingMenuEnabled == step.menuEnabled);
        CHECK(MainWindowState.fullScreenHelper == step.helper);
    }
    ApplySharingState(0, false);
    // Needed after the call above, because value 0 itself turns the helper flag on, as the last
    // step shows.
    MainWindowState.sharingMenuEnabled = MainWindowState.fullScreenHelper = false;
}

TEST_CASE("Scroll bars: one pixel larger than the client shows both; SB_BOTTOM shows the last row") {
    MainWindowSession s("{}", 0, 0, 600, 400);
    // Works out the outer size from the style without scroll-bar bits, so w x h is the client area
    // before any bars appear. Once bars are shown they take their width out of it, and the visible
    // part is smaller than asked for.
    auto clientTo = [&](int w, int h) {
        RECT r{0, 0, w, h};
        AdjustWindowRect(&r, DWORD(GetWindowLongW(s.window, GWL_STYLE) & ~(WS_HSCROLL | WS_VSCROLL)), FALSE);
        SetWindowPos(s.window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
        Pump();
    };
    // One bit is enough for a yes. The test then reads both bars' scroll information, and scrollX
    // > 0 below shows that the horizontal one really had somewhere to go.
    auto shown = [&] { return (GetWindowLongW(s.window, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL)) != 0; };
    clientTo(600, 400);
    CHECK_FALSE(shown());
    clientTo(599, 399);
    REQUIRE(shown());
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    REQUIRE(GetScrollInfo(s.window, SB_VERT, &info));
    // The range runs from 0 to 399 inclusive for the root's 400 rows.
    CHECK(info.nMax == 399);
    SendMessageW(s.window, WM_VSCROLL, SB_BOTTOM, 0);
    // The last position still shows a full page. With a page of 382 rows it would be 399 - 382 + 1
    // = 18, and the rows 18 to 399 fill the page exactly.
    CHECK(MainWindowState.scrollY == info.nMax - int(info.nPage) + 1);
    // SB_BOTTOM and SB_TOP have the same values as SB_RIGHT and SB_LEFT, so on the horizontal bar
    // they mean the right and left ends.
    SendMessageW(s.window, WM_HSCROLL, SB_BOTTOM, 0);
    REQUIRE(GetScrollInfo(s.window, SB_HORZ, &info));
    CHECK(MainWindowState.scrollX == info.nMax - int(info.nPage) + 1);
    CHECK(MainWindowState.scrollX > 0);
    SendMessageW(s.window, WM_HSCROLL, SB_TOP, 0);
    CHECK(MainWindowState.scrollX == 0);
}

TEST_CASE("Scrolling keeps the watermark's overlay over the client area") {
    MainWindowSession s(R"({"WatermarkShow": 1})", 0, 0, 600, 400);
    // The client is half as wide and high as the 600 x 400 root, which leaves room to scroll a
    // page each way.
    RECT r{0, 0, 300, 200};
    AdjustWindowRect(&r, DWORD(GetWindowLongW(s.window, GWL_STYLE) & ~(WS_HSCROLL | WS_VSCROLL)), FALSE);
    SetWindowPos(s.window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
    Pump();
    HWND overlay = static_cast<HWND>(GetOverlayWindow(s.window));
    REQUIRE(overlay);
    // Gives the overlay's corner relative to the client area. Scrolling a window's contents can
    // carry its children along, so without being put back the overlay would stand at a negative
    // offset here.
    auto origin = [&] {
        RECT o{};
        GetWindowRect(overlay, &o);
        POINT p{o.left, o.top};
        ScreenToClient(s.window, &p);
        return p;
    };
    SendMessageW(s.window, WM_HSCROLL, SB_PAGERIGHT, 0);
    SendMessageW(s.window, WM_VSCROLL, SB_PAGEDOWN, 0);
    REQUIRE(MainWindowState.scrollX > 0);
    REQUIRE(MainWindowState.scrollY > 0);
    CHECK(origin().x == 0);
    CHECK(origin().y == 0);
}

TEST_CASE("Size limits of scaling mode 2") {
    for (const bool limits : {false, true}) {
        INFO("MinimumSize " << limits);
        MainWindowSession s("{}", 0, 2);
        // Changed after the window was made: the limits are worked out each time the message asks
        // for them, not stored at creation.
        AppliedSettings.minimumSize = limits ? 1 : 0;
        MINMAXINFO info{};
        SendMessageW(s.window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        // Adjusting an empty rectangle gives the frame alone. With a frame of 8 x 27 the width's f
        // is 8, and the smallest size with limits is 8 + 200 = 208 wide and 8 + 200 + 27 - 8 = 227
        // high. An odd frame width is rounded down to even in f only.
        RECT r{0, 0, 0, 0};
        AdjustWindowRect(&r, DWORD(RootGeometry.windowStyle), FALSE);
        const int f = (r.right - r.left) & ~1;
        CHECK(info.ptMinTrackSize.x == f + (limits ? 200 : 800));
        CHECK(info.ptMinTrackSize.y == f + (limits ? 200 : 600) + (r.bottom - r.top) - (r.right - r.left));
    }
}

TEST_CASE("Scaling mode 2: the main window is made around the root, which keeps its size, place and drawing") {
    struct Case {
        const char* name;
        int rootWidth, rootHeight;
        int32_t minimumSize;
        int clientWidth, clientHeight;  // the client area, and the root's size, once made
    } cases[] = {
        {"a root that fits and is above the size limits", 900, 700, 1, 900, 700},
        // Without "MinimumSize" the window is at least 800 x 600: the root takes that size at once.
        {"a smaller root without the minimum size", 640, 480, 0, 800, 600},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MainWindowSession s("{}", 0, 2, c.rootWidth, c.rootHeight, false, c.minimumSize);
        // Already when the root's creation message returned, before the server draws into it.
        CHECK(s.createdWidth == c.clientWidth);
        CHECK(s.createdHeight == c.clientHeight);
        RECT client;
        REQUIRE(GetClientRect(s.window, &client));
        CHECK(client.right == c.clientWidth);
        CHECK(client.bottom == c.clientHeight);
        CHECK((GetWindowLongW(s.window, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL)) == 0);
        xs::WindowRecord* root = xs::CurrentRootWindow;
        REQUIRE(root);
        CHECK(root->drawable.width == c.clientWidth);
        CHECK(root->drawable.height == c.clientHeight);
        // The root is drawn at the client area's corner, and drawing into it is not clipped away.
        CHECK(rootOrigin.x == 0);
        CHECK(rootOrigin.y == 0);
        CHECK(MainWindowState.scrollX == 0);
        CHECK(MainWindowState.scrollY == 0);
        // The box's right and lower edges are exclusive, so x2 and y2 equal the client's width and
        // height. A clip list left at the old 640 x 480 would cut off drawing in the rest.
        const xs::Box& e = root->clipList.extents;
        CHECK(xs::RegionNotEmpty(&root->clipList));
        CHECK((e.x1 == 0 && e.y1 == 0 && e.x2 == c.clientWidth && e.y2 == c.clientHeight));
    }
}

TEST_CASE("The auto-scroll marker made from its class paints its icon over the colour key") {
    MainWindowSession s("{}", 0, 0);
    const COLORREF key = RGB(230, 230, 230);
    // As the middle button makes it: the class's own procedure sees WM_CREATE and loads icon 722.
    HWND marker = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW, L"Orvane Auto Scroll Window",
                                  L"Orvane Auto Scroll Window", WS_POPUP | WS_VISIBLE, 40, 40, 25, 25, s.window,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    REQUIRE(marker);
    // Only the colour key is switched on. The 100 is an opacity that has no effect without
    // LWA_ALPHA.
    SetLayeredWindowAttributes(marker, key, 100, LWA_COLORKEY);
    InvalidateRect(marker, nullptr, TRUE);
    // Paints at once, so the pixels are there when they are read below without pumping messages.
    UpdateWindow(marker);
    HDC dc = GetDC(marker);
    int keyed = 0, icon = 0;
    // Sorts each of the 24 x 24 = 576 pixels read into one of two counts. Both must be above 0: no
    // keyed pixel would mean that the background lacks the transparent colour, and no other pixel
    // that the icon was not drawn.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) (GetPixel(dc, x, y) == key ? keyed : icon)++;
    ReleaseDC(marker, dc);
    DestroyWindow(marker);
    CHECK(keyed > 0);
    CHECK(icon > 0);
}

namespace {
// Whether `upper` is above `lower` in the z-order of top-level windows.
bool Above(HWND upper, HWND lower) {
    // Walks from the top downwards, so whichever of the two comes first is the upper one. If
    // neither is met the answer is false.
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        if (w == upper) return true;
        if (w == lower) return false;
    }
    return false;
}

HWND PlainWindow(const wchar_t* title) {
    return CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPED | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}
}  // namespace

// Run alone (its own serial test entry): other tests' windows on the shared display change the z-order.
TEST_CASE("A click into the client activates the main window without raising it, once", "[zorder]") {
    MainWindowSession s("{}", 0, 0);
    HWND other = PlainWindow(L"above");
    REQUIRE(other);
    SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Pump();
    REQUIRE(Above(other, s.window));
    // Stands in for the raise that Windows does as part of an activation. The window can hold it
    // back while it handles the position change, so nothing in the test needs a real click.
    const auto raise = [&] {
        SetWindowPos(s.window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        Pump();
    };
    // A caption click's activation raises as usual.
    SendMessageW(s.window, WM_MOUSEACTIVATE, WPARAM(s.window), MAKELPARAM(HTCAPTION, WM_LBUTTONDOWN));
    raise();
    CHECK(Above(s.window, other));
    SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    Pump();
    SendMessageW(s.window, WM_MOUSEACTIVATE, WPARAM(s.window), MAKELPARAM(HTCLIENT, WM_LBUTTONDOWN));
    // This first raise is the one the client click holds back. The next raise goes through, which
    // shows that the hold is used up and does not pin the window down for good.
    raise();
    CHECK(Above(other, s.window));
    raise();
    CHECK(Above(s.window, other));
    DestroyWindow(other);
}

TEST_CASE("A closing notice hides the main window with its bars; the keyboard hook knows the main window") {
    MainWindowSession s("{}", 0, 0);
    HWND plain = PlainWindow(L"not ours");
    REQUIRE(plain);
    CHECK(KeyboardHookIsClientWindow(s.window));
    CHECK_FALSE(KeyboardHookIsClientWindow(plain));
    CHECK_FALSE(KeyboardHookIsClientWindow(nullptr));
    DestroyWindow(plain);

    ShowWindow(s.window, SW_SHOWNA);
    // The session has no scroll-bar controls of its own at this point, so two are made by hand and
    // stored where the client keeps its handles.
    for (void** bar : {&MainWindowState.hScrollControl, &MainWindowState.vScrollControl})
        *bar = CreateWindowExW(0, L"SCROLLBAR", nullptr, WS_CHILD, 0, 0, 10, 10, s.window, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    // Copied before the call, because HideMainWindowForClose sets the fields to null, and the
    // handles are needed afterwards to ask whether the windows are gone.
    HWND h = static_cast<HWND>(MainWindowState.hScrollControl), v = static_cast<HWND>(MainWindowState.vScrollControl);
    REQUIRE((h && v));
    FullScreenState.showToolbar = 1;
    HideMainWindowForClose();
    CHECK_FALSE(IsWindowVisible(s.window));
    CHECK_FALSE(IsWindow(h));
    CHECK_FALSE(IsWindow(v));
    CHECK(MainWindowState.hScrollControl == nullptr);
    CHECK(MainWindowState.vScrollControl == nullptr);
    CHECK(FullScreenState.showToolbar == 0);
    CHECK(FullScreenToolbarWindow() == nullptr);
    // The switch is global and the closing notice turned it off, so it is turned on again for the
    // tests that follow.
    FullScreenState.showToolbar = 1;
}

namespace {
int Runs = 0;
void Count(void*) { ++Runs; }
}  // namespace

TEST_CASE("WM_USER+25 runs only a registered call, once") {
    MainWindowSession s("{}", 0, 0);
    // What another process could post: a function's address as lParam.
    PostMessageW(s.window, WM_USER + 25, 0, reinterpret_cast<LPARAM>(&Count));
    Pump();
    CHECK(Runs == 0);
    const uint64_t token = RegisterWindowCall(Count, nullptr);
    // Posted twice with one token: the first message runs the call and uses the token up, so the
    // second finds nothing and the count stays at 1.
    PostMessageW(s.window, WM_USER + 25, 0, LPARAM(token));
    PostMessageW(s.window, WM_USER + 25, 0, LPARAM(token));
    Pump();
    CHECK(Runs == 1);
}

DWORD WINAPI RequestRebuild(void*) {
    RequestDisplayOutputRebuild();
    return 0;
}

TEST_CASE("A rebuild of the output asked from another thread runs on the main window's thread") {
    MainWindowSession s("{}", 0, 0);
    CHECK_FALSE(DisplayOutputPending());
    // Takes the screens down in the order the session's destructor uses but keeps the window,
    // which is the state in which an output rebuild counts as pending.
    for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
    xs::CloseScreens();
    xs::ResetPrivates();
    REQUIRE(DisplayOutputPending());
    HANDLE thread = CreateThread(nullptr, 0, RequestRebuild, nullptr, 0, nullptr);
    REQUIRE(thread);
    // The main window's thread handles no messages while it waits here. If the request were sent
    // and not posted, both threads would wait for each other for ever.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CHECK(xs::ScreenCount == 0);  // posted, not run on the asking thread
    Pump();
    CHECK(xs::ScreenCount == 1);
    CHECK_FALSE(DisplayOutputPending());
    // On the window's own thread at once; nothing when nothing is pending.
    xs::CloseScreens();
    xs::ResetPrivates();
    // No Pump between this call and the check: on the window's own thread the rebuild is finished
    // when the call returns.
    RequestDisplayOutputRebuild();
    CHECK(xs::ScreenCount == 1);
    xs::ScreenRecord* before = xs::Screens[0];
    // Nothing is pending now, so the screen record must be the same object as before and not a new
    // one with equal contents.
    RequestDisplayOutputRebuild();
    CHECK(xs::Screens[0] == before);
}

TEST_CASE("A second root (a server reset) makes a new main window and keeps the helper window") {
    MainWindowSession s("{}", 0, 0);
    void* helper = MainWindowState.helperHwnd;
    REQUIRE(helper);
    // The root's record has to go first, as the new creation message uses the same id.
    xs::RemoveResource(RootId, 0);
    REQUIRE(CreateRoot(512, 256) == 0);
    HWND second = static_cast<HWND>(GetMainWindow());
    CHECK(second != s.window);
    CHECK_FALSE(IsWindow(s.window));
    CHECK(MainWindowState.helperHwnd == helper);
    // Hands the new window to the session, whose destructor would otherwise find only the old,
    // dead handle and leave this one open.
    s.window = second;
}

TEST_CASE("Window modes 1 and 2 keep the main window minimised without scroll-bar controls") {
    MainWindowSession s(R"({"AutoHideScrollbar": 2})", 1, 0);
    CHECK(IsIconic(s.window));
    CHECK(MainWindowState.hScrollControl == nullptr);
    // The placement gives the rectangle the window would have when restored, which the window's
    // present rectangle does not tell while it is an icon. The length must be filled in before the
    // call.
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    GetWindowPlacement(s.window, &wp);
    CHECK((wp.rcNormalPosition.right - wp.rcNormalPosition.left) == 0);
}

TEST_CASE("The virtual root follows the root's origin, also after a second root") {
    MainWindowSession s("{}", 1, 0);
    HWND root = static_cast<HWND>(MainWindowState.virtualRoot);
    REQUIRE(root);
    for (int round = 0; round < 2; ++round) {
        INFO("round " << round);
        // Pushes the virtual root away from the root's origin, so that only the geometry callback
        // can bring it back to RootRect. The second round does the same with the callback that the
        // new root registered.
        SetWindowPos(root, nullptr, 7, 9, 20, 20, SWP_NOZORDER | SWP_NOACTIVATE);
        UpdateRootGeometry(kRootLocalChange);
        RECT r{};
        GetWindowRect(root, &r);
        CHECK(r.left == RootRect.x);
        CHECK(r.top == RootRect.y);
        // A server reset: the callback lists go, the next root puts the mover back (once).
        xs::RemoveResource(RootId, 0);
        xs::DeleteAllCallbackLists();
        REQUIRE(CreateRoot(640, 480) == 0);
        s.window = static_cast<HWND>(GetMainWindow());
        REQUIRE(MainWindowState.virtualRoot == root);  // reused
    }
    // A root made again without a reset keeps a single mover.
    xs::RemoveResource(RootId, 0);
    REQUIRE(CreateRoot(640, 480) == 0);
    s.window = static_cast<HWND>(GetMainWindow());
    REQUIRE(xs::RootGeometryCallbacks);
    int movers = 0;
    for (xs::CallbackNode* n = xs::RootGeometryCallbacks->head; n; n = n->next)
        movers += n->func == xs::VirtualRootMover;
    CHECK(movers == 1);
}

TEST_CASE("The status icon follows \"ShowServerStatus\"; the main icon hides a multiple-window session") {
    {
        // Starts with the icon off by its setting, then goes through adding, changing and removing
        // it. The last update comes with showServerStatus still off and must not bring the icon
        // back.
        MainWindowSession s(R"({"PerformanceShowIcon": 0})", 0, 0);
        CHECK_FALSE(MainWindowState.statusIconShown);
        UpdateStatusTrayIcon(s.window, 10.5);
        CHECK(MainWindowState.statusIconShown);
        UpdateStatusTrayIcon(s.window, 60);  // modified
        CHECK(MainWindowState.statusIconShown);
        MainWindowState.showServerStatus = false;
        UpdateStatusTrayIcon(s.window, 60);
        CHECK_FALSE(MainWindowState.statusIconShown);
        UpdateStatusTrayIcon(s.window, 60);  // not added again
        CHECK_FALSE(MainWindowState.statusIconShown);
        // Single-window mode has no main icon: the window stays.
        SendMessageW(s.window, WM_SYSCOMMAND, 34162, 0);
        CHECK(IsWindowVisible(s.window));
        CHECK_FALSE(MainWindowState.trayIconShown);
    }
    {
        MainWindowSession s(R"({"PerformanceShowIcon": 0})", 1, 0);
        ShowWindow(s.window, SW_SHOWMINIMIZED);
        // The same command works as a switch: it puts the main icon in the notification area and
        // hides the window, and sent again below it removes the icon and shows the window.
        SendMessageW(s.window, WM_SYSCOMMAND, 34162, 0);
        CHECK(MainWindowState.trayIconShown);
        CHECK_FALSE(IsWindowVisible(s.window));
        CHECK(SettingsGetInt("HideMainIcon", 0) == 1);  // stored while the setting is unconfigured
        CHECK(ItemState(s.system(), 34162) == Checked);
        SendMessageW(s.window, WM_SYSCOMMAND, 34162, 0);
        CHECK_FALSE(MainWindowState.trayIconShown);
        CHECK(IsWindowVisible(s.window));
    }
    {
        // The end of a session takes both icons away; once the window's destruction has taken them,
        // a second removal finds nothing to do.
        MainWindowSession s(R"({"PerformanceShowIcon": 0})", 1, 0);
        ShowWindow(s.window, SW_SHOWMINIMIZED);
        SendMessageW(s.window, WM_SYSCOMMAND, 34162, 0);
        UpdateStatusTrayIcon(s.window, 10.5);
        REQUIRE(MainWindowState.trayIconShown);
        REQUIRE(MainWindowState.statusIconShown);
        // Besides the icons this brings the hidden window back, since without its icon the user
        // would have no way to reach it.
        RemoveSessionTrayIcons();
        CHECK_FALSE(MainWindowState.trayIconShown);
        CHECK_FALSE(MainWindowState.statusIconShown);
        CHECK(IsWindowVisible(s.window));
        SendMessageW(s.window, WM_SYSCOMMAND, 34162, 0);
        UpdateStatusTrayIcon(s.window, 10.5);
        // Here the window's own destruction removes the icons and clears both flags. The session's
        // destructor then finds no window and skips its DestroyWindow.
        DestroyWindow(s.window);
        CHECK_FALSE(MainWindowState.trayIconShown);
        CHECK_FALSE(MainWindowState.statusIconShown);
        RemoveSessionTrayIcons();
        CHECK_FALSE(MainWindowState.statusIconShown);
    }
}

namespace {

// A text as the session layer posts it to the main window (malloc'd UTF-16, freed by the window).
uintptr_t Posted(const std::u16string& text) {
    // Allocated with malloc because the receiver calls free on it. One unit is added for the
    // closing zero, and the size counts UTF-16 units, not characters.
    auto* copy = static_cast<char16_t*>(malloc((text.size() + 1) * sizeof(char16_t)));
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    return reinterpret_cast<uintptr_t>(copy);
}

}  // namespace

TEST_CASE("The main window's dialog commands and messages open the session's dialogs") {
    MainWindowSession s("{}", 0, 0);
    const struct {
        UINT message;
        uintptr_t wParam;
        uintptr_t lParam;
        const char* call;
    } cases[] = {
        {WM_COMMAND, 158, 0, "aboutWindow"},
        {WM_SYSCOMMAND, 641, 0, "aboutWindow"},
        {WM_SYSCOMMAND, 637, 0, "serverReset 289"},
        {WM_SYSCOMMAND, 34402, 0, "performancePanel show"},
        {WM_COMMAND, 557, 0, "showTransferDialog"},
        {WM_USER + 12, Posted(u"-request"), Posted(u"root"), "shadowRequest [-request] [root]"},
        {WM_USER + 33, Posted(u"bob:work"), Posted(u"work \u00e9"), "joinRequest [bob:work] [work \xc3\xa9]"},
        {10224, 0, 0, "inactivityCountdown"},
        {10225, 0, 0, "graphicsWarning"},
        {20120, 0, 0, "usbNotice 34417"},
    };
    for (const auto& c : cases) {
        INFO(c.call);
        SessionWindow().calls.clear();
        SendMessageW(s.window, c.message, WPARAM(c.wParam), LPARAM(c.lParam));
        CHECK(SessionWindow().named(c.call).size() == 1);
    }
    // Without the "Device Redirection" pop-up its ids are no commands.
    SessionWindow().calls.clear();
    for (const WPARAM id : {20000, 20031, 20100}) SendMessageW(s.window, WM_COMMAND, id, 0);
    CHECK(SessionWindow().named("usbNotice").empty());
    // The notification-area icons: the main icon's menu, the status icon's panel (unless the
    // settings keep the panel out of the tray).
    SessionWindow().calls.clear();
    SendMessageW(s.window, TrayNotifyMessage, 0, WM_RBUTTONDOWN);
    SendMessageW(s.window, StatusNotifyMessage, 0, WM_LBUTTONDOWN);
    CHECK(SessionWindow().named("trayMenu").size() == 1);
    CHECK(SessionWindow().named("performancePanel show").size() == 1);
    // The 33 is the JSON's length in bytes without the closing zero and has to change with the
    // text.
    REQUIRE(SettingsStoreReplaceJson("{\"PerformancePanelShowInTray\": 0}", 33));
    SendMessageW(s.window, StatusNotifyMessage, 0, WM_LBUTTONDOWN);
    // The record was not cleared since the check above, so a count still at 1 means that this
    // second click opened no panel.
    CHECK(SessionWindow().named("performancePanel show").size() == 1);

    // While a close decision holds the thread, a command opens nothing.
    SessionWindow().calls.clear();
    CloseInProgressFlag.store(true);
    SendMessageW(s.window, WM_SYSCOMMAND, 641, 0);
    CloseInProgressFlag.store(false);
    CHECK(SessionWindow().named("aboutWindow").empty());
}

namespace {

std::vector<std::pair<std::string, uint32_t>> Boxes;
// Answers at once with IDOK. A real message box would run its own message loop and stop the test
// until someone pressed a button.
int32_t NotedBox(const char* text, uint32_t flags) {
    Boxes.emplace_back(text, flags);
    return IDOK;
}

std::vector<std::vector<HWND>> CopiedLists;
LRESULT CALLBACK ListReceiver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (data->dwData == 0) {
            const HWND* first = static_cast<const HWND*>(data->lpData);
            // The data belongs to the sender and is valid only during the message, so the handles
            // are copied out. Their number comes from the byte count: two handles of 8 bytes make
            // cbData 16.
            CopiedLists.emplace_back(first, first + data->cbData / sizeof(HWND));
        }
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

TEST_CASE("A text message shows with links or in a plain box, with the icon of its flags") {
    MainWindowSession s("{}", 0, 0);
    // The hooks are global. One entry of a copy is replaced, the others keep working, and the
    // saved set goes back at the end.
    const DesktopUiHooks saved = GetDesktopUiHooks();
    DesktopUiHooks hooks = saved;
    hooks.messageBoxUtf8 = NotedBox;
    SetDesktopUiHooks(hooks);
    const std::string linked = "See <a href=\"https://example.org/\">the notes</a>.";
    const struct {
        WPARAM flags;
        const char* text;
        std::string link;  // the link box's note, or empty for a plain box
        uint32_t icon;     // the plain box's flags
    } cases[] = {
        {0x10, linked.c_str(), "linkMessage 32513 [" + linked + "]", 0},
        {0x20, linked.c_str(), "linkMessage 32515 [" + linked + "]", 0},
        {0, linked.c_str(), "linkMessage 32516 [" + linked + "]", 0},
        {0x10, "Plain", "", MB_ICONHAND},
        {0x20, "Plain", "", MB_ICONEXCLAMATION},
        {0, "Plain", "", MB_ICONINFORMATION},
    };
    for (const auto& c : cases) {
        INFO(c.flags << " " << c.text);
        SessionWindow().calls.clear();
        Boxes.clear();
        // The text is a literal or a string of the test, so it stays the sender's and is not freed
        // by the window, unlike the allocated texts of the join and shadow requests.
        SendMessageW(s.window, WM_USER + 11, c.flags, LPARAM(c.text));
        if (c.link.empty()) {
            CHECK(SessionWindow().named("linkMessage").empty());
            CHECK(Boxes == std::vector<std::pair<std::string, uint32_t>>{{c.text, c.icon}});
        } else {
            CHECK(SessionWindow().named(c.link).size() == 1);
            CHECK(Boxes.empty());
        }
    }
    SetDesktopUiHooks(saved);
}

TEST_CASE("WM_USER+23 sends the X top-levels' window handles to the asking window") {
    MainWindowSession s("{}", 0, 0);
    WNDCLASSW c{};
    c.lpfnWndProc = ListReceiver;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"TopLevelListReceiver";
    RegisterClassW(&c);
    HWND receiver = CreateWindowExW(0, L"TopLevelListReceiver", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    REQUIRE(receiver);
    CopiedLists.clear();
    // None yet: nothing is sent.
    CHECK(SendMessageW(s.window, WM_USER + 23, WPARAM(receiver), 0) == 1);
    CHECK(CopiedLists.empty());
    // Two top-levels, each on a native window.
    std::vector<HWND> natives;
    for (const uint32_t id : {RootId + 1, RootId + 2}) {
        const uint8_t create[23] = {uint8_t(id),
                                    uint8_t(id >> 8),
                                    uint8_t(id >> 16),
                                    uint8_t(id >> 24),
                                    uint8_t(RootId),
                                    uint8_t(RootId >> 8),
                                    uint8_t(RootId >> 16),
                                    uint8_t(RootId >> 24),
                                    0,
                                    10,
                                    0,
                                    10,
                                    0,
                                    100,
                                    0,
                                    80,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
        REQUIRE(HandleCreateWindow(create, sizeof create) == 0);
        xs::WindowRecord* top = LookupWindowId(id);
        REQUIRE(top);
        HWND native = CreateWindowExW(0, L"TopLevelListReceiver", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        REQUIRE(native);
        // The native window is attached by hand, so the test and not the server owns it.
        top->hwnd = native;
        natives.push_back(native);
    }
    CHECK(SendMessageW(s.window, WM_USER + 23, WPARAM(receiver), 0) == 1);
    REQUIRE(CopiedLists.size() == 1);
    std::vector<HWND> got = CopiedLists[0];
    // Both lists are sorted because the test does not depend on the order in which the handles are
    // sent.
    std::sort(got.begin(), got.end());
    std::sort(natives.begin(), natives.end());
    CHECK(got == natives);
    // Must come before the native windows are destroyed, so that no server record still names a
    // dead window when the session removes its resources.
    for (xs::WindowRecord* w = xs::CurrentRootWindow->firstChild; w; w = w->nextSib) w->hwnd = nullptr;
    for (HWND n : natives) DestroyWindow(n);
    DestroyWindow(receiver);
}

namespace {

std::vector<UsbLibDevice> UsbDevices;
bool ListUsbDouble(std::vector<UsbLibDevice>* out) {
    *out = UsbDevices;
    return true;
}
bool NoDriverNeeded(uint16_t, uint16_t) { return false; }
bool PresentUsbDouble(std::vector<UsbPresentDevice>* out) {
    // Devices 1 and 3 have the same hardware id and differ only in their port key, which lets the
    // test show that a binding by port key ticks the right one of two equal devices.
    for (uint16_t key = 1; key <= 3; ++key) {
        UsbPresentDevice d;
        d.portKey = key;
        d.hasHardwareId = true;
        d.hardwareId = key == 2 ? "USB\\VID_046D&PID_C52B&REV_1201" : "USB\\VID_0781&PID_5567&REV_0100";
        out->push_back(d);
    }
    return true;
}
std::vector<uint32_t> UsbRecords;
bool UsbAttachDouble(const UsbDriverTableEntry&) {
    // Leaves a mark for each attach, so that the test can tell that a menu click led to exactly
    // one.
    UsbRecords.push_back(13);
    return true;
}

UsbLibDevice UsbDevice(uint16_t vendor, uint16_t product, const char* maker, const char* name) {
    UsbLibDevice d;
    d.vendorId = vendor;
    d.productId = product;
    d.apiType = kUsbApiGeneric;
    d.subApiType = kUsbSubApiGeneric;
    d.manufacturer = maker;
    d.product = name;
    return d;
}

}  // namespace

TEST_CASE("The USB pop-up shows the device list, ticked and grayed, refreshed when a menu opens") {
    // The doubles are installed before the session is made, since building its menus already asks
    // for the device list.
    SetUsbLibHooks({ListUsbDouble, NoDriverNeeded});
    UsbDriverModeHooks driver;
    driver.presentDevices = PresentUsbDouble;
    driver.attach = UsbAttachDouble;
    SetUsbDriverModeHooks(driver);
    ResetUsbDeviceLists();
    UsbDevices.clear();
    {
        // Channel mode: the pop-up only with its three settings.
        MainWindowSession s(R"({"DevicesUsbDevRedirect": 1, "DevicesUsbDevRedirectUserSelect": 1,
                                "DirectWindowsAccess": 1})",
                            0, 0);
        HMENU usb = Popup(s.system(), "Device Redirection");
        REQUIRE(usb);
        CHECK(UsbDevicesMenu() == usb);
        CHECK(ItemText(usb, 20000) == "No Supported Devices");
        CHECK(ItemState(usb, 20000) == Grey);
        CHECK(ItemText(usb, 20100) == "Manage Redirection Driver");
        SessionWindow().calls.clear();
        SendMessageW(s.window, WM_COMMAND, 20100, 0);
        CHECK(SessionWindow().named("usbNotice 34425").size() == 1);

        UsbDevices = {UsbDevice(0x0781, 0x5567, "SanDisk", "Cruzer Blade"),
                      UsbDevice(0x0483, 0x5740, "STMicroelectronics", "Virtual COM Port")};
        SendMessageW(s.window, WM_INITMENUPOPUP, WPARAM(usb), 0);
        // Two devices and two further entries. With one device left the count below is 3.
        CHECK(GetMenuItemCount(usb) == 4);
        CHECK(ItemText(usb, 20000) == "(0781:5567) SanDisk Cruzer Blade");
        CHECK(ItemText(usb, 20001) == "(0483:5740) STMicroelectronics Virtual COM Port");
        CHECK(ItemState(usb, 20000) == Plain);

        SetUsbRedirectedByVidPid(0x0483, 0x5740, 1);
        UsbDevices.clear();  // a redirected entry stays when its device is gone from libusb's list
        // The list is read again only when a menu opens. The remaining device moves up from id
        // 20001 to 20000, as the ids follow the place in the present list and do not stay with a
        // device.
        SendMessageW(s.window, WM_INITMENUPOPUP, WPARAM(usb), 0);
        CHECK(GetMenuItemCount(usb) == 3);
        CHECK(ItemText(usb, 20000) == "(0483:5740) STMicroelectronics Virtual COM Port");
        CHECK(ItemState(usb, 20000) == Checked);
        // Without a channel manager the pop-up itself is grayed in channel mode.
        int at = -1;
        // The pop-up's own state can only be asked for by position, so its place in the system
        // menu is found by comparing handles.
        for (int i = 0; i < GetMenuItemCount(s.system()); ++i)
            if (GetSubMenu(s.system(), i) == usb) at = i;
        REQUIRE(at >= 0);
        CHECK((GetMenuState(s.system(), UINT(at), MF_BYPOSITION) & MF_GRAYED) != 0);
    }
    {
        MainWindowSession s(R"({"USBDevicesExpose": 1})", 0, 0);
        // The lists are emptied and the applied setting changed after the session was made, so the
        // menus must be built again to switch the pop-up to driver mode.
        ResetUsbDeviceLists();
        AppliedSettings.usbRedirection = 1;
        BuildClientMenus(s.window);
        HMENU usb = Popup(s.system(), "Device Redirection");
        REQUIRE(usb);
        CHECK(ItemText(usb, 20001) == "(046D:C52B) Logitech, Inc. Unifying Receiver");
        // Driver mode: the pop-up stays usable without a channel manager.
        SendMessageW(s.window, WM_INITMENUPOPUP, WPARAM(usb), 0);
        for (int i = 0; i < GetMenuItemCount(s.system()); ++i)
            if (GetSubMenu(s.system(), i) == usb)
                CHECK((GetMenuState(s.system(), UINT(i), MF_BYPOSITION) & MF_GRAYED) == 0);
        UsbRecords.clear();
        SendMessageW(s.window, WM_COMMAND, 20001, 0);
        CHECK(UsbRecords == std::vector<uint32_t>{13});
        // The click attached the device, and the tick is checked after the menu is opened again,
        // when the items are refreshed.
        SendMessageW(s.window, WM_INITMENUPOPUP, WPARAM(usb), 0);
        CHECK(ItemState(usb, 20001) == Checked);
        // A bind by port key ticks its device at the next opening.
        SetDriverTableRedirected(3, 1);
        SendMessageW(s.window, WM_INITMENUPOPUP, WPARAM(usb), 0);
        CHECK(ItemState(usb, 20002) == Checked);
        CHECK(ItemState(usb, 20000) == Plain);
    }
    SetUsbLibHooks({});
    SetUsbDriverModeHooks({});
    ResetUsbDeviceLists();
}

TEST_CASE("A touch point on the main window goes to the server at its client position") {
    MainWindowSession s("{}", 0, 0);
    CurrentWriter current;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    // Wine makes no pointer messages and knows no pointers: pointer 3 lies 10 pixels right of and
    // 5 below the client area's corner.
    const TopLevelHooks saved = GetTopLevelHooks();
    TopLevelHooks h = saved;
    // Static because the hook below is a lambda without captures, which can use a static variable
    // but not a local one.
    static POINT corner{0, 0};
    ClientToScreen(s.window, &corner);
    h.pointerLocation = [](uint32_t id, int32_t* x, int32_t* y) {
        *x = corner.x + 10, *y = corner.y + 5;
        return id == 3;
    };
    SetTopLevelHooks(h);
    AppliedSettings.sendTouchEventsToX = 1;
    current.drain();
    CHECK(SendMessageW(s.window, WM_POINTERDOWN, MAKEWPARAM(3, 0), 0) == 0);
    std::vector<std::string> sent = current.drain();
    REQUIRE(sent.size() == 1);
    // Low byte first: 03 00 00 00 is pointer 3, and the last four bytes, 0A 00 05 00, are 10 and
    // 5, the position inside the client area and not the one on the screen.
    CHECK(sent[0].find("03 00 00 00 12 00 0A 00 05 00") != std::string::npos);
    SendMessageW(s.window, WM_POINTERUP, MAKEWPARAM(4, 0), 0);  // an unknown pointer
    CHECK(current.drain().empty());
    AppliedSettings.sendTouchEventsToX = 0;
    SetTopLevelHooks(saved);
    ZelInputState::setCurrent(nullptr);
}

namespace {
std::vector<std::string> LatencyLines;
void RecordLatencyLine(const char* line) { LatencyLines.emplace_back(line); }
}  // namespace

TEST_CASE("With \"MeasureLatency\" the L key in the main window arms the probe; the frame after the marker reports") {
    MainWindowSession s("{}", 0, 0);
    CurrentWriter current;
    ZelInputState input;
    ZelInputState::setCurrent(&input);
    const ImageTraceHooks saved = GetImageTraceHooks();
    ImageTraceHooks hooks = saved;
    hooks.debugOutput = RecordLatencyLine;
    SetImageTraceHooks(hooks);
    LatencyProbe = LatencyProbeRecord();
    LatencyLines.clear();
    MeasureLatency = 1;
    // The low word of lParam is a repeat count of 1, and 0x26 above it is the scan code of the L
    // key.
    SendMessageW(s.window, WM_KEYDOWN, 'L', 0x00260001);
    CHECK(LatencyProbe.armed);
    CHECK(LatencyProbe.counterFrequency > 0);
    // The image path drew one image, then the one with the marker.
    LatencyProbe.missed = 1;
    LatencyProbe.armed = false;
    LatencyProbe.found = true;
    RefreshFrame();
    REQUIRE(LatencyLines.size() == 1);
    // Both start at -1, so a value that sscanf did not fill in fails the checks below.
    double ms = -1;
    int extra = -1;
    CHECK(std::sscanf(LatencyLines[0].c_str(), "Input to blit latency: %lfms (%d extra frames)", &ms, &extra) == 2);
    CHECK(ms >= 0);
    CHECK(ms < 60000);
    CHECK(extra == 1);
    CHECK(LatencyLines[0].back() == '\n');
    // The first frame after the marker used the result up, so another frame adds no second line.
    RefreshFrame();
    CHECK(LatencyLines.size() == 1);
    MeasureLatency = 0;
    LatencyProbe = LatencyProbeRecord();
    SetImageTraceHooks(saved);
    ZelInputState::setCurrent(nullptr);
}

namespace {
std::vector<std::pair<HWND, int32_t>> DesktopMoves;
void RecordDesktopMove(void* hwnd, int32_t index) { DesktopMoves.emplace_back(static_cast<HWND>(hwnd), index); }
}  // namespace

TEST_CASE("A new root's main window goes back to the Windows virtual desktop saved for the root's id") {
    TempFolder folder;
    const TopLevelHooks saved = GetTopLevelHooks();
    TopLevelHooks h = saved;
    h.moveWindowToDesktopIndex = RecordDesktopMove;
    SetTopLevelHooks(h);
    DisplayEnvironment.windows10 = 1;
    struct Case {
        const char* name;
        // Pairs of a window id and a desktop index. In {6, 1, RootId, 3} the second pair belongs
        // to the root, so the window is moved to desktop 3 and the pair of window 6 is left alone.
        std::vector<int64_t> saved;  // "vdWinList" of the window-state file
        int32_t saveVirtualDesktop;
        std::vector<int32_t> moves;
    } cases[] = {
        {"saved for the root", {6, 1, RootId, 3}, 1, {3}},
        {"another window's only", {6, 1}, 1, {}},
        {"applied before: also with the setting off", {RootId, 2}, 0, {2}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // Clears what the previous case left in memory, so that each case takes its pairs only
        // from the list it writes itself.
        WindowModeSwitchResetForTest();
        SaveVirtualDesktop = c.saveVirtualDesktop;
        DesktopMoves.clear();
        // The session's settings replace the store: its folder and window-state file are set after.
        {
            REQUIRE(SettingsStoreReplaceJson("{}", 2));
            SetSettingsDirectory(folder.path.c_str());
            SetSessionServerName("host", 3);
            WindowStateSetIntArray("vdWinList", c.saved.data(), c.saved.size());
        }
        // Making the root makes the main window, and the move happens within that, so the list
        // above must be written before this line.
        MainWindowSession s("{}", 0, 0);
        std::vector<int32_t> moves;
        for (const auto& [hwnd, index] : DesktopMoves) {
            CHECK(hwnd == s.window);
            moves.push_back(index);
        }
        CHECK(moves == c.moves);
    }
    // The hook, the setting and the Windows 10 mark are global and are all put back, so that later
    // sessions do not try to move their windows.
    SaveVirtualDesktop = 1;
    DisplayEnvironment.windows10 = 0;
    WindowModeSwitchResetForTest();
    SetTopLevelHooks(saved);
}
