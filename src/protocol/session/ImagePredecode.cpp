// Image packets decoded on the decompress thread, so that the notifier only puts pixels.
#include <cstdlib>

#include "foundation/util/WireReader.h"
#include "media/ImageCoder.h"
#include "protocol/MorvoPacket.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "xserver/Screen.h"

namespace {

constexpr uint8_t kFailed = 4;  // bit 2 of the flags byte: the pixels are not usable

}  // namespace

// Success is reported through packet.decoded, a malloc'd buffer that passes to the packet, and
// failure through a bit written into the payload. An image with no width, height or depth after
// decoding sets neither.
void PredecodeImage(MorvoPacket& packet) {
    WireReader in(packet.payload, packet.length);
    in.skip(12);
    ImageRecord record;
    record.width = in.u16();
    record.height = in.u16();
    record.depth = in.u8() & 0x3F;
    record.flags = in.u8();
    if (!in.ok()) return;  // the batch handler answers BadLength
    // The flags byte is changed in place at offset 17: 12 skipped bytes, two 16-bit sizes and the
    // depth byte come before it. The coded data starts at 18.
    uint8_t* payload = const_cast<uint8_t*>(packet.payload);
    record.coded = payload + in.offset();
    record.codedLength = uint32_t(in.left());

    const int row = kvlc::xserver::PixmapBytePad(int(record.width), record.depth);
    // The 64-bit product can't wrap, so the limit is tested on the true size before allocating.
    const uint64_t size = uint64_t(row > 0 ? row : 0) * record.height;
    if (row <= 0 || size > kImageDecodeLimit) {
        payload[17] |= kFailed;
        return;
    }
    const int32_t d = record.depth;
    // Direct decoding needs rows without padding at depths 1, 4 and 8. If 10 pixels at depth 8 pad
    // to 12 bytes, the image is converted instead.
    const bool direct = (d == 1 && uint32_t(row) == (record.width + 7) / 8) ||
                        ((d == 4 || d == 8) && uint32_t(row) == record.width) || d == 24 || d == 32;
    uint8_t* target = nullptr;
    if (direct) {
        // malloc(0) may return null, so an empty image asks for 1 byte and null means only
        // failure.
        target = static_cast<uint8_t*>(malloc(size ? size_t(size) : 1));
        if (!target) {
            payload[17] |= kFailed;
            return;
        }
        record.pixels = target;
        record.pixelsLength = uint32_t(size);
        if (d == 24) record.pixelOrder = 3;
    }
    uint8_t* const ours = target;
    // Releases what the decoder made; our buffer and the packet's bytes are not the decoder's.
    auto release = [&] {
        if (ours && record.pixels == ours) {
            record.pixels = nullptr;
            record.pixelsRelease = nullptr;
        }
        if (!record.codedRelease) record.coded = nullptr;
        ImageRecordRelease(&record);
    };
    if (!ImageDecode(&record)) {
        payload[17] |= kFailed;
        release();
        free(ours);
        return;
    }
    const uint32_t width = record.width, height = record.height;
    if (width && height && record.depth) {
        if (direct) {
            packet.decoded = target;
            // Ownership has moved to the packet; clearing target makes the last free() a no-op.
            target = nullptr;
        } else {
            const int outRow = kvlc::xserver::PixmapBytePad(int(width), record.depth);
            const uint64_t outSize = uint64_t(outRow > 0 ? outRow : 0) * height;
            uint8_t* pixels = outRow > 0 && outSize <= kImageDecodeLimit
                                  ? static_cast<uint8_t*>(malloc(size_t(outSize)))
                                  : nullptr;
            if (pixels) {
                ConvertImageRows(record.pixels, pixels, width, height, record.depth);
                packet.decoded = pixels;
            } else {
                payload[17] |= kFailed;
            }
        }
    }
    // Must follow the conversion, which reads record.pixels.
    release();
    free(target);
}
