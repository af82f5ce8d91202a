// The program's start-up under Wine: every slot the session road needs is filled.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/ZelThread.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ClientStartup.h"
#include "shell/LaunchCommandLine.h"

// The TLS layer's state (network library; its header is not for Win32 files).
bool TlsReady();
int32_t TlsPinLength();

TEST_CASE("after start-up the core's handlers are in the table and the session hooks are set") {
    MorvoHandlerTableReset();
    WQPWriteConnectionFailed.store(nullptr);
    SetSessionUiHooks(SessionUiHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});

    MorvLaunchingInfo info = BuildLaunchingInfo(
        "-server 127.0.0.1:5999 -certfp 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff -lang deu");
    ClientStartup(&info);

    for (int op : {3, 4, 5, 84, 87, 88, 101}) {
        INFO(op);
        CHECK(MorvoHandlerTable[op] != MorvoNoHandler);
    }
    for (int op : {0, 1, 2, 6, 20, 100, 127})
        CHECK(MorvoHandlerTable[op] == MorvoNoHandler);
    const SessionUiHooks& ui = GetSessionUiHooks();
    CHECK(ui.messageBox != nullptr);
    CHECK(ui.postQuit != nullptr);
    CHECK(WQPWriteConnectionFailed.load() != nullptr);
    CHECK(WQPLeftButtonDown.load() != nullptr);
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
    // The settings folder is the start directory.
    CHECK_FALSE(SettingsDirectory().empty());
    CHECK(ModuleDirectory().find('\\') != std::string::npos);

    ClientShutdown();
    CHECK_FALSE(TlsReady());
    MorvoHandlerTableReset();
    WQPWriteConnectionFailed.store(nullptr);
    SetSessionUiHooks(SessionUiHooks());
    SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
    SetDesktopUiHooks(DesktopUiHooks());
    LogSink.store(nullptr);
}
