/*
 * Converts file lists between FileDescriptor values and a little-endian byte layout, and works out
 * how many bytes each read of a file may cover. Encoding writes a 4-byte count followed by
 * fixed-size records, which FileListBlocks then cuts into offset and length pairs. Decoding goes
 * the other way and puts each name through SafeRelativeName, so one bad name refuses the whole
 * list. PlanRemoteRead works on an index, offset and size owned by the caller, and the caller has
 * to advance the offset as bytes are delivered.
 */
#include "transfer/ClipboardFiles.h"

#include <algorithm>
#include <cstring>

namespace {

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would shift into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Extensions don't hide a device: "nul.txt" gives the stem "NUL" and "com1 .log" gives "COM1", so
// both match. Units outside ASCII become '?', which matches none of the names.
bool DeviceName(const std::u16string& component) {
    // The part before the first '.', blanks at its end ignored, in upper case.
    std::string stem;
    for (char16_t c : component) {
        if (c == u'.') break;
        stem += c < 128 ? char(c >= u'a' && c <= u'z' ? c - 32 : c) : '?';
    }
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

std::u16string Ascii(const char* text) { return std::u16string(text, text + strlen(text)); }

}  // namespace

void EncodeFileDescriptor(const FileDescriptor& d, uint8_t out[kFileDescriptorBytes]) {
    // Clearing first zeroes the fields not written below and supplies the NUL after the name.
    memset(out, 0, kFileDescriptorBytes);
    Put32(out, d.flags);
    Put32(out + 36, d.attributes);
    Put32(out + 56, uint32_t(d.writeTime));
    Put32(out + 60, uint32_t(d.writeTime >> 32));
    // The size goes high half first, the reverse of the write time above; DecodeFileList relies on
    // the same order.
    Put32(out + 64, uint32_t(d.size >> 32));
    Put32(out + 68, uint32_t(d.size));
    const size_t units = d.name.size() < 259 ? d.name.size() : 259;
    for (size_t i = 0; i < units; ++i) {
        out[72 + 2 * i] = uint8_t(d.name[i]);
        out[73 + 2 * i] = uint8_t(d.name[i] >> 8);
    }
}

std::vector<uint8_t> EncodeFileList(const std::vector<FileDescriptor>& descriptors) {
    std::vector<uint8_t> out(4 + descriptors.size() * kFileDescriptorBytes);
    Put32(out.data(), uint32_t(descriptors.size()));
    for (size_t i = 0; i < descriptors.size(); ++i)
        EncodeFileDescriptor(descriptors[i], out.data() + 4 + i * kFileDescriptorBytes);
    return out;
}

std::vector<std::pair<size_t, size_t>> FileListBlocks(size_t listBytes) {
    std::vector<std::pair<size_t, size_t>> blocks;
    size_t at = 0;
    // The test comes last so that zero bytes still give one block, (0, 0). A list of 592004 bytes
    // gives four full blocks and then (523264, 68740).
    do {
        const size_t n = listBytes - at < kFileListBlock ? listBytes - at : kFileListBlock;
        blocks.emplace_back(at, n);
        at += n;
    } while (at < listBytes);
    return blocks;
}

bool SafeRelativeName(const std::u16string& name) {
    if (name.empty() || name[0] == u'\\' || name[0] == u'/') return false;
    size_t start = 0;
    // With <= a trailing separator is caught: for "a\" the second pass starts at 2, the name's
    // size, and finds an empty component.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && name[end] != u'\\' && name[end] != u'/') ++end;
        const std::u16string component = name.substr(start, end - start);
        if (component.empty() || component == u"." || component == u".." || DeviceName(component)) return false;
        for (char16_t c : component)
            if (c < 0x20 || c == u':') return false;
        start = end + 1;
    }
    return true;
}

// When this returns false, `out` may still hold the descriptors read before the bad one, so the
// result must be checked first. A count of zero in exactly 4 bytes is a valid empty list.
bool DecodeFileList(const uint8_t* data, size_t length, std::vector<FileDescriptor>* out, std::string* why) {
    out->clear();
    if (length < 4) {
        *why = "shorter than its count";
        return false;
    }
    const uint64_t count = Get32(data);
    // The product is taken in 64 bits, so no 32-bit count can wrap it. Equality here is what keeps
    // the record reads below inside `data`.
    if (4 + count * kFileDescriptorBytes != length) {
        *why = "its count does not match its bytes";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = data + 4 + i * kFileDescriptorBytes;
        FileDescriptor d;
        d.flags = Get32(p);
        d.attributes = Get32(p + 36);
        d.writeTime = uint64_t(Get32(p + 56)) | uint64_t(Get32(p + 60)) << 32;
        d.size = uint64_t(Get32(p + 64)) << 32 | Get32(p + 68);
        size_t units = 0;
        while (units < 260 && (p[72 + 2 * units] || p[73 + 2 * units])) ++units;
        if (units == 260) {
            *why = "a name without its end";
            return false;
        }
        for (size_t u = 0; u < units; ++u) d.name += char16_t(p[72 + 2 * u] | p[73 + 2 * u] << 8);
        if (!SafeRelativeName(d.name)) {
            *why = "a name that is not a plain relative path";
            return false;
        }
        out->push_back(std::move(d));
    }
    return true;
}

std::u16string LocalFileRefusal(uint64_t size, bool folder, int64_t limitMb, const std::u16string& path) {
    // This ceiling holds for files even when no limit is set. With limitMb 10, a file of 10485760
    // bytes passes and one of 10485761 is refused.
    if (!folder && size >= (uint64_t(1) << 31)) return u"KVL Client cannot copy file larger than 2 GB.";
    if (limitMb > 0) {
        if (folder) return Ascii("File transfer size limited. Cannot transfer folder: ") + path;
        if (size > uint64_t(limitMb) * 1048576u) {
            const std::string limit = std::to_string(limitMb);
            return Ascii("File transfer size exceeds limit of ") + Ascii(limit.c_str()) +
                   Ascii(" MB. Cannot transfer file: ") + path;
        }
    }
    return {};
}

RemoteRead PlanRemoteRead(int32_t* currentIndex, uint64_t* offset, uint64_t* size, int32_t index, uint64_t fileSize,
                          uint32_t cb) {
    RemoteRead read;
    // Example with a file of 100000 bytes and cb 70000: the first call gives readLength 70000 and
    // first 65280; at offset 70000 they are 30000 and 65280; at offset 100000 the read is
    // finished. An empty file gets one read of length 0 before the next call finishes it, because
    // the index doesn't match until then.
    if (*size == *offset && *currentIndex == index) {
        *offset = 0;
        *currentIndex = -1;
        read.finished = true;
        return read;
    }
    // Another file (or the same one read again from its start): from its beginning.
    if (*currentIndex != index) *offset = 0;
    *size = fileSize;
    *currentIndex = index;
    // Guards the unsigned subtraction, which would wrap to a huge count if the file size now given
    // is below the offset.
    const uint64_t left = fileSize > *offset ? fileSize - *offset : 0;
    read.readLength = uint32_t(left < cb ? left : cb);
    // The first request asks for a whole piece even at the file's end; the server sends what is left.
    const uint64_t first = std::min<uint64_t>({cb, kClipboardContentsBlock, fileSize});
    read.first = left ? uint32_t(first) : 0;
    return read;
}

// An offset at or past the end gives 0; size 100, offset 90 and n 20 give 10.
uint32_t LocalContentsLength(uint64_t size, uint64_t offset, uint32_t n) {
    const uint64_t left = size > offset ? size - offset : 0;
    return uint32_t(left < n ? left : n);
}
