// The work of the receive threads on one batch, apart from the threads and queues: reading a
// batch from the socket, expanding a compressed batch, splitting out the real-time packets.
// Portable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class BatchRecycler;
class Morvobatch;
class ZelInputStream;
class ZelDataInputStream;
struct ChunkDecoder;
struct MorvoPacket;
struct _DynaBuf;

// Bytes received after the last whole packet of the previous batch: buffer->data[start ..
// buffer->length), first received at `time`. Its owner frees the buffer.
struct WQPCarried {
    _DynaBuf* buffer = nullptr;
    uint32_t start = 0;
    uint64_t time = 0;
    uint32_t size() const;
    // True when a whole packet waits: the next read takes a batch without reading.
    bool holdsPacket() const;
};

// Reads one batch: every whole packet of what has arrived (up to a compressed packet), or one
// packet whose cut payload is completed by an exact read. `raw` serves single reads (each at
// most the buffer's free space), `exact` the exact reads. Bytes after the last whole packet are
// carried to the next call. Throws LibraryException (code 2 at the end of the stream, code 10 for
// a broken packet stream) and passes on the exceptions of the streams; the bytes read so far are
// carried then too.
Morvobatch* ReadSessionBatch(ZelInputStream* raw, ZelDataInputStream* exact, WQPCarried& carried,
                             uint64_t& bytesReceived);

// Reads one batch from the datagram channel: `read` is one record read into at most `room`
// bytes (the count; 0 or less when the channel ended). Every whole packet of what arrived makes
// the batch; bytes after the last whole packet are dropped. `counted` gets each read's count.
// Null when the channel ended, on a broken packet stream, or when the buffer filled without a
// whole packet.
Morvobatch* ReceiveDatagramBatch(const std::function<int32_t(uint8_t* into, uint32_t room)>& read,
                                 const std::function<void(uint32_t)>& counted);

// The most a batch made from a compressed chunk holds: its packets' bytes and their entries.
// A batch read from the socket stays below it too (one read of at most 64 KB, every packet at
// least 2 bytes); a single packet larger than it travels alone.
constexpr uint32_t kBatchMemoryLimit = 1u << 20;

// Expands a batch of one compressed packet into batches of the packets it carries (whole packets
// only, each batch within kBatchMemoryLimit, in order) and decodes every image packet ahead of
// time; any other batch only has its images decoded. Each batch goes to `passOn`, which owns it
// and returns false to end the expansion. `stop`, when given, is read between steps of the
// expansion: once set, the rest of the chunk is dropped. The batches of a chunk come from
// `recycler` when given. Owns `batch`.
void ExpandBatch(Morvobatch* batch, ChunkDecoder* decoder, const std::function<bool(Morvobatch*)>& passOn,
                 const std::atomic<bool>* stop = nullptr, BatchRecycler* recycler = nullptr);

// True when the batch surely holds no real-time packet (117, 118, 129): its operations are known.
bool HasNoRealTime(const Morvobatch& batch);

// Walks a batch in order: runs of ordinary packets go to `passOn` as batches of their own (the
// batch itself when no packet is real-time), each real-time packet (117, 118, 129) to `execute`
// in between. Owns `batch`.
void SplitRealTime(Morvobatch* batch, const std::function<void(Morvobatch*)>& passOn,
                   const std::function<void(const MorvoPacket&)>& execute);
