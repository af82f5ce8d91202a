/*
 * Converts images between pixels and a compact coded form, both held in an ImageRecord. Decoding
 * hands JPEG data to JpegDecode; otherwise it removes the zlib layer first, then expands a
 * palette, converts colour planes, or undoes the delta and reorders 24-bit pixels. Encoding runs
 * the other way: a palette if that is smaller, else four-byte pixels packed to RGB, then zlib over
 * the result. Pixels and coded bytes may share memory or belong to the caller, so the record keeps
 * a release function and context for each, and ImageRecordRelease ends both. A separate routine
 * copies tightly packed rows into rows with the padding of a pixmap.
 */
#include "media/ImageCoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/util/DynaBuf.h"
#include "media/ChunkDecoder.h"
#include "media/JpegCoder.h"
#include "media/PixelRoutines.h"

namespace {

// Release of a _DynaBuf whose data the record points at: the context is the block.
void ReleaseBlock(void*, uint32_t, void* context) { free(context); }

// A decoder-made pixel buffer of `size` bytes, owned by the record.
bool MakePixelBuffer(ImageRecord* r, uint32_t size) {
    if (size == 0) return false;
    // The buffer may be larger than asked for, so pixelsLength records the requested size and not
    // the capacity.
    _DynaBuf* b = DynaBufResize(nullptr, std::max<uint32_t>(size, 16384));
    if (!b) return false;
    b->length = size;
    r->pixels = b->data;
    r->pixelsLength = size;
    r->pixelsRelease = ReleaseBlock;
    r->pixelsReleaseContext = b;
    return true;
}

// Calls the release function if there is one and clears all four fields, so a second call does
// nothing. Pixels without a release function, such as a caller's buffer or an alias of the coded
// bytes, are only forgotten.
void ReleasePixels(ImageRecord* r) {
    if (r->pixelsRelease) r->pixelsRelease(r->pixels, r->pixelsLength, r->pixelsReleaseContext);
    r->pixels = nullptr;
    r->pixelsLength = 0;
    r->pixelsRelease = nullptr;
    r->pixelsReleaseContext = nullptr;
}

// Bytes that n indices of `bits` bits take, packed without gaps.
uint64_t IndexBytes(uint64_t n, int bits) { return (n * uint64_t(bits) + 7) / 8; }

// Index width for a palette of count entries. Only widths that divide 8 are used, so an index
// never straddles two bytes: 3 colours take 2 bits, 5 take 4 and 17 take 8. A single colour needs
// no indices at all.
int IndexBits(uint32_t count) {
    if (count <= 1) return 0;
    if (count == 2) return 1;
    if (count <= 4) return 2;
    if (count <= 16) return 4;
    return 8;
}

// Writes n pixels of entrySize bytes from a palette (256 entries, unused ones zero) by their
// packed indices.
void ExpandIndices(const uint8_t* indices, int bits, const uint8_t* palette, uint32_t entrySize, uint8_t* out,
                   uint64_t n) {
    // With one colour there are no index bytes to read, so every pixel is a copy of the first
    // entry.
    if (bits == 0) {
        for (uint64_t i = 0; i < n; ++i) std::memcpy(out + i * entrySize, palette, entrySize);
        return;
    }
    const unsigned mask = (1u << bits) - 1;
    for (uint64_t i = 0; i < n; ++i) {
        // Indices fill each byte from its low bits up. With 2 bits, pixel 5 starts at bit 10: byte
        // 1, shifted right by 2, masked with 3.
        uint64_t bit = i * uint64_t(bits);
        unsigned index = (indices[bit >> 3] >> (bit & 7)) & mask;
        std::memcpy(out + i * entrySize, palette + size_t(index) * entrySize, entrySize);
    }
}

// R, G, B triples to pixels of the order (3 or 4 bytes; the order is valid).
void RgbToOrder(int32_t order, uint8_t* out, const uint8_t* rgb, uint32_t n) {
    if (order == PixelOrderRGB) {
        if (out != rgb) std::memmove(out, rgb, size_t(n) * 3);
    } else if (order == PixelOrderBGR) {
        for (uint32_t i = 0; i < n; ++i) {
            // All three bytes are read before one is written, so this also works when out and rgb
            // are the same buffer.
            uint8_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
            out[3 * i] = b, out[3 * i + 1] = g, out[3 * i + 2] = r;
        }
    } else {
        PixelRoutines.Rgb24ToPixels(order, out, rgb, n);
    }
}

// Palette coding: count byte, entries, indices. Writes into the record's pixel buffer, which
// holds outSize bytes.
bool DecodePalette(ImageRecord* r, const uint8_t* data, uint64_t length, uint32_t depth, uint64_t n) {
    // A bitmap's palette form is a single colour for the whole image: the byte after the count
    // decides between all ones and all zeros, and the count itself is not looked at.
    if (depth == 1) {
        if (length < 2) return false;
        std::memset(r->pixels, data[1] ? 0xFF : 0x00, r->pixelsLength);
        return true;
    }
    if (length < 1) return false;
    uint32_t count = data[0];
    uint32_t entrySize;
    switch (depth) {
        case 4:
        case 8:
            // One-byte pixels allow at most 16 entries, matching the limit ImageEncode gives
            // BuildPalette. The zero count that stands for 256 at the larger depths is therefore
            // refused here.
            if (count == 0 || count > 16) return false;
            entrySize = 1;
            break;
        case 16: entrySize = 2; break;
        case 24: entrySize = 3; break;
        case 32: entrySize = 4; break;
        default: return false;
    }
    // 256 does not fit the count byte and is stored as 0.
    if (count == 0) count = 256;
    const int bits = IndexBits(count);
    const uint64_t header = 1 + uint64_t(count) * entrySize;
    // Checked before entries or indices are read. For example, 5 colours at depth 16 need 1 + 5 *
    // 2 = 11 header bytes, and 7 pixels at 4 bits need 4 more, so 15 in all.
    if (length < header + IndexBytes(n, bits)) return false;
    const uint8_t* entries = data + 1;
    const uint8_t* indices = data + header;

    // Always full size, because packed indices can exceed the count: 3 colours use 2 bits, and a
    // damaged index 3 then reads a zero entry.
    uint8_t palette[256 * 4] = {};  // entries beyond the count stay zero
    uint32_t pixelSize = entrySize;
    // Entries are stored as R, G, B and converted once here, so expanding the indices is a plain
    // copy of 3 or 4 bytes per pixel.
    if (depth == 24) {
        pixelSize = uint32_t(PixelOrderBytes(r->pixelOrder));
        RgbToOrder(r->pixelOrder, palette, entries, count);
    } else {
        std::memcpy(palette, entries, size_t(count) * entrySize);
    }
    ExpandIndices(indices, bits, palette, pixelSize, r->pixels, n);
    return true;
}

}  // namespace

