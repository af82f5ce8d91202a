// The per-connection controller of a session: runs the session's main function and executes every
// batch of server packets (the batch handler), sending replies and errors back as requests.
// Neutral header: the batch handler is portable, the session main function a Win32 file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/MorvoCodes.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPEventNotifierOwner.h"
#include "foundation/util/Statistics.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/SessionServices.h"

class LibraryException;
class Morvobatch;
class ZelDispatcher;
class WQPRequestWriter;
class WQPProxyRequestNotifier;
class WQPTransport;
struct WQPSessionParams;
struct DesktopMachine;
struct _DynaBuf;
struct MorvoPacket;

// A handler of one drawing or server operation: bits 0-6 of the status are an X error code,
// bit 7 says that a reply waits in MorvoPendingReply.
typedef uint8_t (*MorvoMessageHandler)(const uint8_t* payload, uint32_t length);
// The shared stub of every operation without a handler of its own: answers BadRequest.
uint8_t MorvoNoHandler(const uint8_t* payload, uint32_t length);
// Indexed by operation 0 to 127 and fixed when the program is built: the program's top layer
// defines it (src/app/MorvoHandlerTable.cpp), a test program its own.
extern const MorvoMessageHandler MorvoHandlerTable[kMorvoHandlerCount];

struct MorvoPendingReplySlot {
    _DynaBuf* body = nullptr;  // reply bytes up to its length; made by the first replying handler
    uint8_t minor = 0;
};
extern MorvoPendingReplySlot MorvoPendingReply;

// Session-wide state kept by the session-control operations and the display layer (the sharing
// mode is the request writer's SharingMode).
extern std::atomic<bool> SharedSessionViewer;
// The session control value: the sharing state of operation 55's sub-kind 10 (not its participant
// counts), 1 from the join of a shared session on; 0 before either.
extern std::atomic<int32_t> SessionControlValue;
extern std::atomic<bool> RelaunchOnDisconnect;

// What the session asks of the window layer and the system: a run-time seam
// (foundation/util/Seam.h). The Win32 side installs it; a null member does what a machine without
// it would.
struct SessionPlatformHooks {
    void (*messageBox)(const char* text, bool information) = nullptr;  // a message box without owner (null: log)
    void (*postQuit)(uint32_t threadId) = nullptr;                     // WM_QUIT to a thread
    bool (*applicationActive)() = nullptr;                             // the desktop is active
    uint32_t (*currentThreadId)() = nullptr;                           // the calling thread's id (null: 0)
    // Stops and destroys a dispatcher's writer and notifier threads (its destructor calls it for
    // threads that still run; null: there are none).
    void (*stopThreads)(ZelDispatcher* dispatcher) = nullptr;
    // Switches the input to the desktop "Default", trying for at most limitSeconds (null: nothing).
    void (*switchToDefaultDesktop)(int32_t limitSeconds) = nullptr;
    // The session socket's send and receive buffer sizes of the client's registry key, 0 each when
    // absent (null: both 0, the system's sizes).
    void (*socketBufferSizes)(int32_t* sendSize, int32_t* receiveSize) = nullptr;
    // Reads the local machine for the desktop description and completes the display side of the
    // handshake (session screen size, screen metrics, keyboard layout; null: the record stays as
    // made).
    void (*readDesktopMachine)(WQPSessionParams* params, DesktopMachine* machine) = nullptr;
    // Reads the display adapters, video controllers and monitors for the server trace's display
    // report (null: an empty report).
    void (*readTraceDisplay)(struct TraceDisplayRecord* record) = nullptr;
};
// Replaces the whole set.
void SetSessionPlatformHooks(const SessionPlatformHooks& hooks);
SessionPlatformHooks GetSessionPlatformHooks();
// Sets the Win32 members (message boxes, WM_QUIT, thread ids, the thread stopper, the desktop
// switch, and the desktop's message boxes and texts) over the current set; the desktop machine
// reader and the registry's buffer sizes are the shell's (InstallDesktopMachineReader).
void InstallSessionWin32Hooks();

class ZelUdpSocket;
class ZelDesktop;
class MorvConnector;
class SocketAddress;
class DeviceRedirectManager;
class FileTransfer;
class ZelThread;

// Where the session socket goes: the proxy server's host name and address (copied from the
// launcher's connection record). The address holds the port; it is "not known" while it is the
// IPv4 none value, and is then resolved from the host name when connecting.
struct WQConnInfo {
    WQConnInfo();
    WQConnInfo(const std::string& hostName, uint16_t port);
    WQConnInfo(const WQConnInfo& other);
    WQConnInfo& operator=(const WQConnInfo& other);
    ~WQConnInfo();
    // Copies host name and address from the record.
    void assign(const WQConnInfo& from);
    uint16_t port() const;

