// The Render walker, RenderLarge reassembly, the size rules' edges and the decoders that are not a
// plain layout (maps, vertex arrays, filters, call lists, pixel stores, glBegin and glEnd).
#include <catch2/catch.hpp>

#include <cstring>

#include "../foundation/LogCapture.h"
#include "GlxFixture.h"
#include "foundation/util/AppliedSettings.h"
#include "glx/GlxRender.h"
#include "glx/GlxSizes.h"

using namespace glxtest;
using namespace kvlc::glx;
using kvlc::BadAlloc;
using kvlc::BadLength;

namespace {

// The variable size a rule gives a body (bytes left: the body's own).
int32_t VariableSize(uint16_t opcode, const std::vector<uint8_t>& body, bool swapped) {
    // The row found for an opcode indexes GlxRenderSizes here and GlxRenderTable in the last test,
    // so both tables must keep the same row order.
    int row = LookupGlxOpcode(GlxRenderInfo, opcode);
    const GlxRenderSize& size = GlxRenderSizes[row];
    // A negative index marks a row without a variable part. It must be tested before the next
    // line, which would otherwise use it to index GlxVariableSizes.
    if (size.variable < 0) return 0;
    return GlxVariableSizes[size.variable](body.data(), swapped, int32_t(body.size()));
}

// A 20-byte pixel-store header (swap, lsb, row length, skip rows, skip pixels, alignment).
Bytes& Store(Bytes& b, uint8_t swapBytes, int32_t rowLength, int32_t skipRows, int32_t skipPixels, int32_t alignment) {
    // The swap byte, a bit-order byte fixed at 0 and two filler bytes make 4 bytes; the four
    // 32-bit fields bring the header to 20.
    return b.u8(swapBytes).u8(0).u16(0).i32(rowLength).i32(skipRows).i32(skipPixels).i32(alignment);
}

// The body is 12 bytes, so with a 2-byte length and a 2-byte opcode in front the whole command is
// 16. The walker's length cases are built around that figure: 8 is too short, 20 is too long, and
// 16 fails when only one float follows.
std::vector<uint8_t> Vertex3f(bool swapped, float x) {
    return Command(swapped, 70, Bytes(swapped).f32(x).f32(2).f32(3).b);
}

}  // namespace

namespace {

// The tests compare call counts straight after a render without clearing first, so they depend on
// the recording holding just the calls of the latest request.
struct RenderFixture : GlxFixture {
    // One Render request of the commands for client 1 in the chosen byte order.
    int render(uint32_t tag, const std::vector<std::vector<uint8_t>>& commands, bool swapped) {
        return dispatch(RenderRequest(swapped, tag, commands), swapped);
    }
};

}  // namespace

// The walk is not all or nothing. Commands ahead of a bad one have already reached GL when the
// error is returned, which is why a case carries both a status and a count: with an unknown opcode
// in second place the status is GLXBadRenderRequest and the count is 1.
TEST_CASE_METHOD(RenderFixture, "The Render walker checks each command before it runs it") {
    LogCapture log;
    uint32_t tag = enterContext(1);
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        struct Case {
            const char* what;
            std::vector<std::vector<uint8_t>> commands;
            int status;
            size_t calls;  // commands that ran
        } cases[] = {
            {"no commands", {}, 0, 0},
            {"two commands", {Vertex3f(sw, 1), Vertex3f(sw, 2)}, 0, 2},
            {"unknown opcode second", {Vertex3f(sw, 1), Command(sw, 140, {})}, GLXBadRenderRequest, 1},
            {"opcode without a row", {Command(sw, 4136, {0, 0, 0, 0})}, GLXBadRenderRequest, 0},
            {"depth-bounds opcode", {Command(sw, 4229, std::vector<uint8_t>(16, 0))}, GLXBadRenderRequest, 0},
            {"length 0", {Bytes(sw).u16(0).u16(70).b}, BadLength, 0},
            {"length past the request", {Bytes(sw).u16(16).u16(70).f32(1).b}, BadLength, 0},
            {"length below the fixed size", {Bytes(sw).u16(8).u16(70).f32(1).b}, BadLength, 0},
            {"length above the layout", {Bytes(sw).u16(20).u16(70).f32(1).f32(2).f32(3).f32(4).b}, BadLength, 0},
            {"negative count", {Command(sw, 233, Bytes(sw).i32(-1).b)}, BadLength, 0},
        };
        // The same tag serves both byte orders because it is passed as a number and put into the
        // client's order when the request is built.
        for (const auto& c : cases) {
            INFO(c.what);
            CHECK(render(tag, c.commands, sw) == c.status);
            CHECK(TheRecorder().calls.size() == c.calls);
            // A refused opcode is reported in the error value. The failing command is the last in
            // its list, so the request's end minus that command's size is where it starts, and 2
            // more bytes skip its length field to reach the opcode. A new case of this kind must
            // keep the bad command last.
            if (c.status == GLXBadRenderRequest)
                CHECK(record.errorValue ==
                      GlxRead16(request.data() + request.size() - (c.commands.back().size()) + 2, sw));
        }
    }
    CHECK(log.contains("Invalid Render command"));
}