// Size of the image without coding, or 0 for an unsupported depth, which ImageDecode takes as a
// refusal. Rows of depth 1 are padded to whole bytes (10 by 3 pixels take 3 * 2 = 6), depth 4
// spends a full byte per pixel, and depth 24 counts three bytes whatever the pixel order.
uint64_t ImageRawSize(uint32_t width, uint32_t height, int32_t depth) {
    const uint64_t n = uint64_t(width) * height;
    switch (depth & 63) {
        case 1: return uint64_t(height) * ((uint64_t(width) + 7) / 8);
        case 4:
        case 8: return n;
        case 16: return 2 * n;
        case 24: return 3 * n;
        case 32: return 4 * n;
        default: return 0;
    }
}

// Fills r->pixels from r->coded. If the caller supplied a pixel buffer it is written to and must
// be large enough; otherwise the pixels end up in a new buffer, in the inflated data, or as an
// alias of the coded bytes. On failure only a buffer made here is released.
bool ImageDecode(ImageRecord* r) {
    if (!r) return false;
    if (r->flags & ImageJpeg) return JpegDecode(r);

    const uint32_t depth = uint32_t(r->depth) & 63;
    const uint64_t n = uint64_t(r->width) * r->height;
    const uint64_t raw = ImageRawSize(r->width, r->height, r->depth);
    if (raw == 0 || raw > kImageDecodeLimit) return false;
    // The palette flag takes precedence over YCoCg, so the planar path applies only when YCoCg is
    // set alone of the two.
    const bool needOrder = depth == 24 || (r->flags & (ImageYCoCg | ImagePalette)) == ImageYCoCg;
    if (needOrder && !PixelOrderValid(r->pixelOrder)) return false;

    // Size of the pixel buffer the decoded image needs.
    uint64_t outSize = raw;
    // The raw size assumes three bytes per pixel, but a four-byte order writes 4 * n.
    if (depth == 24) outSize = n * uint64_t(PixelOrderBytes(r->pixelOrder));
    const bool planar = (r->flags & (ImageYCoCg | ImagePalette)) == ImageYCoCg;
    if (planar) {
        if (depth != 24 && depth != 32) return false;
        // At depth 32 outSize stays 4 * n, so the order has to produce exactly four bytes per
        // pixel.
        if (depth == 32 && PixelOrderBytes(r->pixelOrder) != 4) return false;
    }
    if (outSize > kImageDecodeLimit) return false;
    if (r->pixels && r->pixelsLength < outSize) return false;  // a caller's buffer too small

    const bool callerBuffer = r->pixels != nullptr;
    _DynaBuf* inflated = nullptr;
    const uint8_t* data = r->coded;
    uint64_t length = r->codedLength;
    if (r->flags & ImageZlib) {
        // The zlib layer holds the raw data, or a palette coding (at most 1025 header bytes more).
        inflated = ZlibDecompress(r->coded, r->codedLength, uint32_t(raw), uint32_t(raw + 1025));
        if (!inflated) return false;
        data = inflated->data;
        length = inflated->length;
    }
    // Missing data counts as empty, so the length checks below reject it before it is read.
    if (!data) length = 0;

    bool ok = true;
    bool decodedIntoPixels = false;
    // Allocation waits until a branch needs it; the plain branch can often hand over the data
    // without a second buffer.
    auto needBuffer = [&]() { return r->pixels || MakePixelBuffer(r, uint32_t(outSize)); };

    if (r->flags & ImagePalette) {
        ok = needBuffer() && DecodePalette(r, data, length, depth, n);
        decodedIntoPixels = true;
    } else if (planar) {
        // Three full planes of n bytes each follow one another, at both depth 24 and depth 32.
        ok = length >= 3 * n && needBuffer();
        if (ok) {
            const uint8_t* planes = data;
            int32_t count = int32_t(n);  // n <= kImageDecodeLimit / 3
            if (r->flags & ImageDelta)
                PixelRoutines.YCoCgPlanarDeltaToPixels(r->pixelOrder, r->pixels, planes, planes + n, planes + 2 * n,
                                                       count);
            else
                PixelRoutines.YCoCgPlanarToPixels(r->pixelOrder, r->pixels, planes, planes + n, planes + 2 * n, count);
        }
        decodedIntoPixels = true;
    } else {
        ok = length >= raw;
        if (ok && (r->flags & ImageDelta)) {
            // In place in the data: the inflated buffer, or the coded bytes themselves.
            uint8_t* bytes = inflated ? inflated->data : r->coded;
            // Rounds the depth up to whole bytes per pixel: 1, 4 and 8 give 1, 16 gives 2, 24
            // gives 3 and 32 gives 4.
            switch ((depth + 7) / 8) {
                case 1: PixelRoutines.DeltaDecode1(bytes, length); break;
                case 2: PixelRoutines.DeltaDecode2(bytes, length); break;
                case 3: PixelRoutines.DeltaDecode3(bytes, length); break;
                default: PixelRoutines.DeltaDecode4(bytes, length); break;
            }
        }
        if (ok && depth == 24 && r->pixelOrder != PixelOrderRGB) {
            ok = needBuffer();
            if (ok) RgbToOrder(r->pixelOrder, r->pixels, data, uint32_t(n));
            decodedIntoPixels = true;
        }
    }

    if (ok && !decodedIntoPixels) {
        if (!r->pixels) {
            // The data itself becomes the pixels.
            if (inflated) {
                // Ownership moves to the record; clearing the local pointer keeps the free below
                // from releasing the pixels.
                r->pixels = inflated->data;
                r->pixelsLength = inflated->length;
                r->pixelsRelease = ReleaseBlock;
                r->pixelsReleaseContext = inflated;
                inflated = nullptr;
            } else {
                // No release function is set, because the memory still belongs to the coded side.
                // These pixels are valid only as long as the coded bytes are.
                r->pixels = r->coded;
                r->pixelsLength = r->codedLength;
            }
        } else if (r->pixels != data) {
            // Here outSize equals raw, since 24-bit data in another order than RGB was already
            // converted above, so the earlier size check covers this copy.
            std::memcpy(r->pixels, data, size_t(raw));
        }
    }
    free(inflated);
    if (!ok && !callerBuffer) ReleasePixels(r);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Encoder

namespace {

// Room for the largest header, one count byte plus 256 entries of 4 bytes. The indices are placed
// behind it, and the header is later written backwards from them, so nothing has to be moved.
constexpr uint32_t kPaletteHeaderRoom = 1025;

struct Palette {
    uint32_t count = 0;
    uint32_t entries[256];
};

// Hash buckets of palette indices, one per bucket value.
struct Buckets {
    // Wider than a byte because all 256 colours can fall into one bucket.
    uint16_t count;
    uint8_t index[256];
};

// One index byte per pixel at offset 1025 of a new buffer; null when there are too many colours.
template <typename Pixel, int BucketCount, uint32_t Limit, unsigned (*Bucket)(uint32_t)>
_DynaBuf* BuildPalette(const uint8_t* pixels, uint32_t length, Palette* palette) {
    const uint32_t n = length / sizeof(Pixel);
    // Also gives up on fewer than two pixels.
    if (n < 2) return nullptr;
    _DynaBuf* out = DynaBufResize(nullptr, std::max<uint32_t>(kPaletteHeaderRoom + n, 16384));
    if (!out) return nullptr;
    std::vector<Buckets> buckets(BucketCount);
    for (auto& b : buckets) b.count = 0;
    uint8_t* idx = out->data + kPaletteHeaderRoom;
    auto value = [&](uint32_t i) {
        Pixel p;
        std::memcpy(&p, pixels + size_t(i) * sizeof(Pixel), sizeof(Pixel));
        return uint32_t(p);
    };
    uint32_t prev = value(0);
    palette->count = 1;
    palette->entries[0] = prev;
    Buckets& first = buckets[Bucket(prev)];
    first.index[first.count++] = 0;
    idx[0] = 0;
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t v = value(i);
        // Runs of one colour reuse the previous index without a bucket search.
        if (v == prev) {
            idx[i] = idx[i - 1];
            continue;
        }
        prev = v;
        Buckets& b = buckets[Bucket(v)];
        int found = -1;
        for (int k = 0; k < b.count; ++k) {
            if (palette->entries[b.index[k]] == v) {
                found = b.index[k];
                break;
            }
        }
        if (found < 0) {
            // Gives up at the first colour beyond the limit. This also keeps every index within a
            // byte and within a bucket's array.
            if (palette->count >= Limit) {
                free(out);
                return nullptr;
            }
            found = int(palette->count);
            palette->entries[palette->count++] = v;
            b.index[b.count++] = uint8_t(found);
        }
        idx[i] = uint8_t(found);
    }
    out->length = kPaletteHeaderRoom + n;
    return out;
}

// Folds the two halves of the byte into 0 to 15, for 16 buckets: 0xA7 gives 10 ^ 7 = 13.
unsigned Bucket8(uint32_t v) { return (v >> 4) ^ (v & 15); }
unsigned Bucket16(uint32_t v) { return ((v >> 8) ^ v) & 255; }
// Bits 26 to 31 do not take part, so values differing only there share a bucket; BuildPalette
// tells them apart by comparing the full entry.
unsigned Bucket32(uint32_t v) { return (((v >> 16) ^ (v >> 8)) + ((v >> 18) ^ v)) & 255; }

}  // namespace

