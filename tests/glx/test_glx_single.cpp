// GL single and vendor-private requests: golden reply bytes of each family in both byte orders,
// the answer areas, the bounds on fields, lists and counts, and the pixel-data queries.
#include <catch2/catch.hpp>

#include <cstring>
#include <functional>
#include <map>

#include "GlxFixture.h"
#include "glx/GlxSingle.h"

using namespace glxtest;
using namespace kvlc::glx;
using kvlc::BadAlloc;
using kvlc::BadLength;

namespace {

// What the recording GL writes through a call's last pointer: values per call (by slot name).
std::function<void(const RecordedCall&)> g_effect;
// The recorder is given this one function, and tests change its behaviour by assigning g_effect.
// The check is needed because calling an empty std::function throws.
void Effect(const RecordedCall& call) {
    if (g_effect) g_effect(call);
}

// Gives a test a context for client 1 with its tag, and builds requests around that tag. The reply
// and the record of GL calls are then read from the base fixture and the recorder.
struct SingleFixture : GlxFixture {
    uint32_t tag;
    SingleFixture() {
        tag = enterContext(1);
        TheRecorder().effect = Effect;
        g_effect = nullptr;
    }
    // Tests store lambdas that refer to their own locals, so the global must not keep one after
    // the test ends.
    ~SingleFixture() { g_effect = nullptr; }

    // Runs a single request (fields after the tag) and returns the status; the reply is
    // collected from the reply buffer.
    int single(uint8_t minor, bool sw, const Bytes& fields, uint32_t tagValue = 0) {
        Bytes f(sw);
        // Zero selects the fixture's tag, so a bad tag has to be tested with a nonzero number such
        // as 0xFFFF.
        f.u32(tagValue ? tagValue : tag).raw(fields.b);
        return run(Request(minor, f), sw);
    }
    int vendor(uint8_t minor, uint32_t code, bool sw, const Bytes& fields, uint32_t tagValue = 0) {
        Bytes f(sw);
        // Vendor-private requests carry the vendor code ahead of the context tag. Minor 17 is the
        // form with a reply, 16 the one without.
        f.u32(code).u32(tagValue ? tagValue : tag).raw(fields.b);
        return run(Request(minor, f), sw);
    }
    // Takes a finished request, which lets tests send lengths that single and vendor would not
    // produce.
    int run(std::vector<uint8_t> bytes, bool sw) { return dispatch(std::move(bytes), sw); }
};

// The expected reply: header (type 1, sequence, length, retval, size, the first 8 data bytes)
// and the data words, in the client's byte order; values of elem bytes.
std::vector<uint8_t> Golden(bool sw, uint32_t words, uint32_t retval, uint32_t size,
                            const std::vector<uint64_t>& values, int elem, size_t dataValues) {
    Bytes data(sw);
    for (uint64_t v : values) {
        if (elem == 1) data.u8(uint8_t(v));
        if (elem == 2) data.u16(uint16_t(v));
        if (elem == 4) data.u32(uint32_t(v));
        // Doubles travel through the value list as their bits and are turned back here, because
        // f64 takes a double and puts it in the client's byte order.
        if (elem == 8) {
            double dv;
            std::memcpy(&dv, &v, 8);
            data.f64(dv);
        }
    }
    std::vector<uint8_t> inline8(8, 0);
    // The header repeats the start of the data even when a body follows; data shorter than 8 bytes
    // leaves the rest zero.
    if (!data.b.empty()) std::memcpy(inline8.data(), data.b.data(), std::min<size_t>(8, data.b.size()));
    Bytes r(sw);
    // Adds up to 32 bytes: type, a zero byte, the sequence 0x0102, three 32-bit fields, 8 inline
    // bytes and two zero words.
    r.u8(1).u8(0).u16(0x0102).u32(words).u32(retval).u32(size).raw(inline8).u32(0).u32(0);
    // With dataValues at 0 the value is expected in the header alone, which is how the
    // single-value cases describe their replies.
    std::vector<uint8_t> body(data.b.begin(),
                              data.b.begin() + long(std::min(data.b.size(), dataValues * size_t(elem))));
    // Pads with zeros to whole words: three one-byte values with words at 1 give 11 12 13 00.
    body.resize(size_t(words) * 4, 0);
    r.raw(body);
    return r.b;
}

// Writes n values 0x11, 0x12, ... of elem bytes (local order) through the call's last pointer.
std::function<void(const RecordedCall&)> WriteValues(const char* name, int n, int elem) {
    return [=](const RecordedCall& call) {
        // One request may lead to several GL calls, and the others must not be written to.
        if (call.name() != name) return;
        uint8_t* p = call.pointer<uint8_t>(call.args.size() - 1);
        for (int k = 0; k < n; ++k) {
            uint64_t v = 0x11 + uint64_t(k);
            if (elem == 8) {
                double dv = double(v);
                std::memcpy(p + 8 * k, &dv, 8);
            } else {
                // Copies the low bytes of v, which is correct on a little-endian host.
                std::memcpy(p + elem * k, &v, size_t(elem));
            }
        }
    };
}

// Builds the numbers WriteValues stores, so the expected reply and GL's output match. Both start
// at 0x11, and doubles are returned as their bits to fit the same list.
std::vector<uint64_t> Values(int n, int elem) {
    std::vector<uint64_t> v;
    for (int k = 0; k < n; ++k) {
        uint64_t x = 0x11 + uint64_t(k);
        if (elem == 8) {
            double dv = double(x);
            std::memcpy(&x, &dv, 8);
        }
        v.push_back(x);
    }
    return v;
}

}  // namespace

