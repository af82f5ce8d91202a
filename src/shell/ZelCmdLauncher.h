// The launch object: connects to the launch's server, builds the desktop and runs the session.
// Neutral header; Win32 implementation.
#pragma once

#include "protocol/session/Handshake.h"      // WQPSessionParams
#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo

class ZelDesktop;
struct MorvConnector;
struct MorvConnectParamsData;

class ZelCmdLauncher {
public:
    ZelCmdLauncher(void* instance, const MorvLaunchingInfo& info) : instance(instance), info(info) {}
    // Deletes what it owns: connector, connection record, desktop.
    virtual ~ZelCmdLauncher();
    ZelCmdLauncher(const ZelCmdLauncher&) = delete;
    ZelCmdLauncher& operator=(const ZelCmdLauncher&) = delete;

    // Connects, builds and initialises the desktop and runs the session; returns when the session
    // is over: true when a session ran, false when the connection could not be made (the user was
    // told). Failures throw ZelException, or LibraryException by pointer.
    bool run();

    void* instance;
    MorvConnector* connector = nullptr;
    MorvConnectParamsData* connection = nullptr;
    ZelDesktop* desktop = nullptr;
    MorvLaunchingInfo info;
    WQPSessionParams sessionParams;
};
