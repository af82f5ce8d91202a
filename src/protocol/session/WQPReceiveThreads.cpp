/*
 * Carries a session's batches from the socket to the notifier's queue through threads that each
 * pop from one queue and push to the next. Stream order has to survive two shortcuts: chunks lent
 * to a second expander, whose places are kept by nulls in order_, and batches that skip the Real
 * Time thread, allowed only while its held count is 0. A batch has one owner at a time, and a
 * failed push leaves it with the caller, who destroys it. Threads end through closed queues: pop
 * gives null, push gives false, and the loops return.
 */
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/WQPBatchSteps.h"

#include <sched.h>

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

// The thread must have ended before the carried bytes are freed, since it reads into them.
WQPReadThread::~WQPReadThread() {
    stop();
    free(carried.buffer);
}

// Shuts the socket down only under a blocked read; otherwise the thread finds stopFlag before its
// next one. The lock is dropped before waiting, because run() needs it to get out.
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

// The counter receives the growth of bytesReceived, on failure too: from 1000 to 1500 adds 500,
// even if the batch was never completed.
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

// Lets the end-of-session messages notice a stop requested while they are showing.
bool WQPReadThread::running() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return !stopFlag;
}

void WQPReadThread::run() {
    for (;;) {
        if (dispatcher && dispatcher->inputHeld.load()) std::this_thread::yield();
        {
            // Testing stopFlag and setting inRead under one lock leaves no gap in which stop()
            // could miss a read about to block.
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
                // stopFlag is passed along so that a read broken by stop() can be told from a real
                // connection failure.
                HandleReceiveConnectionFailure(e, stopFlag != 0, dispatcher);
            }
            // Called without the lock: stop() needs it to set the flag that the callback watches.
            ShowSessionEndMessages(true, [this] { return !running(); });
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            inRead = false;
        }
        WQPRequestWriter* writer = dispatcher ? dispatcher->requestWriter : nullptr;
        // The packets are examined before the push, because afterwards the batch belongs to the
        // next thread. Acknowledgement requests are answered from here, without waiting for
        // earlier batches to be executed.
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

namespace {

// The second expander runs only where the process may use this many processors: on two, with
// the Read thread and the notifier, it measured slower.
constexpr int32_t kExpanderProcessors = 4;

// Counts the processors the affinity mask allows, which can be fewer than the machine has. The
// fallback may return 0 when the number is unknown, and then nothing is lent.
int32_t ProcessorsAvailable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return int32_t(CPU_COUNT(&set));
    return int32_t(std::thread::hardware_concurrency());
}

}  // namespace

// The second expander: expands the chunks lent to it in turn, each chunk's batches followed by a
// null in its output.
class WQPDecompressThread::Expander : public ZelThread {
public:
    // Chunks lent at most at a time (so that lending never waits).
    static constexpr int32_t kMostLent = 4;

    Expander() : chunks(kMostLent + 1), decoder(new ChunkDecoder()), recycler(new BatchRecycler()) {
        threadName = "Decompress 2";
    }
    ~Expander() override {
        stop();
        delete decoder;
        recycler->retire();
    }
    // advance() relies on exactly one null after each chunk's batches, even if the chunk yields
    // none. A failed push means the queue was closed, so the thread ends without a mark.
    void run() override {
        for (;;) {
            Morvobatch* chunk = chunks.pop();
            if (!chunk) return;
            bool going = true;
            ExpandBatch(
                chunk, decoder,
                [this, &going](Morvobatch* part) {
                    going = expanded.push(part, true);
                    if (!going) DestroyBatch(part);
                    return going;
                },
                &stopping, recycler);
            if (!going || !expanded.push(nullptr)) return;
        }
    }
    // Closes its queues (dropping what they hold); waits for the thread.
    void stop() override {
        if (!started()) return;
        // Set before the queues close, so that an expansion in progress gives up at its next step.
        stopping.store(true);
        chunks.close();
        expanded.close();
        waitFinished();
    }

    WQPQueue<Morvobatch> chunks;  // lent, in order
    WQPReadQueue expanded;        // their batches
    ChunkDecoder* decoder;
    BatchRecycler* recycler;
    std::atomic<bool> stopping{false};
};

WQPDecompressThread::WQPDecompressThread(WQPReadQueue* input, WQPReadQueue* output)
    : input(input), output(output), decoder(new ChunkDecoder()), lends(ProcessorsAvailable() >= kExpanderProcessors),
      recycler_(new BatchRecycler()), expander_(new Expander()) {
    threadName = "Decompress";
}

WQPDecompressThread::~WQPDecompressThread() {
    stop();
    delete expander_;
    delete decoder;
    recycler_->retire();
}

// The second expander starts after this thread. Until it has, lend() sees it as not started and
// keeps the standalone chunks here.
void WQPDecompressThread::start() {
    ZelThread::start();
    if (started() && lends) expander_->start();
}

void WQPDecompressThread::passBy(WQPRealTimeThread* realTime) {
    realTime_ = realTime;
    past_ = realTime ? realTime->output : nullptr;
}

// past_ is closed as well because this thread pushes there directly. The second expander has to
// stop before the wait, since this thread may be blocked popping from it. order_ belongs to the
// running thread and is emptied only after that has ended.
void WQPDecompressThread::stop() {
    if (!started()) return;
    stopping.store(true);
    input->close();
    output->close();
    if (past_) past_->close();
    expander_->stop();
    waitFinished();
    for (Morvobatch* batch : order_) DestroyBatch(batch);
    order_.clear();
}

