// Bounds-checked little-endian reader over a received payload.
// Borrows the bytes (they must outlive the reader); one thread at a time. A read that needs more
// bytes than are left reads nothing, yields 0 (or null) and leaves the reader failed: callers read a
// group of fields, then check ok() once. No byte outside [data, data + size) is ever touched.
#pragma once

#include <cstddef>
#include <cstdint>

class WireReader {
public:
    WireReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

    bool ok() const { return ok_; }
    size_t offset() const { return pos_; }
    size_t left() const { return size_ - pos_; }

    uint8_t u8() {
        const uint8_t* p = take(1);
        return p ? p[0] : 0;
    }
    uint16_t u16() {
        const uint8_t* p = take(2);
        return p ? uint16_t(p[0] | p[1] << 8) : 0;
    }
    uint32_t u32() {
        const uint8_t* p = take(4);
        return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : 0;
    }
    int8_t i8() { return int8_t(u8()); }
    int16_t i16() { return int16_t(u16()); }
    int32_t i32() { return int32_t(u32()); }

    // The next n bytes, or null (and failed) when fewer are left.
    const uint8_t* bytes(size_t n) { return take(n); }
    // Everything left; *n receives its length. Never fails.
    const uint8_t* rest(size_t* n) {
        *n = left();
        const uint8_t* p = data_ + pos_;
        pos_ = size_;
        return p;
    }
    bool skip(size_t n) {
        take(n);
        return ok_;
    }

private:
    const uint8_t* take(size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};
