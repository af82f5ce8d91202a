// Win32: the launch object's run.
#define NOMINMAX
#include <windows.h>

#include "shell/ZelCmdLauncher.h"

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/ZelException.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/WQPTransport.h"
#include "shell/AppResources.h"
#include "shell/AutoReconnectDialogWin32.h"
#include "shell/HelpUrls.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LaunchState.h"
#include "shell/PingThread.h"
#include "shell/SessionTitle.h"
#include "shell/ZelDesktop.h"

namespace {

// Starts a client session from the launch's data. It resolves the server name, builds a desktop on
// the connection, negotiates with the server, repeats a set-up that was refused with the retryable
// code, and then hands the agreed parameters to the desktop, whose run lasts as long as the
// session. A launch without identifying data first looks for the main window of a running client
// and posts it a message instead. The launcher owns connection record, connector, desktop and
// parameters; the desktop borrows the connector. When the desktop closes it calls back into
// endConnection, which frees the connection objects but leaves the desktop to the destructor.
BOOL CALLBACK FindMainWindow(HWND window, LPARAM found) {
    wchar_t name[129];
    if (GetClassNameW(window, name, 129) > 0 && lstrcmpiW(name, L"ZelMainWindow") == 0) {
        *reinterpret_cast<HWND*>(found) = window;
        // Stops the enumeration at the first match. EnumWindows then returns FALSE as well, so the
        // caller tests the handle and not the return value.
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// The time-out is tested before the result code, because a set-up that ran out of time usually
// still carries the retryable code 5, which has no text of its own. With autoTimeout 120 the "%d"
// of the text becomes "120".
std::string ReconnectFailureText(int32_t result, bool timedOut, int32_t autoTimeout) {
    if (timedOut) {
        // The resource's one number: the time-out.
        std::string out = loadStringUtf8(TEXT_RECONNECT_TIMED_OUT);
        const size_t at = out.find("%d");
        if (at != std::string::npos) out.replace(at, 2, std::to_string(autoTimeout));
        return out;
    }
    if (result == 11) return loadStringUtf8(TEXT_RECONNECT_ALREADY_RESUMED);
    if (result == 8) return loadStringUtf8(TEXT_RECONNECT_CREDENTIALS);
    return loadStringUtf8(TEXT_RECONNECT_FAILED);
}

bool handOffToRunningInstance() {
    HWND found = nullptr;
    EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&found));
    if (!found) return false;
    // Posted, not sent, so this launch does not wait for the other client to handle the message.
    PostMessageW(found, 10325, 0, 0);
    return true;
}

ZelCmdLauncher::~ZelCmdLauncher() {
    // After endConnection the first two pointers are already null, and deleting null does nothing,
    // so both ways of ending can follow each other.
    delete connector;
    connector = nullptr;
    delete connection;
    connection = nullptr;
    delete desktop;
    desktop = nullptr;
    delete sessionParams;
    sessionParams = nullptr;
}

// The desktop is kept because its own methods call this. Its connector pointer and the
// dispatcher's are cleared before the session is ended, so code that endSession runs finds null
// and not a freed connector.
void ZelCmdLauncher::endConnection() {
    delete connection;
    connection = nullptr;
    delete connector;
    connector = nullptr;
    if (!desktop) return;
    desktop->connector = nullptr;
    if (ZelDispatcher* dispatcher = desktop->getDispatcher()) {
        dispatcher->connector = nullptr;
        dispatcher->endSession(true, false, false);
    }
}

bool ZelCmdLauncher::run(bool* handedOff) {
    // Cleared before anything can return or throw, so the caller sees true only after a real
    // hand-over.
    if (handedOff) *handedOff = false;
    LaunchWithoutConnectionParams.store(!LaunchHasConnectionParams(info));
    // A start without session data hands over to a running client.
    if (info.server.empty() && info.cookie.empty() && info.lang.empty() && info.url.empty() && info.userName.empty() &&
        handOffToRunningInstance()) {
        LogPrint(LOG_INFO, "Handed over to the running client\n");
        if (handedOff) *handedOff = true;
        return false;
    }
    if (info.server.empty())
        throw ZelException("No session server was given: start the client with -server host[:port].");
    // The dispatcher reads the connect text and the automatic-reconnect time-out from here.
    LaunchingInfo() = info;
    LaunchState().autoServer = info.autoServer;
    LaunchState().launchUrl = info.url;

    // Stored in the member at once, so the destructor frees the record when one of the throws
    // below leaves the method.
    connection = new MorvConnectParamsData;
    if (!connection->assign(info.server))
        throw ZelException("The server \"" + info.server + "\" is not a valid host[:port].");
    // A name that does not resolve gives no connection record: the launch ends here.
    if (!connection->resolve())
        throw ZelException("The server name \"" + connection->hostName + "\" could not be resolved.");
    connector = new MorvConnector;
    connector->targetText = info.server;

    // Counts the seconds slept between attempts, not the time that connecting and negotiating
    // take.
    int64_t waited = 0;
    for (int attempt = 1;; ++attempt) {
        // The old desktop must be gone before the next is built: the constructor takes the
        // process-wide place only when it is empty.
        delete desktop;
        desktop = nullptr;
        delete sessionParams;
        sessionParams = nullptr;
        desktop = new ZelDesktop(instance, this, connection, connector);
        ZelDispatcher* dispatcher = desktop->getDispatcher();
        if (!dispatcher || !dispatcher->sessionSocket) return false;
        desktop->hostText = connection->hostName;
        LogPrint(LOG_INFO, "Connected to %s:%u\n", connection->hostName.c_str(), unsigned(connection->port));

        sessionParams = new WQPSessionParams;
        sessionParams->token = info.join;
        sessionParams->autoTimeout = info.autoTimeout;
        sessionParams->loginUserName = info.userName;
        {
            // The streams live only for the handshake. They are gone before a retry deletes the
            // desktop whose dispatcher supplied their socket.
            ZelDataOutputStream out(dispatcher->sessionSocket->output());
            ZelDataInputStream in(dispatcher->sessionSocket->input());
            NegotiateWithProxy(*sessionParams, &out, &in);
        }
        const int32_t result = sessionParams->result;
        // Without a time-out there is no automatic retry: one attempt is made, and its result is
        // tested after the loop.
        if (info.autoTimeout == 0) break;
        if (result == 0) {
            StopAutoReconnectDialog();
            break;
        }
        const bool timedOut = waited >= info.autoTimeout;
        if (result == kRetryableRefusal && !timedOut) {
            // One-second pauses for the first minute, then 15 seconds. With a time-out of 120 that
            // is 60 short pauses and 4 long ones (75, 90, 105, 120); if attempt 65 is refused too,
            // the time-out text is shown.
            const int pause = waited < 60 ? 1 : 15;
            LogPrint(LOG_WARN, "The server asked for a new connection (attempt %d); retrying in %d s\n", attempt,
                     pause);
            // Destroyed before the pause, so the refused attempt's desktop and dispatcher are not
            // kept through the wait.
            delete desktop;
            desktop = nullptr;
            Sleep(DWORD(pause) * 1000);
            waited += pause;
            continue;
        }
        // The message waits in the auto-reconnect dialog for the user's Close (in a box without
        // the dialog); the launch then ends with failure.
        std::string text = ReconnectFailureText(result, timedOut, info.autoTimeout);
        if (text.size() > 1023) text.resize(1023);
        LogPrint(LOG_WARN, "The server refused the session (code %d)\n", int(result));
        if (!showAutoReconnectMessage(text)) messageBoxUtf8(text.c_str(), MB_OK | MB_ICONINFORMATION);
        return false;
    }
    // A refusal gets here only when autoTimeout is 0; the loop's other break needs result 0.
    if (sessionParams->result != 0) return false;

    BuildHelpUrls(info.url, info.helpUrl, info.cookie);
    // Has to come before the lines below, which read the display number and user fields from the
    // settings that init fills.
    desktop->init(connection, connector, false);
    // Session start: the client log file and the names of the window-state file.
    const std::string clientLog = SettingsGetString("ClientLogFile", "");
    SetClientLogFilePath(clientLog.empty() ? nullptr : clientLog.c_str());
    SetSessionServerName(connection->hostName.c_str(), desktop->settings.displayNumber);
    LogPrint(LOG_INFO, "Session opened on %s (extension opcode %u)\n", connection->hostName.c_str(),
             unsigned(sessionParams->majorOpcode));

    // The ping graph: the round-trip time to the server, only when "PingGraph" asks for it.
    PingGraphOn.store(SettingsGetInt("PingGraph", 0) != 0);
    startPingThread(connection->numericAddress.c_str());

    // The window-title fields of the connection.
    ZelDispatcher* dispatcher = desktop->getDispatcher();
    desktop->sessionTitle = buildSessionTitleFields(
        WindowTitlePattern(), connection->hostName, connection->numericAddress, std::string(), std::string(),
        desktop->settings.displayNumber, dispatcher->socketMode, desktop->settings.userLoginName,
        desktop->settings.userEmail, desktop->settings.xApplication, connector ? connector->suspendDescription : "");
    desktop->sessionTitle.desktopHost = connection->hostName;
    desktop->hostText = connection->hostName;
    LaunchState().hostText = connection->hostName;
    LaunchState().displayNumber = desktop->settings.displayNumber;

    // Blocks until the session is over. endConnection may have run meanwhile, so connection and
    // connector can be null afterwards and must not be used here.
    const bool ran = desktop->run(*sessionParams);
    LogPrint(LOG_INFO, "Session ended\n");
    return ran;
}
