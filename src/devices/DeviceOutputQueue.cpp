#include "devices/DeviceOutputQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

bool DeviceOutputQueue::push(const uint8_t* data, size_t length) {
    std::deque<Chunk> made;
    for (size_t at = 0; at < length;) {
        Chunk chunk;
        chunk.length = uint32_t(std::min<size_t>(chunkSize_, length - at));
        chunk.data.reset(new (std::nothrow) uint8_t[chunk.length]);
        if (!chunk.data) return false;
        memcpy(chunk.data.get(), data + at, chunk.length);
        at += chunk.length;
        made.push_back(std::move(chunk));
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (Chunk& chunk : made) chunks_.push_back(std::move(chunk));
    return true;
}

bool DeviceOutputQueue::pop(std::vector<uint8_t>* chunk) {
    std::lock_guard<std::mutex> guard(lock_);
    if (chunks_.empty()) return false;
    const Chunk& first = chunks_.front();
    chunk->assign(first.data.get(), first.data.get() + first.length);
    chunks_.pop_front();
    return true;
}

size_t DeviceOutputQueue::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return chunks_.size();
}

DeviceOutputQueue& GetDeviceOutputQueue() {
    // Destroyed with the process's other function-local objects: the chunks' buffers, then the
    // queue's storage.
    static DeviceOutputQueue queue;
    return queue;
}
