// The desktop object of one connection: owns the dispatcher, reads the desktop's settings, keeps
// the session alive with its two GUI-thread timers (the 5-second housekeeping with the timer ping,
// the UDP keep-alive), decides close and suspend, and is the process's log sink while it exists.
// Neutral header; Win32 implementation. All members run on the GUI thread except clientLog and
// desktopLogSink (any thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shell/DesktopPolicy.h"
#include "shell/PrintSpool.h"
#include "shell/SessionTitle.h"
#include "shell/ZelInputState.h"

class PrintFilesDlg;
class ZelCmdLauncher;
class ZelDispatcher;
struct PrintDialogData;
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
    // reconnection), and installs the desktop's log sink. Throws LibraryException by pointer when
    // the connection fails without automatic reconnection.
    ZelDesktop(void* instance, ZelCmdLauncher* launcher, MorvConnectParamsData* record, MorvConnector* connector);
    // Kills the timers, restores active-window tracking, releases the dispatcher; the log sink
    // goes back to the one before.
    virtual ~ZelDesktop();
    ZelDesktop(const ZelDesktop&) = delete;
    ZelDesktop& operator=(const ZelDesktop&) = delete;

    // Reads the desktop's settings and prepares the session after the handshake: close settings,
    // the datagram channel, the socket's traffic class, active-window tracking, the first-instance
    // marker and the keyboard hook.
    void init(MorvConnectParamsData* record, MorvConnector* connector, bool reinitialise);
    // Starts the timers and runs the session main function; false when it returned false or
    // raised a ZelException (shown). The timers are killed when it returns.
    bool run(WQPSessionParams& params);

    // The close policy: 1 proceed, 2 cancelled, 34026 suspending.
    int32_t closeDesktop(bool suspendRequested);
    void suspendSession(const std::string& description);
    // Suspends with the connector's description, else the default one, keeping the title.
    void suspendWithDescription();
    // The suspended session's description to the server, through the dispatcher when it has a
    // writer (else the current writer).
    void sendSuspendedSessionInfo(const std::string& description);
    int32_t showSuspendDialog(const std::string& description);
    // Asks whether to terminate an X application that did not close in time (Yes), owned by its
    // window; an empty name shows the window's handle value. False at once while another
    // confirmation is open or the desktop closes.
    bool confirmKillClient(const char16_t* name, void* window);
    bool confirmKillClientUtf8(const char* name, void* window);
    // Asks before a remote file (kind 6: a folder) is deleted, then asks the server to delete it.
    void confirmDeleteRemoteFile(void* owner, const std::string& remotePath, int32_t kind);
    // The window layer's local end (also at Windows log-off) and the cancel of a pending join.
    void endSession();
    void abandonSession();

    // Asks the server for the automatic copy of the X selection (joined sessions only with
    // "ShowPresenterEditMenu").
    void autoCopyXSelection();
    // Flips the session trace; when it stops, the trace-file question shows.
    void toggleTraceCapture();

    // The print spool (GUI thread): the end of the server's list; fetching the chosen files one at
    // a time (each the next chosen entry of `entries`, into a new copy in the transfer folder);
    // the main window's message 1028 when a fetched file has arrived; printing what a fetch
    // brought.
    void onPrintFilesQueued();
    void printNextSpoolFile(std::vector<SpoolEntry> entries);
    void onSpoolFileDone();
    void deliverSpoolFiles();
    // Prints the chosen fetched entries and deletes their copies: through the text application
    // when every entry is text and the default printer is used, else on the chosen printer.
    void printSpoolFiles(std::vector<SpoolEntry>& entries);
    // Moves the chosen fetched copies to a Download's target (one file: that path, replacing what
    // the user agreed to replace; several: into that folder, replacing nothing).
    void deliverToTarget(const std::vector<SpoolEntry>& entries, const std::string& target);
    void printOnPrinter(std::vector<SpoolEntry>& entries);
    // The printer choice (true when the user chose one; the desktop keeps the record until the
    // next choice) and the printing of a local file on it: true when it was handed over.
    bool getPrinter(PrintDialogData** printer);
    bool printSpoolFile(const std::string& file, PrintDialogData* printer, char typeLetter);

    // The session log: buffered until the request writer exists, then sent.
    void clientLog(const char* text, size_t length);
    // Performance counter in microseconds.
    uint64_t getTimestamp() const;

    // The timer procedures' work (public for tests).
    void housekeepingTick();
    void keepAliveTick();
    // The server's answer to the timer ping (operation 104).
    void onPingAnswered(int64_t counterNow);

    ZelDispatcher* getDispatcher() const { return dispatcher; }
    const std::string& getHostText() const { return hostText; }

    void* instance = nullptr;
    ZelCmdLauncher* launcher = nullptr;
    MorvConnector* connector = nullptr;
    ZelDispatcher* dispatcher = nullptr;
    std::string hostText;
    std::string sessionName;
    SessionTitle sessionTitle;
    DesktopSettings settings;
    CloseSettings closeSettings;
    TimerPing ping;
    double ticksPerMs = 1, ticksPerUs = 0.001;
    bool busyOrClosing = false;
    bool traceManagerShown = false;
    bool firstInstance = true;
    int32_t participants = 0;  // of a shared session, as the server reports
    bool collaborative = false;
    std::recursive_mutex desktopLock;  // close, suspend and end paths; the confirmation boxes
    DesktopLogBuffer logBuffer;
    std::vector<std::string> temporaryFiles;  // deleted when the desktop goes
    ZelInputState input;                      // the senders' input state while this is the first desktop
    PrintFilesDlg* printFiles = nullptr;      // owned
    std::string spoolTarget;                  // "**PRINT**" while a fetch to print runs, else empty
    int32_t spoolFilesPending = 0;            // chosen files still to fetch
    std::vector<SpoolEntry> spoolFetch;       // the fetch's entries, each fetched one with its copy

    // Windows' active-window tracking back to its saved value when the focus override changed it
    // (the end paths and a confirmed server reset).
    void restoreActiveWindowTracking();
    // The window the copy commands use when they get none: the window offered when it qualifies
    // (LastActiveWindow); null forgets it.
    void setLastActiveWindow(void* window);
    void* lastActiveWindow() const { return lastActive_.window; }
    // Windows' active-window tracking as the initialisation read it (-1: not read).
    int32_t savedActiveTracking() const { return savedActiveTracking_; }

