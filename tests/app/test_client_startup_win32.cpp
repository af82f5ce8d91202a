// The program's start-up under Wine: every slot the session road needs is filled, every window
// class holds its own procedure and every run-time seam the program's members.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>

#include "devices/ChannelPlatform.h"
#include "devices/DeviceRedirectManager.h"
#include "devices/UsbDeviceList.h"
#include "devices/UsbDriverInterface.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/Ime.h"
#include "display/InitDisplay.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "display/PresenterGl.h"
#include "display/TopLevelNative.h"
#include "display/WindowControl.h"
#include "display/XWindowsWin32.h"
#include "foundation/network/NetPlatform.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "platform/CaptureDevices.h"
#include "platform/RemoteSession.h"
#include "platform/Spaceball.h"
#include "platform/UsbDriver.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/ZelDispatcher.h"
#include "app/ClientStartup.h"
#include "render/AnimCursor.h"
#include "render/OverlayDriver.h"
#include "shell/LaunchCommandLine.h"
#include "shell/MessageBoxes.h"
#include "shell/SettingsApplier.h"
#include "shell/ZelInputState.h"
#include "transfer/DragDrop.h"
#include "xserver/Resource.h"

namespace {

// The title of the first box of this process showing `text`, read on another thread, which then
// presses its OK.
struct BoxTitle {
    // The whole label text has to equal this for a box to count. TitleOfBox reads the label into
    // 256 units including the terminator, so at most 255 characters can be compared.
    const char16_t* text;
    // UTF-8 copy of the caption. It stays empty both for a blank title and when no box was seen,
    // so read it together with found.
    std::string title;
    // Set after title has been stored. It ends the polling in ReadBoxTitle and tells the test that
    // title holds a real result.
    bool found = false;
};

// EnumWindows callback: TRUE moves on to the next top-level window, FALSE ends the walk. A window
// is skipped until process, class, visibility and label text match; then its title is stored and
// its OK is pressed, which lets the blocked ShowMessageBox call return.
BOOL CALLBACK TitleOfBox(HWND window, LPARAM parameter) {
    auto* seen = reinterpret_cast<BoxTitle*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // The class buffer may cut a long name to 15 characters, which cannot make it equal to the
    // six-character name compared below. The text buffer serves twice, first for the label and
    // then for the title.
    WCHAR name[16] = {}, text[256] = {};
    GetClassNameW(window, name, 16);
    // EnumWindows also yields windows of other processes, hence the process test. "#32770" is the
    // system's dialog class, which message boxes use. A box that exists but is not yet visible is
    // passed over and picked up by a later poll.
    if (process != GetCurrentProcessId() || lstrcmpW(name, L"#32770") != 0 || !IsWindowVisible(window)) return TRUE;
    // The message is matched, not the title, because the title is the thing under test and may be
    // blank.
    HWND label = GetDlgItem(window, 0xFFFF);
    // GetWindowTextW returns 0 for an empty label as well as for a failure, so both count as no
    // match.
    if (!label || !GetWindowTextW(label, text, 256) || lstrcmpW(text, reinterpret_cast<LPCWSTR>(seen->text)) != 0)
        return TRUE;
    // A blank caption gives n == 0 and so an empty string, which is the result the empty-caption
    // row expects. The clamp keeps a negative count from turning into a huge size_t.
    const int n = GetWindowTextW(window, text, 256);
    seen->title = WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(n > 0 ? n : 0));
    seen->found = true;
    // Same message as a click on OK, so the box returns IDOK. Posting returns at once and leaves
    // the handling to the box's own message loop on the test's thread.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return FALSE;
}

// Thread body that polls because the box does not exist yet when the thread starts. 1000 tries
// with 10 ms between them give about ten seconds before it gives up. The exit code is 0 either
// way; the outcome is in found.
DWORD WINAPI ReadBoxTitle(void* parameter) {
    auto* seen = static_cast<BoxTitle*>(parameter);
    for (int i = 0; i < 1000 && !seen->found; ++i) {
        EnumWindows(TitleOfBox, reinterpret_cast<LPARAM>(seen));
        if (!seen->found) Sleep(10);
    }
    return 0;
}

}  // namespace

// The TLS layer's state (network library; its header is not for Win32 files).
bool TlsReady();
int32_t TlsPinLength();

