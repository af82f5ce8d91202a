// Construction and destruction of the dispatcher.
#include "protocol/session/ZelDispatcher.h"

#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/ZelThread.h"
#include "protocol/Morvobatch.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPTransport.h"

namespace {

constexpr int kHeldSlots = 256;

uint32_t CurrentThreadId() {
    const SessionPlatformHooks& hooks = GetSessionPlatformHooks();
    return hooks.currentThreadId ? hooks.currentThreadId() : 0;
}

}  // namespace

ZelDispatcher::ZelDispatcher(ZelDesktop* desktop, const WQConnInfo& record, MorvConnector* connector)
    : guiThreadId(CurrentThreadId()), desktop(desktop), connector(connector) {
    connInfo.assign(record);
    chunkBuffer = new uint8_t[kUploadChunkSize];
    transfer = new FileTransfer();
    try {
        sessionSocket = connect();
    } catch (...) {  // a failure hook that throws (the launcher reports it)
        delete[] chunkBuffer;
        delete transfer;
        throw;
    }
}

ZelDispatcher::ZelDispatcher(ZelDesktop* desktop, WQPTransport* socket)
    : guiThreadId(CurrentThreadId()), desktop(desktop), sessionSocket(socket) {
    chunkBuffer = new uint8_t[kUploadChunkSize];
    transfer = new FileTransfer();
}

ZelDispatcher::~ZelDispatcher() {
    // Threads that still run (the session's opening failed) are stopped first: the notifier
    // thread executes device messages on the manager and batches under batchLock.
    if (notifier || requestWriter)
        if (void (*stop)(ZelDispatcher*) = GetSessionPlatformHooks().stopThreads) stop(this);
    {
        // Waits for a batch that still runs on another thread, so held batches are never leaked.
        std::lock_guard<std::recursive_mutex> lock(batchLock);
        if (heldBatches) {
            for (int i = 0; i < kHeldSlots; ++i) DestroyBatch(heldBatches[i]);
            delete[] heldBatches;
            heldBatches = nullptr;
        }
    }
    if (saveFileThread) {
        delete saveFileThread;  // closes a save question still open
        saveFileThread = nullptr;
        ModalDialogActive.store(false);
    }
    delete transfer;
    transfer = nullptr;
    DeleteDeviceRedirectManager(deviceRedirect);  // destroys every device it holds
    deviceRedirect = nullptr;
    delete sessionSocket;
    sessionSocket = nullptr;
    delete udpSocket;
    udpSocket = nullptr;
    delete[] chunkBuffer;
    chunkBuffer = nullptr;
}
