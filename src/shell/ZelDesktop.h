// The desktop object of one connection: owns the dispatcher, runs the connection handshake and
// the session. This is the least of it that the launch needs (no timers, tray, keyboard hook or
// dialogs yet). Neutral header; Win32 implementation.
#pragma once

#include <string>

class ZelCmdLauncher;
class ZelDispatcher;
struct MorvConnectParamsData;
struct WQPSessionParams;

// The desktop's connector: the connection's target text and the suspend description.
class MorvConnector {
public:
    std::string targetText;
    std::string suspendDescription;
    virtual ~MorvConnector() = default;
};

class ZelDesktop {
public:
    // Makes the dispatcher, which opens the session socket (retrying under the launch's automatic
    // reconnection). Throws LibraryException by pointer when the connection fails without it.
    ZelDesktop(void* instance, ZelCmdLauncher* launcher, MorvConnectParamsData* record, MorvConnector* connector);
    virtual ~ZelDesktop();
    ZelDesktop(const ZelDesktop&) = delete;
    ZelDesktop& operator=(const ZelDesktop&) = delete;

    // Runs the connection handshake on the session socket with the launch's token, time-out and
    // user name, then opens the datagram channel when "EnableUDP" is not 0. A refusal under
    // automatic reconnection returns with params.result set; other refusals throw ZelException,
    // stream failures LibraryException by pointer.
    void init(MorvConnectParamsData* record, MorvConnector* connector, bool reinitialise, WQPSessionParams& params);
    // Runs the session main function; false when there was no session to run or it failed.
    bool run(WQPSessionParams& params);

    ZelDispatcher* getDispatcher() const { return dispatcher; }
    const std::string& getHostText() const { return hostText; }

    void* instance = nullptr;
    ZelCmdLauncher* launcher = nullptr;
    MorvConnector* connector = nullptr;
    ZelDispatcher* dispatcher = nullptr;
    std::string hostText;
};

// The first desktop made (null when none exists).
ZelDesktop* getDesktop();
