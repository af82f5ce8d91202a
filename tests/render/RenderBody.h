// Little-endian message bodies for the RENDER tests, written field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Appends integers low byte first, each wider write built from u8, so u16(0x1234) stores 0x34,
// 0x12; higher bits are dropped, and returning the body lets calls chain in field order.
struct Body {
    std::vector<uint8_t> bytes;
    Body& u8(uint32_t v) {
        bytes.push_back(uint8_t(v));
        return *this;
    }
    Body& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Body& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Body& u24(uint32_t v) { return u8(v).u8(v >> 8).u8(v >> 16); }
    Body& zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    size_t size() const { return bytes.size(); }
    const uint8_t* data() const { return bytes.data(); }
};
