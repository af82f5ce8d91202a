// Our side of the RENDER comparisons: message 120 encoded from the sub-op layouts, handled by the
// core with the picture layer installed. Every message must succeed.
#include "RenderBody.h"
#include "RenderScene.h"

#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"

#include "CoreFixture.h"

#include <catch2/catch.hpp>

#include <cstring>

namespace kvlc::render::test {

namespace {

using xserver::PixmapRecord;
using xserver::ScreenRecord;

// Encodes each drawing request as a little-endian body and hands it straight to HandleRender,
// which must return 0, then reads the result out of pixmap memory. Creating methods return indexes
// into separate lists of pixmaps, pictures and glyph sets, and later calls turn those indexes back
// into resource ids, so an object has to be created before it is used. Pixmaps are made by the
// fixture and filled in memory, and triangles call the picture layer directly; the other drawing
// goes through Send.
uint32_t Code(Format format) { return uint32_t(format); }

// The bits of pixel x of a row of a pixmap (least significant first in little-endian units).
uint32_t PixelBits(const uint8_t* row, int x, int bpp) {
    // Copying into a zeroed word leaves the unused high bytes 0 on a little-endian host, so a
    // 24-bit pixel reads just its three bytes, with no alignment needed.
    if (bpp >= 8) {
        uint32_t v = 0;
        std::memcpy(&v, row + size_t(x) * size_t(bpp / 8), size_t(bpp / 8));
        return v;
    }
    // Below 8 bits a pixel lies inside one byte. At 4 bits, x = 3 gives bit 12: byte 1 shifted
    // right by 4, the high half of the second byte.
    const size_t bit = size_t(x) * size_t(bpp);
    return uint32_t(row[bit / 8] >> (bit % 8)) & ((1u << bpp) - 1);
}
void SetPixelBits(uint8_t* row, int x, int bpp, uint32_t v) {
    if (bpp >= 8) {
        std::memcpy(row + size_t(x) * size_t(bpp / 8), &v, size_t(bpp / 8));
        return;
    }
    const size_t bit = size_t(x) * size_t(bpp);
    const uint32_t mask = (1u << bpp) - 1;
    // Clears the pixel's own bits before setting them, so its neighbours in the byte survive: at 4
    // bits, writing 0xA at x = 1 into 0x35 gives 0xA5.
    row[bit / 8] = uint8_t((row[bit / 8] & ~(mask << (bit % 8))) | ((v & mask) << (bit % 8)));
}

Body& Fixed(Body& b, pixman_fixed_t v) { return b.u32(uint32_t(v)); }

// All positions go first, then all colours, not stop by stop. No count is written, so the stops
// must end the body; two stops take 8 + 16 bytes.
Body& Stops(Body& b, const std::vector<pixman_gradient_stop_t>& stops) {
    for (const pixman_gradient_stop_t& s : stops) Fixed(b, s.x);
    for (const pixman_gradient_stop_t& s : stops)
        b.u16(s.color.red).u16(s.color.green).u16(s.color.blue).u16(s.color.alpha);
    return b;
}

// The 16.8 value of a 16.16 one (its low byte must be 0) and the 8.8 offset from a base.
uint32_t Fixed168(pixman_fixed_t v) {
    // The shift drops the low byte, so a finer coordinate would draw a slightly different shape
    // than the one the test described.
    CHECK((v & 0xFF) == 0);
    // 1.5 is 0x18000 and becomes 0x180. For -1.0 the result is 0xFFFF00, which u24 writes whole as
    // a negative 24-bit value.
    return uint32_t(v) >> 8;
}
// Subtracts in 64 bits so that distant values cannot wrap before the range check. With base 8,
// 10.5 leaves 0x28000 and yields 0x280, which is 2.5; offsets must be below 256.
uint32_t Offset88(pixman_fixed_t v, int base) {
    const int64_t offset = int64_t(v) - (int64_t(base) << 16);
    CHECK((offset >= 0 && offset < 0x1000000 && (offset & 0xFF) == 0));
    return uint32_t(offset >> 8);
}

class CoreRenderScene : public RenderScene {
public:
    CoreRenderScene() : core_(256, 256, InstallPictureLayers, {4, 16}) {}
    ~CoreRenderScene() override = default;
    const char* Name() const override { return "ours"; }

