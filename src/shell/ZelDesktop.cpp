// Win32: the least desktop object of a connection.
#define NOMINMAX
#include <windows.h>

#include "shell/ZelDesktop.h"

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/Log.h"
#include "protocol/session/DesktopEndReasons.h"
#include "shell/LaunchCommandLine.h"
#include "shell/ZelCmdLauncher.h"
#include "foundation/util/ZelException.h"

namespace {

ZelDesktop* g_desktop = nullptr;

// What the connect loop asks of the window layer while no auto-reconnect dialog exists: pauses
// and the final text; a failure without automatic reconnection goes to the launcher's caller.
SessionConnectHooks ConnectHooks() {
    SessionConnectHooks hooks;
    hooks.sleep = [](int seconds) { Sleep(DWORD(seconds) * 1000); };
    hooks.showAttempt = [](int attempt) { LogPrint(LOG_INFO, "Reconnecting: attempt %d\n", attempt); };
    // The final text is shown; without the auto-reconnect dialog the launch then ends with failure.
    hooks.showMessage = [](const std::string& text) {
        messageBoxUtf8(text.c_str(), MB_OK | MB_ICONINFORMATION);
        return false;
    };
    hooks.fatal = [](LibraryException* e) { throw e; };
    return hooks;
}

}  // namespace

ZelDesktop* getDesktop() { return g_desktop; }

ZelDesktop::ZelDesktop(void* instance, ZelCmdLauncher* launcher, MorvConnectParamsData* record,
                       MorvConnector* connector)
    : instance(instance), launcher(launcher), connector(connector) {
    if (!g_desktop) g_desktop = this;
    SetSessionConnectHooks(ConnectHooks());
    try {
        dispatcher = new ZelDispatcher(this, record->connInfo(), connector);
    } catch (...) {
        if (g_desktop == this) g_desktop = nullptr;
        throw;
    }
}

ZelDesktop::~ZelDesktop() {
    delete dispatcher;
    dispatcher = nullptr;
    if (g_desktop == this) g_desktop = nullptr;
}

void ZelDesktop::init(MorvConnectParamsData* record, MorvConnector*, bool, WQPSessionParams& params) {
    if (!dispatcher || !dispatcher->sessionSocket) return;
    WQPTransport* socket = dispatcher->sessionSocket;
    {
        ZelDataOutputStream out(socket->output());
        ZelDataInputStream in(socket->input());
        NegotiateWithProxy(params, &out, &in);
    }
    if (params.result != 0) return;  // refused under automatic reconnection: the launcher decides
    if (SettingsGetInt("EnableUDP", 0) != 0 && record) dispatcher->connectUdp();
}

bool ZelDesktop::run(WQPSessionParams& params) {
    if (!dispatcher) return false;
    dispatcher->desktopOwner = this;
    try {
        return dispatcher->runSession(params);
    } catch (const ZelException& e) {
        messageBoxUtf8(e.message(), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
}
