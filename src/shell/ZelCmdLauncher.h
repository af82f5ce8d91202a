// The launch object: connects to the launch's server, runs the connection handshake, builds the
// desktop and runs the session. Neutral header; Win32 implementation. Main (GUI) thread.
#pragma once

#include "protocol/session/Handshake.h"      // WQPSessionParams
#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo

class ZelDesktop;
class MorvConnector;
struct MorvConnectParamsData;

class ZelCmdLauncher {
public:
    ZelCmdLauncher(void* instance, const MorvLaunchingInfo& info) : instance(instance), info(info) {}
    // Deletes what it owns: connector, connection record, desktop.
    virtual ~ZelCmdLauncher();
    ZelCmdLauncher(const ZelCmdLauncher&) = delete;
    ZelCmdLauncher& operator=(const ZelCmdLauncher&) = delete;

    // Connects, runs the handshake, initialises the desktop and runs the session; returns when the
    // session is over: true when a session ran, false when none could be made (the user was
    // told). A start without any session data hands over to a running client instead (*handedOff
    // set, false returned). A set-up the server refuses with code 5 under automatic reconnection
    // is retried with a new connection and desktop until the launch's time-out runs out.
    // Failures throw ZelException, or LibraryException by pointer.
    bool run(bool* handedOff = nullptr);
    // Ends the connection: deletes the connection record and the connector, then ends the
    // session with the launcher-stop flag set. Used by the desktop's close and end paths.
    void endConnection();

    // The refusal code of a connection set-up that asks for a new attempt.
    static constexpr int32_t kRetryableRefusal = 5;

    void* instance;
    MorvConnector* connector = nullptr;
    MorvConnectParamsData* connection = nullptr;
    ZelDesktop* desktop = nullptr;
    MorvLaunchingInfo info;
    WQPSessionParams* sessionParams = nullptr;  // of the current connection attempt, owned
};

// The text of a refused reconnection's result (602 after the time-out, 607 already resumed, 605
// wrong credentials, else 603).
std::string ReconnectFailureText(int32_t result, bool timedOut, int32_t autoTimeout);
// Win32: posts message 10325 to a running client's main window ("ZelMainWindow"); true when one
// was found.
bool handOffToRunningInstance();
