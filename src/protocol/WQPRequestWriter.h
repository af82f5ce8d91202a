// The connection's request writer: owns the buffered output over the session socket, the write
// queue and the body of the Write thread, and offers one sender per kind of request. Senders
// build a request and push it; the Write thread serialises requests in order and flushes when the
// queue runs empty.
// Portable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/WQPEventNotifierOwner.h"
#include "protocol/WQPWriteQueue.h"

class ZelOutputStream;
class ZelBufferedOutputStream;
class WQPWriteThread;
class ZelDataOutputStream;
class LibraryException;

// Set when the Write thread takes the last request of the session (XMorvoReq sub-code 2).
extern std::atomic<bool> WQPLastRequestSent;
// The launch state's connection-lost flag: ends the session's message loop; senders that use the
// current writer send nothing while it is set.
extern std::atomic<bool> ConnectionLost;
// Set by the receive threads once an end-of-session packet (operation 50) has come in: a break of
// the connection after it is the server closing an ended session, not a lost connection.
extern std::atomic<bool> ServerEndedSession;

// The desktop (sharing) mode the server sets (operation 68; 0 to 4). Input, frame extents, device
// updates, window-close notices and touch events are sent only in modes 0, 1, 3 and 4.
extern std::atomic<int32_t> SharingMode;
// Whether the sharing mode is one of those (any thread).
bool DesktopModeSends();

struct WQPQueueWaits;

// What the writer and the batch queues ask of the system: a run-time seam (foundation/util/Seam.h).
struct WQPPlatformHooks {
    // Whether the left mouse button is down right now (null: unknown, taken as down).
    bool (*leftButtonDown)() = nullptr;
    // How a batch queue's consumer sleeps, read when a queue is made (null: the portable waits,
    // which dispatch no window messages).
    const WQPQueueWaits* queueWaits = nullptr;
};
// Replaces the whole set.
void SetWQPPlatformHooks(const WQPPlatformHooks& hooks);
WQPPlatformHooks GetWQPPlatformHooks();
// Win32 library only: sets the system's asynchronous button state and the batch queues' waits
// (an event, window messages dispatched meanwhile) over the current set.
void InstallWQPWin32Platform();

class WQPRequestWriter {
public:
    static constexpr uint32_t kBufferSize = 1400;
    static constexpr uint32_t kChunkSize = 65527;

    // `socketOutput` is the session socket's output stream (not owned). Makes the Write thread
    // without starting it.
    WQPRequestWriter(ZelOutputStream* socketOutput, WQPEventNotifierOwner* owner, uint16_t majorOpcode,
                     int32_t sessionValue);
    // Stops the Write thread when it runs; requests still queued are freed unsent.
    virtual ~WQPRequestWriter();

    WQPRequestWriter(const WQPRequestWriter&) = delete;
    WQPRequestWriter& operator=(const WQPRequestWriter&) = delete;

    // The process-wide current writer (null when none).
    static WQPRequestWriter* current();
    static void setCurrent(WQPRequestWriter* writer);

    // Body of the Write thread: writes requests until a null request, `stopFlag()` turning true,
    // the last request of the session, or a write error (reported to the owner unless
    // `beingStopped()`). Buffered bytes are flushed when it ends normally. Closes the queue when
    // it returns.
    void writeLoop(const std::function<bool()>& stopFlag, const std::function<bool()>& beingStopped = nullptr);

    // Pushes a request (the queue owns it from then on). A request refused by a closed queue is
    // deleted. Returns whether it was queued.
    bool push(WQPClientRequest* request);

    // The Write thread (not started until the dispatcher starts it).
    WQPWriteThread* writeThread() { return thread_.get(); }
    WQPWriteQueue* queue() { return queue_.get(); }
    ZelDataOutputStream* output() { return data_.get(); }
    uint8_t majorOpcode() const { return uint8_t(majorOpcode_); }
    int32_t sessionValue() const { return sessionValue_; }
    // Set once a plain request 4 or 13 has been written and flushed.
    bool flushed() const { return flushed_.load(); }
    bool buttonMarked(int button) const;
    uint64_t syncStart() const { return syncStart_; }
    // Bytes written to the session socket so far (readable from any thread).
    uint64_t bytesWritten() const;

