// The program's start-up under Wine: every slot the session road needs is filled.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>

#include "devices/UsbDeviceList.h"
#include "devices/UsbDriverInterface.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/ZelThread.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "xserver/Resource.h"

// The TLS layer's state (network library; its header is not for Win32 files).
bool TlsReady();
int32_t TlsPinLength();

TEST_CASE("the program's handler table names the built handlers and the stub everywhere else") {
    // The core's and GLX's, then the display layer's.
    for (int op : {3,  4,  5,  84, 87, 88, 100, 101, 1,  2,  10, 11, 12, 13, 14, 15, 16, 17, 18,  21,  22,
                   23, 25, 27, 51, 55, 57, 58,  59,  60, 63, 64, 69, 72, 73, 75, 77, 85, 91, 123, 124, 125}) {
        INFO(op);
        CHECK(MorvoHandlerTable[op] != MorvoNoHandler);
    }
    for (int op : {0, 6, 20, 127}) CHECK(MorvoHandlerTable[op] == MorvoNoHandler);
}

TEST_CASE("after start-up the session hooks are set") {
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});

    // The start directory holds the user's settings file, read at start-up.
    char folder[MAX_PATH], previous[MAX_PATH];
    REQUIRE(GetTempPathA(MAX_PATH, folder));
    strcat(folder, "kvlc-startup-test");
    CreateDirectoryA(folder, nullptr);
    REQUIRE(GetCurrentDirectoryA(MAX_PATH, previous));
    REQUIRE(SetCurrentDirectoryA(folder));
    HANDLE file = CreateFileA("settings.jcfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    const char text[] = "{\"StartupProbe\": 7}";
    DWORD written = 0;
    WriteFile(file, text, DWORD(sizeof text - 1), &written, nullptr);
    CloseHandle(file);

    // What the Win32 installers alone would set: start-up sets the program's own members over it.
    InstallSessionWin32Hooks();
    int32_t (*const win32DesktopBox)(const char*, uint32_t) = GetDesktopUiHooks().messageBoxUtf8;
    std::string (*const win32Loader)(uint32_t) = GetDesktopUiHooks().loadString;
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetDesktopUiHooks(DesktopUiHooks());

    MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server 127.0.0.1:5999 -certfp 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff -lang deu");
    ClientStartup(&info);

    const SessionPlatformHooks& ui = GetSessionPlatformHooks();
    CHECK(ui.messageBox != nullptr);
    CHECK(GetDesktopUiHooks().messageBoxUtf8 != win32DesktopBox);
    CHECK(GetDesktopUiHooks().loadString != win32Loader);
    CHECK(ui.postQuit != nullptr);
    CHECK(ui.stopThreads != nullptr);
    CHECK(ui.readDesktopMachine != nullptr);
    {
        // A write failure is reported once, even after a server notice; later ones are discarded.
        static int reported;
        reported = 0;
        SetLibraryExceptionReporter([](LibraryException* e, void*) {
            ++reported;
            delete e;
        });
        ConnectionLost.store(false);
        TheDesktopEndReasons().terminatedByServer.store(true);
        for (int i = 0; i < 2; ++i)
            HandleWriteConnectionFailure(new LibraryException(LibraryException::SocketIo, "host", __FILE__, __LINE__),
                                         nullptr);
        CHECK(reported == 1);
        CHECK(ConnectionLost.load());
        SetLibraryExceptionReporter(nullptr);
        TheDesktopEndReasons().clear();
        ConnectionLost.store(false);
    }
    CHECK(GetWQPPlatformHooks().leftButtonDown != nullptr);
    {
        // USB driver mode reaches the list: on this machine without the drivers the table is
        // empty, a menu attach asks for the drivers and no bind can mark anything.
        const UsbDriverModeHooks usb = GetUsbDriverModeHooks();
        CHECK((usb.presentDevices && usb.attach && usb.detach && usb.monitorDriverPresent));
        CHECK(GetUsbDriverTableHooks().setRedirected == SetDriverTableRedirected);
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
    CHECK(TlsPinLength() == 32);
    CHECK(info.server == "127.0.0.1:5999");
    char lang[8];
    GetLaunchLanguage(lang);
    CHECK(std::string(lang) == "deu");
    CHECK(SettingsGetInt("StartupProbe", 0) == 7);
    CHECK(SettingsDirectory().find("kvlc-startup-test") != std::string::npos);
    SetCurrentDirectoryA(previous);
    DeleteFileA((std::string(folder) + "\\settings.jcfg").c_str());
    RemoveDirectoryA(folder);
    SettingsResetForTest();
    CHECK(ModuleDirectory().find('\\') != std::string::npos);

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
    for (int i = 0; i < 50; ++i) REQUIRE(MorvoHandlerTable[87](setFontInfo, sizeof setFontInfo) == 0);
    CHECK(MorvoHandlerTable[88](putGlyph, sizeof putGlyph) == 0);
    // Every SetFontInfo of the same id reached the one registered font.
    const kvlc::xserver::ClientResourceTable* table = kvlc::xserver::GetClientResourceTable(0);
    REQUIRE(table);
    CHECK(table->elementCount == 1);
    ClientShutdown();
    SetSessionPlatformHooks(SessionPlatformHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
    SetDesktopUiHooks(DesktopUiHooks());
    LogSink.store(nullptr);
}