TEST_CASE_METHOD(SingleFixture, "Golden replies of the single-request families in both byte orders") {
    // Return values for entries that answer through their result and not just through a pointer;
    // they end up in the retval field of the reply.
    TheRecorder().answers[SlotOf("glGenLists")] = 0x500;
    TheRecorder().answers[SlotOf("glIsEnabled")] = 1;
    TheRecorder().answers[SlotOf("glAreTexturesResident")] = 1;
    // The expected words count the body behind the header in 4-byte units: four doubles give 8,
    // and three 16-bit values give 2 with two bytes of padding. The size is the number of values,
    // not of bytes.
    struct Case {
        const char* what;
        uint8_t minor;
        std::function<Bytes(bool)> fields;
        // The GL entry that fills the answer, or an empty string if none of its output is needed.
        const char* writer;
        int written, elem;
        // expected header and data
        uint32_t words, retval, size;
        // How many values the body repeats; 0 where the 8 inline bytes of the header hold the
        // whole answer.
        size_t dataValues;
    } cases[] = {
        {"GenLists value", 104, [](bool sw) { return Bytes(sw).i32(3); }, "", 0, 4, 0, 0x500, 0, 0},
        {"IsEnabled value", 140, [](bool sw) { return Bytes(sw).u32(0x0B71); }, "", 0, 4, 0, 1, 0, 0},
        {"GetIntegerv one value", 117, [](bool sw) { return Bytes(sw).u32(0x0B71); }, "glGetIntegerv", 1, 4, 0, 0, 1,
         0},
        {"GetIntegerv four values", 117, [](bool sw) { return Bytes(sw).u32(0x0BA2); }, "glGetIntegerv", 4, 4, 4, 0, 4,
         4},
        {"GetDoublev one value", 114, [](bool sw) { return Bytes(sw).u32(0x0B71); }, "glGetDoublev", 1, 8, 0, 0, 1, 0},
        {"GetBooleanv three values", 112, [](bool sw) { return Bytes(sw).u32(0x0B02); }, "glGetBooleanv", 3, 1, 1, 0, 3,
         3},
        {"GetFloatv unknown name", 116, [](bool sw) { return Bytes(sw).u32(0x1234); }, "", 0, 4, 0, 0, 0, 0},
        {"GetMaterialfv shininess", 123, [](bool sw) { return Bytes(sw).u32(0x404).u32(0x1601); }, "glGetMaterialfv", 1,
         4, 0, 0, 1, 0},
        {"GetMaterialfv colour indexes", 123, [](bool sw) { return Bytes(sw).u32(0x404).u32(0x1603); },
         "glGetMaterialfv", 3, 4, 3, 0, 3, 3},
        {"GetTexGendv eye plane", 132, [](bool sw) { return Bytes(sw).u32(0x2000).u32(0x2502); }, "glGetTexGendv", 4, 8,
         8, 0, 4, 4},
        {"GetClipPlane", 113, [](bool sw) { return Bytes(sw).u32(0x3000); }, "glGetClipPlane", 4, 8, 8, 0, 4, 4},
        {"GetPixelMapusv", 127, [](bool sw) { return Bytes(sw).u32(0x0C70); }, "glGetPixelMapusv", 3, 2, 2, 0, 3, 3},
        {"GenTextures 1", 145, [](bool sw) { return Bytes(sw).i32(1); }, "glGenTextures", 1, 4, 1, 0, 1, 1},
        {"GenTextures 0", 145, [](bool sw) { return Bytes(sw).i32(0); }, "", 0, 4, 0, 0, 0, 0},
        {"AreTexturesResident 1", 143, [](bool sw) { return Bytes(sw).i32(1).u32(7); }, "glAreTexturesResident", 1, 1,
         1, 1, 1, 1},
    };
    for (bool sw : {false, true}) {
        for (const auto& c : cases) {
            INFO(c.what << " swapped " << sw);
            // GetPixelMapusv asks GL for the map's size first: 3.
            g_effect = [&](const RecordedCall& call) {
                if (call.name() == "glGetIntegerv" && call.args[0] == 0x0CB0)
                    *call.pointer<int32_t>(1) = 3;
                else if (*c.writer)
                    WriteValues(c.writer, c.written, c.elem)(call);
            };
            REQUIRE(single(c.minor, sw, c.fields(sw)) == 0);
            // Compares the whole reply, so padding and unused header fields count too. For the
            // four eye-plane doubles, the first appears both in the header and at the start of the
            // 32-byte body.
            CHECK(reply == Golden(sw, c.words, c.retval, c.size, Values(c.written, c.elem), c.elem, c.dataValues));
        }
    }
}

