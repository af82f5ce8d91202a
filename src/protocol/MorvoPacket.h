// Server-to-client packet framing and the scanner that walks packets in a receive buffer.
//
// A packet is: opcode (1 byte), length byte (0..254 payload length, 255 = a 32-bit little-endian
// length follows), payload. Packets follow each other without padding.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of a batch.
struct MorvoPacket {
    uint8_t opcode = 0;
    uint32_t length = 0;               // payload bytes
    const uint8_t* payload = nullptr;  // inside the batch's buffer
    uint8_t* decoded = nullptr;        // decoded pixels of an image packet (opcode 20), else null
};

constexpr uint8_t kMorvoCompressedOpcode = 90;  // 'Z': a compressed chunk, always a batch alone
constexpr uint8_t kMorvoLongLength = 255;

// Scanner results besides 0 (ended on a packet boundary or stopped by the callback) and a
// shortfall (bytes still missing from a payload cut by the end of the buffer).
constexpr uint32_t kMorvoScanCutHeader = 0xFFFFFFFFu;  // buffer ends inside a packet header
constexpr uint32_t kMorvoScanMalformed = 0xFFFFFFFEu;  // an impossible length: broken stream

// Largest payload a packet may announce. Anything larger is treated as a broken stream, so a
// peer cannot make the receiver grow its buffer without bound.
constexpr uint32_t kMorvoMaxPayload = 256u * 1024u * 1024u;

// True when a scanner result reports a broken stream rather than a short buffer.
inline bool MorvoScanFailed(uint32_t result) { return result == kMorvoScanMalformed; }

// True when a scanner result is the shortfall of a payload cut by the end of the buffer.
inline bool MorvoScanShort(uint32_t result) {
    return result != 0 && result != kMorvoScanCutHeader && result != kMorvoScanMalformed;
}

// Bytes a packet of `length` payload bytes takes on the wire.
inline uint64_t MorvoWireSize(uint32_t length) { return uint64_t(length) + (length < kMorvoLongLength ? 2u : 6u); }

// Walks the packets in data[0..size) in wire order, calling cb(payload, opcode, length) for each
// whole one; cb returns false to stop. Result: 0 when the bytes end on a packet boundary or the
// callback stopped; kMorvoScanCutHeader when they end inside a header; kMorvoScanMalformed when a
// packet announces more than kMorvoMaxPayload bytes or a length below 255 in the long form;
// otherwise the (non-zero) number of bytes missing from the payload of the last, cut packet.
// Never reads outside data[0..size).
template <typename Callback>
uint32_t scanPackets(const uint8_t* data, size_t size, Callback&& cb) {
    size_t pos = 0;
    while (pos < size) {
        size_t remain = size - pos;
        if (remain < 2) return kMorvoScanCutHeader;
        const uint8_t opcode = data[pos];
        uint32_t length = data[pos + 1];
        pos += 2;
        remain -= 2;
        if (length == kMorvoLongLength) {
            if (remain < 4) return kMorvoScanCutHeader;
            length = uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 | uint32_t(data[pos + 2]) << 16 |
                     uint32_t(data[pos + 3]) << 24;
            pos += 4;
            remain -= 4;
            // Lengths below 255 must use the short form: sizes are derived from the length.
            if (length < kMorvoLongLength) return kMorvoScanMalformed;
        }
        if (length > kMorvoMaxPayload) return kMorvoScanMalformed;
        if (remain < length) return uint32_t(length - remain);
        const uint8_t* payload = data + pos;
        pos += length;
        if (!cb(payload, opcode, length)) return 0;
    }
    return 0;
}