// Two counters are followed here: GlBeginOpen and GlOpenBlockDepth, the latter with an owner. A
// begin and end inside one request leave both at 0; a begin alone raises both to 1 and records the
// client's state as the owner.
TEST_CASE_METHOD(RenderFixture, "glBegin left open is counted once per Render request and uncounted when closed") {
    uint32_t tag = enterContext(1);
    auto begin = Command(false, 4, Bytes().u32(4).b);
    auto end = Command(false, 23, {});
    CHECK(render(tag, {begin, end}, false) == 0);
    CHECK(GlBeginOpen == 0);
    CHECK(GlOpenBlockDepth == 0);
    CHECK(render(tag, {begin}, false) == 0);
    CHECK(GlBeginOpen == 1);
    CHECK(GlOpenBlockDepth == 1);
    CHECK(GlOpenBlockOwner == GlxStateOf(1));
    // A request that neither opens nor closes a block must not count the open one again, so the
    // depth stays 1 although the block now spans two requests.
    CHECK(render(tag, {Vertex3f(false, 1)}, false) == 0);
    CHECK(GlOpenBlockDepth == 1);
    CHECK(render(tag, {end}, false) == 0);
    CHECK(GlOpenBlockDepth == 0);
    CHECK(GlOpenBlockOwner == nullptr);

    // A client that leaves with glBegin open on its current context gets glEnd called for it;
    // another client leaving first leaves the count and the owner alone.
    LogCapture log;
    CHECK(render(tag, {begin}, false) == 0);
    // Client 2 gets a context of its own whose id is marked gone, so its departure runs the
    // cleanup while client 1 still holds the open block.
    context(2, enterContext(2))->idExists = 0;
    GlxClientGone(2);
    CHECK(GlOpenBlockDepth == 1);
    CHECK(GlOpenBlockOwner == GlxStateOf(1));
    CHECK(GlxStateOf(1)->client == nullptr);
    // GlxClientGone is called directly rather than through a request, so the recording is emptied
    // by hand to make the single glEnd below attributable to the cleanup.
    TheRecorder().clear();
    context(1, tag)->isCurrent = 0;
    context(1, tag)->idExists = 0;
    GlxClientGone(1);
    CHECK(log.contains("GLX Warning: Forced glEnd()"));
    REQUIRE(TheRecorder().calls.size() == 1);
    CHECK(TheRecorder().calls[0].name() == "glEnd");
    CHECK(GlOpenBlockDepth == 0);
    // The owner is a pointer to the client's state, and that state is no longer in use after the
    // client leaves, so the owner has to be cleared along with the depth.
    CHECK(GlOpenBlockOwner == nullptr);
    CHECK(GlxStateOf(1)->inUse == 0);
}