// Chooses the queue without breaking order. A batch with audio raises held from 0 to 1; a plain
// batch behind it sees 1 and follows through output; once the count is back to 0, plain batches go
// straight to past_. Counting comes before the push, so the Real Time thread can't subtract first,
// and is undone if the push fails. On false the caller still owns the batch.
bool WQPDecompressThread::passOn(Morvobatch* batch, bool more) {
    // Whatever the Real Time thread passed on happened before its count fell to 0.
    if (past_ && HasNoRealTime(*batch) && realTime_->held.load(std::memory_order_acquire) == 0)
        return past_->push(batch, more);
    if (realTime_) realTime_->held.fetch_add(1, std::memory_order_relaxed);
    const bool pushed = output->push(batch, more);
    if (!pushed && realTime_) realTime_->held.fetch_sub(1, std::memory_order_relaxed);
    return pushed;
}

// True means the batch has been taken, even when it was destroyed because the thread is ending;
// going tells the two apart. Only a batch made of a single, non-empty compressed packet qualifies.
bool WQPDecompressThread::lend(Morvobatch* batch, bool& going) {
    if (batch->packets.size() != 1 || batch->packets[0].opcode != kMorvoCompressedOpcode ||
        batch->packets[0].length == 0)
        return false;
    // The decoder that holds the zstd stream is the one that expanded the chunk that last reset it.
    const MorvoPacket& chunk = batch->packets[0];
    // The method sits in bits 4 to 6 of the first payload byte: 0x25 gives (0x25 >> 4) & 7 = 2.
    const uint8_t method = (chunk.payload[0] >> 4) & 7;
    const bool reset = (chunk.payload[0] & ChunkReset) != 0;
    bool lent = false;
    // A zstd chunk without a reset continues a stream, so it must go to the decoder that holds the
    // stream's state, whatever the load. The other chunks alternate, starting with a lent one, and
    // only while more input waits to keep this thread busy.
    if (method == ChunkMethodZstd && !reset) {
        lent = streamLent_;
    } else if (expander_->started() && chunk.length >= 2 && !input->empty() &&
               (method == ChunkMethodLz4 || method == ChunkMethodZstd)) {
        lent = lendNext_;
        lendNext_ = !lendNext_;
    }
    // Remembers which side now holds the stream, for the chunks that continue it.
    if (reset) streamLent_ = lent;
    if (!lent) return false;
    // At the limit, advance(true) empties order_, which brings lent_ back to 0 before this chunk
    // is pushed.
    if (lent_ == Expander::kMostLent && !advance(true)) {
        going = false;
        DestroyBatch(batch);
        return true;
    }
    if (!expander_->chunks.push(batch)) {
        going = false;
        DestroyBatch(batch);
        return true;
    }
    // lent_ equals the number of nulls in order_; both change only on this thread while it runs.
    ++lent_;
    order_.push_back(nullptr);
    return true;
}

// A batch may go out directly only when nothing is ahead of it. Otherwise it joins the end of
// order_, and its bytes count towards the bound.
bool WQPDecompressThread::pass(Morvobatch* batch) {
    if (order_.empty()) {
        NoteServerEnd(*batch);
        if (passOn(batch, !input->empty())) return true;
        DestroyBatch(batch);
        return false;
    }
    order_.push_back(batch);
    heldBytes_ += BatchBytes(*batch);
    // Beyond a queue's bound, this thread waits for the second expander.
    return advance(heldBytes_ > WQPReadQueue::kMostBytes);
}

// With order_ holding null, B, null, C and the expander having delivered x1, x2, null, y1, a call
// without wait passes on x1, x2, B and y1, then returns with null, C left. A null place stays at
// the front until its chunk's end mark arrives.
bool WQPDecompressThread::advance(bool wait) {
    while (!order_.empty()) {
        Morvobatch* batch = order_.front();
        if (batch) {
            order_.pop_front();
            heldBytes_ -= BatchBytes(*batch);
        } else {
            if (!wait && expander_->expanded.empty()) return true;
            batch = expander_->expanded.pop();
            // A null from pop is either a chunk's end mark or a closed queue. stopping, set before
            // the queue closes, tells them apart.
            if (stopping.load()) {
                DestroyBatch(batch);
                return false;
            }
            if (!batch) {
                order_.pop_front();
                --lent_;
                continue;
            }
        }
        NoteServerEnd(*batch);
        if (!passOn(batch, true)) {
            DestroyBatch(batch);
            return false;
        }
    }
    return true;
}

// After lending, passes on whatever is already finished without waiting. Otherwise the chunk is
// expanded here, each part going through pass() so that it stays behind chunks lent earlier.
bool WQPDecompressThread::process(Morvobatch* batch) {
    bool going = true;
    if (lend(batch, going)) return going && advance(false);
    ExpandBatch(
        batch, decoder,
        [this, &going](Morvobatch* part) {
            going = pass(part);
            return going;
        },
        &stopping, recycler_);
    return going && !stopping.load();
}

void WQPDecompressThread::run() {
    for (;;) {
        // Before it may block for input, the thread waits for the lent chunks and flushes both
        // outputs, so no finished batch is held back while the stream is quiet.
        if (input->empty()) {
            if (!advance(true)) return;
            output->flush();
            if (past_) past_->flush();
        }
        Morvobatch* batch = input->pop();
        if (!batch) {
            // What was lent before the order to end goes on first.
            advance(true);
            return;
        }
        if (!process(batch)) return;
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

// Ordinary parts go on to the output, while channel and audio packets are executed on this thread
// without waiting for the notifier. A part that can't be pushed is destroyed, and the loop ends
// later through the closed input.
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

// held drops once per batch popped, not per part: a batch split into three parts still counts as
// one, matching the single increment in passOn(). The release order pairs with the acquire there,
// so a count of 0 means the parts are already in the output.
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
