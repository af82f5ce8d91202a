// The X selection's data as the client gathers and checks it: operation-70 blocks gathered up to
// a bound, server images recognised by their bytes, the paste kind of a MIME type, and the text
// form of a file pasted into the selection. Portable; the notifier thread's (no locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most bytes gathered for one selection, and the largest file pasted into it.
constexpr uint32_t kSelectionLimit = 256u << 20;

// Blocks gathered up to the last one (operation-70 selections, the server's clipboard file list). A
// block that would pass kSelectionLimit drops the whole
// gathering: the blocks after it up to the last are dropped too.
class BoundedGather {
public:
    // False when the block was dropped (the selection is over the bound).
    bool append(const uint8_t* data, uint32_t length);
    // True once the gathered selection went over the bound (until clear).
    bool overflowed() const { return overflowed_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    void clear();

private:
    std::vector<uint8_t> bytes_;
    bool overflowed_ = false;
};

// Image formats that the client decodes from the server, recognised by their first bytes.
enum class ImageFormat { None, Png, Bmp, Jpeg, Gif, Tiff };
ImageFormat SniffImage(const uint8_t* data, size_t length);

// The paste kind (4 to 8) of a MIME type the X side asks for, compared byte for byte; 0 for any
// other type.
uint8_t ImagePasteKind(const std::string& mime);

// How a text file pasted into the X selection is read: the encoding its byte-order mark names
// (none: the session's text form) and where the text lies in the bytes read.
struct PasteFileText {
    enum Source { Utf8, Utf16Le, Utf16Be, Plain } source = Plain;
    size_t offset = 0, length = 0;
};
PasteFileText ClassifyPasteFile(const uint8_t* data, size_t length);
// The bytes a text-mode read gives: each CR LF becomes LF.
std::string TextModeBytes(const std::string& raw);