TEST_CASE_METHOD(RenderFixture, "glEnd checks GL's error only with LogGLXInfo") {
    LogCapture log;
    uint32_t tag = enterContext(1);
    // GL is made to report an error for the whole test, so only the option decides whether the
    // error is noticed.
    TheRecorder().answers[SlotOf("glGetError")] = 0x0502;
    for (int logInfo : {0, 1}) {
        GlxOptions.logGlxInfo = logInfo;
        // Without this the second pass could match text logged by the first.
        LogCapture::Clear();
        CHECK(render(tag, {Command(false, 23, {})}, false) == 0);
        // With the option off the only call is glEnd; with it on glGetError is added, giving 2.
        // Skipping the query saves a call to GL on each glEnd.
        CHECK(TheRecorder().calls.size() == size_t(1 + logInfo));
        CHECK(log.contains("glBegin and glEnd were not called in pair") == bool(logInfo));
    }
    // The option is a global that outlives this test, so it goes back to 0 for the tests that
    // follow.
    GlxOptions.logGlxInfo = 0;
}

// Parts are stored until the announced length is complete, and only then does the command run. A
// mistake on the way drops the collection, so the sequences check the status of each step and that
// no image reached GL.
TEST_CASE_METHOD(RenderFixture, "RenderLarge reassembles one command from its parts") {
    uint32_t tag = enterContext(1);
    // glTexImage2D of 3 x 2 RGB bytes: 56 + 24 = 80 bytes, large header 8 more.
    auto texImage = [](bool sw) {
        Bytes b(sw);
        Store(b, 0, 0, 0, 0, 4).u32(0x0DE1).i32(0).i32(0x1907).i32(3).i32(2).i32(0).u32(0x1907).u32(0x1401);
        // A row of 3 RGB pixels takes 9 bytes, padded to 12 by the alignment of 4, and two rows
        // make the 24 bytes written here.
        for (int k = 0; k < 24; ++k) b.u8(uint8_t(k));
        return b.b;
    };
    // The byte count is taken from the data itself, so parts built here agree with their length;
    // the last sequence writes its request by hand to make the two disagree.
    auto part = [](bool sw, uint32_t tagValue, uint16_t number, uint16_t total, const std::vector<uint8_t>& data) {
        Bytes f(sw);
        f.u32(tagValue).u16(number).u16(total).u32(uint32_t(data.size())).raw(data);
        return Request(2, f);
    };
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        // The large form starts with a 32-bit length and a 32-bit opcode, 8 bytes. A 20-byte store
        // header, 32 bytes of image fields and 24 bytes of pixels follow, which gives the 84 in
        // the length field.
        std::vector<uint8_t> command = Bytes(sw).u32(84).u32(110).raw(texImage(sw)).b;
        // The header and fixed fields end at byte 60, so a cut at 64 puts them wholly in the first
        // part, as the size check on that part requires. The remaining part is 20 bytes.
        std::vector<uint8_t> first(command.begin(), command.begin() + 64), rest(command.begin() + 64, command.end());
        auto run = [&](const std::vector<uint8_t>& request) { return send(request, 1, sw) & 0x7F; };
        TheRecorder().clear();

        // Two parts: the command runs after the second.
        CHECK(run(part(sw, tag, 1, 2, first)) == 0);
        // The first part may only be stored: a call here would mean the decoder ran on incomplete
        // pixels.
        CHECK(TheRecorder().calls.empty());
        CHECK(run(part(sw, tag, 2, 2, rest)) == 0);
        REQUIRE(TheRecorder().of("glTexImage2D").size() == 1);
        // Argument 3 is the width. Reading it as 3 in both passes shows that the reassembled
        // fields were converted from the client's byte order.
        CHECK(TheRecorder().of("glTexImage2D")[0].args[3] == 3);

        // Steps share the client's collection state, so their order within a sequence matters.
        struct Step {
            std::vector<uint8_t> request;
            int status;
        };
        // The rest part should be 20 bytes, so 24 overshoots to 88 and 16 stops at 80, and both
        // are refused. While parts are pending another request, such as number 5, gets
        // GLXBadLargeRequest. Request 50 answering 1 instead therefore shows that the pending
        // parts were dropped.
        struct Sequence {
            const char* what;
            std::vector<Step> steps;
        } sequences[] = {
            {"first part numbered 2", {{part(sw, tag, 2, 2, first), GLXBadLargeRequest}, {Request(50, Bytes(sw)), 1}}},
            {"a total of 1 keeps collecting",
             {{part(sw, tag, 1, 1, first), 0},
              {Request(5, Bytes(sw).u32(0).u32(0).u32(0).u32(0)), GLXBadLargeRequest},
              {part(sw, tag, 3, 1, rest), GLXBadLargeRequest},
              {Request(50, Bytes(sw)), 1}}},
            {"wrong total", {{part(sw, tag, 1, 2, first), 0}, {part(sw, tag, 2, 3, rest), GLXBadLargeRequest}}},
            {"too many bytes",
             {{part(sw, tag, 1, 2, first), 0},
              {part(sw, tag, 2, 2, std::vector<uint8_t>(rest.size() + 4, 0)), GLXBadLargeRequest}}},
            {"too few bytes at the end",
             {{part(sw, tag, 1, 2, first), 0},
              {part(sw, tag, 2, 2, std::vector<uint8_t>(rest.begin(), rest.end() - 4)), GLXBadLargeRequest}}},
            {"first part shorter than the fixed fields",
             {{part(sw, tag, 1, 2, std::vector<uint8_t>(command.begin(), command.begin() + 16)), BadLength}}},
            {"first part larger than the command", {{part(sw, tag, 1, 1, Bytes(sw).raw(command).u32(0).b), BadLength}}},
            {"unknown opcode",
             {{part(sw, tag, 1, 2, Bytes(sw).u32(84).u32(140).raw(texImage(sw)).b), GLXBadRenderRequest}}},
            {"bad tag", {{part(sw, tag + 1, 1, 2, first), GLXBadContextTag}}},
            {"length disagrees with the data count",
             {{Request(2, Bytes(sw).u32(tag).u16(1).u16(2).u32(8).raw(first)), BadLength}}},
        };
        for (const auto& s : sequences) {
            INFO(s.what);
            TheRecorder().clear();
            for (const auto& step : s.steps) CHECK(run(step.request) == step.status);
            CHECK(TheRecorder().of("glTexImage2D").empty());
            // Whatever the sequence left, a wrong part number clears it.
            run(part(sw, tag, 9, 9, first));
        }
    }
}