TEST_CASE_METHOD(SingleFixture, "Golden replies of the vendor-private families in both byte orders") {
    // The status 0x8CD5 has to come back as retval, with size 0 and no body.
    TheRecorder().answers[SlotOf("glCheckFramebufferStatusEXT")] = 0x8CD5;
    TheRecorder().answers[SlotOf("glAreProgramsResidentNV")] = 1;
    // Works like the table for single requests, with the vendor code in place of the minor number;
    // all of these go out under minor 17.
    struct Case {
        const char* what;
        uint32_t code;
        std::function<Bytes(bool)> fields;
        const char* writer;
        int written, elem;
        uint32_t words, retval, size;
        size_t dataValues;
    } cases[] = {
        {"1297 env parameter doubles", 1297, [](bool sw) { return Bytes(sw).u32(0x8620).u32(2); },
         "glGetProgramEnvParameterdvARB", 4, 8, 8, 0, 4, 4},
        {"1296 env parameter floats", 1296, [](bool sw) { return Bytes(sw).u32(0x8620).u32(2); },
         "glGetProgramEnvParameterfvARB", 4, 4, 4, 0, 4, 4},
        {"1300 track matrix", 1300, [](bool sw) { return Bytes(sw).u32(0x8620).u32(0).u32(0x8630); },
         "glGetTrackMatrixivNV", 1, 4, 0, 0, 1, 0},
        {"1293 one id", 1293, [](bool sw) { return Bytes(sw).i32(1).u32(9); }, "glAreProgramsResidentNV", 1, 1, 0, 1, 1,
         0},
        {"1293 two ids", 1293, [](bool sw) { return Bytes(sw).i32(2).u32(9).u32(10); }, "glAreProgramsResidentNV", 2, 1,
         1, 1, 2, 2},
        {"1301 pname 0x8621", 1301, [](bool sw) { return Bytes(sw).u32(1).u32(0x8621); }, "", 0, 8, 0, 0, 0, 0},
        {"1301 current attribute", 1301, [](bool sw) { return Bytes(sw).u32(1).u32(0x8626); }, "glGetVertexAttribdvARB",
         4, 8, 0, 0, 1, 0},
        {"1427 framebuffer status", 1427, [](bool sw) { return Bytes(sw).u32(0x8D40); }, "", 0, 4, 0, 0x8CD5, 0, 0},
        {"1426 generate 2", 1426, [](bool sw) { return Bytes(sw).i32(2); }, "glGenFramebuffersEXT", 2, 4, 2, 0, 2, 2},
        {"1307 program length", 1307, [](bool sw) { return Bytes(sw).u32(0x8620).u32(0x8627); }, "glGetProgramivARB", 1,
         4, 0, 0, 1, 0},
    };
    for (bool sw : {false, true}) {
        for (const auto& c : cases) {
            INFO(c.what << " swapped " << sw);
            // An empty writer clears the effect, so that the previous case cannot write into this
            // one's answer.
            g_effect = *c.writer ? WriteValues(c.writer, c.written, c.elem) : nullptr;
            REQUIRE(vendor(17, c.code, sw, c.fields(sw)) == 0);
            // 1301 with 0x8626: GL wrote four doubles, the reply carries the first.
            std::vector<uint64_t> values = Values(c.written, c.elem);
            // Shortens the list for this case alone: four values are written and size is 1.
            // Elsewhere in the table the two counts agree.
            if (c.size < values.size()) values.resize(c.size);
            CHECK(reply == Golden(sw, c.words, c.retval, c.size, values, c.elem, c.dataValues));
        }
    }
    // The named parameter: id and len swapped, the name bytes passed as they came.
    for (bool sw : {false, true}) {
        g_effect = nullptr;
        REQUIRE(vendor(17, 1310, sw, Bytes(sw).u32(4).i32(5).u8('p').u8('a').u8('r').u8('a').u8('m')) == 0);
        // Throws if the call was not made, which fails the test before its arguments are read.
        RecordedCall c = TheRecorder().of("glGetProgramNamedParameterfvNV").at(0);
        CHECK(c.args[0] == 4);
        CHECK(c.args[1] == 5);
        CHECK(std::memcmp(c.pointer<char>(2), "param", 5) == 0);
        // A len past the request is refused.
        CHECK(vendor(17, 1310, sw, Bytes(sw).u32(4).i32(9).u32(0)) == BadLength);
    }
}