    // Needs width * height values in pixels, as the index is not checked. Rows are found by the
    // pixmap's stride because they may be padded.
    int Pixmap(int width, int height, int depth, const std::vector<uint32_t>& pixels) override {
        xserver::ResourceId id = 0;
        PixmapRecord* p = core_.NewPixmap(width, height, depth, &id);
        REQUIRE(p);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                SetPixelBits(static_cast<uint8_t*>(p->pixels) + size_t(y) * size_t(p->stride), x,
                             p->drawable.bitsPerPixel, pixels[size_t(y) * size_t(width) + size_t(x)]);
        pixmaps_.push_back({p, id});
        return int(pixmaps_.size() - 1);
    }
    // The id is chosen here and sent along. It is kept even when the message fails, since CHECK
    // carries on, so later indexes do not shift.
    int Picture(int pixmap, Format format) override {
        const uint32_t id = NewId();
        Send(Body().u8(6).u32(id).u32(pixmaps_[size_t(pixmap)].id).u32(Code(format)));
        return Keep(id);
    }
    int Solid(uint32_t argb) override {
        const uint32_t id = NewId();
        Send(Body().u8(16).u32(id).u32(argb));
        return Keep(id);
    }
    int Linear(pixman_point_fixed_t p1, pixman_point_fixed_t p2,
               const std::vector<pixman_gradient_stop_t>& stops) override {
        const uint32_t id = NewId();
        Body b = Body().u8(17).u32(id).u32(uint32_t(p1.x)).u32(uint32_t(p1.y)).u32(uint32_t(p2.x)).u32(uint32_t(p2.y));
        Send(Stops(b, stops));
        return Keep(id);
    }
    // Both centres are sent before both radii, unlike the order of the parameters.
    int Radial(pixman_point_fixed_t inner, pixman_fixed_t innerRadius, pixman_point_fixed_t outer,
               pixman_fixed_t outerRadius, const std::vector<pixman_gradient_stop_t>& stops) override {
        const uint32_t id = NewId();
        Body b = Body().u8(18).u32(id).u32(uint32_t(inner.x)).u32(uint32_t(inner.y)).u32(uint32_t(outer.x));
        b.u32(uint32_t(outer.y)).u32(uint32_t(innerRadius)).u32(uint32_t(outerRadius));
        Send(Stops(b, stops));
        return Keep(id);
    }
    int Conical(pixman_point_fixed_t centre, pixman_fixed_t angle,
                const std::vector<pixman_gradient_stop_t>& stops) override {
        const uint32_t id = NewId();
        Body b = Body().u8(19).u32(id).u32(uint32_t(centre.x)).u32(uint32_t(centre.y)).u32(uint32_t(angle));
        Send(Stops(b, stops));
        return Keep(id);
    }

