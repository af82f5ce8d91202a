// The input requests as the wire table lays them out, for comparing what the input state sends:
// each builder gives the request's bytes after the major opcode. Neutral header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Bytes.h"

namespace input_requests {

inline std::vector<uint8_t> KeyDown(uint16_t code, uint16_t repeat = 1, bool sameKeyRelease = false) {
    return Bytes().u8(43).u16(3).u16(code).u8(sameKeyRelease ? 1 : 0).u8(0).u16(repeat).u16(0).bytes;
}
inline std::vector<uint8_t> KeyUp(uint16_t code) { return Bytes().u8(44).u16(2).u16(code).u8(0).u8(0).bytes; }
inline std::vector<uint8_t> Move(int16_t x, int16_t y) { return Bytes().u8(9).u16(2).u16(x).u16(y).bytes; }
inline std::vector<uint8_t> ButtonDown(int button, int16_t x, int16_t y) {
    return Bytes().u8(18 + button).u16(2).u16(x).u16(y).bytes;
}
inline std::vector<uint8_t> ButtonUp(int button, int16_t x, int16_t y) {
    return Bytes().u8(23 + button).u16(2).u16(x).u16(y).bytes;
}
// XMorvoReq: sub-code and value.
inline std::vector<uint8_t> Req(uint16_t subCode, uint16_t value) {
    return Bytes().u8(38).u16(2).u16(subCode).u16(value).bytes;
}

}  // namespace input_requests
