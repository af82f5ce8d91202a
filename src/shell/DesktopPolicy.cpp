/*
 * Reads stored settings into plain structs and decides how the desktop closes, when a timer ping
 * is due, how early log lines are kept and which window counts as last active. ReadCloseInputs
 * fills part of a CloseInputs; DecideClose takes the completed one, picks dialogs through
 * CloseDialogId and TerminateDialogId, and acts on the desktop only through the CloseActions it is
 * given. TimerPing needs tick before answer, since answer ignores a reply when no ping is
 * outstanding. DesktopLogBuffer guards its text with a mutex, and a per-thread flag stops a sender
 * from re-entering it.
 */
#include "shell/DesktopPolicy.h"

#include "foundation/util/SettingsStore.h"
#include "shell/AppResources.h"

std::atomic<bool> ServerCloseRequest{false};

DesktopSettings ReadDesktopSettings() {
    DesktopSettings s;
    s.altGrWorkaround = SettingsGetInt("AltGrWorkaround", 0);
    s.closeWarnOnXClientExit = SettingsGetInt("CloseWarnOnXClientExit", 0) != 0;
    const int32_t interval = SettingsGetInt("MouseMoveSpoilInterval", 0);
    s.mouseMoveSpoilInterval = interval < 0 ? 3 : interval > 20 ? 20 : interval;
    s.mouseMoveSpoilMs = SettingsGetInt("MouseMoveSpoilMs", 10);
    if (s.mouseMoveSpoilInterval != 0 && s.mouseMoveSpoilMs <= 0) s.mouseMoveSpoilMs = 16;
    s.showPrintingProgress = SettingsGetInt("ShowPrintingProgress", 1) != 0;
    s.useDefaultPrinter = SettingsGetInt("UseDefaultPrinter", 1) != 0;
    s.warnNonPSPrinter = SettingsGetInt("WarnNonPSPrinter", 1) != 0;
    // One read feeds both flags. A value other than 2 or 0, such as 1, leaves both false, which
    // onPrintFilesQueued treats as a third mode.
    const int32_t prompt = SettingsGetInt("PromptWhenDone", 2);
    s.promptWhenDone2 = prompt == 2;
    s.promptWhenDone0 = prompt == 0;
    s.displayNumber = SettingsGetInt("DisplayNum", 0);
    s.suspendDescription = SettingsGetString("SuspendDescription", "");
    s.resumeToken = SettingsGetString("AutoReconnectToken", "");
    s.autoReconnect = SettingsGetInt("CrashRecovery", 1) != 0 && SettingsGetInt("AutoReconnect", 1) != 0;
    s.autoTimeout = SettingsGetInt("ReconnectMaxTimeout", 86400);
    if (s.autoTimeout == 0) s.autoTimeout = 2592000;
    s.launchId = SettingsGetString("LaunchID", "");
    s.sessionLockHash = SettingsGetString("SessionLockPasswordHash", "");
    s.sessionLockUserGroup = SettingsGetString("SessionLockUserGroup", "");
    s.sessionLockTimeout = SettingsGetInt("SessionLockTimeout", 0);
    s.xApplication = SettingsGetString("XAppName", "");
    s.userLoginName = SettingsGetString("UserLoginName", "");
    s.userEmail = SettingsGetString("UserEmail", "");
    s.suspendAllowed = SettingsGetInt("EnableSuspendResume", 1) != 0 && SettingsGetInt("SuspendResumeAllowed", 1) != 0;
    s.logSyncTime = SettingsGetInt("LogDesktopSyncTime", 0) != 0;
    s.trafficType = QosTrafficType(SettingsGetInt("ClientQoSValue", 0), SettingsGetInt("ClientDSCPValue", 0),
                                   SettingsGetInt("DSCPValue", 0));
    s.enableUdp = SettingsGetInt("EnableUDP", 0) != 0;
    s.useKeyboardHook = SettingsGetInt("UseKeyboardHook", 1) != 0;
    s.udpKeepAliveSeconds = SettingsGetInt("UdpKeepAliveInterval", 20);
    return s;
}