// The rules work on body bytes alone, so no context or fixture is needed. A result of -1 refuses
// the body, while 0 accepts it with no bytes after the fixed fields, as for a proxy target, a zero
// width or an unknown parameter name.
TEST_CASE("Size rules: images, names, counts and overflow") {
    auto tex2d = [](bool sw, int32_t w, int32_t h, uint32_t target, uint32_t format, int32_t alignment,
                    int32_t rowLength = 0, int32_t skipRows = 0, int32_t skipPixels = 0) {
        Bytes b(sw);
        Store(b, 0, rowLength, skipRows, skipPixels, alignment);
        b.u32(target).i32(0).i32(0x1907).i32(w).i32(h).i32(0).u32(format).u32(0x1401);
        return b.b;
    };
    auto bitmap = [](bool sw, int32_t w, int32_t h, int32_t skipRows, int32_t alignment) {
        Bytes b(sw);
        Store(b, 0, 0, skipRows, 0, alignment);
        b.i32(w).i32(h).f32(0).f32(0).f32(0).f32(0);
        return b.b;
    };
    auto named = [](bool sw, uint32_t first, uint32_t name) { return Bytes(sw).u32(first).u32(name).b; };
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        // Sizes are rounded up to 4 bytes where the data is not already a multiple: 5 shorts are
        // 10 bytes and give 12. For images the row length replaces the width, so 5 pixels of 3
        // bytes over 2 rows is 30, and skipped rows are added to the height, so 3 rows of 9 is 27.
        // The bitmap needs 2 bytes for 10 bits, times 3 + 1 rows, which is 8. The 4 x 5 map holds
        // 20 points of 3 floats, 240 bytes.
        struct Case {
            const char* what;
            uint16_t opcode;
            std::vector<uint8_t> body;
            int32_t size;
        } cases[] = {
            {"3 x 2 RGB, alignment 4", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1907, 4), 24},
            {"3 x 2 RGB, alignment 1", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1907, 1), 18},
            {"proxy target", 110, tex2d(sw, 3, 2, 0x8064, 0x1907, 4), 0},
            {"width 0", 110, tex2d(sw, 0, 2, 0x0DE1, 0x1907, 4), 0},
            {"width -1", 110, tex2d(sw, -1, 2, 0x0DE1, 0x1907, 4), -1},
            {"alignment 3", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1907, 3), -1},
            {"unknown format", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1234, 4), -1},
            {"65536 x 65536 RGBA", 110, tex2d(sw, 65536, 65536, 0x0DE1, 0x1908, 4), -1},
            {"row length holds the skipped pixels", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1907, 1, 5, 0, 2), 30},
            {"skip pixels past the row", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1907, 1, 0, 0, 1), -1},
            {"skip rows counted", 110, tex2d(sw, 3, 2, 0x0DE1, 0x1907, 1, 0, 1), 27},
            {"bitmap 10 x 3, skip rows 1, alignment 2", 5, bitmap(sw, 10, 3, 1, 2), 8},
            {"stipple", 102,
             [&] {
                 // A polygon stipple is a fixed 32 x 32 bit pattern, 4 bytes for each of 32 rows,
                 // so the store header is the whole fixed body and no width or height follows it.
                 Bytes b(sw);
                 return Store(b, 0, 0, 0, 0, 4).b;
             }(),
             128},
            {"Lightfv SPOT_DIRECTION", 87, named(sw, 0x4000, 0x1204), 12},
            {"Lightfv unknown name", 87, named(sw, 0x4000, 0x120A), 0},
            {"TexGendv EYE_PLANE", 116, named(sw, 0x2000, 0x2502), 32},
            {"CallLists 5 UNSIGNED_SHORT", 2, Bytes(sw).i32(5).u32(0x1403).b, 12},
            {"CallLists DOUBLE", 2, Bytes(sw).i32(5).u32(0x140A).b, 0},
            {"Map1f order 0", 144, Bytes(sw).u32(0x0D97).f32(0).f32(1).i32(0).b, -1},
            {"Map2d unknown target", 145, Bytes(sw).f64(0).f64(1).f64(0).f64(1).u32(0x1234).i32(2).i32(2).b, 0},
            {"Map2f MAP2_VERTEX_3 4 x 5", 146, Bytes(sw).u32(0x0DB7).f32(0).f32(1).i32(4).f32(0).f32(1).i32(5).b, 240},
            {"PrioritizeTextures 2", 4118, Bytes(sw).i32(2).b, 16},
            {"VertexAttribs3svNV 3", 4204, Bytes(sw).u32(1).i32(3).b, 20},
            {"ProgramStringARB of 5 bytes", 4217, Bytes(sw).u32(1).u32(2).i32(5).b, 8},
            {"compressed image of negative size", 215, Bytes(sw).u32(1).i32(0).u32(2).i32(4).i32(4).i32(0).i32(-8).b,
             -1},
        };
        for (const auto& c : cases) {
            INFO(c.what);
            CHECK(VariableSize(c.opcode, c.body, sw) == c.size);
        }
        // glTexImage3D without data: 0 whatever the sizes say.
        Bytes t3(sw);
        // The 3D store header is longer than the one Store writes: 4 leading bytes and eight
        // 32-bit fields, 36 bytes, with the alignment last.
        t3.u8(0).u8(0).u16(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(4);
        // The closing 1 is the null-image flag. The sizes multiply to 2^60 texels, far beyond a
        // 32-bit result, so the flag has to settle the answer before any size arithmetic can fail.
        t3.u32(0x806F)
            .i32(0)
            .i32(0x1908)
            .i32(1 << 20)
            .i32(1 << 20)
            .i32(1 << 20)
            .i32(0)
            .i32(0)
            .u32(0x1908)
            .u32(0x1406)
            .u32(1);
        CHECK(VariableSize(4114, t3.b, sw) == 0);
        // Vertex arrays: a normal array takes 3 values, an edge flag array 2 bytes passes.
        auto arrays = [&](uint32_t kind, int32_t values, uint32_t type) {
            // The body announces one vertex and one array, then describes that array in 12 bytes.
            // Those 12 bytes count as variable size, which is why they appear in the sums below.
            return Bytes(sw).i32(1).i32(1).u32(4).u32(type).i32(values).u32(kind).b;
        };
        CHECK(VariableSize(193, arrays(0x8075, 2, 0x1406), sw) == -1);
        // The 2 edge flag bytes are padded to 4.
        CHECK(VariableSize(193, arrays(0x8079, 2, 0x1401), sw) == 12 + 4);
        CHECK(VariableSize(193, arrays(0x8074, 3, 0x1406), sw) == 12 + 12);
        // Two arrays are announced but only one description is present. The rule must compare the
        // announced number with the bytes left before it reads the second one.
        CHECK(VariableSize(193, Bytes(sw).i32(1).i32(2).u32(4).u32(0x1406).i32(3).u32(0x8074).b, sw) == -1);
    }
    CHECK(GlxImageSize(0x1907, 0x1401, 0, 3, 4, 1, {0, 2, 0, 0, 0, 1}) == -1);  // image height below the height
}