// Sets r->coded from r->pixels. The palette and zlib flags are requests: each is cleared when its
// step is not used, so that afterwards the flags describe what the coded bytes really hold.
bool ImageEncode(ImageRecord* r) {
    const uint32_t depth = uint32_t(r->depth) & 63;
    r->flags &= ~(ImageDelta | ImageYCoCg | ImageJpeg);
    _DynaBuf* paletteBuffer = nullptr;
    uint8_t* coded = r->pixels;
    uint32_t codedLength = r->pixelsLength;
    bool paletteUsed = false;
    const bool fourBytePixels = PixelOrderBytes(r->pixelOrder) == 4;

    if (r->flags & ImagePalette) {
        Palette palette;
        uint32_t entrySize = 0;
        if (depth == 4 || depth == 8) {
            paletteBuffer = BuildPalette<uint8_t, 16, 16, Bucket8>(r->pixels, r->pixelsLength, &palette);
            entrySize = 1;
        } else if (depth == 16) {
            paletteBuffer = BuildPalette<uint16_t, 256, 256, Bucket16>(r->pixels, r->pixelsLength, &palette);
            entrySize = 2;
        } else if (depth == 32 || (depth == 24 && fourBytePixels)) {
            paletteBuffer = BuildPalette<uint32_t, 256, 256, Bucket32>(r->pixels, r->pixelsLength, &palette);
            entrySize = depth == 24 ? 3 : 4;
        }
        if (paletteBuffer) {
            const uint32_t n = paletteBuffer->length - kPaletteHeaderRoom;
            const uint32_t c = palette.count;
            uint8_t* idx = paletteBuffer->data + kPaletteHeaderRoom;
            uint32_t idxLength = n;
            // The indices are packed in place, from one byte each to the width ImageDecode derives
            // from the count. Ten indices of 3 colours take 2 bits each, so (10 + 3) / 4 = 3
            // bytes.
            switch (IndexBits(c)) {
                case 0: idxLength = 0; break;
                case 1:
                    PixelRoutines.Pack1BitIndices(idx, n);
                    idxLength = (n + 7) / 8;
                    break;
                case 2:
                    PixelRoutines.Pack2BitIndices(idx, n);
                    idxLength = (n + 3) / 4;
                    break;
                case 4:
                    PixelRoutines.Pack4BitIndices(idx, n);
                    idxLength = (n + 1) / 2;
                    break;
                default: break;
            }
            const uint32_t header = 1 + c * entrySize;
            // The header ends exactly where the indices begin: 3 colours at depth 24 start 1 + 3 *
            // 3 = 10 bytes before them.
            uint8_t* h = idx - header;
            // A count of 256 wraps to 0, which DecodePalette reads back as 256.
            h[0] = uint8_t(c);
            for (uint32_t k = 0; k < c; ++k) {
                uint32_t v = palette.entries[k];
                if (depth == 24) {
                    uint8_t px[4];
                    std::memcpy(px, &v, 4);
                    PixelRoutines.PixelsToRgb24[r->pixelOrder](h + 1 + 3 * k, px, 1);
                } else {
                    std::memcpy(h + 1 + k * entrySize, &v, entrySize);  // little-endian pixel values
                }
            }
            // Compares with the size sent without a palette, which at depth 24 is three bytes per
            // pixel although the source has four.
            const uint32_t rawSize = depth == 24 ? r->pixelsLength / 4 * 3 : r->pixelsLength;
            if (header + idxLength < rawSize) {
                coded = h;
                codedLength = header + idxLength;
                paletteUsed = true;
            }
        }
        if (!paletteUsed) r->flags &= ~ImagePalette;
    }

    if (!paletteUsed && depth == 24 && fourBytePixels) {
        const uint32_t n = r->pixelsLength / 4;
        uint8_t* target = r->pixels;
        // Overwriting is allowed only with the caller's consent, since the pixels afterwards hold
        // packed RGB and pixelsLength shrinks to match.
        if (!r->pixelsMayBeOverwritten) {
            target = r->scratch;
            if (!target) {
                // No room given: a buffer of our own, released with the coded data.
                free(paletteBuffer);
                paletteBuffer = DynaBufResize(nullptr, std::max<uint32_t>(n * 3, 16384));
                target = paletteBuffer ? paletteBuffer->data : nullptr;
            }
        }
        if (target) {
            PixelRoutines.PixelsToRgb24[r->pixelOrder](target, r->pixels, n);
            coded = target;
            codedLength = n * 3;
            if (target == r->pixels) r->pixelsLength = codedLength;
        }
    }

    if (r->flags & ImageZlib) {
        _DynaBuf* z = ZlibCompress(coded, codedLength);
        if (z) {
            // Freed only now, because the compressor's input may lie in this buffer.
            free(paletteBuffer);
            paletteBuffer = z;
            coded = z->data;
            codedLength = z->length;
        } else {
            r->flags &= ~ImageZlib;
        }
    }

    r->coded = coded;
    r->codedLength = codedLength;
    // The context is whichever block was allocated last, and coded need not point into it: a
    // palette that saved nothing is kept here just to be freed. When coded refers to the pixels or
    // the scratch room, that memory must outlive it.
    r->codedRelease = paletteBuffer ? ReleaseBlock : nullptr;
    r->codedReleaseContext = paletteBuffer;
    return true;
}

