// Core X protocol error codes and the handler status byte, shared by the X server core and the
// session protocol. Neutral header.
#pragma once

#include <cstdint>

namespace kvlc {

// Core X protocol error codes, the low 7 bits of a handler's status byte.
enum XError : int {
    Success = 0,
    BadRequest = 1,
    BadValue = 2,
    BadWindow = 3,
    BadPixmap = 4,
    BadAtom = 5,
    BadCursor = 6,
    BadFont = 7,
    BadMatch = 8,
    BadDrawable = 9,
    BadAccess = 10,
    BadAlloc = 11,
    BadColor = 12,
    BadGC = 13,
    BadIDChoice = 14,
    BadName = 15,
    BadLength = 16,
    BadImplementation = 17,
};

// A handler's status byte: bits 0-6 an XError, bit 7 set when a reply waits in MorvoPendingReply.
constexpr uint8_t kMorvoErrorBits = 0x7F;
constexpr uint8_t kMorvoReplyWaits = 0x80;

}  // namespace kvlc