TEST_CASE_METHOD(RenderFixture, "Parameter commands with a name the counts do not know never reach GL") {
    uint32_t tag = enterContext(1);
    for (bool sw : {false, true}) {
        // The unknown name has a size of 0, so a body holding just the name passes the length
        // check and the request succeeds; the decoder then drops the command.
        CHECK(render(tag, {Command(sw, 81, Bytes(sw).u32(0x1234).b)}, sw) == 0);
        CHECK(TheRecorder().calls.empty());
        CHECK(render(tag, {Command(sw, 91, Bytes(sw).u32(0x0B53).f32(1).f32(2).f32(3).f32(4).b)}, sw) == 0);
        REQUIRE(TheRecorder().calls.size() == 1);
        // Looking at the last of the four floats shows that the whole array was converted, not
        // only its first value.
        const float* v = TheRecorder().calls[0].pointer<float>(1);
        CHECK(v[3] == 4.0f);
    }
}

TEST_CASE_METHOD(RenderFixture, "Evaluator maps, vertex arrays, separable filters and call lists") {
    uint32_t tag = enterContext(1);
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        // Map2f on MAP2_VERTEX_3 with orders 4 and 5: u stride 15, v stride 3, 60 points.
        Bytes map(sw);
        // The strides are not part of the command; the decoder derives them from the target and
        // orders. A point has 3 values, so v advances by 3 and u by 5 x 3 = 15, and 4 x 5 x 3
        // gives the 60 floats that follow.
        map.u32(0x0DB7).f32(0).f32(1).i32(4).f32(2).f32(3).i32(5);
        for (int k = 0; k < 60; ++k) map.f32(float(k));
        REQUIRE(render(tag, {Command(sw, 146, map.b)}, sw) == 0);
        RecordedCall c = TheRecorder().of("glMap2f").at(0);
        CHECK(c.args[0] == 0x0DB7);
        CHECK(c.f(2) == 1.0f);
        CHECK(c.args[3] == 15);
        CHECK(c.args[4] == 4);
        CHECK(c.f(5) == 2.0f);
        CHECK(c.args[7] == 3);
        CHECK(c.args[8] == 5);
        CHECK(c.pointer<float>(9)[59] == 59.0f);

        // Map1d with order 2 on MAP1_COLOR_4: stride 4, 8 doubles.
        Bytes m1(sw);
        // The two doubles come ahead of the target and order in this command, unlike the float map
        // above, so the decoder cannot share its field offsets.
        m1.f64(0.5).f64(1.5).u32(0x0D90).i32(2);
        for (int k = 0; k < 8; ++k) m1.f64(k + 0.25);
        REQUIRE(render(tag, {Command(sw, 143, m1.b)}, sw) == 0);
        c = TheRecorder().of("glMap1d").at(0);
        CHECK(c.d(1) == 0.5);
        CHECK(c.args[3] == 4);
        CHECK(c.args[4] == 2);
        double p7;
        // The value is copied out because the doubles need not be aligned to 8 bytes inside a
        // command. Byte 56 is the start of number 7, written as 7 + 0.25.
        std::memcpy(&p7, c.pointer<uint8_t>(5) + 56, 8);
        CHECK(p7 == 7.25);

        // DrawArrays: 3 FLOAT vertices and 4 UNSIGNED_BYTE colours, 2 vertices: stride 16.
        Bytes da(sw);
        da.i32(2).i32(2).u32(4).u32(0x1406).i32(3).u32(0x8074).u32(0x1401).i32(4).u32(0x8076);
        for (int v = 0; v < 2; ++v) da.f32(float(v)).f32(1).f32(2).u8(9).u8(8).u8(7).u8(6);
        REQUIRE(render(tag, {Command(sw, 193, da.b)}, sw) == 0);
        // This is a reference to the live recording, so the checks on it must come before the next
        // render.
        auto& calls = TheRecorder().calls;
        std::vector<std::string> names;
        for (auto& call : calls) names.push_back(call.name());
        // Eight arrays are disabled although only two were enabled, so the cleanup does not depend
        // on what the command used and no array stays on for later drawing.
        CHECK(names == std::vector<std::string>{"glEnableClientState", "glVertexPointer", "glEnableClientState",
                                                "glColorPointer", "glDrawArrays", "glDisableClientState",
                                                "glDisableClientState", "glDisableClientState", "glDisableClientState",
                                                "glDisableClientState", "glDisableClientState", "glDisableClientState",
                                                "glDisableClientState"});
        CHECK(calls[1].args[2] == 16);
        // Both pointers lead into the same interleaved data: the colour starts after the 3 floats
        // of the vertex, 12 bytes on.
        CHECK(calls[3].pointer<uint8_t>(3) - calls[1].pointer<uint8_t>(3) == 12);
        CHECK(calls[1].pointer<float>(3)[4] == 1.0f);  // second vertex's x, in local order
        CHECK(calls[4].args[2] == 2);

        // SeparableFilter2D of a 5-wide row and a 3-wide column of RGBA bytes: column at 20.
        Bytes sf(sw);
        // The row takes 5 x 4 = 20 bytes and the column 3 x 4 = 12, together the 32 bytes written
        // next. GL wants two pointers, so the decoder finds the column by adding the row's size.
        Store(sf, 0, 0, 0, 0, 4).u32(0x8012).u32(0x1908).i32(5).i32(3).u32(0x1908).u32(0x1401);
        for (int k = 0; k < 32; ++k) sf.u8(uint8_t(k));
        REQUIRE(render(tag, {Command(sw, 4109, sf.b)}, sw) == 0);
        c = TheRecorder().of("glSeparableFilter2D").at(0);
        CHECK(c.pointer<uint8_t>(7) - c.pointer<uint8_t>(6) == 20);
        // Pixel data is not swapped by the decoder. For a swapped client it inverts the client's
        // own swap flag, here 0, and leaves the conversion to GL.
        CHECK(TheRecorder().of("glPixelStorei").at(0).args[1] == (sw ? 1u : 0u));
        // Skip rows would move GL's reads off the command.
        Bytes skip(sw);
        Store(skip, 0, 0, 1, 0, 4).u32(0x8012).u32(0x1908).i32(5).i32(3).u32(0x1908).u32(0x1401);
        for (int k = 0; k < 32; ++k) skip.u8(0);
        CHECK(render(tag, {Command(sw, 4109, skip.b)}, sw) == BadLength);
    }
    // Byte-swapped call lists: shorts swapped in pairs, bytes untouched, unknown types dropped.
    Bytes shorts(true);
    // Three shorts are 6 bytes, so a fourth fills the data up to 8.
    shorts.i32(3).u32(0x1403).u16(0x0102).u16(0x0304).u16(0x0506).u16(0xEEEE);
    REQUIRE(render(tag, {Command(true, 2, shorts.b)}, true) == 0);
    RecordedCall c = TheRecorder().of("glCallLists").at(0);
    const uint16_t* lists = c.pointer<uint16_t>(2);
    CHECK(lists[0] == 0x0102);
    CHECK(lists[2] == 0x0506);
    CHECK(lists[3] == 0xEEEE);  // the padding stays as it came
    // Entries of this type are 3 bytes wide, so three lists take 9 bytes. They are byte sequences
    // with no order of their own and must arrive unchanged.
    auto bytes3 = Bytes(true).i32(3).u32(0x1408).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8).u8(9).b;
    REQUIRE(render(tag, {Command(true, 2, bytes3)}, true) == 0);
    CHECK(TheRecorder().of("glCallLists").at(0).pointer<uint8_t>(2)[1] == 2);
    // The size rule gives this type 0 bytes, so the command is well formed without list data and
    // is dropped without an error.
    REQUIRE(render(tag, {Command(true, 2, Bytes(true).i32(3).u32(0x140A).b)}, true) == 0);
    CHECK(TheRecorder().calls.empty());
}

