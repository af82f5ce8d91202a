// Size arithmetic, image sizes and parameter counts.
#include "glx/GlxSizes.h"

#include <climits>

#include "glx/GlDispatch.h"

namespace kvlc::glx {

// Does the overflow-checked size arithmetic for GL commands and replies and tells how many values
// a GL parameter name takes. The multiply, add, pad and align helpers return -1 on failure and
// pass a negative input on as -1, so nested calls need one test at the end. The image sizes chain
// these helpers from group to row to image, with the caller's pixel-store layout or with rows
// padded to 4. The count functions map names to numbers, 0 for an unknown name; a few ask the
// current GL, so their answer depends on the context that is current.
int32_t GlxGuardedMul(int32_t a, int32_t b) {
    if (a < 0 || b < 0) return -1;
    if (a == 0 || b == 0) return 0;
    if (a > INT32_MAX / b) return -1;
    return a * b;
}

// The limit is tested by subtraction, which cannot overflow once both operands are known to be
// non-negative.
int32_t GlxGuardedAdd(int32_t a, int32_t b) {
    if (a < 0 || b < 0 || INT32_MAX - a < b) return -1;
    return a + b;
}

// 2147483644 is the largest int32 multiple of 4, so x + 3 stays within INT32_MAX for the values
// let through. 5 becomes 8, 8 stays 8, and a negative x gives -1 before the mask could round it.
int32_t GlxPad(int32_t x) { return x < 0 || x > 2147483644 ? -1 : (x + 3) & ~3; }

int32_t GlxValues(int32_t n, int32_t k) { return GlxPad(GlxGuardedMul(n, k)); }

int32_t GlxTypeSize(uint32_t type) {
    switch (type) {
        case 0x1400:
        case 0x1401: return 1;
        case 0x1402:
        case 0x1403: return 2;
        case 0x1404:
        case 0x1405:
        case 0x1406: return 4;
        case 0x140A: return 8;
        default: return -1;
    }
}

namespace {

int32_t ElementsPerGroup(uint32_t format) {
    switch (format) {
        case 0x1900:
        case 0x1901:
        case 0x1902:
        case 0x1903:
        case 0x1904:
        case 0x1905:
        case 0x1906:
        case 0x1909:
        case 0x8049:
        case 0x8D94:
        case 0x8D95:
        case 0x8D96:
        case 0x8D97:
        case 0x8D9C: return 1;
        case 0x190A:
        case 0x80CC:
        case 0x80CD:
        case 0x80CE:
        case 0x80CF:
        case 0x84F9:
        case 0x8750:
        case 0x8757:
        case 0x8D9D: return 2;
        case 0x1907:
        case 0x80E0:
        case 0x8D98:
        case 0x8D9A: return 3;
        case 0x1908:
        case 0x80E1:
        case 0x8000:
        case 0x8D99:
        case 0x8D9B: return 4;
        default: return -1;
    }
}

// Bytes per element; *packed set for the packed types (one element per group). The plain types
// are the attribute types but double, which is no pixel type.
int32_t BytesPerElement(uint32_t type, bool* packed) {
    *packed = false;
    // A packed type puts a whole group into one element, so the bytes returned for it are already
    // the group's; the flag keeps GroupBytes from multiplying by the format's element count.
    switch (type) {
        case 0x8032:
        case 0x8362: *packed = true; return 1;
        case 0x8033:
        case 0x8034:
        case 0x8363:
        case 0x8364:
        case 0x8365:
        case 0x8366:
        case 0x85BA:
        case 0x85BB:
        case 0x8753:
        case 0x8754: *packed = true; return 2;
        case 0x8035:
        case 0x8036:
        case 0x8367:
        case 0x8368:
        case 0x84FA:
        case 0x8751:
        case 0x8752: *packed = true; return 4;
        // Must be caught before the default, where GlxTypeSize would accept it with 8 bytes.
        case 0x140A: return -1;
        default: return GlxTypeSize(type);
    }
}

bool IsProxyTarget(uint32_t target) {
    switch (target) {
        case 0x8025:
        case 0x8063:
        case 0x8064:
        case 0x8070:
        case 0x80BD:
        case 0x80D3:
        case 0x80D4:
        case 0x80D5:
        case 0x8135:
        case 0x8163:
        case 0x84F7:
        case 0x851B: return true;
        default: return false;
    }
}

// Bytes of one group, or -1 (BITMAP counts in bits elsewhere).
int32_t GroupBytes(uint32_t format, uint32_t type) {
    bool packed;
    int32_t bytes = BytesPerElement(type, &packed);
    // Format 0x1908 has 4 elements: with type 0x1406 a group takes 4 * 4 = 16 bytes, with the
    // packed type 0x8035 just the 4 bytes of its single element. The format must be known in both
    // cases.
    int32_t elements = packed ? 1 : ElementsPerGroup(format);
    if (bytes < 0 || ElementsPerGroup(format) < 0) return -1;
    return elements * bytes;
}

// Rounds in 64 bits because the sum can pass INT32_MAX when x is near it. alignment must be above
// 0; GlxImageSize admits 1, 2, 4 or 8 before it calls. 30 at alignment 8 gives 37 / 8 * 8 = 32.
int32_t AlignUp(int32_t x, int32_t alignment) {
    if (x < 0) return -1;
    int64_t r = (int64_t(x) + alignment - 1) / alignment * alignment;
    return r > INT32_MAX ? -1 : int32_t(r);
}

}  // namespace

int32_t GlxImageSize(uint32_t format, uint32_t type, uint32_t target, int32_t w, int32_t h, int32_t d,
                     const GlxPixelStore& s) {
    // An empty image is 0 bytes whatever its format, type or layout, so this comes before the
    // tests that refuse a command.
    if (w == 0 || h == 0 || d == 0) return 0;
    const bool bitmap = type == 0x1A00;
    if (w < 0 || h < 0 || d < 0 || (bitmap && format != 0x1900 && format != 0x1901)) return -1;
    // A proxy target asks GL whether an image would fit and reads no pixels, so the pixel store is
    // not looked at. Negative dimensions have been refused by now.
    if (IsProxyTarget(target)) return 0;
    if (s.imageHeight < 0 || s.rowLength < 0 || s.skipImages < 0 || s.skipRows < 0) return -1;
    if (s.alignment != 1 && s.alignment != 2 && s.alignment != 4 && s.alignment != 8) return -1;
    const int32_t groupsPerRow = s.rowLength > 0 ? s.rowLength : w;
    // GL starts each row skipPixels groups in: the row must hold them and the width.
    if (s.skipPixels < 0 || (s.skipPixels > 0 && int64_t(s.skipPixels) + w > groupsPerRow)) return -1;
    if (bitmap) {
        // Keeps the + 7 below from overflowing. Ten one-bit groups need (10 + 7) / 8 = 2 bytes, 4
        // after alignment to 4. Depth, image height and skipped images do not enter a bitmap's
        // size.
        if (groupsPerRow > INT32_MAX - 7) return -1;
        int32_t rowBytes = AlignUp((groupsPerRow + 7) / 8, s.alignment);
        return GlxGuardedMul(GlxGuardedAdd(h, s.skipRows), rowBytes);
    }
    int32_t group = GroupBytes(format, type);
    if (group < 0) return -1;
    // With 5 x 2 x 1 groups of 3 bytes, alignment 4 and one skipped row, a row is 15 bytes,
    // aligned to 16; 2 + 1 rows give 48, and a single image leaves it at 48.
    int32_t rowBytes = AlignUp(GlxGuardedMul(groupsPerRow, group), s.alignment);
    if (rowBytes < 0) return -1;
    // Images of imageHeight rows hold h rows each only when imageHeight is at least h.
    if (s.imageHeight > 0 && s.imageHeight < h) return -1;
    int32_t rows = s.imageHeight > 0 ? s.imageHeight : h;
    // Skipped rows and images count because GL steps over them from the start of the data. An
    // overflow in an inner step becomes -1, which the outer multiply passes on.
    return GlxGuardedMul(GlxGuardedAdd(d, s.skipImages), GlxGuardedMul(GlxGuardedAdd(rows, s.skipRows), rowBytes));
}

// Takes no pixel-store layout, as reply rows are padded to 4 in every case. A 5 x 2 image of
// format 0x1907 and type 0x1401 has rows of 15 bytes, padded to 16, and takes 32.
int32_t GlxReplyImageSize(uint32_t format, uint32_t type, int32_t w, int32_t h) {
    if (w == 0 || h == 0) return 0;
    if (w < 0 || h < 0) return -1;
    // Handled apart because GroupBytes knows no byte size for a bitmap.
    if (type == 0x1A00) {
        if (format != 0x1900 && format != 0x1901) return -1;
        return GlxGuardedMul(h, GlxPad((w + 7) / 8));
    }
    int32_t group = GroupBytes(format, type);
    if (group < 0) return -1;
    return GlxGuardedMul(h, GlxPad(GlxGuardedMul(w, group)));
}

// ---- parameter counts ----------------------------------------------------------------------

namespace {

bool In(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

}  // namespace

uint32_t GlFogParamCount(uint32_t n) {
    if (n == 0x0B66) return 4;
    return In(n, 0x0B61, 0x0B65) || n == 0x8199 || n == 0x855A ? 1 : 0;
}

uint32_t GlLightParamCount(uint32_t n) {
    if (In(n, 0x1200, 0x1203)) return 4;
    if (n == 0x1204) return 3;
    return In(n, 0x1205, 0x1209) ? 1 : 0;
}

uint32_t GlLightModelParamCount(uint32_t n) {
    if (n == 0x0B53) return 4;
    return n == 0x0B51 || n == 0x0B52 || n == 0x81F8 ? 1 : 0;
}

uint32_t GlMaterialParamCount(uint32_t n) {
    switch (n) {
        case 0x1200:
        case 0x1201:
        case 0x1202:
        case 0x1600:
        case 0x1602: return 4;
        case 0x1601: return 1;
        case 0x1603: return 3;
        default: return 0;
    }
}

uint32_t GlTexParameterCount(uint32_t n) {
    if (n == 0x1004 || n == 0x8179 || n == 0x817A) return 4;
    if (n == 0x8174) return 3;
    if (n == 0x8171 || n == 0x8173) return 2;
    if (In(n, 0x2800, 0x2803) || n == 0x8066 || n == 0x8072 || n == 0x80BF || In(n, 0x813A, 0x813D) || n == 0x8172 ||
        In(n, 0x818E, 0x8191) || n == 0x819A || n == 0x819B || In(n, 0x8369, 0x836B) || n == 0x84FE || n == 0x8501 ||
        In(n, 0x884B, 0x884D) || n == 0x888F)
        return 1;
    return 0;
}

// 0x8067 has no entry in the rule for setting parameters, so it is added here for queries alone.
uint32_t GlGetTexParameterCount(uint32_t n) { return n == 0x8067 ? 1 : GlTexParameterCount(n); }

uint32_t GlTexEnvParamCount(uint32_t n) {
    if (n == 0x2201) return 4;
    if (n == 0x0D1C || n == 0x2200 || n == 0x8501 || In(n, 0x8571, 0x8573) || In(n, 0x8580, 0x8583) ||
        In(n, 0x8588, 0x858B) || In(n, 0x8590, 0x8593) || In(n, 0x8598, 0x859B) || n == 0x8862)
        return 1;
    return 0;
}

uint32_t GlTexGenParamCount(uint32_t n) {
    if (n == 0x2500) return 1;
    return n == 0x2501 || n == 0x2502 ? 4 : 0;
}

uint32_t GlColorTableParameterCount(uint32_t n) { return n == 0x80D6 || n == 0x80D7 ? 4 : 0; }

uint32_t GlConvolutionParameterCount(uint32_t n) {
    if (n == 0x8013) return 1;
    return n == 0x8014 || n == 0x8015 || n == 0x8154 ? 4 : 0;
}

uint32_t GlPointParameterCount(uint32_t n) {
    if (n == 0x8129) return 3;
    return In(n, 0x8126, 0x8128) || n == 0x8863 || n == 0x8CA0 ? 1 : 0;
}

uint32_t GlMap1Components(uint32_t t) {
    switch (t) {
        case 0x0D91:
        case 0x0D93: return 1;
        case 0x0D94: return 2;
        case 0x0D92:
        case 0x0D95:
        case 0x0D97: return 3;
        case 0x0D90:
        case 0x0D96:
        case 0x0D98: return 4;
        default: return 0;
    }
}

// Each two-dimensional target lies 0x20 above the one-dimensional target with the same component
// count: 0x0DB7 is looked up as 0x0D97 and gives 3. The range test keeps other values from being
// shifted into that table.
uint32_t GlMap2Components(uint32_t t) { return In(t, 0x0DB0, 0x0DB8) ? GlMap1Components(t - 0x20) : 0; }

uint32_t GlGetTexLevelParameterCount(uint32_t n) {
    return In(n, 0x1000, 0x1001) || n == 0x1003 || n == 0x1005 || In(n, 0x805C, 0x8061) || n == 0x8071 || n == 0x80ED ||
                   In(n, 0x86A0, 0x86A1) || n == 0x884A
               ? 1
               : 0;
}

uint32_t GlColorTableParamCount(uint32_t n) {
    if (n == 0x80D6 || n == 0x80D7) return 4;
    return In(n, 0x80D8, 0x80DF) ? 1 : 0;
}

uint32_t GlConvolutionParamCount(uint32_t n) {
    if (n == 0x8014 || n == 0x8015 || n == 0x8154) return 4;
    return n == 0x8013 || In(n, 0x8017, 0x801B) ? 1 : 0;
}

uint32_t GlProgramParamCount(uint32_t n) {
    return n == 0x8627 || n == 0x8677 || In(n, 0x8805, 0x8810) || n == 0x8876 || In(n, 0x88A0, 0x88B6) ||
                   In(n, 0x88F4, 0x88F8)
               ? 1
               : 0;
}

namespace {

struct Span {
    uint32_t lo, hi;
};

// The state names of glGet*v with one value.
constexpr Span kGetOne[] = {
    {0x0B01, 0x0B01}, {0x0B05, 0x0B05}, {0x0B08, 0x0B09}, {0x0B10, 0x0B11}, {0x0B13, 0x0B13}, {0x0B20, 0x0B21},
    {0x0B23, 0x0B26}, {0x0B30, 0x0B33}, {0x0B41, 0x0B46}, {0x0B50, 0x0B52}, {0x0B54, 0x0B57}, {0x0B60, 0x0B65},
    {0x0B71, 0x0B74}, {0x0B90, 0x0B98}, {0x0BA0, 0x0BA1}, {0x0BA3, 0x0BA5}, {0x0BB0, 0x0BB1}, {0x0BC0, 0x0BC2},
    {0x0BD0, 0x0BD0}, {0x0BE0, 0x0BE2}, {0x0BF0, 0x0BF1}, {0x0C00, 0x0C02}, {0x0C11, 0x0C11}, {0x0C20, 0x0C21},
    {0x0C30, 0x0C33}, {0x0C40, 0x0C40}, {0x0C50, 0x0C54}, {0x0C60, 0x0C63}, {0x0C70, 0x0C70}, {0x0CB0, 0x0CB9},
    {0x0CF0, 0x0CF5}, {0x0D00, 0x0D05}, {0x0D10, 0x0D1F}, {0x0D30, 0x0D39}, {0x0D3B, 0x0D3B}, {0x0D50, 0x0D5B},
    {0x0D70, 0x0D70}, {0x0D80, 0x0D80}, {0x0D90, 0x0D98}, {0x0DB0, 0x0DB8}, {0x0DD1, 0x0DD1}, {0x0DE0, 0x0DE1},
    {0x2A00, 0x2A00}, {0x3000, 0x3005}, {0x4000, 0x4007}, {0x8009, 0x8009}, {0x8010, 0x8012}, {0x801A, 0x8024},
    {0x802E, 0x802E}, {0x8038, 0x8038}, {0x803A, 0x803A}, {0x8068, 0x806F}, {0x8073, 0x807C}, {0x807E, 0x807F},
    {0x8081, 0x8083}, {0x8085, 0x8086}, {0x8088, 0x808A}, {0x808C, 0x808C}, {0x809D, 0x80A0}, {0x80A8, 0x80AB},
    {0x80B2, 0x80BB}, {0x80C8, 0x80CB}, {0x80D0, 0x80D2}, {0x80E8, 0x80E9}, {0x80F0, 0x80F0}, {0x8126, 0x8128},
    {0x8165, 0x8166}, {0x81F8, 0x81F8}, {0x8453, 0x8455}, {0x8457, 0x8458}, {0x845A, 0x845C}, {0x845E, 0x845E},
    {0x84E0, 0x84E2}, {0x84E8, 0x84E8}, {0x84EF, 0x84EF}, {0x84F5, 0x84F6}, {0x84F8, 0x84F8}, {0x84FD, 0x84FD},
    {0x84FF, 0x84FF}, {0x8504, 0x8505}, {0x8513, 0x8514}, {0x851C, 0x851C}, {0x8534, 0x8534}, {0x855A, 0x855A},
    {0x8620, 0x8620}, {0x862E, 0x862F}, {0x8640, 0x8640}, {0x8642, 0x8643}, {0x864B, 0x864B}, {0x864F, 0x864F},
    {0x86A2, 0x86A2}, {0x86A4, 0x86AB}, {0x86AD, 0x86AD}, {0x8758, 0x8758}, {0x8800, 0x8804}, {0x8824, 0x8834},
    {0x883D, 0x883D}, {0x8840, 0x8848}, {0x8861, 0x8861}, {0x8863, 0x8863}, {0x8869, 0x8869}, {0x8871, 0x8872},
    {0x8890, 0x8890}, {0x8910, 0x8911}, {0x8CA6, 0x8CA7}, {0x8CAA, 0x8CAA}, {0x8CDF, 0x8CDF}, {0x19262, 0x19262},
};
constexpr Span kGetTwo[] = {{0x0B12, 0x0B12}, {0x0B22, 0x0B22}, {0x0B40, 0x0B40}, {0x0B70, 0x0B70}, {0x0D3A, 0x0D3A},
                            {0x0DD0, 0x0DD0}, {0x0DD3, 0x0DD3}, {0x846D, 0x846E}, {0x8891, 0x8891}};
constexpr Span kGetThree[] = {{0x0B02, 0x0B02}, {0x8129, 0x8129}};
constexpr Span kGetFour[] = {{0x0B00, 0x0B00}, {0x0B03, 0x0B04}, {0x0B06, 0x0B07}, {0x0B53, 0x0B53},
                             {0x0B66, 0x0B66}, {0x0B80, 0x0B80}, {0x0BA2, 0x0BA2}, {0x0C10, 0x0C10},
                             {0x0C22, 0x0C23}, {0x0DD2, 0x0DD2}, {0x8005, 0x8005}, {0x8459, 0x8459}};
constexpr Span kGetSixteen[] = {{0x0BA6, 0x0BA8}, {0x1700, 0x1700}, {0x80B1, 0x80B1}, {0x850A, 0x850A},
                                {0x8641, 0x8641}, {0x8722, 0x873F}, {0x88B7, 0x88B7}};

// N is deduced from the table, so rows can be added without keeping a length in step. The scan is
// linear and does not rely on their order.
template <size_t N>
bool InSpans(uint32_t v, const Span (&spans)[N]) {
    for (const Span& s : spans)
        if (v >= s.lo && v <= s.hi) return true;
    return false;
}

// Gives 0 when no dispatch is current, and also when GL rejects the name and leaves v untouched;
// both callers turn that into a count of 0.
int32_t CurrentInteger(uint32_t name) {
    int32_t v = 0;
    if (CurrentGlDispatch) CurrentGlDispatch->glGetIntegerv(name, &v);
    return v;
}

}  // namespace

uint32_t GlGetParamCount(uint32_t n) {
    // The length of this answer is GL state of its own, read under 0x86A2, so the name cannot
    // stand in a table.
    if (n == 0x86A3) {
        int32_t formats = CurrentInteger(0x86A2);
        return formats > 0 ? uint32_t(formats) : 0;
    }
    if (InSpans(n, kGetOne)) return 1;
    if (InSpans(n, kGetTwo)) return 2;
    if (InSpans(n, kGetThree)) return 3;
    if (InSpans(n, kGetFour)) return 4;
    if (InSpans(n, kGetSixteen)) return 16;
    return 0;
}

uint32_t GlGetMapCount(uint32_t target, uint32_t query) {
    const bool one = In(target, 0x0D90, 0x0D98), two = In(target, 0x0DB0, 0x0DB8);
    if (!one && !two) return 0;
    // Two of the queries have a fixed size: 0x0A01 gives one value per dimension, 0x0A02 two. The
    // size of 0x0A00 depends on the map defined in GL, so its orders are read first.
    if (query == 0x0A01) return one ? 1 : 2;
    if (query == 0x0A02) return one ? 2 : 4;
    if (query != 0x0A00) return 0;
    int32_t order[2] = {0, 0};
    if (CurrentGlDispatch) CurrentGlDispatch->glGetMapiv(target, 0x0A01, order);
    if (order[0] < 0 || order[1] < 0) return 0;
    // Target 0x0DB7 with orders 4 and 3 gives 4 * 3 * 3 = 36 values. The product is formed in 64
    // bits, where even the largest orders fit, and becomes 0 when it passes INT32_MAX.
    uint64_t count = one ? uint64_t(order[0]) * GlMap1Components(target)
                         : uint64_t(order[0]) * uint64_t(order[1]) * GlMap2Components(target);
    return count > 0x7FFFFFFF ? 0 : uint32_t(count);
}

uint32_t GlGetPixelMapCount(uint32_t map) {
    if (!In(map, 0x0C70, 0x0C79)) return 0;
    // The size of a pixel map is GL state 0x40 above the map's own name: for 0x0C72 it is read as
    // 0x0CB2.
    int32_t size = CurrentInteger(map + 0x40);
    return size > 0 ? uint32_t(size) : 0;
}

}  // namespace kvlc::glx
