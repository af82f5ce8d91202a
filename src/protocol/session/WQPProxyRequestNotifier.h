// The request notifier: the thread that executes the session. It owns the receive pipeline (three
// batch queues and the receive threads), hands each finished batch to the dispatcher's batch
// handler, and keeps I/O errors until no batch waits. Its hidden window "Thread Message Pump"
// takes the completion messages of audio playback and the bell.
// Neutral header; the implementation is a Win32 file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/util/ZelThread.h"
#include "protocol/WQPEventNotifierOwner.h"
#include "protocol/WQPQueue.h"

class WQPTransport;
class ZelDispatcher;
class ZelDataInputStream;
class WQPReadThread;
class WQPDecompressThread;
class WQPRealTimeThread;
class WQPReadThreadUDP;

class WQPProxyRequestNotifier : public ZelThread, public WQPEventNotifierOwner {
public:
    WQPProxyRequestNotifier(WQPTransport* socket, ZelDispatcher* dispatcher);
    ~WQPProxyRequestNotifier() override;

    // Once stopped, every receive thread and this one end within this bound, whatever was queued:
    // the queues close at once, dropping their batches, so each thread finishes at most the batch
    // or the expansion step in its hands (a batch holds at most kBatchMemoryLimit).
    static constexpr uint32_t kStopBoundMs = 2000;

    void run() override;
    // Closes the three queues (what they hold is dropped, nothing of it executed), stops the
    // receive threads front to back, then this thread. Logs a stop that took longer than
    // kStopBoundMs.
    void stop() override;

    // Keeps the first error while batches wait; shows it at once otherwise.
    void ioError(const char* text) override;
    // Hands the failure to the session's connection-failure handling of its dispatcher.
    void writeConnectionFailed(LibraryException* e) override;
    void inputPressed(int32_t code, int32_t x, int32_t y) override;
    void inputReleased(int32_t code, int32_t x, int32_t y) override;

    ZelDispatcher* dispatcher;
    std::unique_ptr<ZelDataInputStream> input;
    std::unique_ptr<WQPReadQueue> notifierQueue;
    std::unique_ptr<WQPReadThread> readThread;
    std::unique_ptr<WQPReadQueue> firstQueue;
    std::unique_ptr<WQPReadQueue> secondQueue;
    std::unique_ptr<WQPDecompressThread> decompressThread;
    std::unique_ptr<WQPRealTimeThread> realTimeThread;
    std::unique_ptr<WQPReadThreadUDP> udpThread;  // only with a datagram channel
    std::string pendingError;
    bool flushWhenIdle = true;
    uint32_t flushes = 0;  // idle flushes so far (the trace events' "Frame")
    bool errorKept = false;
    std::mutex errorLock;
    void* hiddenWindow = nullptr;

private:
    void showError(const char* text);
};