    std::string hostName;
    SocketAddress* address;  // owned, never null
};
// The least of the launch information that the dispatcher needs.
struct MorvLaunchingInfo {
    std::string server;       // "-server": host[:port], or a comma list of candidates
    std::string cookie;       // the session socket's connect text
    std::string url;          // "-url": the launch URL
    std::string helpUrl;      // "-helpurl"
    std::string lang;         // "-lang": three-letter language code
    std::string join;         // "-join", replaced by the "-resume" text
    bool resume = false;      // "-resume" was given
    std::string certfp;       // "-certfp": SHA-256 fingerprint of the server's certificate
    std::string userName;     // "-username"
    std::string autoServer;   // "-autoserver"
    int32_t autoTimeout = 0;  // seconds; 0: no automatic reconnection
};
// The process-wide launch information.
MorvLaunchingInfo& LaunchingInfo();
// True when the launch joined a running session ("-join" or "-resume"). Defined by the launcher.
extern std::atomic<bool> LaunchJoinedSession;
// The launch state the session reads and changes (defined by the shell's launch state): the
// directory the client started in, and the end of relaunching in resume mode for this launch.
std::string LaunchStartDirectory();
void DisableResumeRelaunch();

// The size of the upload chunk buffer of file transfers.
constexpr uint32_t kUploadChunkSize = 262144;

class ZelDispatcher : public WQPEventNotifierOwner {
public:
    // The dispatcher of one connection, made on the GUI thread: records the thread, copies the
    // connection record and opens the session socket (connect). sessionSocket stays null when
    // connecting failed and the user was told.
    ZelDispatcher(ZelDesktop* desktop, const WQConnInfo& record, MorvConnector* connector = nullptr);
    // Over a session connection that is already open (owned from here on; may be null).
    ZelDispatcher(ZelDesktop* desktop, WQPTransport* socket);
    virtual ~ZelDispatcher();
    ZelDispatcher(const ZelDispatcher&) = delete;
    ZelDispatcher& operator=(const ZelDispatcher&) = delete;

    void ioError(const char* text) override;
    // Hands the failure to the session's connection-failure handling (HandleWriteConnectionFailure).
    void writeConnectionFailed(LibraryException* e) override;
    void inputPressed(int32_t code, int32_t x, int32_t y) override;
    void inputReleased(int32_t code, int32_t x, int32_t y) override;

    // The session main function (Win32): starts the writer and the notifier, sends the opening
    // requests and runs the GUI thread's message loop until WM_QUIT or a lost connection.
    bool runSession(WQPSessionParams& params);

    // The batch handler: owns the batch and always destroys it.
    void notifyNextRequestAvailable(Morvobatch* batch, bool queueEmpty);
    // Sends an XMorvoError quoting at most 64 bytes of the failing payload (dropped while the
    // write queue is full).
    void recordProtocolError(uint8_t operation, uint8_t code, const uint8_t* payload, uint32_t length);
    // The main window's activation: runs the held pointer-warp batch when the lock is free.
    void replayHeldBatch();
    // Channel messages of the remote-desktop channel host (run on the Real Time thread); they copy
    // what they keep.
    void onRdpChannelMessage(const uint8_t* payload, uint32_t length);
    void DrDynVc(const uint8_t* payload, uint32_t length);
    // Ends the session once (false when it had already ended): the main window goes, with `stop`
    // the plain request 13 (`finalRequest`) or 4 is queued and waited for until the Write thread
    // flushed it or ended (bounded), the GUI thread's loop ends, input is held and the session
    // dialogs close. Takes batchLock unless `alreadyLocked`, then guiLock. Any thread.
    bool endSession(bool stop, bool finalRequest, bool alreadyLocked);
    // Closes the session's modeless dialogs (XDMCP chooser and query, prompts) and clears
    // xdmcpClosed.
    void closeSessionDialogs();
    // After the user confirmed a server reset, under guiLock: the keyboard file is announced
    // again, the session dialogs close, the desktop's held keys are cleared, audio output and the
    // local sound server start anew.
    void resetServer();
    // Under guiLock: input is held and the session dialogs close; `keepInput` lets input go on.
    void holdInput(bool keepInput);
    // Lines for the server's session log: kept until the request writer exists, then sent (the
    // pending ones first, as one request).
    void clientLog(const char* text);
    void requestTraceMark(uint16_t kind, const std::string& text);
    void requestSuspendedSessionInfo(const std::string& text);
    // Message 55's session-control step (window mode, sharing, desktop sync, sequence reset) and
    // message 132 (the suspend notice); short payloads are answered with BadLength.
    void onWindowModeMessage(const uint8_t* payload, uint32_t length, uint64_t firstReceive, uint64_t lastReceive);
    void onSuspendNotice(const uint8_t* payload, uint32_t length);
    // The answer to the timer ping that was outstanding for delayMs: the "response delay" counter
    // and the status icon's tip.
    void pingAnswered(double delayMs);
    // Opens the DTLS datagram channel to connInfo's server ("DesktopUdpBufferSizeKB" sets its
    // receive buffer). When it cannot be opened or its server is not verified, udpSocket stays
    // null and audio goes on over the session connection.
    void connectUdp();
    // Opens the session socket to connInfo with the launch's connect text, retrying under the
    // launch's automatic reconnection (the process-wide SessionConnectHooks). Null when it failed.
    WQPTransport* connect();
    // Asks the server to delete a remote file (number 6 a folder, 1 a file, 4 a spool file); file
    // and print manager.
    void requestProxyFileDelete(const std::string& remotePath, uint32_t number);
    // Fetches the proxy's log into a local file (the progress window shows it); nothing while a
    // transfer runs. Takes batchLock; notifier thread.
    void requestProxyLog(const std::string& localPath);
    // The server trace switch (plain request 31 or 32); on, the client version and the display
    // report follow as trace marks and the Trace Manager shows; off, it closes.
    void setServerTrace(bool on);
    // The edit menu's copy and paste of the X selection (destination 0 clipboard, 1 automatic,
    // 2 file, 3 printer) and the local clipboard's change notice; the clipboard bridge.
    void requestCopyXSel(int32_t destination, void* window);
    void pasteClipboardToXSel(bool interactive);
    void pasteFileToXSel(void* owner);
    void clipboardChanged();
    // Operation 70: selection text and images gathered up to their last block and delivered, the X
    // side's asks for the clipboard's text or image, drag data; short payloads get BadLength.
    void onSelectionData(const uint8_t* payload, uint32_t length);
    // The clipboard's text now (UTF-8 with utf8Text, else ANSI); quiet: no box when it stays busy.
    void sendClipboardText(bool quiet);
    // One image block of the selection; at the last the gathered image goes onto the clipboard.
    void receiveSelectionImage(const uint8_t* data, uint32_t length, bool last);
    // The clipboard's bitmap, or the copy kept for the X side, in a MIME type's format (null: the
    // image is only announced); the kept copy goes once sent.
    void sendClipboardImage(const std::string* mime, bool quiet);
    void sendCapturedImage(const std::string* mime);
    // The pixmap named by decimal id text onto the clipboard as a DIB.
    void copyPixmapToClipboard(const uint8_t* idText, uint32_t length);

