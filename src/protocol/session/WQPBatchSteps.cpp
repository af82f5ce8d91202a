#include "protocol/session/WQPBatchSteps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/WireReader.h"
#include "media/ChunkDecoder.h"
#include "protocol/MorvoCodes.h"
#include "protocol/Morvobatch.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

constexpr uint32_t kReceiveBufferSize = 65536;

// The size of the decompress thread's last expansion.
thread_local uint32_t t_lastExpansion = 0;
// The entries of the batch being cut: a list the thread keeps for its next batches (while it is
// small), so that it stays in the thread's caches; each batch gets a copy of its own.
struct EntryScratch {
    static constexpr size_t kKept = 16384;
    std::unique_ptr<MorvoPacket[]> at;
    size_t size = 0;
    size_t capacity = 0;
    void grow() {
        const size_t more = std::max<size_t>(capacity * 2, 256);
        std::unique_ptr<MorvoPacket[]> grown(new MorvoPacket[more]);
        std::copy(at.get(), at.get() + size, grown.get());
        at = std::move(grown);
        capacity = more;
    }
    // Lets a list grown by a large batch go once that batch has its copy.
    void trim() {
        if (capacity <= kKept) return;
        at.reset();
        capacity = 0;
    }
};
thread_local EntryScratch t_entries;
// Expanded bytes between two looks at the stop flag and the batch bound.
constexpr uint32_t kExpansionStep = 1u << 20;
// The least room of an expansion's working buffer.
constexpr uint32_t kSmallestWork = 64u << 10;

bool RealTime(uint8_t op) { return op == MorvoOpRdpChannel || op == MorvoOpDrDynVc || op == MorvoOpAudio; }

// A batch of the given packets' payloads back to back; the packets keep their decoded pixels.
Morvobatch* SplitBatch(const Morvobatch& from, size_t begin, size_t end) {
    uint64_t total = 0;
    for (size_t i = begin; i < end; ++i) total += from.packets[i].length;
    _DynaBuf* buffer = TakeBatchBuffer(uint32_t(total));
    if (!buffer && total != 0) return nullptr;
    auto* batch = new Morvobatch(buffer, uint32_t(end - begin), from.firstReceiveTime, from.lastReceiveTime);
    for (size_t i = begin; i < end; ++i) {
        const MorvoPacket& p = from.packets[i];
        const uint32_t at = DynaBufLength(buffer);
        if (buffer) {
            if (p.length) memcpy(buffer->data + at, p.payload, p.length);
            buffer->length = at + p.length;
        }
        batch->packets.push_back(MorvoPacket{p.opcode, p.length, buffer ? buffer->data + at : nullptr, p.decoded});
    }
    return batch;
}

}  // namespace

uint64_t SessionTimestamp() { return GetMicroseconds(); }

bool HasNoRealTime(const Morvobatch& batch) {
    return batch.lacks(MorvoOpRdpChannel) && batch.lacks(MorvoOpDrDynVc) && batch.lacks(MorvoOpAudio);
}

uint32_t WQPCarried::size() const { return buffer ? buffer->length - start : 0; }

bool WQPCarried::holdsPacket() const {
    bool whole = false;
    if (buffer)
        scanPackets(buffer->data + start, buffer->length - start, [&whole](const uint8_t*, uint8_t, uint32_t) {
            whole = true;
            return false;
        });
    return whole;
}

