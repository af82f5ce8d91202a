// Feedback and selection rendering, Flush and Finish, GetString's shaped answers and the
// extension-list intersection.
#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

#include "GlxFixture.h"
#include "foundation/util/AppliedSettings.h"
#include "xserver/Drawable.h"

using namespace glxtest;
using namespace kvlc::glx;
using kvlc::BadLength;
using kvlc::Success;

namespace {

std::string Combine(const char* a, const char* b) {
    // The result is a malloc'd string that the caller owns, so it is copied and released with free
    // here.
    char* r = CombineExtensionStrings(a, b);
    REQUIRE(r);
    std::string s = r;
    std::free(r);
    return s;
}

// What the recording GL does for the render-mode calls of one test.
struct ModeGl {
    // The mode GL reports when queried is kept apart from what glRenderMode returns, which is set
    // through answer(). Tests can therefore let GL refuse a change.
    GLint actualMode = 0x1C00;
    std::vector<uint32_t> fill;  // written into the buffer GL was given
    uint32_t* selectBuffer = nullptr;
    float* feedbackBuffer = nullptr;
} g_gl;

// Runs on recorded calls and plays GL's side: it writes the mode into the caller's variable and
// remembers which buffers GL was handed, so tests can compare them with the context's own.
void ModeEffect(const RecordedCall& call) {
    if (call.name() == "glGetIntegerv" && call.args[0] == 0x0C40) *call.pointer<GLint>(1) = g_gl.actualMode;
    if (call.name() == "glSelectBuffer") g_gl.selectBuffer = call.pointer<uint32_t>(1);
    if (call.name() == "glFeedbackBuffer") g_gl.feedbackBuffer = call.pointer<float>(2);
}

struct ModeFixture : GlxFixture {
    uint32_t tag;
    ModeFixture() {
        tag = enterContext(1);
        // g_gl is shared by the tests, so it is reset before the effect is installed; otherwise a
        // mode or pointer from an earlier test would show through.
        g_gl = ModeGl();
        TheRecorder().effect = ModeEffect;
    }
    // The context tag goes first, and the fields follow in the client's byte order. The number of
    // fields sets the request's length, which the wrong-length checks use.
    int single(uint8_t minor, bool sw, std::initializer_list<uint32_t> fields) {
        Bytes f(sw);
        f.u32(tag);
        for (uint32_t v : fields) f.u32(v);
        return dispatch(Request(minor, f), sw);
    }
    GlxContext* ctx() { return context(1, tag); }
    // The offset is in bytes: the reply header takes the first 32, and the data starts after it.
    uint32_t word(size_t at, bool sw = false) const { return GlxRead32(reply.data() + at, sw); }
    void answer(const char* slot, uint64_t value) { TheRecorder().answers[SlotOf(slot)] = value; }
};

}  // namespace

TEST_CASE("CombineExtensionStrings", "[glx][strings]") {
    struct Case {
        const char *a, *b, *expected;
    };
    // Tokens come out followed by a space, in the order of the shorter list, once for each match
    // in the other. "a a" against "a a a" has 2 x 3 = 6 matches, but only four fit.
    const Case cases[] = {
        {"A B C", "B C D", "B C "},                      // equal lengths: the first list's order
        {"B C ", "C B", "C B "},                         // the shorter list supplies the order
        {"GL_a  GL_b", "GL_b GL_a GL_c", "GL_a GL_b "},  // runs of spaces separate
        {"GL_ab", "GL_a GL_abc", ""},                    // whole words only
        {nullptr, "GL_a", ""},
        {"", "", ""},
        {"a", "a b a c", "a a "},      // a token repeats as often as the other list holds it
        {"a a", "a a a", "a a a a "},  // more matches than room: cut at the end of its buffer
    };
    for (const Case& c : cases) {
        // A null list is a legal input to the function but cannot be streamed into the message.
        INFO((c.a ? c.a : "(null)") << " / " << c.b);
        CHECK(Combine(c.a, c.b) == c.expected);
    }
}

