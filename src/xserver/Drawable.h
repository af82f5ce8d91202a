// The header shared by windows and pixmaps, and drawable serial numbers.
#pragma once

#include <cstdint>

namespace kvlc::xserver {

struct ScreenRecord;

enum DrawableKind : uint8_t { DrawableWindow = 0, DrawablePixmap = 1, DrawableInputOnly = 2 };

struct DrawableHeader {
    uint8_t type;
    uint8_t klass;
    uint8_t depth;
    uint8_t bitsPerPixel;
    uint32_t id;
    int16_t x, y;
    uint16_t width, height;
    ScreenRecord* screen;
    uint32_t serialNumber;
};

// Next drawable serial number: wraps from above 0x10000000 to 1.
uint32_t NextSerialNumber();
// For tests: sets the counter.
void SetSerialCounter(uint32_t value);

}  // namespace kvlc::xserver