Morvobatch* ReadSessionBatch(ZelInputStream* raw, ZelDataInputStream* input, WQPCarried& carried,
                             uint64_t& bytesReceived) {
    _DynaBuf* buf = carried.buffer;
    uint32_t start = buf ? carried.start : 0;
    uint64_t firstTime = buf ? carried.time : 0;
    carried = WQPCarried{};
    if (!buf) buf = TakeBatchBuffer(kReceiveBufferSize);
    if (!buf)
        throw new LibraryException(LibraryException::SocketIo, "Out of memory for the receive buffer", __FILE__,
                                   __LINE__);
    if (!raw) raw = input;
    // Moves the bytes not yet taken to the front, so that reads go on behind them.
    auto compact = [&] {
        if (start == 0) return;
        memmove(buf->data, buf->data + start, buf->length - start);
        buf->length -= start;
        start = 0;
    };
    Morvobatch::info info;
    try {
        for (;;) {
            if (buf->length > start) {
                info = Morvobatch::info::count_packets(buf->data + start, buf->length - start);
                if (MorvoScanFailed(info.result))
                    throw new LibraryException(LibraryException::ProtocolError, "Malformed packet stream", __FILE__,
                                               __LINE__);
                if (info.count >= 1) break;
                if (MorvoScanShort(info.result)) {
                    const uint32_t k = info.result;
                    compact();
                    if (DynaBufFree(buf) < k) {
                        _DynaBuf* grown = DynaBufReserve(buf, k);
                        if (!grown) {
                            buf = nullptr;  // released by the failed growth
                            throw new LibraryException(LibraryException::SocketIo, "Out of memory for a packet",
                                                       __FILE__, __LINE__);
                        }
                        buf = grown;
                        if (DynaBufFree(buf) < k)
                            throw new LibraryException(LibraryException::ProtocolError, "Packet too large", __FILE__,
                                                       __LINE__);
                    }
                    input->readFully(buf->data + buf->length, k);
                    buf->length += k;
                    bytesReceived += k;
                    info = Morvobatch::info::count_packets(buf->data, buf->length);
                    break;
                }
            }
            compact();
            if (DynaBufFree(buf) == 0) {
                _DynaBuf* grown = DynaBufReserve(buf, 1);
                if (!grown)
                    buf = nullptr;  // released by the failed growth
                else
                    buf = grown;
                if (!buf || DynaBufFree(buf) == 0)
                    throw new LibraryException(LibraryException::ProtocolError, "Receive buffer full", __FILE__,
                                               __LINE__);
            }
            raw->waitReadable();
            const int32_t n = raw->read(buf->data + buf->length, DynaBufFree(buf));
            if (n < 0)
                throw new LibraryException(LibraryException::StreamEnded, "Connection closed by the server", __FILE__,
                                           __LINE__);
            buf->length += uint32_t(n);
            bytesReceived += uint32_t(n);
            if (firstTime == 0 && n > 0) firstTime = SessionTimestamp();
        }
    } catch (...) {
        if (buf) carried = WQPCarried{buf, start, firstTime};
        throw;
    }
    const uint64_t now = SessionTimestamp();
    const uint32_t end = start + info.size;
    const uint32_t surplus = buf->length - end;
    _DynaBuf* own = buf;
    // Whichever is smaller is copied: the batch's packets into a buffer of their own while the
    // surplus stays where it is, or the surplus into a new carried buffer.
    if (surplus > info.size) {
        own = TakeBatchBuffer(info.size);
        if (!own) {
            carried = WQPCarried{buf, start, firstTime};
            throw new LibraryException(LibraryException::SocketIo, "Out of memory for a batch", __FILE__, __LINE__);
        }
        memcpy(own->data, buf->data + start, info.size);
        own->length = info.size;
        carried = WQPCarried{buf, end, now};
    } else {
        if (surplus > 0) {
            _DynaBuf* rest = TakeBatchBuffer(surplus > kReceiveBufferSize ? surplus : kReceiveBufferSize);
            if (!rest) {
                carried = WQPCarried{buf, start, firstTime};
                throw new LibraryException(LibraryException::SocketIo, "Out of memory for the receive buffer", __FILE__,
                                           __LINE__);
            }
            memcpy(rest->data, buf->data + end, surplus);
            rest->length = surplus;
            carried = WQPCarried{rest, 0, now};
        }
        if (start > 0) memmove(buf->data, buf->data + start, info.size);
        buf->length = info.size;
    }
    auto* batch = new Morvobatch(own, info.count, firstTime, now);
    Morvobatch::info::add_packets(own, batch);
    return batch;
}

Morvobatch* ReceiveDatagramBatch(const std::function<int32_t(uint8_t*, uint32_t)>& read,
                                 const std::function<void(uint32_t)>& counted) {
    _DynaBuf* buf = TakeBatchBuffer(kReceiveBufferSize);
    if (!buf) return nullptr;
    uint64_t firstTime = 0;
    Morvobatch::info info;
    for (;;) {
        if (buf->length > 0) {
            info = Morvobatch::info::count_packets(buf);
            if (MorvoScanFailed(info.result)) {
                LogPrint(LOG_WARN, "Malformed packets on the datagram channel\n");
                ReleaseBatchBuffer(buf);
                return nullptr;
            }
            if (info.count >= 1) break;
        }
        const uint32_t room = DynaBufFree(buf);
        if (room == 0) {
            LogPrint(LOG_WARN, "Datagram receive buffer full without a whole packet\n");
            ReleaseBatchBuffer(buf);
            return nullptr;
        }
        const int32_t n = read(buf->data + buf->length, room);
        if (n <= 0 || uint32_t(n) > room) {
            ReleaseBatchBuffer(buf);
            return nullptr;
        }
        buf->length += uint32_t(n);
        if (counted) counted(uint32_t(n));
        if (firstTime == 0) firstTime = SessionTimestamp();
    }
    buf->length = info.size;
    auto* batch = new Morvobatch(buf, info.count, firstTime, SessionTimestamp());
    Morvobatch::info::add_packets(buf, batch);
    return batch;
}