TEST_CASE_METHOD(ModeFixture, "selection and feedback results", "[glx][rendermode]") {
    // The test body, with its sections, runs once for each byte order.
    bool sw = GENERATE(false, true);
    INFO("byte-swapped " << sw);
    SECTION("leaving SELECT returns the words of the hit records") {
        REQUIRE(single(106, sw, {16}) == Success);
        REQUIRE(g_gl.selectBuffer == ctx()->selectBuffer);
        // Must be set before the request, because the handler takes the new mode from GL's answer
        // and not from the value the client asked for.
        g_gl.actualMode = 0x1C02;
        REQUIRE(single(107, sw, {0x1C02}) == Success);
        CHECK(ctx()->renderMode == 0x1C02);
        // A hit record is a name count, two depth values and the names. The first has 3 + 1 words
        // and the second 3 + 2, so 9 words are due and 0xdead must stay behind.
        const uint32_t hits[] = {1, 10, 20, 7, 2, 11, 21, 8, 9, 0xdead};
        std::memcpy(ctx()->selectBuffer, hits, sizeof hits);
        // GL returns the number of records, not words, so the handler has to walk the records to
        // find the length.
        answer("glRenderMode", 2);
        g_gl.actualMode = 0x1C00;
        REQUIRE(single(107, sw, {0x1C00}) == Success);
        REQUIRE(reply.size() == 32 + 9 * 4);
        CHECK(word(4, sw) == 9);
        CHECK(word(8, sw) == 2);
        CHECK(word(12, sw) == 9);
        CHECK(word(16, sw) == 0x1C00);
        // Word 8 of the data is the last name. Reading it in the client's order shows that the
        // data is swapped as well as the header.
        CHECK(word(32 + 4 * 8, sw) == 9);
        CHECK(ctx()->renderMode == 0x1C00);
    }
    SECTION("hit records that claim more names than the buffer holds stop at its end") {
        REQUIRE(single(106, sw, {5}) == Success);
        g_gl.actualMode = 0x1C02;
        REQUIRE(single(107, sw, {0x1C02}) == Success);
        // The second record starts at word 4 and claims 1000 names, and GL reports a third. The
        // walk must be limited by the 5-word buffer and not by these numbers.
        const uint32_t hits[] = {1, 10, 20, 7, 1000};
        std::memcpy(ctx()->selectBuffer, hits, sizeof hits);
        answer("glRenderMode", 3);
        g_gl.actualMode = 0x1C00;
        REQUIRE(single(107, sw, {0x1C00}) == Success);
        CHECK(word(12, sw) == 5);
        CHECK(reply.size() == 32 + 5 * 4);
    }
    SECTION("a feedback overflow returns the whole buffer") {
        REQUIRE(single(105, sw, {6, 0x0600}) == Success);
        REQUIRE(g_gl.feedbackBuffer == ctx()->feedbackBuffer);
        g_gl.actualMode = 0x1C01;
        REQUIRE(single(107, sw, {0x1C01}) == Success);
        // GL returns -1 on overflow, which says nothing about how much was written, so all 6
        // values are sent. The inner cast keeps the upper half of the 64-bit answer zero.
        answer("glRenderMode", uint64_t(uint32_t(-1)));
        g_gl.actualMode = 0x1C00;
        REQUIRE(single(107, sw, {0x1C00}) == Success);
        CHECK(word(12, sw) == 6);
        CHECK(int32_t(word(8, sw)) == -1);
    }
    SECTION("a mode GL refuses leaves the context's mode and sends no data") {
        // GL still reports the old mode after the request, which is how the refusal is recognised.
        // The request itself succeeds, and the reply names the mode still in force.
        g_gl.actualMode = 0x1C00;
        answer("glRenderMode", 0);
        REQUIRE(single(107, sw, {0x1234}) == Success);
        CHECK(reply.size() == 32);
        CHECK(word(16, sw) == 0x1C00);
        CHECK(ctx()->renderMode == 0x1C00);
    }
    SECTION("wrong lengths") {
        CHECK(single(106, sw, {16, 0}) == BadLength);
        CHECK(single(105, sw, {16}) == BadLength);
        CHECK(single(107, sw, {}) == BadLength);
    }
}

TEST_CASE_METHOD(ModeFixture, "buffers only grow", "[glx][rendermode]") {
    REQUIRE(single(105, false, {64, 0x0600}) == Success);
    float* first = ctx()->feedbackBuffer;
    REQUIRE(single(105, false, {32, 0x0600}) == Success);
    // The smaller request keeps the old allocation and its recorded size of 64, yet GL is told 32,
    // the limit the client asked for.
    CHECK(ctx()->feedbackBuffer == first);
    CHECK(ctx()->feedbackSize == 64);
    CHECK(TheRecorder().of("glFeedbackBuffer").at(0).args[0] == 32);
    REQUIRE(single(106, false, {8}) == Success);
    REQUIRE(single(106, false, {9}) == Success);
    CHECK(ctx()->selectSize == 9);
    // Past the largest answer: BadAlloc with the size, nothing reaches GL, the buffers stay.
    TheRecorder().clear();
    CHECK(single(105, false, {0x7FFFFFFF, 0x0600}) == kvlc::BadAlloc);
    CHECK(record.errorValue == 0x7FFFFFFF);
    CHECK(single(106, false, {0x01000001}) == kvlc::BadAlloc);
    CHECK(TheRecorder().calls.empty());
    CHECK(ctx()->feedbackSize == 64);
    CHECK(ctx()->selectSize == 9);
}

namespace {
// The hook receives only the window, so its results are kept at namespace scope and reset by the
// test.
int g_dirty = 0;
void* g_dirtyWindow = nullptr;
void CountDirty(kvlc::xserver::WindowRecord* w) {
    ++g_dirty;
    g_dirtyWindow = w;
}
}  // namespace

