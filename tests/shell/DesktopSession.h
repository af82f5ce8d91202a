// One client session of a desktop object against the session test server, for Win32 tests: the
// launch start-up, the proxy negotiation, the desktop's initialisation and its run until the server
// ends the session. Win32 tests only.
#pragma once

#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <functional>
#include <string>

#include "../protocol/session/SessionTestPeer.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "app/ClientStartup.h"
#include "shell/LaunchCommandLine.h"
#include "shell/ZelDesktop.h"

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
    ClientShutdown();
}
