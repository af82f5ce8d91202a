// Message 120 framing and the bodies decoded without resources. Bodies are encoded here from the
// field layouts of each sub-op, independently of the decoder.
#include "render/RenderMessage.h"

#include "RenderBody.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <initializer_list>
#include <vector>

using namespace kvlc::render;

namespace {

// Field widths of each sub-op's fixed part, after the sub-op byte.
struct Layout {
    uint8_t subop;
    // Widths in bytes, in payload order. Their sum plus one for the sub-op byte is the shortest
    // frame accepted: sub-op 2 has 1 + 4 + 4, so its frame needs 10 bytes.
    std::vector<int> fields;
};

// A new sub-op needs a row here, since the frame test requires as many rows as RenderSubOpCount.
// The rows that begin with a one-byte field are the sub-ops with an operator, 0 to 2 and 20 to 22,
// and FixedPart relies on that when it writes byte 1.
const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> layouts = {
        {0, {1, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2}},
        {1, {1, 1, 4, 4, 4, 4, 2, 2}},
        {2, {1, 4, 4}},
        {3, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
        {4, {4, 2, 2}},
        {5, {4}},
        {6, {4, 4, 4}},
        {7, {4}},
        {8, {4, 4}},
        {9, {4}},
        {10, {4}},
        {11, {4, 4}},
        {12, {4, 4, 2, 2, 2, 2, 2, 2}},
        {13, {4}},
        {14, {4, 4}},
        {15, {4, 4}},
        {16, {4, 4}},
        {17, {4, 4, 4, 4, 4}},
        {18, {4, 4, 4, 4, 4, 4, 4}},
        {19, {4, 4, 4, 4}},
        {20, {1, 4, 4, 4, 2, 2}},
        {21, {1, 4, 4, 4, 2, 2}},
        {22, {1, 4, 4, 4, 2, 2, 2, 2}},
    };
    return layouts;
}

// The fixed part of a sub-op with operator 3 (over) where it has one and zero fields otherwise.
Body FixedPart(const Layout& layout) {
    Body body;
    body.u8(layout.subop);
    for (int width : layout.fields) body.zeros(width);
    bool hasOperator = layout.subop <= 2 || layout.subop >= 20;
    if (hasOperator) body.bytes[1] = 3;
    return body;
}

// Converts to 16.16 fixed point: 0.25 becomes 16384 and -3.5 becomes -229376. The cast drops what
// lies below 1/65536, so the values used with it are binary fractions that convert exactly.
int32_t Fx(double v) { return int32_t(v * 65536); }

}  // namespace

TEST_CASE("Every sub-op's fixed fields must be in the payload", "[render]") {
    REQUIRE(Layouts().size() == RenderSubOpCount);
    for (const Layout& layout : Layouts()) {
        CAPTURE(int(layout.subop));
        Body body = FixedPart(layout);
        CHECK(CheckRenderFrame(body.data(), body.size()) == RenderOk);
        // Cut short at every length: nothing is read past the end (ASan guards the copy).
        for (size_t cut = 1; cut < body.size(); cut++) {
            // The copy holds exactly cut bytes, so a read at index cut lands outside the
            // allocation. A shorter size over the original body would leave such a read inside
            // valid memory.
            std::vector<uint8_t> copy(body.bytes.begin(), body.bytes.begin() + cut);
            CHECK(CheckRenderFrame(copy.data(), copy.size()) == RenderBadLength);
        }
    }
    CHECK(CheckRenderFrame(nullptr, 0) == RenderBadLength);
}

TEST_CASE("Sub-ops past the table answer 17 whatever follows", "[render]") {
    // 23 is the first value after the last row, and 0x80 and 0xFF would turn negative if compared
    // as signed bytes. One byte is enough for the answer, so the sub-op is judged before a length
    // is.
    for (uint8_t subop : {23, 24, 0x7F, 0x80, 0xFF}) {
        uint8_t one = subop;
        CHECK(CheckRenderFrame(&one, 1) == RenderBadImplementation);
    }
}