TEST_CASE_METHOD(ModeFixture, "Flush and Finish present a window's GL output", "[glx][rendermode]") {
    GlxDisplayHooks hooks;
    hooks.markWindowDirty = CountDirty;
    SetGlxDisplayHooks(hooks);
    g_dirty = 0;
    kvlc::xserver::DrawableHeader x{};
    GlDrawable gl;
    gl.xDrawable = &x;
    ctx()->driver->drawDrawable = &gl;
    // Set by hand so that the check after the flush can see it cleared.
    ctx()->hasPendingRendering = 1;
    SECTION("a window") {
        x.type = kvlc::xserver::DrawableWindow;
        REQUIRE(single(142, false, {}) == Success);
        CHECK(g_dirty == 1);
        // The drawable's header address doubles as the window handed to the hook.
        CHECK(g_dirtyWindow == &x);
        CHECK(reply.empty());
        CHECK(ctx()->hasPendingRendering == 0);
        CHECK(TheRecorder().of("glFlush").size() == 1);
        REQUIRE(single(108, true, {}) == Success);
        // The pending flag was already cleared by the flush, so Finish presents the window
        // regardless of it.
        CHECK(g_dirty == 2);
        // Flush sends no reply, but Finish answers with a bare header so that the client can wait
        // for it.
        REQUIRE(reply.size() == 32);
        CHECK(word(4, true) == 0);
        CHECK(TheRecorder().of("glFinish").size() == 1);
    }
    SECTION("a pixmap is not presented") {
        x.type = kvlc::xserver::DrawablePixmap;
        REQUIRE(single(142, false, {}) == Success);
        CHECK(g_dirty == 0);
    }
    // x and gl live on this test's stack, so the driver must let go of them before they disappear
    // and the fixture is torn down.
    ctx()->driver->drawDrawable = nullptr;
    SetGlxDisplayHooks({});
}

TEST_CASE_METHOD(ModeFixture, "GetString shapes the driver's strings", "[glx][strings]") {
    // The server strings are globals that the sections overwrite, so they are kept here and put
    // back at the end.
    std::string saved[8];
    for (int i = 0; i < 8; ++i) saved[i] = GlxServerStrings[i];
    // A server with GLX 1.3: the version limit 1.4 and its extension list.
    GlxBindingHooks hooks;
    // Stands in for the real driver probe and reports pbuffer support, from which the server
    // settles on the 1.4 limit checked below.
    hooks.probe = [](GlxScreen*) {
        WglPbufferSupport = 1;
        return 1;
    };
    SetGlxBindingHooks(hooks);
    REQUIRE(InitGlxServer() == 1);
    REQUIRE(std::string(GlxGlVersionLimit()) == "1.4");
    auto get = [&](uint32_t name, const char* driver) {
        answer("glGetString", uint64_t(uintptr_t(driver)));
        REQUIRE(single(129, false, {name}) == Success);
        uint32_t d = word(12);
        // The reply's length field counts 4-byte words after the header, so it must match the
        // bytes sent, padding included.
        REQUIRE(reply.size() == 32 + size_t(word(4)) * 4);
        return d ? std::string(reinterpret_cast<const char*>(reply.data() + 32)) : std::string("<none>");
    };
    SECTION("versions") {
        // A driver version under the limit is passed through. One above it is reported as the
        // limit, with the driver's text in brackets, and a configured string replaces either.
        CHECK(get(0x1F02, "1.2.1") == "1.2.1");
        CHECK(get(0x1F02, "4.5 (Compatibility Profile) Mesa 22.3.6") ==
              "1.4 (4.5 (Compatibility Profile) Mesa 22.3.6)");
        GlxServerStrings[0] = "1.3 custom";
        CHECK(get(0x1F02, "4.5") == "1.3 custom");
    }
    SECTION("vendor and renderer") {
        CHECK(get(0x1F00, "Mesa ") == "Mesa ");
        // The count includes the terminating zero: 5 characters and the zero are 6 bytes, padded
        // to 2 words.
        CHECK(word(12) == 6);
        CHECK(word(4) == 2);
        GlxServerStrings[7] = "Vendor X";
        CHECK(get(0x1F00, "Mesa") == "Vendor X");
        GlxServerStrings[6] = "R";
        CHECK(get(0x1F01, "llvmpipe") == "R");
    }
    SECTION("extensions: driver, client and server lists intersected") {
        GlxClientState* s = GlxStateOf(1);
        s->clientExtensions = strdup("GL_EXT_bgra GL_ARB_imaging GL_EXT_abgr GL_fancy");
        // The client's list is the shorter, so it sets the order. GL_other is missing from it, and
        // GL_fancy, though in both lists, is dropped because the server's own list lacks it.
        CHECK(get(0x1F03, "GL_EXT_abgr GL_fancy GL_ARB_imaging GL_EXT_bgra GL_other") ==
              "GL_EXT_bgra GL_ARB_imaging GL_EXT_abgr ");
    }
    SECTION("an unknown name gives an empty answer") {
        CHECK(get(0x9999, nullptr) == "<none>");
        CHECK(reply.size() == 32);
    }
    // The screens, hooks and switches are process-wide, so what this test set up is undone before
    // other tests run.
    FreeGlxScreens();
    SetGlxBindingHooks({});
    ResetGlxSwitches();
    for (int i = 0; i < 8; ++i) GlxServerStrings[i] = saved[i];
}
