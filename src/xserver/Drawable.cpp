/*
 * Steps one counter shared by its callers: serials run from 1 to 0x10000000, then 1 again.
 */
#include "xserver/Drawable.h"

namespace kvlc::xserver {

namespace {
uint32_t SerialCounter = 0;
}

uint32_t NextSerialNumber() {
    if (++SerialCounter > 0x10000000) SerialCounter = 1;
    return SerialCounter;
}

void SetSerialCounter(uint32_t value) { SerialCounter = value; }

}  // namespace kvlc::xserver
