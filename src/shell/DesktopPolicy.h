// The desktop object's decisions, apart from the windows and timers that carry them out: the
// settings it reads, the session socket's traffic class, the timer ping's schedule, the close
// policy and the log buffer of the session log. Portable; the Win32 desktop (ZelDesktop) drives
// them on the GUI thread, except DesktopLogBuffer, which any thread may use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// What ZelDesktop::init reads (integers by the settings store's integer rules).
struct DesktopSettings {
    int32_t altGrWorkaround = 0;
    bool closeWarnOnXClientExit = false;
    int32_t mouseMoveSpoilInterval = 0;  // clamped: below 0 -> 3, above 20 -> 20
    int32_t mouseMoveSpoilMs = 10;       // 16 when the interval is not 0 and this is 0 or less
    bool showPrintingProgress = true, useDefaultPrinter = true, warnNonPSPrinter = true;
    bool promptWhenDone2 = true, promptWhenDone0 = false;  // "PromptWhenDone" == 2, == 0
    int32_t displayNumber = 0;
    std::string suspendDescription;
    std::string resumeToken;
    bool autoReconnect = true;    // "CrashRecovery" and "AutoReconnect" both on
    int32_t autoTimeout = 86400;  // "ReconnectMaxTimeout"; 0 means 2592000
    std::string launchId, sessionLockHash, sessionLockUserGroup;
    int32_t sessionLockTimeout = 0;
    std::string xApplication, userLoginName, userEmail;
    bool suspendAllowed = true;
    bool logSyncTime = false;
    int32_t trafficType = 0;  // QosTrafficType of the three values
    bool enableUdp = false;
    bool useKeyboardHook = true;
    int32_t udpKeepAliveSeconds = 20;
};
DesktopSettings ReadDesktopSettings();

// The Windows QoS traffic type of the session socket: a non-zero "ClientQoSValue" as it is;
// otherwise by the DSCP value ("ClientDSCPValue", else "DSCPValue"): 1 to 32 background (1), 33 to
// 160 audio/video (3), above 160 control (5), else none (0).
int32_t QosTrafficType(int32_t clientQos, int32_t clientDscp, int32_t dscp);

// The close settings of the desktop and the dispatcher.
struct CloseSettings {
    bool closeWarn = true;            // "CloseWarn"
    int32_t actionOnClose = 0;        // "ActionOnClose"
    bool warnOnXClientClose = false;  // "CloseWarnOnXClientExit"
    bool traceAtConnect = false;      // "TraceInitOn" and "Trace" both on
    bool utf8Clipboard = true;        // "DesktopTextFormat" is 2
};
CloseSettings readCloseSettings();

// The 5-second housekeeping tick's timer ping (minor 79) and its answer (operation 104). Times are
// performance-counter values.
struct TimerPing {
    static constexpr double kTickMs = 5000, kMaxWaitMs = 20000;
    int64_t sent = 0;  // 0: no ping outstanding
    int64_t answered = 0;
    double waitedMs = 0;  // while a ping is outstanding
    double delayMs = 0, maxDelayMs = 0;

    // One tick: false while an outstanding ping has waited 20 seconds or less; true when a ping is
    // to be sent now (`sent` becomes `now`). The caller may still skip sending (no main window).
    bool tick(int64_t now);
    // The server's answer: the delay of the outstanding ping (never negative); clears `sent`.
    void answer(int64_t now, double ticksPerMs);
};

// The window the copy commands use when they get none: the last visible window activated. Tiny
// windows, windows wholly at negative coordinates, windows under 150 x 30 within 250 ms of the last
// change and, once one is kept, a window covering the primary screen from (0, 0) are passed over.
struct LastActiveWindow {
    void* window = nullptr;
    uint32_t changedMs = 0;

    // A candidate's window rectangle (left, top, right, bottom), its visibility, the time
    // (timeGetTime) and the primary screen's size; true when it became the last active window.
    bool offer(void* candidate, const int32_t rect[4], bool visible, uint32_t nowMs, int32_t screenWidth,
               int32_t screenHeight);
    void forget() { window = nullptr; }
};

// --- close policy ----------------------------------------------------------------------------

enum : int32_t { CLOSE_PROCEED = 1, CLOSE_CANCELLED = 2, CLOSE_SUSPEND = 34026 };

// Set by the batch handler around its close call for a server's close request.
extern std::atomic<bool> ServerCloseRequest;

struct CloseInputs {
    bool suspendRequested = false;
    bool serverClose = false;    // the server asked to close (operation 67)
    bool suspendOnExit = false;  // "SuspendOnExit"
    bool closeWarn = true;
    int32_t actionOnClose = 0;
    bool warnOnXClientClose = false;
    bool suspendAllowed = true;
    bool joined = false;  // the session was joined as a participant
    int32_t participants = 0;
    bool collaborative = false;
    bool windowsHostSignOut = true;  // "WindowsHostSignOut"
    bool windowsDirect = false;      // "StartMethod" is "windowsdirect"
    int32_t windowMode = 0;
    bool confirmLastWindowClosed = false;  // "ActionOnLastWindowClosed" is "confirm"
};
CloseInputs ReadCloseInputs();

// What the close policy asks of the desktop and the window layer (GUI thread, desktop lock held).
class CloseActions {
public:
    virtual ~CloseActions() = default;
    virtual void publishVirtualDesktops() = 0;
    // The window layer's close-in-progress flags: both on, or the second one off.
    virtual void setCloseInProgress(bool on) = 0;
    virtual void bringMainWindowToFront() = 0;
    // An OK/Cancel box with string `textId`: the button.
    virtual int32_t confirm(uint32_t textId) = 0;
    // The close dialog: its button; *description gets the typed description on Suspend.
    virtual int32_t runCloseDialog(int32_t dialogId, std::string* description) = 0;
    virtual int32_t runTerminateDialog(int32_t dialogId) = 0;
    // After a cancelled close: the XDMCP chooser to the front, the native X windows told.
    virtual void closeCancelled() = 0;
    virtual void setSuspendInProgress() = 0;
    virtual void suspendNow(const std::string& description) = 0;
    virtual void showSuspendDialog(const std::string& description) = 0;
    virtual void stopErrorReports() = 0;
    // Closes dialogs, hides the main window, removes the keyboard hook, restores active-window
    // tracking and ends the connection through the launcher.
    virtual void terminateNow() = 0;
    virtual void sendLastWindowCloseCancelled() = 0;  // XMorvoReq sub-code 30
    virtual void setBusyOrClosing() = 0;
    virtual std::string connectorDescription() = 0;
    virtual std::string defaultSuspendDescription() = 0;
};

// The close dialog that CloseDesktopDlg shows, and the terminate confirmation.
int32_t CloseDialogId(const CloseInputs& in);
int32_t TerminateDialogId(const CloseInputs& in);
// Decides a close: 1 proceed, 2 cancelled, 34026 suspending.
int32_t DecideClose(const CloseInputs& in, CloseActions& actions);

// --- session log buffer --------------------------------------------------------------------------

// Log lines written before the dispatcher exists are kept (each ending in "\n") and go out as one
// line before the next. Any thread; a line logged while this thread is already sending is dropped,
// so a sender that logs never re-enters.
class DesktopLogBuffer {
public:
    // `send` is the dispatcher's session log (null while there is none).
    void log(const char* text, size_t length, const std::function<void(const std::string&)>& send);
    std::string pending() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::string buffer_;
};