int32_t QosTrafficType(int32_t clientQos, int32_t clientDscp, int32_t dscp) {
    if (clientQos != 0) return clientQos;
    // A non-zero clientDscp wins even when negative: -1 with dscp 46 ends as 0, while 0 with dscp
    // 46 ends as 3.
    const int32_t value = clientDscp != 0 ? clientDscp : dscp;
    if (value <= 0) return 0;
    if (value <= 32) return 1;
    if (value <= 160) return 3;
    return 5;
}

CloseSettings readCloseSettings() {
    CloseSettings s;
    s.closeWarn = SettingsGetInt("CloseWarn", 1) != 0;
    s.actionOnClose = SettingsGetInt("ActionOnClose", 0);
    s.warnOnXClientClose = SettingsGetInt("CloseWarnOnXClientExit", 0) != 0;
    s.traceAtConnect = SettingsGetInt("TraceInitOn", 0) != 0 && SettingsGetInt("Trace", 1) != 0;
    s.utf8Clipboard = SettingsGetInt("DesktopTextFormat", 2) == 2;
    return s;
}

bool TimerPing::tick(int64_t now) {
    // Waiting is counted in ticks, not read from the clock: after a ping the ticks at 5000, 10000,
    // 15000 and 20000 ms return false, and the fifth, at 25000, replaces it.
    if (sent != 0) {
        waitedMs += kTickMs;
        if (waitedMs <= kMaxWaitMs) return false;
    }
    waitedMs = 0;
    sent = now;
    return true;
}

void TimerPing::answer(int64_t now, double ticksPerMs) {
    if (sent == 0) return;
    // A clock reading before the send time counts as no delay. With sent 1000, now 51000 and 10
    // ticks per ms the delay is 5000 ms.
    answered = now < sent ? sent : now;
    delayMs = ticksPerMs > 0 ? double(answered - sent) / ticksPerMs : 0;
    if (delayMs > maxDelayMs) maxDelayMs = delayMs;
    sent = 0;
    waitedMs = 0;
}

// Fills only the fields that come from the store; participants, joined, serverClose, closeWarn and
// the others keep their struct defaults until the caller sets them.
CloseInputs ReadCloseInputs() {
    CloseInputs in;
    in.suspendOnExit = SettingsGetInt("SuspendOnExit", 0) != 0;
    in.windowsHostSignOut = SettingsGetInt("WindowsHostSignOut", 1) != 0;
    in.windowsDirect = SettingsGetString("StartMethod", "passive") == "windowsdirect";
    in.confirmLastWindowClosed = SettingsGetString("ActionOnLastWindowClosed", "keep") == "confirm";
    return in;
}

// Three participants, not joined and not windowsDirect, give 34300 or 34400; with one participant
// windowsHostSignOut chooses between 826 and 106.
int32_t CloseDialogId(const CloseInputs& in) {
    if (in.joined || in.participants < 2 || in.windowsDirect) return in.windowsHostSignOut ? 826 : 106;
    return in.collaborative ? 34300 : 34400;
}

int32_t TerminateDialogId(const CloseInputs& in) {
    if (!in.joined && in.participants > 1) return 34302;
    return in.windowsHostSignOut ? 827 : 1278;
}