TEST_CASE("The operator of composite, glyphs, fills and trapezoids is checked", "[render]") {
    std::vector<int> valid;
    for (int op = 0; op < 256; op++)
        if (RenderOperatorValid(uint8_t(op))) valid.push_back(op);
    std::vector<int> expected;
    // Both ends of a range are included: 14 + 12 + 12 + 15 gives 53 valid operators, with gaps at
    // 14-15, 28-31, 44-47 and from 63 up.
    for (auto [low, high] : {std::pair{0, 13}, {16, 27}, {32, 43}, {48, 62}})
        for (int op = low; op <= high; op++) expected.push_back(op);
    CHECK(valid == expected);

    for (const Layout& layout : Layouts()) {
        CAPTURE(int(layout.subop));
        bool hasOperator = layout.subop <= 2 || layout.subop >= 20;
        for (int op : {14, 15, 28, 44, 47, 63, 255}) {
            Body body = FixedPart(layout);
            // In a sub-op without an operator this overwrites the first byte of its first
            // four-byte field, a value the frame check must not judge.
            body.bytes[1] = uint8_t(op);
            CHECK(CheckRenderFrame(body.data(), body.size()) == (hasOperator ? RenderBadValue : RenderOk));
        }
    }
}

TEST_CASE("Change picture and set transform need their optional parts whole", "[render]") {
    struct Case {
        Body body;
        uint8_t status;
    };
    // The frame check asks for the flags byte but not for the values: mask 0x2 passes with no
    // alpha map id behind it, and it is DecodeChangePicture that refuses such a body. A matrix is
    // nine four-byte entries, so 0 or 36 bytes may follow the id of sub-op 10.
    Case cases[] = {
        {Body().u8(8).u32(1).u32(0x2), RenderOk},           // no flag attribute: no flags byte
        {Body().u8(8).u32(1).u32(0x1), RenderBadLength},    // repeat: the flags byte is needed
        {Body().u8(8).u32(1).u32(0x1000).u8(1), RenderOk},  // component alpha in the flags byte
        {Body().u8(10).u32(1), RenderOk},                   // identity
        {Body().u8(10).u32(1).u8(0), RenderBadLength},      // a matrix begun but cut short
        {Body().u8(10).u32(1).zeros(35), RenderBadLength},
        {Body().u8(10).u32(1).zeros(36), RenderOk},
    };
    for (const Case& c : cases) {
        CAPTURE(c.body.size());
        CHECK(CheckRenderFrame(c.body.data(), c.body.size()) == c.status);
    }
}

