// JPEG data of image packets (flag 0x10), into each pixel order and a buffer of the caller.
// The last byte chooses those, so that JPEG files serve as seeds as they are.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/ImageCoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[size - 1];
    std::vector<uint8_t> coded(data, data + size - 1);
    ImageRecord r;
    r.flags = ImageJpeg;
    r.pixelOrder = control % 6;
    r.coded = coded.data();
    r.codedLength = uint32_t(coded.size());
    // Always a buffer of the caller, which bounds the image size and so the time of one run.
    std::vector<uint8_t> own(control & 0x80 ? 4096 : 65536);
    r.pixels = own.data();
    r.pixelsLength = uint32_t(own.size());
    ImageDecode(&r);
    ImageRecordRelease(&r);
    return 0;
}