TEST_CASE_METHOD(SingleFixture, "Fields, lists and counts are checked before GL runs") {
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        struct Case {
            const char* what;
            // Stored as a function so that the request goes out inside the loop, after the checks
            // of the case before it.
            std::function<int()> run;
            // A negative count does not give the same error everywhere: 144 answers BadLength,
            // while 143 and 145, which reply with one value per name, answer BadAlloc.
            int status;
        } cases[] = {
            {"GetIntegerv without its name", [&] { return single(117, sw, Bytes(sw)); }, BadLength},
            {"GetTexLevelParameteriv with two of three fields",
             [&] { return single(139, sw, Bytes(sw).u32(1).u32(2)); }, BadLength},
            {"DeleteTextures naming more than it holds", [&] { return single(144, sw, Bytes(sw).i32(3).u32(1)); },
             BadLength},
            {"DeleteTextures with a negative count", [&] { return single(144, sw, Bytes(sw).i32(-1)); }, BadLength},
            {"AreTexturesResident with a negative count", [&] { return single(143, sw, Bytes(sw).i32(-1)); }, BadAlloc},
            {"GenTextures -1", [&] { return single(145, sw, Bytes(sw).i32(-1)); }, BadAlloc},
            {"GenTextures beyond memory", [&] { return single(145, sw, Bytes(sw).i32(0x7FFFFFFF)); }, BadAlloc},
            {"tag 0", [&] { return single(117, sw, Bytes(sw).u32(0x0B71), 0xFFFF); }, GLXBadContextTag},
            {"vendor code without its fields", [&] { return vendor(17, 1424, sw, Bytes(sw).u32(1)); }, BadLength},
        };
        for (const auto& c : cases) {
            INFO(c.what);
            CHECK(c.run() == c.status);
            // A refused request must leave no trace: no GL call, not even a query, and no partial
            // reply.
            CHECK(TheRecorder().calls.empty());
            CHECK(reply.empty());
        }
    }
}

