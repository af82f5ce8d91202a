// Little-endian byte builder for the payloads and replies tests send. Neutral header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Calls append to one vector and return the object, so a chain reads in wire order; wider values
// are built from u8, low byte first.
struct Bytes {
    std::vector<uint8_t> bytes;
    Bytes& u8(uint32_t v) {
        bytes.push_back(uint8_t(v));
        return *this;
    }
    Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Bytes& text(const std::string& t) {
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    // Alignment counts from the builder's first byte: 5 bytes gain 3 zeros, 8 gain none.
    Bytes& pad4() { return zeros((4 - bytes.size() % 4) % 4); }
    std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};