private:
    void killTimers();

    uintptr_t housekeepingTimer_ = 0;
    uintptr_t keepAliveTimer_ = 0;
    int32_t savedActiveTracking_ = -1;  // -1: not saved
    bool trackingChanged_ = false;
    LastActiveWindow lastActive_;
    int32_t screenWidth_ = -1, screenHeight_ = -1;  // the primary screen, read at the first offer
    void (*previousSink_)(const char*, int64_t) = nullptr;
};

// The first desktop made (null when none exists).
ZelDesktop* getDesktop();
// The server's settings update, for the window layer: the window-title pattern and the connector's
// suspend description follow the settings (nothing without a desktop).
void updateWindowTitle();
// The idle step of the notifier thread's windows while a menu or a modal dialog holds the thread:
// runs one waiting batch through the batch handler, or sleeps 1 ms when none waits; nothing while
// the notifier stops. Notifier thread only (the queue's one consumer). True when a batch ran.
bool popNotifierBatch();
// Installer: the connect loop's pauses, attempt lines, final text and failure (thrown to the
// launcher's caller) as the desktop has them, set over the current session connect hooks; the
// auto-reconnect dialog sets its own members after it. At start-up, before any thread starts.
void InstallDesktopConnectHooks();
// The process's log sink while a desktop exists: the text goes to the desktop's session log.
void desktopLogSink(const char* text, int64_t length);
// Win32: true for the first client process: no other one held the machine-wide marker
// "KVLInstanceRunning" when this one first asked. The marker is then held for the life of the
// process (decided once; any thread).
bool IsFirstClientInstance();
