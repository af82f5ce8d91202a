/*
 * Holds device output and turns it into raw-data records, working only on the block at the front.
 * Each block remembers how much of it has left, so a long completion continues where the previous
 * call stopped. Until its last piece is out, it holds back the blocks queued behind it.
 */
#include "devices/DeviceOutputQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/util/Log.h"
#include "protocol/WQPRequestWriter.h"

void DeviceOutputQueue::queue(bool completion, uint32_t channelId, uint64_t length, WQPAdoptedBytes bytes) {
    Block block;
    block.completion = completion;
    block.channelId = channelId;
    // Without bytes the length is forced to 0, so sendNext has nothing to copy from null; the
    // block still leaves as one empty record.
    block.length = bytes ? length : 0;
    block.bytes = std::move(bytes);
    std::lock_guard<std::mutex> guard(lock_);
    blocks_.push_back(std::move(block));
}

void DeviceOutputQueue::sendNext(WQPRequestWriter* writer) {
    std::lock_guard<std::mutex> guard(lock_);
    if (blocks_.empty()) return;
    if (!writer) {
        LogPrint(LOG_WARN, "device output: no request writer, %u blocks dropped\n", unsigned(blocks_.size()));
        blocks_.clear();
        return;
    }
    Block& first = blocks_.front();
    // A completion leaves one chunk; any other block whole, in records it fits.
    const uint64_t limit = first.completion ? chunkSize_ : kRecordLimit;
    // With the default chunk size, a completion of 20000 bytes takes three calls: 9600, 9600 and
    // 800. Another block of 300000 bytes leaves in one call as 262124 and 37876.
    while (true) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(first.length - first.sent, limit));
        WQPAdoptedBytes bytes;
        if (first.sent == 0 && piece == first.length) {
            bytes = std::move(first.bytes);  // the whole block passes without a copy
        } else if (piece) {
            bytes.reset(static_cast<uint8_t*>(malloc(piece)));
            if (!bytes) return;  // tried again by the next call
            memcpy(bytes.get(), first.bytes.get() + first.sent, piece);
        }
        writer->push(
            new XMorvoDeviceRedirectDataRawChunk(writer->majorOpcode(), first.channelId, piece, std::move(bytes)));
        first.sent += piece;
        if (first.sent >= first.length) {
            // This destroys the block that `first` refers to, so the function must return at once.
            blocks_.pop_front();
            return;
        }
        if (first.completion) return;
    }
}

size_t DeviceOutputQueue::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_.size();
}

DeviceOutputQueue& GetDeviceOutputQueue() {
    // Blocks of destroyed devices are still sent: the queue lives as long as the process.
    static DeviceOutputQueue queue;
    return queue;
}

void QueueDeviceOutput(DeviceOutputQueue& queue, bool completion, uint32_t channelId, uint64_t length,
                       WQPAdoptedBytes bytes) {
    queue.queue(completion, channelId, length, std::move(bytes));
}

void SendNextDeviceOutputChunk(DeviceOutputQueue& queue) { queue.sendNext(WQPRequestWriter::current()); }
