#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/WQPBatchSteps.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Statistics.h"
#include "media/ChunkDecoder.h"
#include "protocol/MorvoCodes.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPQueue.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"

// --- Read ------------------------------------------------------------------------------------------

WQPReadThread::WQPReadThread(WQPTransport* socket, ZelDataInputStream* input, WQPReadQueue* output,
                             WQPEventNotifierOwner* owner, ZelDispatcher* dispatcher)
    : socket(socket), input(input), output(output), owner(owner), dispatcher(dispatcher) {
    threadName = "Read";
    RegisterClientCounter(receivedCounter, "bytes received");
}

WQPReadThread::~WQPReadThread() {
    stop();
    free(carried.buffer);
}

void WQPReadThread::stop() {
    if (!started()) return;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        stopFlag = 1;
        if (inRead && socket) socket->shutdown();
    }
    output->close();
    waitFinished();
}

Morvobatch* WQPReadThread::readBatch() {
    const uint64_t before = bytesReceived;
    Morvobatch* batch;
    try {
        batch = ReadSessionBatch(socket ? socket->input() : nullptr, input, carried, bytesReceived);
    } catch (...) {
        StatCounter::add(receivedCounter, double(bytesReceived - before));
        throw;
    }
    StatCounter::add(receivedCounter, double(bytesReceived - before));
    return batch;
}

bool WQPReadThread::running() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return !stopFlag;
}

void WQPReadThread::run() {
    for (;;) {
        if (dispatcher && dispatcher->inputHeld.load()) std::this_thread::yield();
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (stopFlag) return;
            inRead = true;
        }
        Morvobatch* batch = nullptr;
        try {
            batch = readBatch();
        } catch (const ZelException& e) {
            // The bytes read so far stay carried; the thread ends. What it pushed goes on.
            output->flush();
            std::lock_guard<std::recursive_mutex> guard(lock_);
            inRead = false;
            if (!stopFlag && owner) owner->ioError(e.message());
            return;
        } catch (LibraryException* e) {
            output->flush();
            {
                std::lock_guard<std::recursive_mutex> guard(lock_);
                inRead = false;
                HandleReceiveConnectionFailure(e, stopFlag != 0, dispatcher);
            }
            ShowSessionEndMessages(true, [this] { return !running(); });
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            inRead = false;
        }
        WQPRequestWriter* writer = dispatcher ? dispatcher->requestWriter : nullptr;
        for (const MorvoPacket& p : batch->packets) {
            if (p.opcode == MorvoOpAckRequest && writer)
                writer->push(new WQPClientRequest(writer->majorOpcode(), 6, 1));
            else if (p.opcode == MorvoOpEndSessionRequest)
                ServerEndedSession.store(true);
        }
        if (!output->push(batch, carried.holdsPacket())) {
            DestroyBatch(batch);
            return;
        }
    }
}

// --- Decompress ------------------------------------------------------------------------------------

namespace {

// An end of the session inside a compressed chunk counts once the chunk is expanded. The entries
// are walked only when the operations known do not rule it out (a cut batch's entries were written
// past this processor's caches).
void NoteServerEnd(const Morvobatch& batch) {
    if (batch.lacks(MorvoOpEndSessionRequest)) return;
    for (const MorvoPacket& p : batch.packets)
        if (p.opcode == MorvoOpEndSessionRequest) {
            ServerEndedSession.store(true);
            return;
        }
}

}  // namespace

WQPDecompressThread::WQPDecompressThread(WQPReadQueue* input, WQPReadQueue* output)
    : input(input), output(output), decoder(new ChunkDecoder()), recycler_(new BatchRecycler()) {
    threadName = "Decompress";
}

WQPDecompressThread::~WQPDecompressThread() {
    stop();
    delete decoder;
    recycler_->retire();
}

void WQPDecompressThread::passBy(WQPRealTimeThread* realTime) {
    realTime_ = realTime;
    past_ = realTime ? realTime->output : nullptr;
}

void WQPDecompressThread::stop() {
    if (!started()) return;
    stopping.store(true);
    input->close();
    output->close();
    if (past_) past_->close();
    waitFinished();
}

bool WQPDecompressThread::passOn(Morvobatch* batch, bool more) {
    // Whatever the Real Time thread passed on happened before its count fell to 0.
    if (past_ && HasNoRealTime(*batch) && realTime_->held.load(std::memory_order_acquire) == 0)
        return past_->push(batch, more);
    if (realTime_) realTime_->held.fetch_add(1, std::memory_order_relaxed);
    const bool pushed = output->push(batch, more);
    if (!pushed && realTime_) realTime_->held.fetch_sub(1, std::memory_order_relaxed);
    return pushed;
}

bool WQPDecompressThread::process(Morvobatch* batch) {
    bool going = true;
    ExpandBatch(
        batch, decoder,
        [this, &going](Morvobatch* part) {
            NoteServerEnd(*part);
            going = passOn(part, !input->empty());
            if (!going) DestroyBatch(part);
            return going;
        },
        &stopping, recycler_);
    return going && !stopping.load();
}

void WQPDecompressThread::run() {
    for (;;) {
        if (input->empty()) {
            output->flush();
            if (past_) past_->flush();
        }
        Morvobatch* batch = input->pop();
        if (!batch || !process(batch)) return;
    }
}

// --- Real Time -------------------------------------------------------------------------------------

WQPRealTimeThread::WQPRealTimeThread(WQPReadQueue* input, WQPReadQueue* output, ZelDispatcher* dispatcher)
    : input(input), output(output), dispatcher(dispatcher) {
    threadName = "Real Time";
}

WQPRealTimeThread::~WQPRealTimeThread() { stop(); }

void WQPRealTimeThread::stop() {
    if (!started()) return;
    input->close();
    output->close();
    waitFinished();
}

void WQPRealTimeThread::process(Morvobatch* batch) {
    SplitRealTime(
        batch,
        [this](Morvobatch* part) {
            if (!output->push(part, !input->empty())) DestroyBatch(part);
        },
        [this](const MorvoPacket& p) {
            if (p.opcode == MorvoOpRdpChannel) {
                if (dispatcher) dispatcher->onRdpChannelMessage(p.payload, p.length);
            } else if (p.opcode == MorvoOpDrDynVc) {
                if (dispatcher) dispatcher->DrDynVc(p.payload, p.length);
            } else {
                ExecuteAudioPacket(p.payload, p.length);
            }
        });
}

void WQPRealTimeThread::run() {
    for (;;) {
        if (input->empty()) output->flush();
        Morvobatch* batch = input->pop();
        if (!batch) return;
        process(batch);
        // Its parts are in the output: the Decompress thread may pass this thread by again.
        held.fetch_sub(1, std::memory_order_release);
    }
}
