// The work of the receive threads on one batch, apart from the threads and queues: reading a
// batch from the socket, expanding a compressed batch, splitting out the real-time packets.
// Portable.
#pragma once

#include <cstdint>
#include <functional>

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

// Expands a batch of one compressed packet into the batch of the packets it carries (whole
// packets only) and decodes every image packet ahead of time. Owns `batch`; returns the batch to
// pass on.
Morvobatch* ExpandBatch(Morvobatch* batch, ChunkDecoder* decoder);

// Walks a batch in order: runs of ordinary packets go to `passOn` as batches of their own (the
// batch itself when no packet is real-time), each real-time packet (117, 118, 129) to `execute`
// in between. Owns `batch`.
void SplitRealTime(Morvobatch* batch, const std::function<void(Morvobatch*)>& passOn,
                   const std::function<void(const MorvoPacket&)>& execute);