// Reads the table directly and does no start-up of its own. Opcodes 87 and 88 in the list are the
// two that the font test further down calls through the same table.
TEST_CASE("the program's handler table names the built handlers and the stub everywhere else") {
    // The core's and GLX's, then the display layer's.
    for (int op : {3,  4,  5,  84, 87, 88, 100, 101, 1,  2,  10, 11, 12, 13, 14, 15, 16, 17, 18,  21,  22,
                   23, 25, 27, 51, 55, 57, 58,  59,  60, 63, 64, 69, 72, 73, 75, 77, 85, 91, 123, 124, 125}) {
        // Catch prints this beside a failed check in the same scope; without it a failure in the
        // loop would not say which opcode was missing.
        INFO(op);
        CHECK(MorvoHandlerTable[op] != MorvoNoHandler);
    }
    for (int op : {0, 6, 20, 127}) CHECK(MorvoHandlerTable[op] == MorvoNoHandler);
}

// Runs in a fixed order: empty the hooks, prepare a settings folder and make it current, note the
// Win32 installers' members, empty the hooks again, start up, check, then undo the folder and the
// hooks.
TEST_CASE("after start-up the session hooks are set") {
    // Emptied first so that hooks left by another test case cannot stand in for ones the start-up
    // should set.
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});

    // The start directory holds the user's settings file, read at start-up.
    char folder[MAX_PATH], previous[MAX_PATH];
    // The path returned by GetTempPathA ends in a backslash, so the folder name can be appended
    // directly.
    REQUIRE(GetTempPathA(MAX_PATH, folder));
    strcat(folder, "kvlc-startup-test");
    // The result is not required because the folder may be left from an earlier run. If it is
    // missing altogether, SetCurrentDirectoryA below fails the test.
    CreateDirectoryA(folder, nullptr);
    // Kept so the working directory can be put back at the end; Windows does not remove a folder
    // that is a process's current directory.
    REQUIRE(GetCurrentDirectoryA(MAX_PATH, previous));
    REQUIRE(SetCurrentDirectoryA(folder));
    // CREATE_ALWAYS replaces a settings file from an earlier run. The share mode of 0 blocks other
    // opens while this handle is held, so it must be closed before ClientStartup reads the file.
    HANDLE file = CreateFileA("settings.jcfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    const char text[] = "{\"StartupProbe\": 7}";
    DWORD written = 0;
    // The size leaves out the string's terminating zero: 19 bytes of JSON are written, not 20.
    WriteFile(file, text, DWORD(sizeof text - 1), &written, nullptr);
    CloseHandle(file);

    // What the Win32 installers alone would set: start-up sets the program's own members over it.
    InstallSessionWin32Hooks();
    // Both addresses are kept for comparison after ClientStartup. Finding them again would mean
    // that the start-up left the Win32 installer's members in place.
    int32_t (*const win32DesktopBox)(const char*, uint32_t) = GetDesktopUiHooks().messageBoxUtf8;
    std::string (*const win32Loader)(uint32_t) = GetDesktopUiHooks().loadString;
    // Emptied a second time, since the installer has just filled them; the non-null checks below
    // would otherwise pass without the start-up doing its part.
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetDesktopUiHooks(DesktopUiHooks());

    MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server 127.0.0.1:5999 -certfp 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff -lang deu");
    ClientStartup(&info);

    const SessionPlatformHooks& ui = GetSessionPlatformHooks();
    CHECK(ui.messageBox != nullptr);
    // An empty member would differ from the Win32 address too, so these two inequalities prove a
    // replacement only together with the non-null checks on the same members further down.
    CHECK(GetDesktopUiHooks().messageBoxUtf8 != win32DesktopBox);
    CHECK(GetDesktopUiHooks().loadString != win32Loader);
    CHECK(ui.postQuit != nullptr);
    CHECK(ui.stopThreads != nullptr);
    CHECK(ui.readDesktopMachine != nullptr);
    {
        // A write failure is reported once, even after a server notice; later ones are discarded.
        static int reported;
        // The counter is static so that the lambda can use it without a capture; a lambda with
        // captures would not convert to a plain function pointer.
        reported = 0;
        SetLibraryExceptionReporter([](LibraryException* e, void*) {
            ++reported;
            // The reporter owns the exception it receives. Each one is created with new in the
            // loop below.
            delete e;
        });
        // The connection must start as not lost for the first failure to be reported. The server
        // notice is set as well, to show that it does not suppress that report.
        ConnectionLost.store(false);
        TheDesktopEndReasons().terminatedByServer.store(true);
        // Two failures in a row: the first brings the counter to 1 and leaves ConnectionLost true,
        // the second must leave the counter at 1.
        for (int i = 0; i < 2; ++i)
            HandleWriteConnectionFailure(new LibraryException(LibraryException::SocketIo, "host", __FILE__, __LINE__),
                                         nullptr);
        CHECK(reported == 1);
        CHECK(ConnectionLost.load());
        // The reporter, the end reasons and the lost flag outlive this block, so each is put back
        // before the remaining checks.
        SetLibraryExceptionReporter(nullptr);
        TheDesktopEndReasons().clear();
        ConnectionLost.store(false);
    }
    CHECK(GetWQPPlatformHooks().leftButtonDown != nullptr);
    {
        // USB driver mode reaches the list: on this machine without the drivers the table is
        // empty, a menu attach asks for the drivers and no bind can mark anything.
        const UsbDriverModeHooks usb = GetUsbDriverModeHooks();
        // The inner parentheses make the && chain one bool, because Catch cannot take such an
        // expression apart. A failure therefore does not name the empty member. The same form is
        // used for the longer hook lists below.
        CHECK((usb.presentDevices && usb.attach && usb.detach && usb.monitorDriverPresent));
        CHECK(GetUsbDriverTableHooks().setRedirected == SetDriverTableRedirected);
        // Starts from empty lists so that the refresh alone decides what the table holds; the
        // reset at the end of the block undoes it for later tests. The refresh is expected to
        // return true even though it finds no device.
        ResetUsbDeviceLists();
        CHECK(RefreshUsbDriverModeList());
        CHECK(GetUsbDriverTable().empty());
        CHECK_FALSE(usb.monitorDriverPresent());
        ResetUsbDeviceLists();
    }
    CHECK(GetLibraryExceptionReportServices().messageBox != nullptr);
    const DesktopUiHooks desktopUi = GetDesktopUiHooks();
    CHECK(desktopUi.messageBoxUtf8 != nullptr);
    CHECK(desktopUi.loadString != nullptr);
    CHECK(desktopUi.clientLog != nullptr);
    CHECK(LogSink.load() != nullptr);
    CHECK(TlsReady());
    // The -certfp value has 64 hex digits, two to a byte, which makes 32 bytes.
    CHECK(TlsPinLength() == 32);
    CHECK(info.server == "127.0.0.1:5999");
    char lang[8];
    GetLaunchLanguage(lang);
    CHECK(std::string(lang) == "deu");
    // The value 7 exists in the file written above, and the fallback is 0, so a start-up that
    // missed the file would show here.
    CHECK(SettingsGetInt("StartupProbe", 0) == 7);
    // Searches for the folder name instead of comparing the full path, as the part before it
    // depends on the machine's temporary directory.
    CHECK(SettingsDirectory().find("kvlc-startup-test") != std::string::npos);
    // Must come before RemoveDirectoryA, and the file must be deleted before it too, since only an
    // empty folder that is not in use can be removed.
    SetCurrentDirectoryA(previous);
    DeleteFileA((std::string(folder) + "\\settings.jcfg").c_str());
    RemoveDirectoryA(folder);
    SettingsResetForTest();
    CHECK(ModuleDirectory().find('\\') != std::string::npos);

    // Takes the TLS layer down again, as the next check confirms. The hooks are emptied after it,
    // not before, so the shutdown still runs with them installed.
    ClientShutdown();
    CHECK_FALSE(TlsReady());
    SetWQPPlatformHooks(WQPPlatformHooks());
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
    SetDesktopUiHooks(DesktopUiHooks());
    LogSink.store(nullptr);
}

TEST_CASE("after start-up SetFontInfo registers one font that PutGlyph finds") {
    MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server 127.0.0.1:5999 -certfp 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ClientStartup(&info);
    // Font 0x100: rows 0..0, columns 32..126, ascent 10, descent 2.
    const uint8_t setFontInfo[] = {0x00, 0x01, 0x00, 0x00, 0, 0, 32, 126, 10, 0, 2, 0};
    // Glyph 'A': byte metrics (bearings 0 and 8, width 8, ascent 8, descent 0), eight rows of one byte.
    const uint8_t putGlyph[] = {0x00, 0x01, 0x00, 0x00, 0,    'A',  2,    0,    8,    8,
                                8,    0,    0x18, 0x24, 0x42, 0x42, 0x7e, 0x42, 0x42, 0x00};
    // Both messages start with the bytes 00 01 00 00, which read low byte first give 0x100, so
    // they name the same font. Sending the same definition 50 times would leave 50 resources if
    // each call registered its own. REQUIRE stops at the first nonzero result.
    for (int i = 0; i < 50; ++i) REQUIRE(MorvoHandlerTable[87](setFontInfo, sizeof setFontInfo) == 0);
    // 'A' is 65 and lies within the columns 32..126 declared for the font; a result of 0 shows
    // that the glyph was accepted.
    CHECK(MorvoHandlerTable[88](putGlyph, sizeof putGlyph) == 0);
    // Every SetFontInfo of the same id reached the one registered font.
    const kvlc::xserver::ClientResourceTable* table = kvlc::xserver::GetClientResourceTable(0);
    // Checked with REQUIRE because the next line dereferences the pointer.
    REQUIRE(table);
    // Exactly one also means that neither the glyph nor the start-up itself added a resource to
    // client 0's table.
    CHECK(table->elementCount == 1);
    ClientShutdown();
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
    SetDesktopUiHooks(DesktopUiHooks());
    LogSink.store(nullptr);
}

TEST_CASE("after start-up every window class holds its own procedure and every seam the program's members") {
    MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server 127.0.0.1:5999 -certfp 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ClientStartup(&info);
    // Window classes are looked up by name and module, so this has to be the module they were
    // registered with; a null name gives the running program's own.
    const HINSTANCE instance = GetModuleHandleW(nullptr);

    // The display layer's classes, registered once by the start-up with their own procedures.
    struct Class {
        const wchar_t* name;
        WNDPROC procedure;
    } classes[] = {
        {L"Orvane Virtual Root Window", kvlc::display::VirtualRootWndProc},
        {L"Orvane X Window", kvlc::display::XWindowWndProc},
        {L"Orvane Native X Window", kvlc::display::NativeXWindowWndProc},
        {L"Orvane Toggle Window", kvlc::display::ToolbarWndProc},
        {L"ZelMainWindow", kvlc::display::MainWndProc},
        {L"Orvane Auto Scroll Window", kvlc::display::AutoScrollWndProc},
        {L"Orvane Panning Icon Window", kvlc::display::PanningIconWndProc},
    };
    for (const Class& c : classes) {
        INFO(WideToUtf8(c.name, size_t(lstrlenW(c.name))));
        WNDCLASSEXW wc{};
        // GetClassInfoExW needs the structure size set before the call.
        wc.cbSize = sizeof wc;
        // A missing class stops the test here; the comparison below would otherwise look at a
        // zeroed structure.
        REQUIRE(GetClassInfoExW(instance, c.name, &wc));
        CHECK(wc.lpfnWndProc == c.procedure);
    }
    // A second start-up in the process finds them as they are.
    CHECK(kvlc::display::RegisterDisplayClasses(instance) == 0);

    // The seams the start-up installs: each member with a real form on this platform is set.
    using namespace kvlc;
    // Each hook record is fetched and its members tested for being set, without calling them. That
    // shows the start-up filled the record, not what a member does.
    const display::MonitorPlatformHooks monitor = display::GetMonitorPlatformHooks();
    CHECK((monitor.enumerate && monitor.screenDpi && monitor.primaryScreen && monitor.frameMetrics));
    const display::WindowControlHooks control = display::GetWindowControlHooks();
    CHECK((control.capturePointer && control.releaseCapture && control.showMinimized && control.maximize &&
           control.buttonDown && control.showVirtualRoot && control.windowRect && control.cursorPos &&
           control.setFocus && control.confirmKillWide && control.confirmKill));
    const display::ImageTraceHooks trace = display::GetImageTraceHooks();
    CHECK((trace.tickMs && trace.debugOutput));
    const render::AnimCursorTimerHooks animTimers = render::GetAnimCursorTimerHooks();
    CHECK((animTimers.set && animTimers.kill));
    const glx::GlxDisplayHooks glxDisplay = glx::GetGlxDisplayHooks();
    CHECK((glxDisplay.rootOrigin && glxDisplay.visibleRegion && glxDisplay.pixmapDc && glxDisplay.markWindowDirty &&
           glxDisplay.realizeNativeWindow && glxDisplay.windowPalette));
    const glx::GlxBindingHooks glxBinding = glx::GetGlxBindingHooks();
    CHECK((glxBinding.fillSlots && glxBinding.probe && glxBinding.freeAllDriverContexts &&
           glxBinding.destroyGlDrawable && glxBinding.swapBuffers && glxBinding.isGlDrawableStale &&
           glxBinding.syncWindowRegion && glxBinding.addSwapHintRect));
    const glx::GlxPixelFormatHooks pixelFormats = glx::GetGlxPixelFormatHooks();
    CHECK((pixelFormats.open && pixelFormats.describe && pixelFormats.describeLayer && pixelFormats.close));
    const render::OverlayDriverHooks overlay = render::GetOverlayDriverHooks();
    CHECK((overlay.load && overlay.enumerate && overlay.open && overlay.monitorOffset && overlay.caps &&
           overlay.fourCCs && overlay.createPrimary && overlay.createOffscreen && overlay.createClipper &&
           overlay.colorControl && overlay.isLost && overlay.restore && overlay.lock && overlay.unlock &&
           overlay.attachClipper && overlay.detachClipper && overlay.blit && overlay.hide && overlay.getColor &&
           overlay.setColor && overlay.release && overlay.clientOrigin));
    const display::NativeFrameHooks frames = display::GetNativeFrameHooks();
    CHECK((frames.adjustFrameRect && frames.windowStyle && frames.cascadeStep && frames.frameWidth &&
           frames.adjustFrameRectAtDpi));
    const display::TopLevelHooks topLevel = display::GetTopLevelHooks();
    CHECK((topLevel.createNative && topLevel.destroyNative && topLevel.setWindowPos && topLevel.showWindow &&
           topLevel.isWindow && topLevel.getPlacement && topLevel.setPlacement && topLevel.invalidate &&
           topLevel.windowIdOf && topLevel.foregroundWindow && topLevel.focusWindow));
    CHECK(display::GetImeHooks().resultString);
    CHECK(display::GetDeviceReleaseHooks().destroyDevice);
    const DeviceResourceHooks deviceResources = GetDeviceResourceHooks();
    CHECK((deviceResources.add && deviceResources.remove));
    const display::GlPresenterHooks glPresenter = display::GetGlPresenterHooks();
    CHECK((glPresenter.clientOrigin && glPresenter.windowsAbove && glPresenter.readGlPixels));
    const NetPlatformHooks net = GetNetPlatformHooks();
    CHECK((net.systemRandom && net.adapterType && net.putEnv && net.programName));
    CHECK(GetWQPPlatformHooks().leftButtonDown);
    const SessionPlatformHooks session = GetSessionPlatformHooks();
    CHECK((session.messageBox && session.postQuit && session.applicationActive && session.currentThreadId &&
           session.stopThreads && session.switchToDefaultDesktop && session.socketBufferSizes &&
           session.readDesktopMachine && session.readTraceDisplay));
    const SettingsApplierServices applier = GetSettingsApplierServices();
    CHECK((applier.saveFullScreenState && applier.fullScreenStateKey && applier.enterFullScreen &&
           applier.toolbarExists && applier.unpinToolbar && applier.destroyToolbar && applier.mainWindowExists &&
           applier.checkMonitorConfiguration && applier.setSendDesktopMouseToX && applier.applyDpiAwareness &&
           applier.isIcaSession && applier.isFirstInstance && applier.fullScreenRootSize && applier.clientLog &&
           applier.memCacheConfigure && applier.updateGlxVisualCounts && applier.pixelRoutinesInit));
    const InputStateHooks input = GetInputStateHooks();
    CHECK((input.keyState && input.asyncKeyState && input.mapVirtualKey && input.packetCharacter && input.oemKeyScan &&
           input.setTimer && input.killTimer));
    CHECK(GetRemoteSessionHooks().activeProtocol);
    // The 3D mouse: the driver's objects through their automation interfaces (no driver here).
    const SpaceballDriverHooks spaceball = GetSpaceballDriverHooks();
    CHECK((spaceball.createDevice && spaceball.sensor && spaceball.keyboard && spaceball.loadPreferences &&
           spaceball.connect && spaceball.deviceType && spaceball.keyCount && spaceball.keyDown &&
           spaceball.translation && spaceball.rotation && spaceball.release));
    CHECK(GetCaptureDeviceHooks().enumerate);
    const UsbDriverHooks usbDriver = GetUsbDriverHooks();
    CHECK((usbDriver.presentDevices && usbDriver.open && usbDriver.ioctl && usbDriver.close && usbDriver.read &&
           usbDriver.write && usbDriver.submit && usbDriver.systemRoot && usbDriver.fileExists));
    const ChannelPlatformHooks channels = GetChannelPlatformHooks();
    CHECK((channels.computerName && channels.driveType && channels.volumeReadable && channels.logicalDrives &&
           channels.logicalDriveStrings && channels.environment && channels.osVersion && channels.startHotplug &&
           channels.stopHotplug));
    const LibraryExceptionReportServices report = GetLibraryExceptionReportServices();
    CHECK((report.removeTrayIcons && report.relaunchForResume && report.mainWindow && report.messageBox));
    const DesktopUiHooks desktopUi = GetDesktopUiHooks();
    CHECK((desktopUi.messageBoxUtf8 && desktopUi.messageBoxOwnedW && desktopUi.loadString && desktopUi.loadStringW &&
           desktopUi.clientLog));
    const display::DisplayDragCalls drag = display::DisplayDragSeam.get();
    CHECK((drag.registerDropTarget && drag.pointerEvent && drag.cancel && drag.enabled));
    const DragDropHooks dragDrop = DragDropSeam.get();
    CHECK((dragDrop.xPosition && dragDrop.announceTarget && dragDrop.dropPosition && dragDrop.followCursor &&
           dragDrop.startDragHoverTimer && dragDrop.xDragActive && dragDrop.lastPressWindow &&
           dragDrop.leftButtonHeld && dragDrop.pressEventWindow));

    // Shuts down while the hooks are still in place; emptying them first would take them away from
    // whatever the shutdown does through them.
    ClientShutdown();
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
    SetDesktopUiHooks(DesktopUiHooks());
    LogSink.store(nullptr);
}

// ShowMessageBox blocks this thread until the box closes, so a second thread finds the box by its
// message, notes the title and presses OK. Each row gets a new BoxTitle and a new thread.
TEST_CASE("after start-up a box without a caption has the system's, and an empty caption a blank title") {
    MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server 127.0.0.1:5999 -certfp 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ClientStartup(&info);
    // A null caption and an empty one must stay distinct on the way to the box: null gives the
    // system's "Error", "" gives a blank title, and other text is shown unchanged.
    const struct {
        const char* caption;
        const char* title;
    } rows[] = {{nullptr, "Error"}, {"", ""}, {"Print Manager", "Print Manager"}};
    for (const auto& row : rows) {
        // The null caption is replaced for the log, since a null char pointer must not be streamed
        // as text.
        INFO((row.caption ? row.caption : "(none)"));
        // Must be the same text as the one passed to ShowMessageBox below, or the reader never
        // matches the box and nobody presses OK.
        BoxTitle seen{u"Printer could not perform operation (EndDoc)."};
        // Started before the box opens, because the call that opens it does not return by itself.
        // The thread gets a pointer to a local, which stays valid because the loop waits for the
        // thread before leaving the iteration.
        HANDLE reader = CreateThread(nullptr, 0, ReadBoxTitle, &seen, 0, nullptr);
        REQUIRE(reader);
        CHECK(ShowMessageBox(nullptr, "Printer could not perform operation (EndDoc).", row.caption,
                             MB_OK | MB_ICONERROR) == IDOK);
        // The wait ends because the reader's polling is bounded. After it, title and found can be
        // read without a race.
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
        // Needed before the title check: in the empty-caption row a box that was never found would
        // also leave an empty title and pass.
        REQUIRE(seen.found);
        CHECK(seen.title == row.title);
    }
    ClientShutdown();
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
    SetDesktopUiHooks(DesktopUiHooks());
    LogSink.store(nullptr);
}
