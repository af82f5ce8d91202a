// Win32: the launch object's run.
#define NOMINMAX
#include <windows.h>

#include "shell/ZelCmdLauncher.h"

#include <cstdio>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "shell/LaunchCommandLine.h"
#include "shell/ZelDesktop.h"
#include "foundation/util/ZelException.h"

ZelCmdLauncher::~ZelCmdLauncher() {
    delete connector;
    connector = nullptr;
    delete connection;
    connection = nullptr;
    delete desktop;
    desktop = nullptr;
    delete sessionParams;
    sessionParams = nullptr;
}

bool ZelCmdLauncher::run() {
    LaunchWithoutConnectionParams.store(!LaunchHasConnectionParams(info));
    if (info.server.empty())
        throw ZelException("No session server was given: start the client with -server host[:port].");
    // The dispatcher reads the connect text and the automatic-reconnect time-out from here.
    LaunchingInfo() = info;

    connection = new MorvConnectParamsData;
    if (!connection->assign(info.server))
        throw ZelException("The server \"" + info.server + "\" is not a valid host[:port].");
    connection->resolve();
    connector = new MorvConnector;
    connector->targetText = info.server;

    int64_t waited = 0;
    for (int attempt = 1;; ++attempt) {
        delete desktop;
        desktop = nullptr;
        delete sessionParams;
        sessionParams = nullptr;
        desktop = new ZelDesktop(instance, this, connection, connector);
        if (!desktop->getDispatcher() || !desktop->getDispatcher()->sessionSocket) return false;
        desktop->hostText = connection->hostName;
        LogPrint(LOG_INFO, "Connected to %s:%u\n", connection->hostName.c_str(), unsigned(connection->port));

        sessionParams = new WQPSessionParams;
        sessionParams->token = info.join;
        sessionParams->autoTimeout = info.autoTimeout;
        sessionParams->loginUserName = info.userName;
        desktop->init(connection, connector, false, *sessionParams);
        const int32_t refusal = sessionParams->result;
        if (refusal == 0) break;
        // Refused under automatic reconnection: code 5 asks for a new attempt.
        if (refusal != kRetryableRefusal || waited >= info.autoTimeout) {
            char text[160];
            snprintf(text, sizeof text, "The server refused the session (code %d).", int(refusal));
            throw ZelException(text);
        }
        const int pause = waited < 60 ? 1 : 15;
        LogPrint(LOG_WARN, "The server asked for a new connection (attempt %d); retrying in %d s\n", attempt, pause);
        delete desktop;
        desktop = nullptr;
        Sleep(DWORD(pause) * 1000);
        waited += pause;
    }

    // Session start: the client log file and the names of the window-state file.
    const std::string clientLog = SettingsGetString("ClientLogFile", "");
    SetClientLogFilePath(clientLog.empty() ? nullptr : clientLog.c_str());
    SetSessionServerName(connection->hostName.c_str(), SettingsGetInt("DisplayNum", 0));
    LogPrint(LOG_INFO, "Session opened on %s (extension opcode %u)\n", connection->hostName.c_str(),
             unsigned(sessionParams->majorOpcode));

    const bool ran = desktop->run(*sessionParams);
    LogPrint(LOG_INFO, "Session ended\n");
    return ran;
}
