// The byte stream of channel PDUs: an owned, growable buffer with a position and a length, and a
// pool of such streams for reassembly and decoding. Reading goes through WireReader over
// `reader()`. The buffer is not zero-filled: bytes past the length are undefined until written
// (zeroTail() clears them before a whole buffer leaves). Portable. A stream belongs to one thread
// at a time; the pool is thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/util/WireReader.h"

class ChannelStream {
public:
    explicit ChannelStream(size_t capacity = 0) { grow(capacity); }
    // A copy of the bytes, positioned at 0 with their length.
    ChannelStream(const uint8_t* data, size_t length) {
        grow(length);
        if (length) memcpy(buffer_.get(), data, length);
        length_ = length;
    }

    uint8_t* data() { return buffer_.get(); }
    const uint8_t* data() const { return buffer_.get(); }
    size_t capacity() const { return capacity_; }
    size_t position() const { return pos_; }
    size_t length() const { return length_; }
    size_t remaining() const { return length_ > pos_ ? length_ - pos_ : 0; }
    const uint8_t* pointer() const { return buffer_.get() + pos_; }
    void setPosition(size_t pos) { pos_ = pos; }
    void setLength(size_t length) { length_ = length; }
    // The length becomes the position and the position 0: written bytes are ready to be read.
    void sealForReading() {
        length_ = pos_;
        pos_ = 0;
    }
    void clear() { pos_ = length_ = 0; }
    // Makes room for n more bytes after the position (the capacity doubles).
    void reserve(size_t n) {
        if (pos_ + n <= capacity_) return;
        size_t size = capacity_ ? capacity_ : 64;
        while (size < pos_ + n) size *= 2;
        grow(size);
    }
    // Zeroes the bytes from the length to the capacity.
    void zeroTail() {
        if (length_ < capacity_) memset(buffer_.get() + length_, 0, capacity_ - length_);
    }
    // Writers: little-endian at the position, growing the buffer; the length follows the position.
    ChannelStream& u8(uint8_t v) { return put(&v, 1); }
    ChannelStream& u16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return put(b, 2);
    }
    ChannelStream& u32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return put(b, 4);
    }
    ChannelStream& bytes(const void* p, size_t n) { return put(p, n); }
    ChannelStream& zeros(size_t n) {
        reserve(n);
        memset(buffer_.get() + pos_, 0, n);
        return advance(n);
    }
    // Overwrites 4 bytes at an offset inside the buffer, the position unchanged.
    void u32At(size_t offset, uint32_t v) {
        if (offset + 4 > capacity_) return;
        for (int i = 0; i < 4; ++i) buffer_[offset + i] = uint8_t(v >> (8 * i));
    }
    // A reader over the bytes from the position to the length.
    WireReader reader() const { return WireReader(pointer(), remaining()); }
    // The bytes from 0 to the position.
    std::vector<uint8_t> written() const { return std::vector<uint8_t>(buffer_.get(), buffer_.get() + pos_); }

private:
    ChannelStream& put(const void* p, size_t n) {
        if (!n) return *this;
        reserve(n);
        memcpy(buffer_.get() + pos_, p, n);
        return advance(n);
    }
    ChannelStream& advance(size_t n) {
        pos_ += n;
        if (pos_ > length_) length_ = pos_;
        return *this;
    }
    // The buffer becomes `size` bytes, keeping what was written.
    void grow(size_t size) {
        if (size <= capacity_) return;
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
        const size_t keep = std::min(capacity_, std::max(length_, pos_));
        if (keep) memcpy(bigger.get(), buffer_.get(), keep);
        buffer_ = std::move(bigger);
        capacity_ = size;
    }
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t pos_ = 0;
    size_t length_ = 0;
};

// Streams taken and given back; a returned stream keeps its buffer for the next take. At most
// `keep` idle streams are held.
class StreamPool {
public:
    explicit StreamPool(size_t defaultSize, size_t keep = 16) : defaultSize_(defaultSize), keep_(keep) {}
    // An empty stream with room for at least `size` bytes (the default size for 0).
    std::unique_ptr<ChannelStream> take(size_t size = 0) {
        if (!size) size = defaultSize_;
        std::unique_ptr<ChannelStream> stream;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!idle_.empty()) {
                stream = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!stream) stream = std::make_unique<ChannelStream>();
        stream->clear();
        stream->reserve(size);
        return stream;
    }
    void give(std::unique_ptr<ChannelStream> stream) {
        if (!stream) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (idle_.size() < keep_) idle_.push_back(std::move(stream));
    }
    size_t idle() const {
        std::lock_guard<std::mutex> guard(lock_);
        return idle_.size();
    }

private:
    const size_t defaultSize_, keep_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<ChannelStream>> idle_;
};
