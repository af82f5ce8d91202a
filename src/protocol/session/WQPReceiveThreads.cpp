#include "protocol/session/WQPReceiveThreads.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "media/ChunkDecoder.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPQueue.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ZelException.h"

namespace {

constexpr uint8_t kAckRequest = 39;
constexpr uint8_t kImageMessage = 20;
constexpr uint8_t kAudio = 129;

bool RealTime(uint8_t op) { return op == 117 || op == 118 || op == kAudio; }

// A batch of the given packets' payloads back to back; the packets keep their decoded pixels.
Morvobatch* SplitBatch(const Morvobatch& from, size_t begin, size_t end) {
    uint64_t total = 0;
    for (size_t i = begin; i < end; ++i)
        total += from.packets[i].length;
    _DynaBuf* buffer = DynaBufResize(nullptr, uint32_t(total));
    if (!buffer && total != 0)
        return nullptr;
    auto* batch = new Morvobatch(buffer, uint32_t(end - begin), from.firstReceiveTime, from.lastReceiveTime);
    for (size_t i = begin; i < end; ++i) {
        const MorvoPacket& p = from.packets[i];
        const uint32_t at = DynaBufLength(buffer);
        if (p.length)
            memcpy(buffer->data + at, p.payload, p.length);
        if (buffer)
            buffer->length = at + p.length;
        batch->packets.push_back(MorvoPacket{p.opcode, p.length, buffer ? buffer->data + at : nullptr, p.decoded});
    }
    return batch;
}

}  // namespace

uint64_t SessionTimestamp() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- Read ------------------------------------------------------------------------------------------

WQPReadThread::WQPReadThread(WQPTransport* socket, ZelDataInputStream* input, WQPReadQueue* output,
                             WQPEventNotifierOwner* owner, ZelDispatcher* dispatcher)
    : socket(socket), input(input), output(output), owner(owner), dispatcher(dispatcher) {
    threadName = "Read";
}

WQPReadThread::~WQPReadThread() {
    stop();
    free(carried);
}

void WQPReadThread::stop() {
    if (!started())
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        stopFlag = 1;
        if (inRead) {
            if (socket)
                socket->shutdown();
            output->push(nullptr);
        }
    }
    waitFinished();
}

Morvobatch* WQPReadThread::readBatch() {
    _DynaBuf* buf = carried;
    uint64_t firstTime = carried ? carriedTime : 0;
    carried = nullptr;
    carriedTime = 0;
    if (!buf)
        buf = DynaBufResize(nullptr, kBufferSize);
    if (!buf)
        throw new LibraryException(LibraryException::SocketIo, "Out of memory for the receive buffer", __FILE__, __LINE__);
    ZelInputStream* raw = socket ? socket->input() : input;
    Morvobatch::info info;
    try {
        for (;;) {
            if (buf->length > 0) {
                info = Morvobatch::info::count_packets(buf);
                if (MorvoScanFailed(info.result))
                    throw new LibraryException(LibraryException::ProtocolError, "Malformed packet stream", __FILE__,
                                               __LINE__);
                if (info.count >= 1)
                    break;
                if (MorvoScanShort(info.result)) {
                    const uint32_t k = info.result;
                    if (DynaBufFree(buf) < k) {
                        _DynaBuf* grown = DynaBufReserve(buf, k);
                        if (!grown)
                            throw new LibraryException(LibraryException::SocketIo, "Out of memory for a packet",
                                                       __FILE__, __LINE__);
                        buf = grown;
                        if (DynaBufFree(buf) < k)
                            throw new LibraryException(LibraryException::ProtocolError, "Packet too large", __FILE__,
                                                       __LINE__);
                    }
                    input->readFully(buf->data + buf->length, k);
                    buf->length += k;
                    bytesReceived += k;
                    info = Morvobatch::info::count_packets(buf);
                    break;
                }
            }
            if (DynaBufFree(buf) == 0) {
                _DynaBuf* grown = DynaBufReserve(buf, 1);
                if (!grown || DynaBufFree(grown) == 0) {
                    buf = grown ? grown : buf;
                    throw new LibraryException(LibraryException::ProtocolError, "Receive buffer full", __FILE__, __LINE__);
                }
                buf = grown;
            }
            raw->waitReadable();
            const int32_t n = raw->read(buf->data + buf->length, DynaBufFree(buf));
            if (n < 0)
                throw new LibraryException(LibraryException::StreamEnded, "Connection closed by the server", __FILE__,
                                           __LINE__);
            buf->length += uint32_t(n);
            bytesReceived += uint32_t(n);
            if (firstTime == 0 && n > 0)
                firstTime = SessionTimestamp();
        }
    } catch (...) {
        carried = buf;
        carriedTime = firstTime;
        throw;
    }
    const uint64_t now = SessionTimestamp();
    if (buf->length > info.size) {
        const uint32_t surplus = buf->length - info.size;
        carried = DynaBufAppend(DynaBufResize(nullptr, surplus > kBufferSize ? surplus : kBufferSize),
                                buf->data + info.size, surplus);
        carriedTime = now;
        buf->length = info.size;
    }
    auto* batch = new Morvobatch(buf, info.count, firstTime, now);
    Morvobatch::info::add_packets(buf, batch);
    return batch;
}

// Handles a failed read. Returns false (the thread ends).
bool WQPReadThread::handleFailure(bool connectionFailure, const char* text) {
    if (!connectionFailure) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!stopFlag && owner)
            owner->ioError(text);
        return false;
    }
    return false;
}

