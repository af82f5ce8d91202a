/*
 * Describes image formats by FourCC, works out how an image of a given size lies in memory, and
 * copies part of such an image into a locked surface. The compact rows of BuiltIns are expanded
 * once into XvImageFormat records, and the pitch arithmetic looks those up for bits per pixel.
 * XvCopyImageRows relies on the other two public calculations: XvQueryImageSize gives the layout
 * of the source, XvCopiedArea the even-aligned rectangle to move. I420 and YV12 take a three-plane
 * path throughout, while other ids are handled as one packed plane.
 */
#include "render/Xv.h"

#include <algorithm>
#include <cstring>

namespace kvlc::render {

namespace {

// The first character lands in the low byte, so "YUY2" gives 0x32595559. Taking an array of five
// makes a literal of any other length fail to compile.
constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// One format in source form. YUV rows (type 1) leave depth and masks at 0; RGB rows (type 0) leave
// the sample bits and periods at 0. A period of 2 means one sample for every two pixels in that
// direction.
struct BuiltIn {
    const char* name;
    uint32_t type, bitsPerPixel, format, planes;
    uint32_t depth, red, green, blue;
    uint32_t sampleY, sampleU, sampleV;
    uint32_t horzY, horzU, horzV, vertY, vertU, vertV;
    const char* order;
    const char* guid;  // 32 hex digits
};

// The formats the overlay back-end knows; byte and scanline order 0 throughout.
constexpr BuiltIn BuiltIns[] = {
    {"YUY2", 1, 16, 0, 1, 0, 0, 0, 0, 8, 8, 8, 1, 2, 2, 1, 1, 1, "YUYV", "5955593200000010800000aa00389b71"},
    {"YV12", 1, 12, 1, 3, 0, 0, 0, 0, 8, 8, 8, 1, 2, 2, 1, 2, 2, "YVU", "5956313200000010800000aa00389b71"},
    {"I420", 1, 12, 1, 3, 0, 0, 0, 0, 8, 8, 8, 1, 2, 2, 1, 2, 2, "YUV", "4934323000000010800000aa00389b71"},
    {"UYVY", 1, 16, 0, 1, 0, 0, 0, 0, 8, 8, 8, 1, 2, 2, 1, 1, 1, "UYVY", "5559565900000010800000aa00389b71"},
    {"IA44", 1, 8, 0, 1, 0, 0, 0, 0, 8, 8, 8, 1, 1, 1, 1, 1, 1, "AI", "4941343400000010800000aa00389b71"},
    {"AI44", 1, 8, 0, 1, 0, 0, 0, 0, 8, 8, 8, 1, 1, 1, 1, 1, 1, "IA", "4149343400000010800000aa00389b71"},
    {"RGBA", 0, 32, 0, 1, 32, 0xff0000, 0xff00, 0xff,   0,
     0,      0, 0,  0, 0, 0,  0,        0,      "ARGB", "5247424100000010800000aa00389b71"},
    {"RGBT", 0, 16, 0, 1, 16, 0x7c00, 0x3e0, 0x1f,   0,
     0,      0, 0,  0, 0, 0,  0,      0,     "ARGB", "5247425400000010800000aa00389b71"},
    {"RGB2", 0, 16, 0, 1, 16, 0xf800, 0x7e0, 0x1f,  0,
     0,      0, 0,  0, 0, 0,  0,      0,     "RGB", "5247420000000010800000aa00389b71"},
    {"RV15", 0, 16, 0, 1, 15, 0x7c00, 0x3e0, 0x1f,  0,
     0,      0, 0,  0, 0, 0,  0,      0,     "RVB", "52563135000000000000000000000000"},
    {"RV16", 0, 16, 0, 1, 16, 0xf800, 0x7e0, 0x1f,  0,
     0,      0, 0,  0, 0, 0,  0,      0,     "RVB", "52563136000000000000000000000000"},
    {"YYYY", 1, 8, 0, 1, 0, 0, 0, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, "YYYY", "00000000000000000000000000000000"},
    {"YVYU", 1, 16, 1, 1, 0, 0, 0, 0, 8, 8, 8, 1, 2, 2, 1, 1, 1, "YVYU", "5956595500000010800000aa00389b71"},
    {"VYUY", 1, 16, 1, 1, 0, 0, 0, 0, 8, 8, 8, 1, 2, 2, 1, 1, 1, "VYUY", "5659555900000010800000aa00389b71"},
};

// Accepts only 0-9 and lower-case a-f and checks nothing, so the guid strings in BuiltIns must
// stay lower case.
int Hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

XvImageFormat Make(const BuiltIn& b) {
    XvImageFormat f{};
    // Packed by hand in FourCC's byte order, because name is a pointer here and FourCC needs an
    // array.
    f.id = uint32_t(uint8_t(b.name[0])) | uint32_t(uint8_t(b.name[1])) << 8 | uint32_t(uint8_t(b.name[2])) << 16 |
           uint32_t(uint8_t(b.name[3])) << 24;
    f.type = b.type;
    // Two digits make one byte, in text order: "59" becomes 5 << 4 | 9 = 0x59.
    for (int i = 0; i < 16; ++i) f.guid[i] = uint8_t(Hex(b.guid[2 * i]) << 4 | Hex(b.guid[2 * i + 1]));
    f.bitsPerPixel = b.bitsPerPixel;
    f.format = b.format;
    f.planes = b.planes;
    f.depth = b.depth;
    f.redMask = b.red;
    f.greenMask = b.green;
    f.blueMask = b.blue;
    f.ySampleBits = b.sampleY;
    f.uSampleBits = b.sampleU;
    f.vSampleBits = b.sampleV;
    f.horzYPeriod = b.horzY;
    f.horzUPeriod = b.horzU;
    f.horzVPeriod = b.horzV;
    f.vertYPeriod = b.vertY;
    f.vertUPeriod = b.vertU;
    f.vertVPeriod = b.vertV;
    // strncpy pads a shorter order with zeros but adds no terminator when the text fills the
    // field.
    std::strncpy(f.componentOrder, b.order, sizeof f.componentOrder);
    return f;
}

struct Table {
    XvImageFormat formats[std::size(BuiltIns)];
    Table() {
        for (size_t i = 0; i < std::size(BuiltIns); ++i) formats[i] = Make(BuiltIns[i]);
    }
};

// Built on the first call, with initialisation that C++ makes thread-safe, and unchanged
// afterwards. Pointers handed out by XvBuiltInImage therefore stay valid and must not be freed.
const Table& Formats() {
    static const Table table;
    return table;
}

// Both have a full-size luma plane and two quarter-size chroma planes; they differ only in which
// chroma plane comes first, which neither the size nor the copy depends on.
bool FourTwoZero(uint32_t id) { return id == FourCC("I420") || id == FourCC("YV12"); }

// Bytes of one packed row: from the format's bits per pixel (two bytes a pixel for an id that is
// not built in); the 16-bit RGB formats keep their rows on 4-byte boundaries.
int32_t PackedPitch(uint32_t id, int width) {
    const XvImageFormat* f = XvBuiltInImage(id);
    const int bits = f ? int(f->bitsPerPixel) : 16;
    // Rounds up to whole bytes, then to 4 for the two RGB ids: RGB2 at width 3 is 48 bits, 6
    // bytes, and a pitch of 8.
    const int32_t bytes = (width * bits + 7) / 8;
    return id == FourCC("RGB2") || id == FourCC("RGBT") ? (bytes + 3) & ~3 : bytes;
}

}  // namespace

const XvImageFormat* XvBuiltInImage(uint32_t fourcc) {
    for (const XvImageFormat& f : Formats().formats)
        if (f.id == fourcc) return &f;
    return nullptr;
}

// Width and height are read and written back: capped at 2048, then rounded up to even, which
// cannot pass the cap. Returns the image's total bytes; pitches and offsets may each be null. I420
// at 101 x 51 becomes 102 x 52 with pitches 104 and 52, offsets 0, 5408 and 6760, and 8112 bytes
// in total.
int XvQueryImageSize(uint32_t id, uint16_t* width, uint16_t* height, int32_t* pitches, int32_t* offsets) {
    *width = std::min<uint16_t>(*width, 2048);
    *height = std::min<uint16_t>(*height, 2048);
    *width = uint16_t((*width + 1) & ~1);
    if (offsets) offsets[0] = 0;
    if (FourTwoZero(id)) {
        *height = uint16_t((*height + 1) & ~1);
        const int32_t luma = (*width + 3) & ~3, chroma = ((*width >> 1) + 3) & ~3;
        const int32_t second = luma * *height, third = second + chroma * (*height >> 1);
        // Three entries are written for planar ids, only the first for packed ones, so callers
        // should pass arrays of three.
        if (pitches) {
            pitches[0] = luma;
            pitches[1] = pitches[2] = chroma;
        }
        if (offsets) {
            offsets[1] = second;
            offsets[2] = third;
        }
        return third + chroma * (*height >> 1);
    }
    const int32_t pitch = PackedPitch(id, *width);
    if (pitches) pitches[0] = pitch;
    return pitch * *height;
}

// Widens the area outward to even columns, since neighbouring pixels share chroma: x = 3, w = 4
// becomes columns 2 to 8, the end excluded. Rows are widened only for the 4:2:0 formats, where
// chroma is shared vertically too.
XvBox XvCopiedArea(uint32_t id, int x, int y, int w, int h) {
    XvBox area{x & ~1, y, (x + w + 1) & ~1, y + h};
    if (FourTwoZero(id)) {
        area.y1 &= ~1;
        area.y2 = (area.y2 + 1) & ~1;
    }
    return area;
}

// Pixels keep their coordinates, so the surface must reach the area's far edges, not just be as
// large as the area. Every check comes before the first memcpy, so false means nothing was
// written.
bool XvCopyImageRows(uint32_t id, const uint8_t* data, size_t dataSize, int width, int height, int x, int y, int w,
                     int h, const XvSurface& surface) {
    if (width <= 0 || height <= 0 || width > 0xffff || height > 0xffff || x < 0 || y < 0 || w <= 0 || h <= 0)
        return false;
    uint16_t iw = uint16_t(width), ih = uint16_t(height);
    int32_t pitches[3] = {}, offsets[3] = {};
    const int size = XvQueryImageSize(id, &iw, &ih, pitches, offsets);
    if (size < 0 || dataSize < size_t(size)) return false;
    const bool planar = FourTwoZero(id);
    const XvBox area = XvCopiedArea(id, x, y, w, h);
    const int p = area.x1, q = area.x2 - area.x1, r = area.y1, end = area.y2, n = end - r;
    // iw and ih are already capped at 2048, so an area beyond that is refused even if the image
    // claims to be larger.
    if (p + q > iw || end > ih || p + q > surface.width || end > surface.height) return false;
    if (!planar) {
        // A difference of two pitches gives the byte span: YUY2 columns 2 to 6 start at byte 4 and
        // take 8. Even columns keep the 4-byte rounding of RGB2 and RGBT from shifting the start.
        const int32_t first = PackedPitch(id, p), bytes = PackedPitch(id, p + q) - first;
        if (first + bytes > surface.pitch) return false;
        for (int row = 0; row < n; ++row)
            std::memcpy(surface.pixels + size_t(r + row) * surface.pitch + first,
                        data + size_t(r + row) * pitches[0] + first, size_t(bytes));
        return true;
    }
    if (p + q > surface.pitch) return false;
    for (int row = 0; row < n; ++row)
        std::memcpy(surface.pixels + size_t(r + row) * surface.pitch + p, data + size_t(r + row) * pitches[0] + p,
                    size_t(q));
    // The chroma planes follow the luma plane at half pitch, half width and half the rows.
    const size_t lumaBytes = size_t(surface.pitch) * surface.height;
    // The second chroma plane starts a quarter of the luma size after the first. With pitch 640
    // and height 480, the planes start at 307200 and 384000.
    const size_t chromaStart[2] = {lumaBytes, lumaBytes * 5 / 4};
    const int32_t chromaPitch = surface.pitch / 2;
    // Planes are copied in the order they are stored, without swapping U and V. The area's edges
    // are even, so the halves are exact.
    for (int plane = 1; plane <= 2; ++plane)
        for (int row = r / 2; row < end / 2; ++row)
            std::memcpy(surface.pixels + chromaStart[plane - 1] + size_t(row) * chromaPitch + p / 2,
                        data + offsets[plane] + size_t(row) * pitches[plane] + p / 2, size_t(q / 2));
    return true;
}

}  // namespace kvlc::render