TEST_CASE("Change picture values follow the mask from its lowest bit", "[render]") {
    // Flags: repeat 5 (top three bits), exposures, subwindow, poly edge, poly mode, component alpha.
    uint8_t flags = 5 << 5 | 1 << 4 | 0 << 3 | 1 << 2 | 0 << 1 | 1;
    Body all = Body().u8(8).u32(9).u32(0x1FFF).u8(flags);
    all.u32(0x500).u16(0xFFFE).u16(3).u16(0x8000).u16(7).u32(0x600).u32(0xD1);
    DecodedPictureValues v;
    REQUIRE(DecodeChangePicture(all.data(), all.size(), &v) == RenderOk);
    std::vector<uint32_t> got(v.values, v.values + v.valueCount);
    // Thirteen values for mask bits 0 to 12. Those from the flags byte, bits 0, 7 to 10 and 12,
    // are woven in between the payload fields. The 16-bit origins are sign-extended: 0xFFFE is -2
    // and comes out as 0xFFFFFFFE.
    std::vector<uint32_t> want = {5, 0x500, 0xFFFFFFFE, 3, 0xFFFF8000, 7, 0x600, 1, 0, 1, 0, 0xD1, 1};
    CHECK(got == want);
    CHECK(v.mask == 0x1FFF);
    CHECK_FALSE(v.hasFilter);

    struct Case {
        Body body;
        uint8_t status;
    };
    // Mask 0 changes nothing and is a bad value, as are bits 13 and 31. 0x1C asks for three 16-bit
    // origins and gets two. The second varint runs to a sixth byte, more than a 32-bit count
    // needs, and the last body announces 3 parameters, 12 bytes, but carries 10.
    Case failing[] = {
        {Body().u8(8).u32(9).u32(0), RenderBadValue},
        {Body().u8(8).u32(9).u32(0x2000).u32(0), RenderBadValue},
        {Body().u8(8).u32(9).u32(0x80000000).u32(0), RenderBadValue},
        {Body().u8(8).u32(9).u32(0x2).u16(1), RenderBadLength},                // alpha map id cut short
        {Body().u8(8).u32(9).u32(0x1C).u16(1).u16(2), RenderBadLength},        // clip x origin missing
        {Body().u8(8).u32(9).u32(0x1000000), RenderBadLength},                 // no filter index
        {Body().u8(8).u32(9).u32(0x1000000).u8(0).u8(0x80), RenderBadLength},  // varint cut short
        // Four billion parameters announced: refused on the count alone.
        {Body().u8(8).u32(9).u32(0x1000000).u8(5).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(0x0F), RenderBadLength},
        {Body().u8(8).u32(9).u32(0x1000000).u8(5).u8(0x80).u8(0x80).u8(0x80).u8(0x80).u8(0x80).u8(0), RenderBadLength},
        {Body().u8(8).u32(9).u32(0x1000000).u8(5).u8(3).u32(1).u32(2).u16(3), RenderBadLength},
    };
    for (const Case& c : failing) {
        CAPTURE(c.body.size());
        CHECK(DecodeChangePicture(c.body.data(), c.body.size(), &v) == c.status);
    }

    // The filter alone: mask 0 handed on, its parameters left in the payload.
    Body filter = Body().u8(8).u32(9).u32(0x1000000).u8(5).u8(0x83).u8(0x00);  // count 3 in two varint bytes
    filter.u32(Fx(1)).u32(Fx(1)).u32(0x12345678);
    REQUIRE(DecodeChangePicture(filter.data(), filter.size(), &v) == RenderOk);
    CHECK((v.mask == 0 && v.valueCount == 0 && v.hasFilter && v.paramCount == 3));
    CHECK(std::strcmp(v.filterName, "convolution") == 0);
    // The pointer leads into the payload itself, so it is valid only as long as the body's bytes
    // stay in place.
    CHECK(v.filterParams == filter.data() + 12);
    for (auto [index, name] : {std::pair{0, "nearest"}, {2, "fast"}, {4, "best"}, {6, "nearest"}, {200, "nearest"}}) {
        // The alpha y origin comes before the filter index and count. The filter bit is stripped
        // from the mask handed on, 0x1000008 becoming 0x8, and the origin 0xFFFF widens to -1.
        Body b = Body().u8(8).u32(9).u32(0x1000008).u16(0xFFFF).u8(index).u8(0);
        REQUIRE(DecodeChangePicture(b.data(), b.size(), &v) == RenderOk);
        CHECK(std::strcmp(v.filterName, name) == 0);
        CHECK((v.mask == 0x8 && v.valueCount == 1 && v.values[0] == 0xFFFFFFFF));
    }
}