TEST_CASE_METHOD(SingleFixture, "Large answers grow the client's answer buffer") {
    g_effect = [](const RecordedCall& call) {
        // The handler asks for the count under one name and fetches the list under the next, so
        // both need an answer. Without the 201 it could not size the buffer.
        if (call.name() == "glGetIntegerv" && call.args[0] == 0x86A2) *call.pointer<int32_t>(1) = 201;
        if (call.name() == "glGetIntegerv" && call.args[0] == 0x86A3)
            for (int k = 0; k < 201; ++k) call.pointer<int32_t>(1)[k] = k;
    };
    REQUIRE(single(117, false, Bytes().u32(0x86A3)) == 0);
    // Kept across both requests, so the second check looks at the same client's buffer.
    GlxClientState* s = GlxStateOf(1);
    // 201 values of 4 bytes take 804 bytes, and the buffer is expected to be 4 bytes larger than
    // that.
    CHECK(s->answerBufferSize == 808);
    CHECK(GlxRead32(reply.data() + 4, false) == 201);
    // The value count, which equals the length field above because each value fills one 4-byte
    // unit.
    CHECK(GlxRead32(reply.data() + 12, false) == 201);
    // The last value lies 800 bytes into the body, so a list cut short would be noticed.
    CHECK(GlxRead32(reply.data() + 32 + 4 * 200, false) == 200);
    // A smaller answer later keeps the buffer.
    REQUIRE(single(117, false, Bytes().u32(0x0BA2)) == 0);
    CHECK(s->answerBufferSize == 808);
}

TEST_CASE_METHOD(SingleFixture, "Display lists and deleted names") {
    g_effect = [](const RecordedCall& call) {
        // Index 0 says that no list is being compiled, which NewList needs before it may open one.
        if (call.name() == "glGetIntegerv" && call.args[0] == kGlListIndex) *call.pointer<int32_t>(1) = 0;
    };
    REQUIRE(single(101, false, Bytes().u32(5).u32(0x1300)) == 0);
    // The open list is entered in global state together with the client that opened it.
    CHECK(GlOpenBlockDepth == 1);
    CHECK(GlOpenBlockOwner == GlxStateOf(1));
    // EndList with a bad tag still closes the block.
    CHECK(single(102, false, Bytes(), 0xFFFF) == GLXBadContextTag);
    CHECK(GlOpenBlockDepth == 0);
    // Depth and owner must be cleared together, or the block would still belong to a client that
    // has ended it.
    CHECK(GlOpenBlockOwner == nullptr);
    // A byte-swapped client's names reach GL in local order.
    REQUIRE(single(144, true, Bytes(true).i32(2).u32(1).u32(2)) == 0);
    // The test relies on each dispatch starting a fresh record, so the first entry belongs to this
    // request.
    RecordedCall c = TheRecorder().of("glDeleteTextures").at(0);
    CHECK(c.args[0] == 2);
    CHECK(c.pointer<uint32_t>(1)[0] == 1);
    CHECK(c.pointer<uint32_t>(1)[1] == 2);
    // Code 12 deletes textures through the vendor-private form and is expected to reach the same
    // GL entry as minor 144.
    REQUIRE(vendor(16, 12, true, Bytes(true).i32(1).u32(0x01020304)) == 0);
    // All four bytes differ, so a name left unswapped would read 0x04030201.
    CHECK(TheRecorder().of("glDeleteTextures").at(0).pointer<uint32_t>(1)[0] == 0x01020304);
}