namespace {

// What a batch holds: its packets' bytes and their entries.
uint64_t BatchCost(uint64_t bytes, uint64_t count) { return bytes + count * sizeof(MorvoPacket); }

void PredecodeImages(Morvobatch* batch) {
    if (!batch->lacks(MorvoOpImageMessage))
        for (MorvoPacket& p : batch->packets)
            if (p.opcode == MorvoOpImageMessage) PredecodeImage(p);
}

// The expansion of one compressed chunk into batches. The expanded bytes collect in a working
// buffer; the whole packets in work[start, scanned) are the next batch, cut off before it would
// hold more than kBatchMemoryLimit.
class ChunkCutter {
public:
    ChunkCutter(ChunkDecoder* decoder, const Morvobatch& chunk, const std::function<bool(Morvobatch*)>& passOn,
                BatchRecycler* recycler)
        : decoder_(decoder), first_(chunk.firstReceiveTime), last_(chunk.lastReceiveTime), passOn_(passOn),
          recycler_(recycler) {
        entries_.size = 0;  // what an ended expansion left
    }
    ~ChunkCutter() { ReleaseBatchBuffer(work_); }

    void run(const MorvoPacket& chunk, const std::atomic<bool>* stop) {
        ChunkExpansion e;
        if (!ChunkExpansionStart(decoder_, e, chunk.payload, chunk.length)) return;
        // A buffer as large as the last expansion within the bound, so that it rarely grows.
        const uint32_t room = std::clamp(t_lastExpansion, kSmallestWork, kBatchMemoryLimit + kExpansionStep);
        work_ = recycler_ ? recycler_->takeBuffer(room) : TakeBatchBuffer(room);
        if (!work_) return;
        for (;;) {
            if (stop && stop->load(std::memory_order_relaxed)) return;
            const Scan scan = take();
            if (scan == Scan::Full) {
                if (!cut(true)) return;
                continue;
            }
            if (scan == Scan::Ended || e.done) break;
            compact();
            work_ = ChunkExpansionStep(decoder_, e, work_, kExpansionStep);
            if (!work_) {
                LogPrint(LOG_WARN, "Out of memory for a compressed chunk\n");
                return;
            }
        }
        // A chunk that failed passes on nothing more; what it passed on before stays valid.
        if (entries_.size != 0 && !e.failed) cut(false);
        t_lastExpansion = uint32_t(std::min<uint64_t>(e.produced + 1, UINT32_MAX));
    }

private:
    enum class Scan { More, Full, Ended };

    // Takes the whole packets behind `scanned_` into the next batch's entries while the batch
    // stays within its bound. A compressed packet ends the expansion: taken alone when it comes
    // first, else dropped with everything behind it, as is a broken packet. The walk keeps its
    // state in locals and writes each entry field by field (their payloads are placed once the
    // batch has its buffer, which may still move).
    Scan take() {
        Scan scan = Scan::More;
        EntryScratch& list = entries_;
        uint32_t scanned = scanned_;
        const uint32_t start = start_;
        size_t count = list.size;
        bool seen = seen_;
        uint64_t ops[4] = {opcodes_[0], opcodes_[1], opcodes_[2], opcodes_[3]};
        const uint32_t result = scanPackets(
            work_->data + scanned, work_->length - scanned, [&](const uint8_t*, uint8_t opcode, uint32_t length) {
                const uint64_t wire = MorvoWireSize(length);
                if (opcode == kMorvoCompressedOpcode) {
                    if (seen) {
                        scan = Scan::Ended;
                        return false;
                    }
                } else if (count != 0 && BatchCost(scanned - start + wire, count + 1) > kBatchMemoryLimit) {
                    scan = Scan::Full;
                    return false;
                }
                if (count == list.capacity) {
                    list.size = count;
                    list.grow();
                }
                MorvoPacket& p = list.at[count++];
                p.opcode = opcode;
                p.length = length;
                p.decoded = nullptr;
                ops[opcode >> 6] |= uint64_t(1) << (opcode & 63);
                scanned += uint32_t(wire);
                seen = true;
                if (opcode == kMorvoCompressedOpcode) {
                    scan = Scan::Ended;
                    return false;
                }
                return true;
            });
        list.size = count;
        scanned_ = scanned;
        seen_ = seen;
        for (int i = 0; i < 4; ++i) opcodes_[i] = ops[i];
        if (MorvoScanFailed(result)) {
            LogPrint(LOG_WARN, "Malformed packets in a compressed chunk\n");
            return Scan::Ended;
        }
        return scan;
    }

