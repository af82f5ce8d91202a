/*
 * Sorts print data by its bytes: 0 for unprintable content, 4 for such content with a GIF
 * signature, 1 for plain text, 2 for text starting with "%!" and 3 when the next word there starts
 * with "EPSF".
 */
#include "display/DisplayScreen.h"

#include <cstring>

namespace kvlc::display {

namespace {

bool Printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == ' ' || (c >= '\t' && c <= '\r'); }
bool Blank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int ClassifyPrintData(const uint8_t* data, uint32_t length) {
    // An empty buffer has nothing to examine (one byte less than its length would wrap).
    const uint32_t examined = length == 0 ? 0 : length < 512 ? length - 1 : 512;
    for (uint32_t i = 0; i < examined; ++i) {
        if (Printable(data[i])) continue;
        const bool gif = length >= 6 && std::memcmp(data, "GIF8", 4) == 0 &&
                         (std::memcmp(data + 4, "7a", 2) == 0 || std::memcmp(data + 4, "9a", 2) == 0);
        return gif ? 4 : 0;
    }
    if (length < 2 || data[0] != '%' || data[1] != '!') return 1;
    uint32_t i = 0;
    while (i < length && !Blank(data[i])) ++i;
    while (i < length && Blank(data[i])) ++i;
    if (length - i < 4) return 2;
    // "%!PS-Adobe-3.0 EPSF-3.0" gives 3: the first word is skipped, then the blanks after it.
    return std::memcmp(data + i, "EPSF", 4) == 0 ? 3 : 2;
}

}  // namespace kvlc::display