    // Sub-op 8: mask, the flags byte when a flag attribute is in the mask, then the values.
    void SetRepeat(int picture, int repeat) override {
        // The repeat value sits from bit 5 of the flags byte: 2 becomes 0x40.
        Send(Body().u8(8).u32(pictures_[size_t(picture)]).u32(0x1).u8(uint32_t(repeat) << 5));
    }
    void SetAlphaMap(int picture, int alphaMap, int16_t x, int16_t y) override {
        // A negative index sends id 0 for no map. The two offsets still follow, because the mask
        // announces all three values.
        const uint32_t map = alphaMap < 0 ? 0 : pictures_[size_t(alphaMap)];
        Send(Body()
                 .u8(8)
                 .u32(pictures_[size_t(picture)])
                 .u32(0x2 | 0x4 | 0x8)
                 .u32(map)
                 .u16(uint16_t(x))
                 .u16(uint16_t(y)));
    }
    void SetComponentAlpha(int picture, bool on) override {
        Send(Body().u8(8).u32(pictures_[size_t(picture)]).u32(0x1000).u8(on ? 1 : 0));
    }
    void SetPolyEdge(int picture, int edge) override {
        // Edge 1 becomes 0x04, clear of the repeat bits and of component alpha in bit 0. The mask
        // says which of these attributes the byte sets.
        Send(Body().u8(8).u32(pictures_[size_t(picture)]).u32(0x200).u8(uint32_t(edge) << 2));
    }
    // Takes two messages: sub-op 9 carries the rectangles as corner pairs, then sub-op 8 sets the
    // origin. An empty list sends just the picture id.
    void SetClip(int picture, int16_t originX, int16_t originY, const std::vector<Box>& boxes) override {
        Body b = Body().u8(9).u32(pictures_[size_t(picture)]);
        for (const Box& box : boxes)
            b.u16(uint16_t(box.x1)).u16(uint16_t(box.y1)).u16(uint16_t(box.x2)).u16(uint16_t(box.y2));
        Send(b);
        Send(Body()
                 .u8(8)
                 .u32(pictures_[size_t(picture)])
                 .u32(0x10 | 0x20)
                 .u16(uint16_t(originX))
                 .u16(uint16_t(originY)));
    }
    void SetTransform(int picture, const pixman_transform_t& transform) override {
        Body b = Body().u8(10).u32(pictures_[size_t(picture)]);
        for (const auto& row : transform.matrix)
            for (pixman_fixed_t v : row) Fixed(b, v);
        Send(b);
    }
    void SetFilter(int picture, int index, const std::vector<pixman_fixed_t>& params) override {
        Body b = Body().u8(8).u32(pictures_[size_t(picture)]).u32(0x1000000).u8(uint32_t(index));
        // 300 parameters are written as 0xAC, 0x02, the high bit meaning that another group
        // follows. The test sits after the write so that a count of 0 still produces one byte.
        for (uint32_t n = uint32_t(params.size());; n >>= 7) {  // base-128 count, low group first
            b.u8((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
            if (n < 0x80) break;
        }
        for (pixman_fixed_t v : params) Fixed(b, v);
        Send(b);
    }

    // A negative mask index becomes id 0, while source and destination must be real indexes.
    void Composite(uint8_t op, int source, int mask, int destination, int16_t sx, int16_t sy, int16_t mx, int16_t my,
                   int16_t dx, int16_t dy, uint16_t width, uint16_t height) override {
        Send(Body()
                 .u8(0)
                 .u8(op)
                 .u32(pictures_[size_t(source)])
                 .u32(mask < 0 ? 0 : pictures_[size_t(mask)])
                 .u32(pictures_[size_t(destination)])
                 .u16(uint16_t(sx))
                 .u16(uint16_t(sy))
                 .u16(uint16_t(mx))
                 .u16(uint16_t(my))
                 .u16(uint16_t(dx))
                 .u16(uint16_t(dy))
                 .u16(width)
                 .u16(height));
    }
    // Rectangles follow the colour at 8 bytes each, with no count before them.
    void Fill(uint8_t op, int destination, uint32_t argb, const std::vector<FillRect>& rects) override {
        Body b = Body().u8(2).u8(op).u32(pictures_[size_t(destination)]).u32(argb);
        for (const FillRect& r : rects) b.u16(uint16_t(r.x)).u16(uint16_t(r.y)).u16(r.width).u16(r.height);
        Send(b);
    }
    void Trapezoids(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                    const std::vector<pixman_trapezoid_t>& traps, TrapEncoding encoding) override {
        const uint8_t subop = encoding == TrapEncoding::Full ? 20 : encoding == TrapEncoding::Compact18 ? 21 : 22;
        Body b = Body().u8(subop).u8(op).u32(pictures_[size_t(source)]).u32(pictures_[size_t(destination)]);
        b.u32(maskFormat ? Code(*maskFormat) : 0).u16(uint16_t(sx)).u16(uint16_t(sy));
        // Compact12: the integer parts shared by the message are the smallest x and y.
        int xBase = 0x7FFF, yBase = 0x7FFF;
        // pixman_fixed_to_int rounds down, so offsets from the base are not negative even left of
        // 0: -0.5 gives base -1 and offset 0x80. Looking at the top alone is enough for y while no
        // bottom lies above its top; Offset88 checks the result.
        for (const pixman_trapezoid_t& t : traps) {
            yBase = std::min(yBase, pixman_fixed_to_int(t.top));
            for (pixman_fixed_t x : {t.left.p1.x, t.left.p2.x, t.right.p1.x, t.right.p2.x})
                xBase = std::min(xBase, pixman_fixed_to_int(x));
        }
        // The bases come once, ahead of the first trapezoid, since every offset after them is
        // relative to them.
        if (encoding == TrapEncoding::Compact12) b.u16(uint16_t(xBase)).u16(uint16_t(yBase));
        for (const pixman_trapezoid_t& t : traps) {
            // Edges run from the top to the bottom line in the compact forms.
            const pixman_fixed_t v[6] = {t.top, t.bottom, t.left.p1.x, t.left.p2.x, t.right.p1.x, t.right.p2.x};
            // A trapezoid takes ten 32-bit values here, 40 bytes, against 18 and 12 bytes in the
            // compact forms. Only this form carries the y of the edge points.
            if (encoding == TrapEncoding::Full) {
                Fixed(b, t.top);
                Fixed(b, t.bottom);
                for (pixman_fixed_t f : {t.left.p1.x, t.left.p1.y, t.left.p2.x, t.left.p2.y, t.right.p1.x, t.right.p1.y,
                                         t.right.p2.x, t.right.p2.y})
                    Fixed(b, f);
            } else if (encoding == TrapEncoding::Compact18) {
                // The edges' own y values are dropped, so a test must place the edge points
                // exactly on the top and bottom lines to match the reference.
                for (pixman_fixed_t f : v) b.u24(Fixed168(f));
            } else {
                // The first two values are the top and bottom and count from yBase; the four edge
                // values count from xBase.
                for (int k = 0; k < 6; ++k) b.u16(Offset88(v[k], k < 2 ? yBase : xBase));
            }
        }
        Send(b);
    }
    // Each trap is six values, 24 bytes: left, right and y of its top line, then the same for its
    // bottom line.
    void AddTraps(int picture, int16_t x, int16_t y, const std::vector<pixman_trap_t>& traps) override {
        Body b = Body().u8(4).u32(pictures_[size_t(picture)]).u16(uint16_t(x)).u16(uint16_t(y));
        for (const pixman_trap_t& t : traps)
            for (pixman_fixed_t f : {t.top.l, t.top.r, t.top.y, t.bot.l, t.bot.r, t.bot.y}) Fixed(b, f);
        Send(b);
    }

    void Triangles(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                   const std::vector<pixman_point_fixed_t>& points, bool fan) override {
        // The layer's functions take records rather than ids, so both pictures are looked up
        // first, and REQUIRE ends the test before a null one could be used.
        PictureRecord *src = Find(pictures_[size_t(source)]), *dst = Find(pictures_[size_t(destination)]);
        REQUIRE((src && dst));
        PictFormatRecord* mask = nullptr;
        // The mask stays null when no format is given; a format that was asked for but is not
        // found on the screen ends the test.
        if (maskFormat) {
            mask = LookupPictFormat(core_.screen(), GetPictureScreen(core_.screen()), 0, Code(*maskFormat));
            REQUIRE(mask);
        }
        (fan ? TriFanToTriangles : TriStripToTriangles)(op, src, dst, mask, sx, sy, int(points.size()), points.data());
    }

    // Sets have their own list, so a set index and a picture index may be the same number and must
    // not be mixed.
    int GlyphSet(Format format) override {
        const uint32_t id = NewId();
        Send(Body().u8(11).u32(id).u32(Code(format)));
        sets_.push_back(id);
        return int(sets_.size() - 1);
    }
    void AddGlyph(int set, const GlyphImage& glyph) override {
        Body b = Body().u8(12).u32(sets_[size_t(set)]).u32(glyph.id).u16(glyph.width).u16(glyph.height);
        b.u16(uint16_t(glyph.x)).u16(uint16_t(glyph.y)).u16(uint16_t(glyph.xOff)).u16(uint16_t(glyph.yOff));
        // The image is appended as it is, so the caller must already have padded its rows to 4
        // bytes.
        b.bytes.insert(b.bytes.end(), glyph.bytes.begin(), glyph.bytes.end());
        Send(b);
    }
    void Glyphs(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                const std::vector<GlyphElement>& elements, int idBytes) override {
        // Id widths 1, 2 and 4 become codes 0, 1 and 2, and the ids below must be written at that
        // same width.
        const int sizeCode = idBytes == 1 ? 0 : idBytes == 2 ? 1 : 2;
        // The header names the set of the first element, so no switch is needed before it. With no
        // elements it names set 0, which must then exist.
        int set = elements.empty() ? 0 : elements[0].set;
        Body b = Body().u8(1).u8(op).u8(uint32_t(sizeCode)).u32(pictures_[size_t(source)]);
        b.u32(pictures_[size_t(destination)]).u32(maskFormat ? Code(*maskFormat) : 0).u32(sets_[size_t(set)]);
        b.u16(uint16_t(sx)).u16(uint16_t(sy));
        for (const GlyphElement& e : elements) {
            // A length byte of 255 announces a new set id instead of a run, so a run must hold
            // fewer than 255 ids. Consecutive elements of one set send no switch.
            if (e.set != set) {
                set = e.set;
                b.u8(255).u32(sets_[size_t(set)]);
            }
            b.u8(uint32_t(e.ids.size())).u16(uint16_t(e.dx)).u16(uint16_t(e.dy));
            for (uint32_t id : e.ids) {
                if (idBytes == 1) b.u8(id);
                if (idBytes == 2) b.u16(id);
                if (idBytes == 4) b.u32(id);
            }
        }
        Send(b);
    }

    std::vector<uint32_t> Read(int pixmap) override {
        PixmapRecord* p = pixmaps_[size_t(pixmap)].record;
        const int w = p->drawable.width, h = p->drawable.height, depth = p->drawable.depth;
        // Hides bits beyond the depth, such as the top byte of a depth 24 pixel stored in 32 bits.
        // Depth 32 is a separate case because shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
        std::vector<uint32_t> out(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out[size_t(y) * size_t(w) + size_t(x)] = PixelBits(static_cast<const uint8_t*>(p->pixels) +
                                                                       size_t(y) * size_t(p->stride),
                                                                   x, p->drawable.bitsPerPixel) &
                                                         mask;
        return out;
    }

private:
    // Messages name a pixmap by its id, while Read goes to its memory through the record.
    struct Pix {
        PixmapRecord* record;
        uint32_t id;
    };
    // CHECK records a failure and lets the drawing go on, with INFO adding the sub-op to the
    // report. The body must hold at least that first byte.
    void Send(const Body& body) {
        INFO("message 120 sub-op " << int(body.bytes[0]));
        CHECK(HandleRender(body.data(), uint32_t(body.size())) == 0);
    }
    uint32_t NewId() { return core_.NextId(); }
    // Gives null when the id is unknown or is not a picture, which callers must test.
    static PictureRecord* Find(uint32_t id) {
        void* value = nullptr;
        return xserver::FindResourceByType(&value, id, PictureType, nullptr) == 0 ? static_cast<PictureRecord*>(value)
                                                                                  : nullptr;
    }
    // Entries are only ever appended, so an index stays valid for the life of the scene.
    int Keep(uint32_t id) {
        pictures_.push_back(id);
        return int(pictures_.size() - 1);
    }

    xserver::test::CoreScreen core_;
    std::vector<Pix> pixmaps_;
    std::vector<uint32_t> pictures_;
    std::vector<uint32_t> sets_;
};

}  // namespace

std::unique_ptr<RenderScene> NewCoreRenderScene() { return std::make_unique<CoreRenderScene>(); }

}  // namespace kvlc::render::test