// Works in three stages: an optional question sets result, cancel and suspend then return early,
// and what remains ends the session. The last stage asks a second question when closeWarn is on,
// actionOnClose is 2 and the session is not joined. With closeWarn off and no suspend wanted,
// nothing is asked and terminateNow runs directly.
int32_t DecideClose(const CloseInputs& in, CloseActions& actions) {
    actions.publishVirtualDesktops();
    const bool suspendRequested = in.suspendRequested || in.suspendOnExit;
    // A server's close outranks a suspend request: with both set, terminate is true, and only the
    // close dialog can still turn the result into a suspend.
    const bool terminate = in.serverClose || !suspendRequested;
    const bool nativeWindows = !in.warnOnXClientClose && in.windowMode == 1;
    int32_t result = CLOSE_PROCEED;
    std::string typed;
    if (in.closeWarn || !terminate) {
        if (nativeWindows) actions.setCloseInProgress(true);
        actions.bringMainWindowToFront();
        if (!in.suspendAllowed || in.joined) {
            // The Windows button values IDOK (1) and IDCANCEL (2) equal CLOSE_PROCEED and
            // CLOSE_CANCELLED, so the answer serves as the result unchanged.
            if (terminate || in.joined)
                result = actions.confirm(in.joined ? TEXT_LEAVE_SHARED_SESSION : TEXT_END_X_SESSION);
        } else if (!terminate) {
            result = CLOSE_SUSPEND;
        } else if (in.actionOnClose != 2) {
            result = actions.runCloseDialog(CloseDialogId(in), &typed);
        }
    }
    if (nativeWindows) actions.setCloseInProgress(false);

    if (result == CLOSE_CANCELLED) {
        actions.closeCancelled();
        return CLOSE_CANCELLED;
    }
    if (result == CLOSE_SUSPEND) {
        actions.setSuspendInProgress();
        if (!in.closeWarn || in.actionOnClose != 1) {
            std::string description = typed;
            // The first non-empty text wins: the one typed in the close dialog, then the
            // connector's, then the default.
            if (description.empty()) description = actions.connectorDescription();
            if (description.empty()) description = actions.defaultSuspendDescription();
            actions.suspendNow(description);
        } else {
            actions.showSuspendDialog(actions.connectorDescription());
        }
        actions.stopErrorReports();
        actions.setBusyOrClosing();
        return CLOSE_SUSPEND;
    }
    if (!in.closeWarn || in.joined || in.actionOnClose != 2) {
        actions.terminateNow();
        return result;
    }
    actions.stopErrorReports();
    const int32_t confirmed = actions.runTerminateDialog(TerminateDialogId(in));
    if (confirmed == CLOSE_SUSPEND) {  // the Terminate button of the terminate dialogs
        actions.terminateNow();
        return result;
    }
    if (confirmed == CLOSE_CANCELLED) {
        if (in.confirmLastWindowClosed) actions.sendLastWindowCloseCancelled();
        return CLOSE_CANCELLED;
    }
    actions.setBusyOrClosing();
    return result;
}

namespace {

// Set while this thread hands a line to the session log.
thread_local bool t_sending = false;

}  // namespace

void DesktopLogBuffer::log(const char* text, size_t length, const std::function<void(const std::string&)>& send) {
    // Tested before the mutex is touched: a sender that logs comes back here on the same thread
    // and returns at once.
    if (t_sending || !text) return;
    std::string pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!send) {
            buffer_.append(text, length);
            if (buffer_.empty() || buffer_.back() != '\n') buffer_ += '\n';
            return;
        }
        // Taken under the lock but sent after its release, so other threads can log while send
        // runs. The swap leaves the buffer empty, so no kept line is sent twice.
        pending.swap(buffer_);
    }
    // The destructor resets the flag even when send throws; left set, it would drop this thread's
    // later lines.
    struct Sending {
        Sending() { t_sending = true; }
        ~Sending() { t_sending = false; }
    } sending;
    if (!pending.empty()) send(pending);
    send(std::string(text, length));
}

std::string DesktopLogBuffer::pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return buffer_;
}

void DesktopLogBuffer::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    buffer_.clear();
}

bool LastActiveWindow::offer(void* candidate, const int32_t rect[4], bool visible, uint32_t nowMs, int32_t screenWidth,
                             int32_t screenHeight) {
    if (!candidate || (rect[2] <= 0 && rect[3] <= 0)) return false;
    const int64_t width = int64_t(rect[2]) - rect[0], height = int64_t(rect[3]) - rect[1];
    if (width < 15 || height < 15) return false;
    // Unsigned subtraction survives the wrap of the millisecond counter: changedMs 4294967200 and
    // nowMs 100 differ by 196, still under 250.
    if ((width < 150 || height < 30) && uint32_t(nowMs - changedMs) < 250) return false;
    if (!visible) return false;
    if (window && rect[0] == 0 && rect[1] == 0 && width == screenWidth && height == screenHeight) return false;
    window = candidate;
    changedMs = nowMs;
    return true;
}