TEST_CASE_METHOD(RenderFixture, "Pixel stores: swap flags, bitmaps and glTexImage3D without data") {
    uint32_t tag = enterContext(1);
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        // DrawPixels 1 x 1 RGBA bytes with a swap flag of 2.
        Bytes dp(sw);
        Store(dp, 2, 0, 0, 0, 4).i32(1).i32(1).u32(0x1908).u32(0x1401).u32(0x11223344);
        REQUIRE(render(tag, {Command(sw, 173, dp.b)}, sw) == 0);
        auto stores = TheRecorder().of("glPixelStorei");
        // All six store settings are sent before the draw, the swap flag first.
        REQUIRE(stores.size() == 6);
        // A native client's flag is passed on as it came, even as 2. For a swapped client any
        // nonzero flag inverts to 0, since two swaps cancel out.
        CHECK(stores[0].args[1] == (sw ? 0u : 2u));
        // Bitmaps leave the swap state alone.
        Bytes bm(sw);
        Store(bm, 1, 0, 0, 0, 4).i32(8).i32(1).f32(0).f32(0).f32(0).f32(0).u32(0xFF);
        REQUIRE(render(tag, {Command(sw, 5, bm.b)}, sw) == 0);
        stores = TheRecorder().of("glPixelStorei");
        // One call fewer than for pixels: bitmap data is bits, so the swap setting is left out and
        // the list starts with the next one.
        REQUIRE(stores.size() == 5);
        CHECK(stores[0].args[0] == 0x0CF1);
        // glTexImage3D with its null-image flag: no data, a null pointer.
        Bytes t3(sw);
        t3.u8(0).u8(0).u16(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(4);
        // Without the flag 64 x 64 x 64 RGBA bytes would need 1,048,576 bytes here. With it the
        // command ends after the flag, and the decoder must pass null rather than a pointer to the
        // command's end.
        t3.u32(0x806F).i32(0).i32(0x1908).i32(64).i32(64).i32(64).i32(0).i32(0).u32(0x1908).u32(0x1401).u32(1);
        REQUIRE(render(tag, {Command(sw, 4114, t3.b)}, sw) == 0);
        RecordedCall c = TheRecorder().of("glTexImage3D").at(0);
        CHECK(c.args[9] == 0);
        CHECK(c.args[3] == 64);
    }
}