TEST_CASE("Picture transforms: identity forms and a matrix as sent", "[render]") {
    auto matrix = [](std::initializer_list<int32_t> entries) {
        Body b = Body().u8(10).u32(4);
        for (int32_t e : entries) b.u32(uint32_t(e));
        return b;
    };
    struct Case {
        Body body;
        bool identity;
    };
    // The same factor on all three diagonal entries cancels out in the division by the third
    // coordinate, so 2, 2, 2 counts as identity. An all-zero matrix does not, and neither does one
    // with a lone 1, that is 1/65536, in the bottom row.
    Case cases[] = {
        {Body().u8(10).u32(4), true},
        {matrix({Fx(2), 0, 0, 0, Fx(2), 0, 0, 0, Fx(2)}), true},
        {matrix({Fx(1), 0, 0, 0, Fx(1), 0, 0, 0, Fx(1)}), true},
        {matrix({0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {matrix({Fx(2), 0, 0, 0, Fx(1), 0, 0, 0, Fx(1)}), false},
        {matrix({Fx(1), 0, Fx(-3.5), 0, Fx(1), Fx(7), 0, 0, Fx(1)}), false},
        {matrix({Fx(1), 0, 0, 0, Fx(1), 0, 1, 0, Fx(1)}), false},
    };
    for (const Case& c : cases) {
        pixman_transform_t m;
        bool identity = false;
        REQUIRE(DecodePictureTransform(c.body.data(), c.body.size(), &m, &identity) == RenderOk);
        CHECK(identity == c.identity);
        if (c.body.size() > 5) {
            for (int i = 0; i < 9; i++) {
                int32_t sent;
                // The entries start at offset 5, which is not aligned for an int32_t, so they are
                // copied out instead of read through a cast pointer.
                std::memcpy(&sent, c.body.data() + 5 + 4 * i, 4);
                CHECK(m.matrix[i / 3][i % 3] == sent);
            }
        }
    }
    Body cut = matrix({1, 2, 3});
    pixman_transform_t m;
    bool identity;
    CHECK(DecodePictureTransform(cut.data(), cut.size(), &m, &identity) == RenderBadLength);
}

TEST_CASE("Gradient stops: positions first, then colours; fewer than two refused", "[render]") {
    struct Case {
        uint8_t subop;
        size_t at;
    };
    // The stops start at the byte after the fixed part: 1 + 5 * 4 = 21 for sub-op 17, 1 + 7 * 4 =
    // 29 for 18 and 1 + 4 * 4 = 17 for 19.
    for (Case c : {Case{17, 21}, Case{18, 29}, Case{19, 17}}) {
        CAPTURE(int(c.subop));
        Body body = Body().u8(c.subop).zeros(c.at - 1);
        body.u32(0).u32(Fx(0.25)).u32(Fx(1));
        body.u16(0x1111).u16(0x2222).u16(0x3333).u16(0x4444);
        body.u16(0x5555).u16(0x6666).u16(0x7777).u16(0x8888);
        body.u16(0x9999).u16(0xAAAA).u16(0xBBBB).u16(0xCCCC);
        pixman_gradient_stop_t stops[4];
        size_t count = 0;
        // The stop count follows from the length: 36 bytes after the fixed part, at 4 for a
        // position and 8 for a colour, make 3. Room for fewer is refused below, not filled partly.
        REQUIRE(DecodeGradientStops(body.data(), body.size(), c.at, stops, 4, &count) == RenderOk);
        REQUIRE(count == 3);
        CHECK((stops[1].x == Fx(0.25) && stops[1].color.red == 0x5555 && stops[1].color.green == 0x6666 &&
               stops[1].color.blue == 0x7777 && stops[1].color.alpha == 0x8888));
        CHECK((stops[2].x == Fx(1) && stops[2].color.alpha == 0xCCCC));
        CHECK(DecodeGradientStops(body.data(), body.size(), c.at, stops, 2, &count) == RenderBadAlloc);
        // Two stops exactly, one byte less, and a remainder that is ignored.
        CHECK(DecodeGradientStops(body.data(), c.at + 24, c.at, stops, 4, &count) == RenderOk);
        CHECK(count == 2);
        CHECK(DecodeGradientStops(body.data(), c.at + 23, c.at, stops, 4, &count) == RenderBadValue);
        CHECK(DecodeGradientStops(body.data(), c.at + 35, c.at, stops, 4, &count) == RenderOk);
        CHECK(count == 2);
    }
}

TEST_CASE("The three trapezoid encodings expand to the same trapezoids", "[render]") {
    // Values on the 8.8 grid of the 12-byte form, within its x and y bases.
    struct Trap {
        double top, bottom, leftTop, leftBottom, rightTop, rightBottom;
    };
    std::vector<Trap> traps = {{10, 20.5, 3.25, 1, 30, 40.75}, {12.125, 13, 5, 5, 5.5, 6}, {100, 100, 0, 0, 0, 0}};
    const int xBase = 0, yBase = 10;  // every value here lies within 256 of its base
    Body full = Body().u8(20).u8(3).u32(1).u32(2).u32(0).u16(0).u16(0);
    Body compact = Body().u8(21).u8(3).u32(1).u32(2).u32(0).u16(0).u16(0);
    Body small = Body().u8(22).u8(3).u32(1).u32(2).u32(0).u16(0).u16(0).u16(xBase).u16(yBase);
    std::vector<pixman_trapezoid_t> expected;
    for (const Trap& t : traps) {
        pixman_trapezoid_t e;
        e.top = Fx(t.top), e.bottom = Fx(t.bottom);
        e.left = {{Fx(t.leftTop), e.top}, {Fx(t.leftBottom), e.bottom}};
        e.right = {{Fx(t.rightTop), e.top}, {Fx(t.rightBottom), e.bottom}};
        expected.push_back(e);
        for (int32_t v : {e.top, e.bottom, e.left.p1.x, e.left.p1.y, e.left.p2.x, e.left.p2.y, e.right.p1.x,
                          e.right.p1.y, e.right.p2.x, e.right.p2.y})
            full.u32(uint32_t(v));
        for (double v : {t.top, t.bottom, t.leftTop, t.leftBottom, t.rightTop, t.rightBottom})
            compact.u24(uint32_t(int32_t(v * 256)));
        // Counts the values so that the first two, top and bottom, are taken relative to yBase and
        // the four x values relative to xBase. Bottom 20.5 becomes (20.5 - 10) * 256 = 2688.
        int k = 0;
        for (double v : {t.top, t.bottom, t.leftTop, t.leftBottom, t.rightTop, t.rightBottom})
            small.u16(uint32_t(int32_t((v - (k++ < 2 ? yBase : xBase)) * 256)) & 0xFFFF);
    }
    // A partial record at the end is ignored.
    full.zeros(39), compact.zeros(17), small.zeros(11);
    for (Body* body : {&full, &compact, &small}) {
        CAPTURE(int(body->bytes[0]));
        REQUIRE(CheckRenderFrame(body->data(), body->size()) == RenderOk);
        // The padding is one byte short of a record of 40, 18 or 12 bytes, so the division has to
        // round down: (177 - 18) / 40 gives 3 for the full form.
        size_t n = RenderTrapezoidCount(body->bytes[0], body->size());
        REQUIRE(n == traps.size());
        std::vector<pixman_trapezoid_t> got(n);
        ExpandTrapezoids(body->data(), body->size(), 0, n, got.data());
        // And in pieces, as a handler with a small local array expands them.
        std::vector<pixman_trapezoid_t> pieces(n);
        ExpandTrapezoids(body->data(), body->size(), 0, 1, &pieces[0]);
        // Asks for five from index 1 while two are left. The count has to be limited to the
        // records present, since pieces has no room for more.
        ExpandTrapezoids(body->data(), body->size(), 1, 5, &pieces[1]);
        CHECK(std::memcmp(got.data(), expected.data(), n * sizeof(pixman_trapezoid_t)) == 0);
        CHECK(std::memcmp(pieces.data(), expected.data(), n * sizeof(pixman_trapezoid_t)) == 0);
    }
    // Negative 16.8 values keep their sign; negative bases too.
    Body negative = Body().u8(21).u8(3).zeros(16).u24(uint32_t(-256 * 3) & 0xFFFFFF).zeros(15);
    pixman_trapezoid_t t;
    ExpandTrapezoids(negative.data(), negative.size(), 0, 1, &t);
    CHECK(t.top == Fx(-3));
    Body based =
        Body().u8(22).u8(3).zeros(16).u16(uint32_t(-4) & 0xFFFF).u16(uint32_t(-2) & 0xFFFF).u16(0x80).zeros(10);
    ExpandTrapezoids(based.data(), based.size(), 0, 1, &t);
    CHECK((t.top == Fx(-1.5) && t.bottom == Fx(-2) && t.left.p1.x == Fx(-4)));
}

TEST_CASE("Fill rectangle counts and colours", "[render]") {
    for (size_t n : {0, 1, 7}) {
        // Ten bytes precede the rectangles, which take 8 each. A remainder of up to 3 bytes is
        // tolerated, while 4 or more is a rectangle cut short: 18 + 3 bytes count as 1, 18 + 4
        // give -1.
        CHECK(RenderFillRectCount(10 + 8 * n) == long(n));
        CHECK(RenderFillRectCount(10 + 8 * n + 1) == long(n));
        CHECK(RenderFillRectCount(10 + 8 * n + 3) == long(n));
        CHECK(RenderFillRectCount(10 + 8 * n + 4) == -1);
        CHECK(RenderFillRectCount(10 + 8 * n + 7) == -1);
    }
    uint16_t c[4];
    // Widens by repeating the byte, value * 0x101, so that 0xFF reaches 0xFFFF. The input is ARGB
    // and the output red, green, blue, alpha, which puts the leading 0x80 last as 0x8080.
    RenderExpandColour(0x80FF0102, c);
    CHECK((c[0] == 0xFFFF && c[1] == 0x0101 && c[2] == 0x0202 && c[3] == 0x8080));
}