TEST_CASE_METHOD(SingleFixture, "List ranges past the bound and lists opened inside a list are refused before GL") {
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        // The largest 32-bit count, a negative one, and the first value above the bound.
        for (int32_t range : {int32_t(0x7FFFFFFF), -1, kGlxMaxListRange + 1}) {
            INFO("range " << range);
            CHECK(single(104, sw, Bytes(sw).i32(range)) == kvlc::BadValue);
            // The error must name the rejected range; -1 is reported as 0xFFFFFFFF.
            CHECK(record.errorValue == uint32_t(range));
            // This request puts the first list ahead of the range, so the range is its second
            // field.
            CHECK(single(103, sw, Bytes(sw).u32(1).i32(range)) == kvlc::BadValue);
            CHECK(record.errorValue == uint32_t(range));
            CHECK(TheRecorder().calls.empty());
            CHECK(reply.empty());
        }
        // The bound itself is still allowed, which fixes the limit as inclusive.
        CHECK(single(104, sw, Bytes(sw).i32(kGlxMaxListRange)) == 0);
        CHECK(TheRecorder().of("glGenLists").at(0).args[0] == uint64_t(kGlxMaxListRange));
        CHECK(single(103, sw, Bytes(sw).u32(7).i32(3)) == 0);
        // Argument 0 is the first list, 7, and argument 1 the range.
        CHECK(TheRecorder().of("glDeleteLists").at(0).args[1] == 3);
    }
    // A list being compiled (GL names it), or glBegin open (GL refuses the query): NewList reaches
    // neither GL nor the open-block count.
    for (bool inBegin : {false, true}) {
        INFO("inside glBegin " << inBegin);
        // A static can be read by the lambda below without a capture. It is assigned on the next
        // line because an initialiser would run just once, not in both rounds.
        static bool refuse;
        refuse = inBegin;
        g_effect = [](const RecordedCall& call) {
            // When refusing, the effect leaves the output untouched, as GL does when a query is
            // made inside glBegin. The handler must not take that for index 0.
            if (call.name() == "glGetIntegerv" && call.args[0] == kGlListIndex && !refuse)
                *call.pointer<int32_t>(1) = 5;
        };
        CHECK(single(101, false, Bytes().u32(6).u32(0x1300)) == GLXBadContextState);
        // The error carries the id of the context and not the tag or the list number.
        CHECK(record.errorValue == context(1, tag)->id);
        CHECK(TheRecorder().of("glNewList").empty());
        CHECK(GlOpenBlockDepth == 0);
    }
}

