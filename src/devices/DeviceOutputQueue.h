// The process-wide queue of raw device output: blocks that kind-4 devices have for the server,
// sent as raw-data chunk records in queue order. An I/O completion leaves in pieces of at most the
// chunk size, one with its write and one for each next-chunk request of the server; any other
// block leaves whole (in pieces of the largest record when it is longer than one record holds).
// Portable; any thread. The lock stays held while a record is pushed into the write queue, so
// records leave in queue order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "protocol/XMorvoRequests.h"

class WQPRequestWriter;

class DeviceOutputQueue {
public:
    static constexpr uint32_t kChunkSize = 9600;
    // The data bytes of the largest raw-data chunk record (its length field counts 4-byte units
    // in 16 bits).
    static constexpr uint32_t kRecordLimit = 65535 * 4 - 16;

    explicit DeviceOutputQueue(uint32_t chunkSize = kChunkSize) : chunkSize_(chunkSize ? chunkSize : kChunkSize) {}

    // QueueDeviceOutput: takes the malloc'ed bytes.
    void queue(bool completion, uint32_t channelId, uint64_t length, WQPAdoptedBytes bytes);
    // SendNextDeviceOutputChunk: the next record of the first block through `writer`. Without a
    // writer everything queued is dropped and logged.
    void sendNext(WQPRequestWriter* writer);
    size_t size() const;

private:
    struct Block {
        bool completion = false;
        uint32_t channelId = 0;
        uint64_t length = 0;
        uint64_t sent = 0;
        WQPAdoptedBytes bytes;
    };
    mutable std::mutex lock_;
    std::deque<Block> blocks_;
    const uint32_t chunkSize_;
};

// The process's queue (chunk size 9600).
DeviceOutputQueue& GetDeviceOutputQueue();
void QueueDeviceOutput(DeviceOutputQueue& queue, bool completion, uint32_t channelId, uint64_t length,
                       WQPAdoptedBytes bytes);
// Sends through the process's current request writer.
void SendNextDeviceOutputChunk(DeviceOutputQueue& queue);