    // Passes the counted packets on as a batch. The working buffer goes with them when little
    // follows them (with `more` to come, that is copied into a new one), else they are copied out.
    bool cut(bool more) {
        const uint32_t size = scanned_ - start_;
        const uint32_t tail = work_->length - scanned_;
        _DynaBuf* own;
        if (start_ == 0 && tail <= size) {
            _DynaBuf* next = nullptr;
            if (more) {
                next = TakeBatchBuffer(std::max(tail, kSmallestWork));
                if (!next) return false;
                memcpy(next->data, work_->data + scanned_, tail);
                next->length = tail;
            }
            own = work_;
            own->length = size;
            work_ = next;
            start_ = scanned_ = 0;
        } else {
            own = TakeBatchBuffer(size);
            if (!own) return false;
            memcpy(own->data, work_->data + start_, size);
            own->length = size;
            start_ = scanned_;
        }
        Morvobatch* batch = recycler_ ? recycler_->make(own, first_, last_) : new Morvobatch(own, 0, first_, last_);
        MorvoPacket* const begin = entries_.at.get();
        MorvoPacket* const end = begin + entries_.size;
        const uint8_t* at = own->data;
        for (MorvoPacket* p = begin; p != end; ++p) {
            at += MorvoWireSize(p->length) - p->length;
            p->payload = at;
            at += p->length;
        }
        // One copy into a list of the batch's own size.
        SetBatchEntries(*batch, begin, end);
        entries_.size = 0;
        entries_.trim();
        for (int i = 0; i < 4; ++i) batch->opcodes[i] = opcodes_[i];
        batch->opcodesKnown = true;
        for (uint64_t& word : opcodes_) word = 0;
        PredecodeImages(batch);
        return passOn_(batch);
    }

    // Moves the bytes not passed on to the front before the buffer would grow for more.
    void compact() {
        if (start_ == 0 || DynaBufFree(work_) >= kExpansionStep) return;
        memmove(work_->data, work_->data + start_, work_->length - start_);
        work_->length -= start_;
        scanned_ -= start_;
        start_ = 0;
    }

    ChunkDecoder* decoder_;
    uint64_t first_, last_;
    const std::function<bool(Morvobatch*)>& passOn_;
    BatchRecycler* recycler_;
    _DynaBuf* work_ = nullptr;
    uint32_t start_ = 0;
    uint32_t scanned_ = 0;
    EntryScratch& entries_ = t_entries;  // the packets in [start_, scanned_), payloads not yet placed
    uint64_t opcodes_[4] = {};           // their operations, as Morvobatch::opcodes
    bool seen_ = false;                  // a packet of the chunk was taken
};

}  // namespace

void ExpandBatch(Morvobatch* batch, ChunkDecoder* decoder, const std::function<bool(Morvobatch*)>& passOn,
                 const std::atomic<bool>* stop, BatchRecycler* recycler) {
    if (batch->packets.size() == 1 && batch->packets[0].opcode == kMorvoCompressedOpcode) {
        ChunkCutter(decoder, *batch, passOn, recycler).run(batch->packets[0], stop);
        DestroyBatch(batch);
        return;
    }
    PredecodeImages(batch);
    passOn(batch);
}

void SplitRealTime(Morvobatch* batch, const std::function<void(Morvobatch*)>& passOn,
                   const std::function<void(const MorvoPacket&)>& execute) {
    if (HasNoRealTime(*batch)) {
        passOn(batch);
        return;
    }
    size_t runStart = 0;
    bool executed = false;
    const size_t count = batch->packets.size();
    auto passRun = [&](size_t end) {
        if (end <= runStart) return;
        if (Morvobatch* part = SplitBatch(*batch, runStart, end)) {
            for (size_t i = runStart; i < end; ++i) batch->packets[i].decoded = nullptr;  // moved into the split batch
            passOn(part);
        }
    };
    for (size_t i = 0; i < count; ++i) {
        const MorvoPacket& p = batch->packets[i];
        if (!RealTime(p.opcode)) continue;
        passRun(i);
        executed = true;
        execute(p);
        runStart = i + 1;
    }
    if (executed) {
        passRun(count);
        DestroyBatch(batch);
    } else {
        passOn(batch);
    }
}

namespace {

// A captured block to the server through the current request writer (which then owns it).
bool SendAudioToWriter(uint32_t streamId, uint32_t length, uint8_t*& block) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return false;
    writer->sendAudioStreamData(streamId, length, block);
    block = nullptr;
    return true;
}

}  // namespace

void ExecuteAudioPacket(const uint8_t* payload, uint32_t length) {
    if (length < 1) return;
    switch (payload[0]) {
        case 2: StopAudioCapture(); break;
        case 3:
            if (length >= 5) PlayAudioBlock(payload + 5, length - 5);
            break;
        case 4: {
            WireReader in(payload, length);
            in.skip(1);
            const uint32_t streamId = in.u32();
            const uint32_t codec = in.u32();  // 0: opus
            const uint32_t start = in.u32();
            if (in.ok() && start == 1) StartAudioCapture(streamId, codec == 0, SendAudioToWriter);
            break;
        }
        default: break;
    }
}
