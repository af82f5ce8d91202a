// "Read UDP": its own object so that programs without the batch queues can use it.
#include "protocol/session/WQPReceiveThreads.h"

#include <memory>
#include <mutex>

#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "protocol/Morvobatch.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"

WQPReadThreadUDP::WQPReadThreadUDP(ZelUdpSocket* socket, WQPMap* map, WQPEventNotifierOwner* owner,
                                   ZelDispatcher* dispatcher)
    : socket(socket), map(map), owner(owner), dispatcher(dispatcher) {
    threadName = "Read UDP";
    RegisterClientCounter(mapCounter, "bytes received in map");
    RegisterClientCounter(mapUdpCounter, "bytes received in map - via UDP");
    play = [](const WQPAudioBlock& block, void*) { PlayAudioBlock(block.bytes, block.length); };
}

// stop() only asks the thread to end, so the wait here is what keeps the members alive until run()
// has returned.
WQPReadThreadUDP::~WQPReadThreadUDP() {
    stop();
    waitFinished();
}

void WQPReadThreadUDP::closeSocket() {
    if (socket) socket->close();
}

// The mutex settles who closes the socket. If the thread is inside a receive, it sees stopFlag
// when the receive returns and closes the socket itself; if not, it is closed here and the thread
// finds the flag before its next receive.
void WQPReadThreadUDP::stop() {
    std::lock_guard<std::mutex> guard(mutex);
    stopFlag = 1;
    if (!inReceive) closeSocket();
}

// Supplies ReceiveDatagramBatch with a blocking read built from short waits. A result of 0 starts
// another wait, other results are handed back, and -1 reports a stop or an absent socket. The byte
// counts go into both counters.
Morvobatch* WQPReadThreadUDP::receiveBatch() {
    auto read = [this](uint8_t* into, uint32_t room) -> int32_t {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (stopFlag || !socket) return -1;
                inReceive = true;
            }
            // The room is capped at 0x7fffffff, because a larger unsigned value would turn
            // negative as an int. An exception from this call skips the reset of inReceive below,
            // which is why the handlers in run() clear it.
            const int n = socket->receiveDatagram(into, int(room > 0x7fffffffu ? 0x7fffffffu : room), kWaitMs);
            std::lock_guard<std::mutex> guard(mutex);
            inReceive = false;
            if (stopFlag) {
                closeSocket();
                return -1;
            }
            if (n != 0) return n;
        }
    };
    return ReceiveDatagramBatch(read, [this](uint32_t n) {
        StatCounter::add(mapCounter, n);
        StatCounter::add(mapUdpCounter, n);
    });
}

void WQPReadThreadUDP::run() {
    // Read once per run, with 3 as the default; a changed setting takes effect when the thread is
    // next started.
    const int32_t bufferSize = SettingsGetInt("AudioBufferSize", 3);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopFlag) return;
        }
        Morvobatch* batch = nullptr;
        try {
            batch = receiveBatch();
        } catch (const ZelException& e) {
            std::lock_guard<std::mutex> guard(mutex);
            inReceive = false;
            // An error raised while stopping is not reported, as it may just be the result of
            // ending the channel.
            if (!stopFlag && owner) owner->ioError(e.message());
            return;
        } catch (LibraryException* e) {
            // Everything below, the messages included, under the mutex: a stop waits for it.
            std::lock_guard<std::mutex> guard(mutex);
            inReceive = false;
            HandleReceiveConnectionFailure(e, stopFlag != 0, dispatcher);
            ShowSessionEndMessages(false, nullptr);
            return;
        }
        if (!batch) return;
        // The deleter destroys the batch when the last reference goes. Queued blocks point into
        // the batch's memory and share this holder, so a batch outlives this iteration for as long
        // as one of its blocks waits.
        const std::shared_ptr<const void> holder(
            batch, [](const void* b) { DestroyBatch(static_cast<Morvobatch*>(const_cast<void*>(b))); });
        WQPMapReceive(*map, batch->packets.data(), batch->packets.size(), holder, bufferSize, play,
                      [](const char* text) { clientLogf("%s", text); });
    }
}