// Releases both sides and clears their fields, so calling it again is harmless. Pixels that alias
// the coded bytes have no release function and are not freed twice.
void ImageRecordRelease(ImageRecord* r) {
    if (!r) return;
    if (r->codedRelease) r->codedRelease(r->coded, r->codedLength, r->codedReleaseContext);
    r->coded = nullptr;
    r->codedLength = 0;
    r->codedRelease = nullptr;
    r->codedReleaseContext = nullptr;
    ReleasePixels(r);
}

// Copies rows without padding into rows of PixmapBytePad's length; the destination must hold
// height such rows. Bad arguments or an unsuitable row length leave it untouched without a report.
void ConvertImageRows(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height, int32_t depth) {
    depth &= 63;
    if (!source || !destination || width > 0xFFFF) return;
    const int padded = kvlc::xserver::PixmapBytePad(int(width), depth);
    if (padded <= 0) return;
    const size_t dstRow = size_t(padded);
    size_t srcRow;
    switch (depth) {
        case 1: srcRow = (width + 7) / 8; break;
        case 4:
        case 8: srcRow = width; break;
        case 24: srcRow = size_t(width) * 3; break;
        default: srcRow = (size_t(width) * size_t(depth) + 7) / 8; break;
    }
    if (depth == 24) {
        if (dstRow < size_t(width) * 4) return;  // the format has no room for 4-byte pixels
        for (uint32_t y = 0; y < height; ++y)
            PixelRoutines.Rgb24ToPixels(PixelOrderBGRX, destination + y * dstRow, source + y * srcRow, width);
        return;
    }
    // A shorter destination row would make each copy run into the next row and the last one past
    // the end.
    if (dstRow < srcRow) return;
    if (dstRow == srcRow) {
        std::memcpy(destination, source, srcRow * height);
        return;
    }
    // Only srcRow bytes are written per row, so the padding keeps its former contents.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(destination + y * dstRow, source + y * srcRow, srcRow);
}