TEST_CASE("Rows without a field wider than a byte serve both byte orders with one decoder") {
    // These 18 opcodes match the shared count checked below, so together the two checks prove that
    // no other row uses one decoder for both orders. A new row of this kind must be added here and
    // to that count.
    const int byteRows[] = {6, 11, 14, 19, 22, 23, 28, 121, 124, 134, 135, 141, 176, 183, 184, 194, 4126, 4131};
    for (int op : byteRows) {
        INFO(op);
        const GlxRenderPair& pair = GlxRenderTable[LookupGlxOpcode(GlxRenderInfo, uint32_t(op))];
        CHECK(pair.native != nullptr);
        CHECK(pair.swapped == pair.native);
    }
    int shared = 0, rows = 0;
    for (const GlxRenderPair& pair : GlxRenderTable) {
        rows += pair.native != nullptr;
        shared += pair.native != nullptr && pair.swapped == pair.native;
    }
    CHECK(rows == 346);
    CHECK(shared == 18);
    // The lookup gives a usable row even for opcodes that cannot be rendered, and its null
    // decoders are what marks them. The walker test shows 140 and 4229 being refused with
    // GLXBadRenderRequest.
    for (int op : {0, 140, 4116, 4229, 4327}) {
        const GlxRenderPair& pair = GlxRenderTable[LookupGlxOpcode(GlxRenderInfo, uint32_t(op))];
        CHECK(pair.native == nullptr);
        CHECK(pair.swapped == nullptr);
    }
}
