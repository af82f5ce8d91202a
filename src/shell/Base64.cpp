/*
 * Converts between bytes and base64 text in groups: three bytes form one 24-bit number, which is
 * written as four 6-bit characters, and decoding reverses this. The decoder appends to the
 * caller's buffer and cuts it back to its old length on any error, so a failed call leaves no
 * partial data.
 */
#include "shell/Base64.h"

const char kBase64Alphabet[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

std::string base64Encode(const uint8_t* data, size_t size) {
    std::string text;
    if (size == 0) return text;
    // Enough for the full groups and one padded group: 5 bytes reserve 5 / 3 * 4 + 4 = 8
    // characters.
    text.reserve(size / 3 * 4 + 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Example: the bytes 4D 61 6E give 0x4D616E, which splits into 19, 22, 5 and 46, so
        // "TWFu".
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        text += kBase64Alphabet[v >> 18 & 63];
        text += kBase64Alphabet[v >> 12 & 63];
        text += kBase64Alphabet[v >> 6 & 63];
        text += kBase64Alphabet[v & 63];
    }
    // One byte left fills two characters, the missing bits being zero: 4D gives 19 and 16, so
    // "TQ==". Two bytes left fill three characters.
    if (size - i == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        text += kBase64Alphabet[v >> 18 & 63];
        text += kBase64Alphabet[v >> 12 & 63];
        text += "==";
    } else if (size - i == 2) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        text += kBase64Alphabet[v >> 18 & 63];
        text += kBase64Alphabet[v >> 12 & 63];
        text += kBase64Alphabet[v >> 6 & 63];
        text += '=';
    }
    return text;
}

namespace {

// 0..63 for an alphabet character, 64 for "=", -1 otherwise.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return -1;
}

}  // namespace

bool base64Decode(std::string_view text, std::vector<uint8_t>& out) {
    const size_t n = text.size();
    // Empty text passes this test and decodes to nothing, with success.
    if (n % 4 != 0) return false;
    const size_t start = out.size();
    out.reserve(start + n / 4 * 3);
    for (size_t g = 0; g < n; g += 4) {
        const bool last = g + 4 == n;
        int s[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = sextet(text[g + k]);
            if (s[k] < 0) {
                out.resize(start);
                return false;
            }
        }
        // Padding only at the end of the last group: "xx==" or "xxx=".
        const bool pad3 = s[2] == 64, pad4 = s[3] == 64;
        // Rejects "=" in the first two places, "=" followed by a character as in "xx=x", and
        // padding in a group that is not the last.
        if (s[0] == 64 || s[1] == 64 || (pad3 && !pad4) || ((pad3 || pad4) && !last)) {
            out.resize(start);
            return false;
        }
        // Padding counts as zero bits, and each "=" drops one output byte: "TQ==" gives 0x4D0000,
        // of which only 4D is kept.
        const uint32_t v = uint32_t(s[0]) << 18 | uint32_t(s[1]) << 12 | uint32_t(pad3 ? 0 : s[2]) << 6 |
                           uint32_t(pad4 ? 0 : s[3]);
        out.push_back(uint8_t(v >> 16));
        if (!pad3) out.push_back(uint8_t(v >> 8));
        if (!pad4) out.push_back(uint8_t(v));
    }
    return true;
}
