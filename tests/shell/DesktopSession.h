// One client session of a desktop object against the session test server, for Win32 tests: the
// launch start-up, the proxy negotiation, the desktop's initialisation and its run until the server
// ends the session; a run's own working folder and settings. Win32 tests only.
#pragma once

#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <functional>
#include <string>

#include "../protocol/session/SessionTestPeer.h"
#include "TempFolder.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/ZelDispatcher.h"
#include "app/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "shell/ZelDesktop.h"

// For a fixture: the run gets an empty working folder of its own (where the client writes its
// settings file) and fresh settings; afterwards the previous folder, fresh settings again, no
// connection-lost flag and no log sink.
class SessionRunFolder {
public:
    SessionRunFolder() {
        ConnectionLost.store(false);
        SettingsResetForTest();
        CreateDirectoryA(("Z:" + tmp.path + "/cwd").c_str(), nullptr);
        GetCurrentDirectoryA(MAX_PATH, previous_);
        SetCurrentDirectoryA(("Z:" + tmp.path + "/cwd").c_str());
    }
    ~SessionRunFolder() {
        SetCurrentDirectoryA(previous_);
        SettingsResetForTest();
        ConnectionLost.store(false);
        LogSink.store(nullptr);
    }
    SessionRunFolder(const SessionRunFolder&) = delete;
    SessionRunFolder& operator=(const SessionRunFolder&) = delete;

    TempFolder tmp;

private:
    char previous_[MAX_PATH] = "";
};

// `connected` runs once the desktop is made, before the handshake; `initialised` after the
// desktop's initialisation, before its run.
inline void RunDesktopSession(SessionTestPeer& peer, const std::function<void(ZelDesktop&)>& connected,
                              const std::function<void(ZelDesktop&)>& initialised) {
    MorvLaunchingInfo info = BuildLaunchingInfo("-server 127.0.0.1:" + std::to_string(peer.port));
    ClientStartup(&info);
    LaunchingInfo() = info;
    MorvConnectParamsData record;
    REQUIRE(record.assign(info.server));
    MorvConnector connector;
    ZelDesktop desktop(GetModuleHandleW(nullptr), nullptr, &record, &connector);
    REQUIRE(desktop.getDispatcher());
    REQUIRE(desktop.getDispatcher()->sessionSocket);
    if (connected) connected(desktop);
    WQPSessionParams params;
    params.token = "tok";
    {
        ZelDataOutputStream out(desktop.getDispatcher()->sessionSocket->output());
        ZelDataInputStream in(desktop.getDispatcher()->sessionSocket->input());
        NegotiateWithProxy(params, &out, &in);
    }
    REQUIRE(params.result == 0);
    desktop.init(&record, &connector, false);
    desktop.hostText = record.hostName;  // as the launcher sets it
    if (initialised) initialised(desktop);
    CHECK(desktop.run(params));
    // However the session ended, the thread's next message loop is not ended by it.
    MSG left;
    CHECK_FALSE(PeekMessageW(&left, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    ClientShutdown();
}