TEST_CASE_METHOD(SingleFixture, "Pixel queries: sizes, pack layout, replies") {
    std::map<uint32_t, int32_t> levels;  // glGet*Parameteriv answers by name
    std::map<uint32_t, int32_t> pack;    // the client's pack state, as GL holds it
    bool glError = false;                // GL reports an error during the query
    // Plays a small GL with state. It captures the locals by reference, so assigning levels, pack
    // or glError between requests changes the answers without installing a new effect.
    g_effect = [&](const RecordedCall& call) {
        std::string n = call.name();
        if (n == "glGetTexLevelParameteriv") *call.pointer<int32_t>(3) = levels[uint32_t(call.args[2])];
        if (n == "glGetConvolutionParameteriv" || n == "glGetHistogramParameteriv" || n == "glGetColorTableParameteriv")
            *call.pointer<int32_t>(2) = levels[uint32_t(call.args[1])];
        // A name missing from the map reads as 0, since the lookup inserts a zero entry.
        if (n == "glGetIntegerv") *call.pointer<int32_t>(1) = pack[uint32_t(call.args[0])];
        // Stores are written to the same map that queries read, so the test can see whether the
        // client's values were put back.
        if (n == "glPixelStorei") pack[uint32_t(call.args[0])] = int32_t(call.args[1]);
        // Fills exactly 201 bytes, so what lies behind them in the reply must come from the
        // handler.
        if (n == "glGetCompressedTexImageARB") std::memset(call.pointer<uint8_t>(2), 0xC5, 201);
        if (n == "glReadPixels" && glError) GlxGlErrorFlag = 1;
    };
    // A hostile client pack state: GL would write past the answer with it.
    pack = {{0x0D02, 1000}, {0x0D03, 50}, {0x0D04, 7}, {0x0D05, 8}};
    for (bool sw : {false, true}) {
        INFO("swapped " << sw);
        // ReadPixels 3 x 2 RGB bytes: rows of 9 padded to 12, 24 bytes, length 6.
        REQUIRE(single(111, sw, Bytes(sw).i32(0).i32(0).i32(3).i32(2).u32(0x1907).u32(0x1401).u8(0).u8(1).u16(0)) == 0);
        CHECK(GlxRead32(reply.data() + 4, sw) == 6);
        // The 32-byte header and two rows of 12 bytes.
        CHECK(reply.size() == 32 + 24);
        auto stores = TheRecorder().of("glPixelStorei");
        auto read = TheRecorder().of("glReadPixels").at(0);
        std::map<uint32_t, int32_t> during;
        for (auto& st : stores) {
            // The first eight stores set up the query, and later ones restore the client's values.
            // Taking them all would overwrite the map with the restored state.
            if (&st - &stores[0] >= 8) break;
            during[uint32_t(st.args[0])] = int32_t(st.args[1]);
        }
        // The client's 1000, 50 and 7 are replaced by 0 and its 8 by 4, which gives the 12-byte
        // rows counted above.
        CHECK(during[0x0D02] == 0);
        CHECK(during[0x0D03] == 0);
        CHECK(during[0x0D04] == 0);
        CHECK(during[0x0D05] == 4);
        // The request sends 0 and 1 in its two flag bytes. For a swapped client the first reaches
        // GL as 1, so that GL swaps the pixels, while the second passes unchanged.
        CHECK(during[0x0D00] == (sw ? 1 : 0));
        CHECK(during[0x0D01] == 1);
        // ... and the client's are back after the query.
        CHECK(pack[0x0D02] == 1000);
        CHECK(pack[0x0D05] == 8);
        // The width, taken from the third field after the tag.
        CHECK(read.args[2] == 3);

        // Wrong lengths.
        CHECK(run(Request(111, Bytes(sw).u32(tag).i32(0).i32(0).i32(3).i32(2).u32(0x1907).u32(0x1401)), sw) ==
              BadLength);
        // Two words more than the request needs. The check before it leaves out the word with the
        // flags, so the length is tested in both directions.
        CHECK(run(Request(111,
                          Bytes(sw).u32(tag).i32(0).i32(0).i32(3).i32(2).u32(0x1907).u32(0x1401).u32(0).u32(0).u32(0)),
                  sw) == BadLength);

        // 50 x 1 RGBA stays local, 51 x 1 grows the client's buffer to 205 bytes.
        GlxStateOf(1)->answerBufferSize = 0;
        // The loop's second pass would otherwise find the buffer grown by the first. Freeing the
        // block, clearing the pointer and setting the size to 0 belong together.
        std::free(GlxStateOf(1)->answerBuffer);
        GlxStateOf(1)->answerBuffer = nullptr;
        REQUIRE(single(111, sw, Bytes(sw).i32(0).i32(0).i32(50).i32(1).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // 50 pixels of 4 bytes make 200 bytes, which still fit without a client buffer.
        CHECK(GlxStateOf(1)->answerBufferSize == 0);
        REQUIRE(single(111, sw, Bytes(sw).i32(0).i32(0).i32(51).i32(1).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // 204 bytes of pixels, and the buffer is expected to be one byte larger.
        CHECK(GlxStateOf(1)->answerBufferSize == 205);

        // GetTexImage: a level that does not exist, and a 3D texture's depth.
        levels = {{0x1000, 0}, {0x1001, 0}};
        REQUIRE(single(135, sw, Bytes(sw).u32(0x0DE1).i32(3).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // Width and height 0 mark the level as missing, so the request succeeds with an empty body
        // and is not an error.
        CHECK(GlxRead32(reply.data() + 4, sw) == 0);
        // A depth of 1 is reported for this target, although no depth was put in the level
        // answers.
        CHECK(GlxRead32(reply.data() + 24, sw) == 1);
        levels = {{0x1000, 2}, {0x1001, 2}, {0x8071, 3}};
        REQUIRE(single(135, sw, Bytes(sw).u32(0x806F).i32(0).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // 2 x 2 x 3 pixels of 4 bytes are 48 bytes, or 12 words; leaving out the depth would give
        // 4.
        CHECK(GlxRead32(reply.data() + 4, sw) == 12);
        CHECK(GlxRead32(reply.data() + 24, sw) == 3);

        // GetConvolutionFilter on CONVOLUTION_1D: height 1 without asking GL.
        levels = {{0x8018, 5}, {0x8019, 9}};
        REQUIRE(single(150, sw, Bytes(sw).u32(0x8010).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // GL would have answered 9 for the height, so a 1 shows that its answer was not used.
        CHECK(GlxRead32(reply.data() + 20, sw) == 1);
        // 5 pixels of 4 bytes are 20 bytes; a height of 9 would have given 45 words.
        CHECK(GlxRead32(reply.data() + 4, sw) == 5);

        // GetSeparableFilter 5-wide row, 3-wide column of RGBA bytes: column at 20, 32 bytes.
        levels = {{0x8018, 5}, {0x8019, 3}};
        REQUIRE(single(153, sw, Bytes(sw).u32(0x8012).u32(0x1908).u32(0x1401).u32(0)) == 0);
        RecordedCall sep = TheRecorder().of("glGetSeparableFilter").at(0);
        // The column follows the row directly in one buffer: 5 pixels of 4 bytes put it at 20, and
        // its own 12 bytes bring the total to 32.
        CHECK(sep.pointer<uint8_t>(4) - sep.pointer<uint8_t>(3) == 20);
        CHECK(GlxRead32(reply.data() + 4, sw) == 8);

        // GetMinmax of RGBA FLOAT: 32 bytes.
        REQUIRE(single(157, sw, Bytes(sw).u32(0x802E).u32(0x1908).u32(0x1406).u32(0)) == 0);
        // Two entries, minimum and maximum, of four 4-byte floats each.
        CHECK(GlxRead32(reply.data() + 4, sw) == 8);

        // GetCompressedTexImage of an uncompressed level: no GL query, width 0.
        levels = {{0x86A0, 0}};
        REQUIRE(single(160, sw, Bytes(sw).u32(0x0DE1).i32(0)) == 0);
        CHECK(TheRecorder().of("glGetCompressedTexImageARB").empty());
        CHECK(GlxRead32(reply.data() + 16, sw) == 0);
        // 201 bytes (one past a multiple of 4): the 204 bytes the reply sends lie in the buffer,
        // the 3 past GL's zero.
        levels = {{0x86A0, 201}};
        REQUIRE(single(160, sw, Bytes(sw).u32(0x0DE1).i32(0)) == 0);
        // Room for 201 bytes would not be enough, because the reply is sent in whole words and
        // reads up to byte 204.
        CHECK(GlxStateOf(1)->answerBufferSize >= 204);
        REQUIRE(reply.size() == 32 + 204);
        CHECK(GlxRead32(reply.data() + 4, sw) == 51);
        // The exact size goes in this field, while the length field has the rounded 51 words; the
        // client needs both to tell data from padding.
        CHECK(GlxRead32(reply.data() + 16, sw) == 201);
        CHECK(reply[32 + 200] == 0xC5);
        // The padding must be cleared, or bytes left in the buffer by an earlier answer would go
        // out to the client.
        CHECK((reply[32 + 201] | reply[32 + 202] | reply[32 + 203]) == 0);
        // A GL error during the query: the header alone, length 0.
        glError = true;
        REQUIRE(single(111, sw, Bytes(sw).i32(0).i32(0).i32(51).i32(1).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // Reset at once, because the same effect serves the remaining requests and the next byte
        // order.
        glError = false;
        CHECK(reply.size() == 32);
        CHECK(GlxRead32(reply.data() + 4, sw) == 0);

        // The vendor-private GetHistogram: 7 units, 6 is too short.
        levels = {{0x8026, 4}};
        CHECK(run(Request(17, Bytes(sw).u32(5).u32(tag).u32(0x8024).u32(0x1908)), sw) == BadLength);
        // The seven units are the request header, the code, the tag and these four fields.
        REQUIRE(vendor(17, 5, sw, Bytes(sw).u32(0x8024).u32(0x1908).u32(0x1401).u32(0)) == 0);
        // The width 4 comes from the level answers and is sent at offset 16 of the reply.
        CHECK(GlxRead32(reply.data() + 16, sw) == 4);
    }
}
