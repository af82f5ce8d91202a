// The process-wide queue of device output: bytes the device redirection has for the server, kept
// in chunks in the order they came. Made on first use; when the process ends every queued chunk's
// buffer is freed, then the queue. Portable; any thread (one lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class DeviceOutputQueue {
public:
    static constexpr uint32_t kChunkSize = 9600;

    explicit DeviceOutputQueue(uint32_t chunkSize = kChunkSize) : chunkSize_(chunkSize ? chunkSize : kChunkSize) {}

    // Queues a copy of the bytes in chunks of at most the chunk size; false (nothing queued) when
    // memory runs out.
    bool push(const uint8_t* data, size_t length);
    // Takes the oldest chunk; false when the queue is empty.
    bool pop(std::vector<uint8_t>* chunk);
    size_t size() const;

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        uint32_t length = 0;
    };
    mutable std::mutex lock_;
    std::deque<Chunk> chunks_;
    const uint32_t chunkSize_;
};

// The process's queue (chunk size 9600).
DeviceOutputQueue& GetDeviceOutputQueue();