void WQPReadThread::run() {
    for (;;) {
        if (dispatcher && dispatcher->inputHeld.load())
            std::this_thread::yield();
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (stopFlag)
                return;
            inRead = true;
        }
        Morvobatch* batch = nullptr;
        try {
            batch = readBatch();
        } catch (const ZelException& e) {
            {
                std::lock_guard<std::recursive_mutex> guard(lock_);
                inRead = false;
            }
            handleFailure(false, e.message());
            return;
        } catch (LibraryException* e) {
            bool report = false;
            {
                std::lock_guard<std::recursive_mutex> guard(lock_);
                inRead = false;
                if (!stopFlag && !ConnectionLost.load()) {
                    ConnectionLost.store(true);
                    report = true;
                }
            }
            if (report) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (!SessionEndExpected())
                    ReportLibraryException(e, nullptr);
                else
                    delete e;
                if (dispatcher)
                    dispatcher->endSession(false, false, true);
            } else {
                delete e;
            }
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            inRead = false;
        }
        WQPRequestWriter* writer = dispatcher ? dispatcher->requestWriter : nullptr;
        if (writer) {
            for (const MorvoPacket& p : batch->packets)
                if (p.opcode == kAckRequest)
                    writer->push(new WQPClientRequest(writer->majorOpcode(), 6, 1));
        }
        if (!output->push(batch)) {
            DestroyBatch(batch);
            return;
        }
    }
}

// --- Decompress ------------------------------------------------------------------------------------

WQPDecompressThread::WQPDecompressThread(WQPReadQueue* input, WQPReadQueue* output)
    : input(input), output(output), decoder(new ChunkDecoder()) {
    threadName = "Decompress";
}

WQPDecompressThread::~WQPDecompressThread() {
    stop();
    delete decoder;
}

void WQPDecompressThread::stop() {
    if (!started())
        return;
    input->push(nullptr);
    waitFinished();
}

Morvobatch* WQPDecompressThread::process(Morvobatch* batch) {
    if (batch->packets.size() == 1 && batch->packets[0].opcode == kMorvoCompressedOpcode) {
        const MorvoPacket& chunk = batch->packets[0];
        _DynaBuf* expanded = DecompressChunk(decoder, chunk.payload, chunk.length);
        if (expanded == decoder->output)
            decoder->output = nullptr;  // the batch takes the buffer
        const Morvobatch::info info = Morvobatch::info::count_packets(expanded);
        if (MorvoScanFailed(info.result))
            LogPrint(LOG_WARN, "Malformed packets in a compressed chunk\n");
        auto* fresh = new Morvobatch(expanded, info.count, batch->firstReceiveTime, batch->lastReceiveTime);
        delete batch;
        if (expanded) {
            // Only the whole packets the count found: a trailing cut or broken packet is dropped.
            expanded->length = info.size;
            Morvobatch::info::add_packets(expanded, fresh);
        }
        batch = fresh;
    }
    for (MorvoPacket& p : batch->packets)
        if (p.opcode == kImageMessage)
            PredecodeImage(p);
    return batch;
}

void WQPDecompressThread::run() {
    for (;;) {
        Morvobatch* batch = input->pop();
        if (!batch)
            return;
        batch = process(batch);
        if (!output->push(batch)) {
            DestroyBatch(batch);
            return;
        }
    }
}

// --- Real Time -------------------------------------------------------------------------------------

WQPRealTimeThread::WQPRealTimeThread(WQPReadQueue* input, WQPReadQueue* output, ZelDispatcher* dispatcher)
    : input(input), output(output), dispatcher(dispatcher) {
    threadName = "Real Time";
}

WQPRealTimeThread::~WQPRealTimeThread() { stop(); }

void WQPRealTimeThread::stop() {
    if (!started())
        return;
    input->push(nullptr);
    waitFinished();
}

void WQPRealTimeThread::process(Morvobatch* batch) {
    size_t runStart = 0;
    bool executed = false;
    const size_t count = batch->packets.size();
    auto pushRun = [&](size_t end) {
        if (end <= runStart)
            return;
        Morvobatch* part = SplitBatch(*batch, runStart, end);
        if (part) {
            for (size_t i = runStart; i < end; ++i)
                batch->packets[i].decoded = nullptr;  // moved into the split batch
            if (!output->push(part))
                DestroyBatch(part);
        }
    };
    for (size_t i = 0; i < count; ++i) {
        const MorvoPacket& p = batch->packets[i];
        if (!RealTime(p.opcode))
            continue;
        pushRun(i);
        executed = true;
        if (p.opcode == 117) {
            if (dispatcher)
                dispatcher->onRdpChannelMessage(p.payload, p.length);
        } else if (p.opcode == 118) {
            if (dispatcher)
                dispatcher->DrDynVc(p.payload, p.length);
        } else {
            ExecuteAudioPacket(p.payload, p.length);
        }
        runStart = i + 1;
    }
    if (executed) {
        pushRun(count);
        DestroyBatch(batch);
    } else if (!output->push(batch)) {
        DestroyBatch(batch);
    }
}

void WQPRealTimeThread::run() {
    for (;;) {
        Morvobatch* batch = input->pop();
        if (!batch)
            return;
        process(batch);
    }
}

// --- packets executed on the receive threads -------------------------------------------------------

void ExecuteAudioPacket(const uint8_t* payload, uint32_t length) {
    if (length < 1)
        return;
    switch (payload[0]) {
    case 2:
        StopAudioCapture();
        break;
    case 3:
        if (length >= 5)
            PlayAudioBlock(payload + 5, length - 5);
        break;
    case 4:
        if (length >= 13) {
            auto le32 = [&](uint32_t at) {
                return uint32_t(payload[at]) | uint32_t(payload[at + 1]) << 8 | uint32_t(payload[at + 2]) << 16 |
                       uint32_t(payload[at + 3]) << 24;
            };
            if (le32(9) == 1)
                StartAudioCapture(le32(1), le32(5) == 0);
        }
        break;
    default:
        break;
    }
}