    uint32_t guiThreadId = 0;
    ZelDesktop* desktop = nullptr;
    MorvConnector* connector = nullptr;
    WQConnInfo connInfo;
    WQPTransport* sessionSocket = nullptr;
    ZelUdpSocket* udpSocket = nullptr;  // owned; null without a datagram channel
    uint16_t majorOpcode = 0;
    std::atomic<bool> ending{false};
    std::atomic<bool> xdmcpClosed{false};  // the XDMCP chooser was closed
    bool utf8Text = false;                 // clipboard text goes as UTF-8 (set by the desktop)
    WQPProxyRequestNotifier* notifier = nullptr;
    WQPRequestWriter* requestWriter = nullptr;
    bool traceRequested = false;  // trace at connect (set by the desktop)
    bool socketMode = false;      // the session socket runs under TLS
    std::atomic<bool> inputHeld{false};
    std::recursive_mutex guiLock;
    std::recursive_mutex batchLock;
    std::mutex samplingLock;
    Morvobatch** heldBatches = nullptr;  // 256 slots, made on first use
    ZelDesktop* desktopOwner = nullptr;
    void* spaceball = nullptr;
    SoundServerDaemon soundServer;
    bool soundServerStarted = false;  // started by runSession, stopped at its end
    uint8_t* chunkBuffer = nullptr;   // upload chunks of file transfers, kUploadChunkSize bytes, owned
    uint64_t packetCounter = 0;
    uintptr_t endTimer = 0;                           // GUI thread: the closing notice's timer that ends the session
    DeviceRedirectManager* deviceRedirect = nullptr;  // owned; made by runSession
    FileTransfer* transfer = nullptr;                 // owned; the one file transfer of the session
    // Owned; operation 107's save question (NewSaveFileThread) until its completion, under batchLock.
    ZelThread* saveFileThread = nullptr;

protected:
    // One session-control operation; false when it goes on with the table path.
    bool runSessionControl(MorvoPacket& packet, const Morvobatch& batch);
    // Audio output from the settings and, with "EnablePulseAudio", the local sound server; and the
    // server's stop (its use by this client dropped).
    void startAudio();
    void stopSoundServer();
    void runTablePath(const MorvoPacket& packet);
    // Replies and errors a table handler's non-zero status byte asks for.
    void handlerStatus(const MorvoPacket& packet, uint8_t status);
    // Steps of single session-control operations; the payload holds the operation's minimum.
    void serverMessage(const uint8_t* payload, uint32_t length);
    void targetHostInfo(const uint8_t* payload, uint32_t length);
    void serverDisconnect();
    void lockKeys(const uint8_t* payload, uint32_t length);
    void watermarkText(const uint8_t* payload, uint32_t length);
    void loadingStatus(const uint8_t* payload, uint32_t length);
    void shadowRequest(const uint8_t* payload, uint32_t length);
    void closeRequest(uint8_t reason);
    // Operation 107: asks where to save the offered file on a thread of its own, never waiting for
    // the answer; an offer while a question is kept is dropped (logged).
    void askSaveFileName(const std::string& name);

    StatCounter responseDelayCounter, bytesSentCounter;
};
