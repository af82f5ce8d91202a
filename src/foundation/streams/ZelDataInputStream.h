// Typed reader over any input stream, with optional byte swapping (big-endian values).
// Portable.
#pragma once

#include "foundation/streams/ZelInputStream.h"

class ZelDataInputStream : public ZelInputStream {
public:
    // The source is not owned and not closed by this stream.
    explicit ZelDataInputStream(ZelInputStream* source, bool swap = false) : source_(source), swap_(swap) {}

    // Reads exactly n bytes, waiting on the source while it has nothing; code 2 at the end.
    void readFully(void* buffer, uint32_t n);
    // readFully of count bytes; returns count.
    int32_t read(void* buffer, uint32_t count) override;
    uint8_t readByte();
    uint16_t readShort();
    uint32_t readInt();

    uint32_t skip(uint32_t count) override { return source_->skip(count); }
    bool waitReadable(int32_t seconds) override { return source_->waitReadable(seconds); }
    void waitReadable() override { source_->waitReadable(); }
    void close() override {}
    void setNonBlocking(bool on) override {}

    bool swap() const { return swap_; }
    void setSwap(bool swap) { swap_ = swap; }

private:
    ZelInputStream* source_;
    bool swap_;
};
