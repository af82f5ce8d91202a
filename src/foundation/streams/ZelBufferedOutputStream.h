// Buffering writer: collects small writes and hands them to the target in whole buffers; a write
// of a buffer or more goes to the target directly. Every write that reaches the target is followed
// by a flush of the target. Portable.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/streams/ZelOutputStream.h"

class ZelBufferedOutputStream : public ZelOutputStream {
public:
    // The target is not owned. A capacity of 0 is taken as 1.
    ZelBufferedOutputStream(ZelOutputStream* target, uint32_t capacity);

    using ZelOutputStream::write;
    void write(const void* buffer, uint32_t length) override;
    // Writes the buffered bytes (also when there are none) and flushes the target.
    void flush() override;
    virtual uint32_t bufferedCount() const { return count_; }

    uint32_t capacity() const { return capacity_; }
    // Bytes handed to the target so far (readable from any thread).
    uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    ZelOutputStream* target_;
    std::unique_ptr<unsigned char[]> buffer_;
    uint32_t capacity_;
    uint32_t count_ = 0;
    std::atomic<uint64_t> total_{0};
};
