// Image packets from the server, decoded as the decompress thread does: the packet header gives
// the size, depth and codings, the rest is the coded data; the pixels go into the X layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/ImageCoder.h"
#include "xserver/Screen.h"

#include "../PixmapFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool formats = (SetTestPixmapFormats(), true);
    (void)formats;
    if (size < 7) return 0;
    // Small sizes keep each run fast: width and height up to 255 and 63.
    std::vector<uint8_t> coded(data + 7, data + size);
    ImageRecord r;
    r.width = data[0];
    r.height = data[1] & 63;
    r.depth = data[2] & 63;
    r.flags = data[3] & 0x3B;
    r.pixelOrder = data[4] % 7;  // one invalid order too
    r.coded = coded.data();
    r.codedLength = uint32_t(coded.size());
    std::vector<uint8_t> own;
    if (data[5] & 1) {  // a buffer of the caller, of a size the input chooses
        own.resize(size_t(data[6]) * 16);
        r.pixels = own.data();
        r.pixelsLength = uint32_t(own.size());
    }
    if (ImageDecode(&r) && r.width && r.height) {
        int row = kvlc::xserver::PixmapBytePad(int(r.width), r.depth);
        uint64_t need = ImageRawSize(r.width, r.height, r.depth);
        if (row > 0 && r.pixelsLength >= need && (r.depth != 24 || r.pixelOrder == 0)) {
            std::vector<uint8_t> x(size_t(row) * r.height + 16);
            ConvertImageRows(r.pixels, x.data(), r.width, r.height, r.depth);
        }
    }
    ImageRecordRelease(&r);
    return 0;
}