    // ---- senders ----
    // An error answer (XMorvoError) quoting at most 64 bytes of the failing payload. It never
    // waits for room: while the write queue is full it is dropped and counted, so a server that
    // provokes errors faster than it reads them holds up no thread that executes its packets.
    void sendError(uint8_t operation, uint8_t code, uint64_t sequence, const uint8_t* payload, uint32_t length);
    // Error answers dropped so far (any thread).
    uint64_t errorsDropped() const { return errorsDropped_.load(); }
    void sendProxyFileRead(const std::string& remotePath, uint32_t number);
    void sendProxyFileTransfer(uint8_t direction, uint8_t kind, uint8_t subKind, uint8_t status, uint64_t value,
                               const std::string& first, const std::string& second, const void* data, uint32_t length);
    void sendOwnerReady();
    void sendInactivityTerminate();
    void sendInactivitySuspend();
    void sendInactivityDialogClosed();
    void sendShowDesktopBackdrop(uint16_t state);
    void sendDesktopMouseActions(uint16_t state);
    void sendTouchEventsToX(uint16_t state);
    // A local drag entered a client window (11 when it carries files, else 0).
    void sendDragStart(uint16_t value);
    void sendProxyGetRdpdrData(uint32_t clientIndex, const void* data, uint32_t length, uint32_t value, uint32_t first,
                               uint32_t second, uint32_t third);
    // The data blocks below are malloc'ed; the request takes them and clears the caller's pointer.
    void sendAudioStreamData(uint32_t streamId, uint32_t length, uint8_t*& block);
    void sendDeviceRedirectData(uint32_t deviceId, uint32_t requestId, uint32_t controlCode, uint32_t status,
                                uint32_t length, uint8_t*& data);
    void sendDeviceRedirectDataRaw(uint32_t deviceId, uint32_t length, uint8_t*& data);
    void sendDeviceRedirectEvent(uint32_t deviceId, uint16_t first, uint16_t second, uint32_t length, uint8_t*& data);
    static void sendWmNotify(uint16_t kind, uint32_t window);
    void markDesktopSync(uint64_t timestamp);
    void sendDesktopSyncDone(uint16_t syncNumber, uint64_t timestamp);
    void sendKeyboardFiles(const char* primary, const char* alternate);
    void sendPaste(const void* data, uint32_t length, uint8_t kind);
    void sendClientLog(const char* text);
    void sendStartClients(uint16_t value);
    void sendStartupPromptReply(const std::vector<uint32_t>& flags, const std::vector<std::string>& strings);
    static void sendMouseMove(int32_t x, int32_t y);
    static void sendButtonPress(int32_t button, int32_t x, int32_t y);
    void sendButtonRelease(int32_t button, int32_t x, int32_t y);
    void sendKeyPress(uint16_t scanCode, uint16_t repeat, bool flag);
    void sendKeyRelease(uint16_t scanCode);
    void sendXdmcp(uint16_t code, const char* host);
    static void sendSpaceballEvent(uint8_t kind, uint8_t second, uint16_t value, const int32_t axes[6]);
    void sendRequestCode13();
    static void sendImeString(const void* text, uint32_t length, uint32_t codePage);
    static void sendWmSyncReply(uint16_t value);
    static void sendSwitchKeyboard(uint16_t keyboard);
    void sendInputCapabilities();
    void sendWheelFold(uint16_t value);
    static void sendFrameExtents(uint32_t window, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom);

private:
    void sendReq(uint16_t subCode, uint16_t value);
    void pressButton(int32_t button, int32_t x, int32_t y);
    void moveMouse(int32_t x, int32_t y);
    void releaseButton(int32_t button, int32_t x, int32_t y);
    void setMark(int button, bool down);
    // Ends the loop on a write error: reports it unless the thread is being stopped.
    void writeFailed(const char* text, const std::function<bool()>& beingStopped);

    std::unique_ptr<ZelBufferedOutputStream> buffered_;
    std::unique_ptr<ZelDataOutputStream> data_;
    WQPEventNotifierOwner* owner_;
    uint16_t majorOpcode_;
    int32_t sessionValue_;
    std::unique_ptr<WQPWriteQueue> queue_;
    std::unique_ptr<WQPWriteThread> thread_;
    uint64_t pressed_ = 0;
    // Button 1 was released by a move that found the left button up, and not pressed since.
    bool leftReleasedBySync_ = false;
    int32_t lastX_ = 0, lastY_ = 0;
    uint64_t syncStart_ = 0;
    std::atomic<bool> flushed_{false};
    std::atomic<uint64_t> errorsDropped_{0};
};

// Timer 5 of the main window: polls the 3D mouse (platform/Spaceball.h) and sends each event
// through the current writer until nothing is left, then forgets the last rotation so that a
// rotation held is sent again on the next tick. A null device does nothing.
void SpaceballTimerTick(void* device);
