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
    // told). A set-up the server refuses with code 5 under automatic reconnection is retried with
    // a new connection and desktop until the launch's time-out runs out. Failures throw
    // ZelException, or LibraryException by pointer.
    bool run();

    // The refusal code of a connection set-up that asks for a new attempt.
    static constexpr int32_t kRetryableRefusal = 5;

    void* instance;
    MorvConnector* connector = nullptr;
    MorvConnectParamsData* connection = nullptr;
    ZelDesktop* desktop = nullptr;
    MorvLaunchingInfo info;
    WQPSessionParams* sessionParams = nullptr;  // of the current connection attempt, owned
};
