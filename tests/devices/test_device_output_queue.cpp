/*
 * Puts blocks into a DeviceOutputQueue, lets sendNext move them to a request writer, and drains
 * that writer to see which records came out. One sendNext call sends at most one chunk of a
 * completion, while another kind of block goes out entirely in one call, split only where a record
 * cannot hold it. Draining empties the writer, so each check sees just the records since the last
 * one.
 */
#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../protocol/CaptureStream.h"
#include "devices/DeviceOutputQueue.h"

namespace {

// The bytes step by 7 modulo 256 from the seed (3, 10, 17, ... for seed 3), so misplaced pieces
// show up in a comparison. A size of 0 still allocates one byte, because malloc(0) may return
// null.
WQPAdoptedBytes Block(size_t n, uint8_t seed = 1) {
    uint8_t* p = static_cast<uint8_t*>(malloc(n ? n : 1));
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 7);
    return WQPAdoptedBytes(p);
}

// The (device id, byte count) of every record queued in the writer; their bytes go to `bytes`.
std::vector<std::pair<uint32_t, uint32_t>> Records(WQPRequestWriter& writer, std::vector<uint8_t>* bytes = nullptr) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    while (writer.queue()->count() > 0) {
        WQPClientRequest* r = nullptr;
        if (!writer.queue()->pop(r) || !r) continue;
        auto* chunk = dynamic_cast<XMorvoDeviceRedirectDataRawChunk*>(r);
        REQUIRE(chunk);
        out.emplace_back(chunk->deviceId, chunk->dataLength);
        if (bytes) bytes->insert(bytes->end(), chunk->data.get(), chunk->data.get() + chunk->dataLength);
        // A popped request belongs to the caller, so it is deleted here, after its bytes have been
        // copied.
        delete r;
    }
    return out;
}

using Sent = std::vector<std::pair<uint32_t, uint32_t>>;

}  // namespace

TEST_CASE("completions leave in chunks paced by the server, other blocks whole and in order") {
    CurrentWriter w;
    DeviceOutputQueue queue;
    // One write makes exactly one sendNext call; whatever that call leaves behind needs further
    // calls.
    auto write = [&](bool completion, uint32_t id, size_t n) {
        queue.queue(completion, id, n, Block(n));
        queue.sendNext(&w.writer);
    };
    write(true, 1, 9600);
    CHECK(Records(w.writer) == Sent{{1, 9600}});
    // One byte over the chunk size: 9600 go now and the last byte waits for the next call.
    write(true, 1, 9601);
    CHECK(Records(w.writer) == Sent{{1, 9600}});
    queue.sendNext(&w.writer);
    CHECK(Records(w.writer) == Sent{{1, 1}});
    write(false, 2, 50000);
    CHECK(Records(w.writer) == Sent{{2, 50000}});

    // A write behind a 20,000-byte completion sends the completion's next piece, not its own.
    write(true, 3, 20000);
    write(false, 4, 100);
    CHECK(Records(w.writer) == Sent{{3, 9600}, {3, 9600}});
    // Two pieces have taken 19200 of the 20000 bytes, so this call sends the remaining 800 and
    // only the next one reaches block 4.
    queue.sendNext(&w.writer);
    queue.sendNext(&w.writer);
    CHECK(Records(w.writer) == Sent{{3, 800}, {4, 100}});
    CHECK(queue.size() == 0);

    // Longer than one record holds: record-sized pieces, one after the other.
    write(false, 5, 300000);
    // A single call sent both records: 262124 bytes and then the remaining 37876.
    CHECK(Records(w.writer) ==
          Sent{{5, DeviceOutputQueue::kRecordLimit}, {5, 300000 - DeviceOutputQueue::kRecordLimit}});
    CHECK(DeviceOutputQueue::kRecordLimit == 262124);
}

TEST_CASE("pieces keep the bytes in order, and output without a writer is dropped") {
    CurrentWriter w;
    // The argument sets the chunk size, so 10 bytes leave as 4, 4 and 2.
    DeviceOutputQueue queue(4);
    queue.queue(true, 1, 10, Block(10, 3));
    for (int i = 0; i < 3; ++i) queue.sendNext(&w.writer);
    std::vector<uint8_t> joined;
    CHECK(Records(w.writer, &joined) == Sent{{1, 4}, {1, 4}, {1, 2}});
    // The first block was handed to the queue, so the same size and seed build an equal one to
    // compare with.
    WQPAdoptedBytes expected = Block(10, 3);
    CHECK(joined == std::vector<uint8_t>(expected.get(), expected.get() + 10));

    queue.queue(false, 2, 5, Block(5));
    queue.queue(false, 2, 5, Block(5));
    // One call without a writer discards both waiting blocks, not just the front one, so the later
    // call with a writer finds nothing.
    queue.sendNext(nullptr);
    CHECK(queue.size() == 0);
    queue.sendNext(&w.writer);
    CHECK(Records(w.writer).empty());
}
