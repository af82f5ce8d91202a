/*
 * Bounds, recognises and trims selection data held in memory. BoundedGather joins blocks and, once
 * over the limit, refuses more until clear is called. The other functions keep no state: they
 * judge bytes or a MIME name and report a format, a kind or a text range.
 */
#include "transfer/SelectionData.h"

#include <cstring>

bool BoundedGather::append(const uint8_t* data, uint32_t length) {
    if (overflowed_) return false;
    // Added in 64 bits, so a huge length cannot wrap round and pass the test.
    if (uint64_t(bytes_.size()) + length > kSelectionLimit) {
        overflowed_ = true;
        bytes_.clear();
        // clear alone keeps the capacity; this asks for the memory back.
        bytes_.shrink_to_fit();
        return false;
    }
    bytes_.insert(bytes_.end(), data, data + length);
    return true;
}

void BoundedGather::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    overflowed_ = false;
}

ImageFormat SniffImage(const uint8_t* p, size_t n) {
    auto starts = [&](const char* magic, size_t m) { return n >= m && memcmp(p, magic, m) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
    if (starts("BM", 2) && n >= 26) return ImageFormat::Bmp;
    if (starts("\xff\xd8\xff", 3)) return ImageFormat::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::Gif;
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return ImageFormat::Tiff;
    return ImageFormat::None;
}

uint8_t ImagePasteKind(const std::string& mime) {
    static const char* const kTypes[] = {"image/png", "image/bmp", "image/jpeg", "image/gif", "image/tiff"};
    for (uint8_t i = 0; i < 5; ++i)
        if (mime == kTypes[i]) return uint8_t(4 + i);
    return 0;
}

PasteFileText ClassifyPasteFile(const uint8_t* p, size_t n) {
    PasteFileText out;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        // Up to the first NUL after the mark.
        const void* zero = memchr(p + 3, 0, n - 3);
        out = {PasteFileText::Utf8, 3, zero ? size_t(static_cast<const uint8_t*>(zero) - p) - 3 : n - 3};
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        // Keeps whole 16-bit units only: 7 bytes give length 4, without the mark and the odd last
        // byte.
        out = {PasteFileText::Utf16Be, 2, (n / 2 - 1) * 2};
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        out = {PasteFileText::Utf16Le, 2, (n - 2) & ~size_t(1)};
    } else {
        out = {PasteFileText::Plain, 0, n};
    }
    return out;
}

std::string TextModeBytes(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    return out;
}
