// The GLX request frame: opcode spaces, minor gates, context tags, vendor-private requests and the
// GL dispatch table's fill.
#include <catch2/catch.hpp>

#include <cstdio>
#include <memory>

#include "../foundation/LogCapture.h"
#include "GlxFixture.h"
#include "foundation/util/XErrors.h"

using namespace glxtest;
using namespace kvlc::glx;

TEST_CASE("Opcode lookup: direct rows, tree rows and unknown opcodes") {
    // The expected numbers are row indexes into the render and vendor tables, with -1 for no row.
    // The cases sit on both sides of where a run of opcodes begins or ends: 2048 to 2071 are rows
    // 240 to 263, 2072 has none, and 4096 goes on with row 264.
    struct Case {
        uint32_t opcode;
        int render, vendor;
    } cases[] = {
        {0, 0, 0},        {14, 14, 14},         {15, 15, 15},    {16, 16, -1},    {239, 239, -1},  {240, -1, -1},
        {1023, -1, -1},   {1024, -1, 16},       {1027, -1, 19},  {1031, -1, 23},  {1032, -1, -1},  {1292, -1, -1},
        {1293, -1, 24},   {1311, -1, 42},       {1312, -1, -1},  {1422, -1, 43},  {1428, -1, 49},  {1429, -1, -1},
        {2047, -1, -1},   {2048, 240, -1},      {2071, 263, -1}, {2072, -1, -1},  {4095, -1, -1},  {4096, 264, -1},
        {4098, 266, 50},  {4100, 268, 52},      {4101, 269, -1}, {4135, 303, -1}, {4136, -1, -1},  {4175, -1, -1},
        {4176, 304, -1},  {4239, 367, -1},      {4240, -1, -1},  {4263, -1, -1},  {4264, 368, -1}, {4279, 383, -1},
        {4280, -1, -1},   {4311, -1, -1},       {4312, 384, -1}, {4327, 399, -1}, {4328, -1, -1},  {8191, -1, -1},
        {8192, -1, -1},   {65539, -1, -1},      {65540, -1, 53}, {65542, -1, 55}, {65543, -1, -1}, {131071, -1, -1},
        {131072, -1, -1}, {0xFFFFFFFF, -1, -1},
    };
    for (const auto& c : cases) {
        INFO("opcode " << c.opcode);
        // The two opcode spaces are looked up apart from each other: 4098 is render row 266 and
        // also vendor row 50.
        CHECK(LookupGlxOpcode(GlxRenderInfo, c.opcode) == c.render);
        CHECK(LookupGlxOpcode(GlxVendorInfo, c.opcode) == c.vendor);
    }
}

TEST_CASE_METHOD(GlxFixture, "Minor opcodes outside the served ranges answer BadRequest") {
    LogCapture log;
    // The first four cases are refused by the range of minors, which depends on pbuffer support:
    // 27 and 32 are out of range without it, 33 even with it. The others get past that gate and
    // find no command.
    struct Case {
        uint8_t minor;
        int pbuffers;
        const char* line;
    } cases[] = {
        {27, 0, "BadRequest: Illegal GLX opcode called: 27."},
        {32, 0, "BadRequest: Illegal GLX opcode called: 32."},
        {33, 1, "BadRequest: Illegal GLX opcode called: 33."},
        {100, 1, "BadRequest: Illegal GLX opcode called: 100."},
        {0, 0, "GLX single command not found"},
        {167, 0, "GLX single command not found"},
        {200, 0, "GLX single command not found"},
    };
    for (const auto& c : cases) {
        INFO(int(c.minor));
        WglPbufferSupport = c.pbuffers;
        // The log is cleared for each case, so that a line left by the case before cannot satisfy
        // the check.
        LogCapture::Clear();
        // The top bit of the status marks a minor that has a reply. It is masked off here, so that
        // just the error code, 1 for BadRequest, is compared.
        CHECK((send(Request(c.minor, Bytes().u32(0))) & 0x7F) == 1);
        CHECK(log.contains(c.line));
    }
    // The switch is global and would otherwise stay at the last case's value for the tests that
    // follow.
    WglPbufferSupport = 0;
}

TEST_CASE_METHOD(GlxFixture, "Error lines carry the system's message text of their code") {
    LogCapture log;
    GlxBindingHooks hooks;
    hooks.systemMessage = [](uint32_t code, char* text, uint32_t size) {
        std::snprintf(text, size, "text of %u", code);
        // For 200 the hook writes a text and then reports failure. The line must show the
        // placeholder, so the result decides and not what the buffer holds.
        return code != 200;
    };
    SetGlxBindingHooks(hooks);
    send(Request(167, Bytes().u32(0)));
    CHECK(log.contains("GLX Error 1 [BadRequest]: GLX single command not found (0xa7 text of 167) in __glXDispatch"));
    send(Request(200, Bytes().u32(0)));
    CHECK(log.contains("(0xc8 <FormatMessage failed>)"));
    SetGlxBindingHooks({});
    LogCapture::Clear();
    send(Request(167, Bytes().u32(0)));
    CHECK(log.contains("(0xa7 <FormatMessage failed>)"));
}

TEST_CASE_METHOD(GlxFixture, "Context tags: free, zero and out-of-range tags fail with the tag as error value") {
    uint32_t tag = enterContext(1);
    GlxRequestRecord record;
    std::vector<uint8_t> bytes;
    // GlxDispatch is called directly instead of through a message, because the record with its
    // errorValue must be readable afterwards. The bytes live outside the lambda, since the record
    // keeps a pointer to them.
    auto dispatch = [&](uint32_t t) {
        bytes = RenderRequest(false, t, {});
        record = GlxRequestRecord();
        record.request = bytes.data();
        record.requestBytes = uint32_t(bytes.size());
        record.index = 1;
        return GlxDispatch(&record);
    };
    // Slots are found by tag - 1, so tag 0 would wrap around to a huge index. Zero has to be
    // refused before the subtraction is used.
    for (uint32_t bad : {0u, tag + 1, 0xFFFFFFFFu}) {
        INFO("tag " << bad);
        CHECK(dispatch(bad) == GLXBadContextTag);
        CHECK(record.errorValue == bad);
    }
    CHECK(dispatch(tag) == 0);
    CHECK(CurrentGlxContext == context(1, tag));
    CHECK(CurrentGlDispatch == &context(1, tag)->driver->table);
    // A render request marks its context as having pending work even when it carries no commands.
    CHECK(context(1, tag)->hasPendingRendering == 1);

    // A freed tag is refused.
    GlxContext* c = context(1, tag);
    GlxStateOf(1)->contexts[tag - 1] = nullptr;
    CHECK(dispatch(tag) == GLXBadContextTag);
    // The context goes back into its slot, so that the client's state is whole again when the test
    // ends.
    GlxStateOf(1)->contexts[tag - 1] = c;
}

TEST_CASE_METHOD(GlxFixture, "Indirect contexts are bound through the screen's slots") {
    uint32_t tag = enterContext(2, false);
    GlxContext* c = context(2, tag);
    auto render = [&] { return send(RenderRequest(false, tag, {}), 2); };

    // Without a drawable the request fails before a bind is tried, which is why the bind count is
    // still 0.
    Binding().hasDrawable = 0;
    CHECK(render() == GLXBadCurrentWindow);
    CHECK(Binding().binds == 0);

    Binding().hasDrawable = 1;
    Binding().bindResult = 0;
    // When the bind fails, its own error code becomes the answer, and the context must not be
    // taken for the current one.
    Binding().bindError = GLXBadDrawable;
    CHECK(render() == GLXBadDrawable);
    CHECK(CurrentGlxContext != c);

    Binding().bindResult = 1;
    CHECK(render() == 0);
    CHECK(CurrentGlxContext == c);
    // Two binds: the one that failed and the one that worked. A failed bind is tried again at the
    // next request.
    CHECK(Binding().binds == 2);
}

TEST_CASE_METHOD(GlxFixture,
                 "Vendor-private requests: unknown codes, handlers and the dropped result of VendorPrivate") {
    LogCapture log;
    // The counter is static because the handler is a lambda without captures, as a plain function
    // pointer needs. It is set to 0 separately, since a static keeps its value between runs.
    static int calls;
    calls = 0;
    int row = LookupGlxOpcode(GlxVendorInfo, 1422);
    GlxHandlerPair saved = GlxVendorTable[row];
    // The pair holds the handler for the client's plain order first and the byte-swapped one
    // second. The second is left null on purpose for the check further down.
    GlxVendorTable[row] = {[](GlxClientState*, uint8_t*) {
                               ++calls;
                               return int(kvlc::BadAlloc);
                           },
                           nullptr};
    for (bool swapped : {false, true}) {
        INFO("swapped " << swapped);
        // Minors 16 and 17 give the same error, but 17 has a reply, so its status carries 0x80 as
        // well.
        CHECK(send(Request(16, Bytes(swapped).u32(999).u32(0)), 1, swapped) == GLXUnsupportedPrivateRequest);
        CHECK(send(Request(17, Bytes(swapped).u32(999).u32(0)), 1, swapped) == (0x80 | GLXUnsupportedPrivateRequest));
        // Opcode 1027 does have a row, 19, but no handler in it. This logs another line than 999,
        // which has no row.
        CHECK(send(Request(16, Bytes(swapped).u32(1027).u32(0)), 1, swapped) == GLXUnsupportedPrivateRequest);
    }
    CHECK(log.contains("GLXUnsupportedPrivateRequest: Vendor private opcode 999 not found."));
    CHECK(log.contains("Vendor private command not found"));
    // A handler's failure is the answer under VendorPrivateWithReply and dropped under VendorPrivate.
    CHECK(send(Request(16, Bytes().u32(1422).u32(0))) == 0);
    CHECK(send(Request(17, Bytes().u32(1422).u32(0))) == (0x80 | 11));
    // Both requests ran the handler. The 0 under minor 16 is therefore a dropped result, not a
    // skipped call.
    CHECK(calls == 2);
    // The byte-swapped column of the row is empty.
    CHECK(send(Request(16, Bytes(true).u32(1422).u32(0)), 1, true) == GLXUnsupportedPrivateRequest);
    // Shorter than three units: BadLength.
    CHECK(send(Request(17, Bytes().u32(1422))) == (0x80 | 16));
    // The table is shared by the whole test program, so the row has to be put back.
    GlxVendorTable[row] = saved;
}

TEST_CASE_METHOD(GlxFixture, "A client's first request registers its state; its departure resets it") {
    CHECK(GlxStateOf(5) == nullptr);
    // Minor 50 is refused, but the client's state is registered before the minor is looked at.
    send(Request(50, Bytes()), 5);
    GlxClientState* s = GlxStateOf(5);
    REQUIRE(s);
    CHECK(s->inUse == 1);
    CHECK(s->clientMajor == 1);
    uint32_t tag = enterContext(5);
    CHECK(tag == 1);
    // With idExists at 0 the tag is the last hold on the context, so the client's departure can
    // free it.
    context(5, tag)->idExists = 0;
    GlxClientGone(5);
    CHECK(GlxStateOf(5) == s);  // the slot stays, reset
    CHECK(s->inUse == 0);
    CHECK(s->contextCount == 0);
    send(Request(50, Bytes()), 5);
    CHECK(s->inUse == 1);
}

TEST_CASE("The GL dispatch table is filled by name; missing entries get their no-op") {
    Recorder& r = TheRecorder();
    auto table = std::make_unique<GlDispatchTable>();
    // The slots are set to null before each fill, so whatever a slot holds afterwards was put
    // there by FillGlDispatchTable.
    auto fill = [&](std::set<std::string> missing) {
        r.missing = std::move(missing);
        r.lookups = 0;
        FillRecordingTable(table.get());
        for (int i = 0; i < kGlSlotCount; ++i) SetGlSlotEntry(table.get(), i, nullptr);
        return FillGlDispatchTable(table.get());
    };
    CHECK(fill({}));
    CHECK(r.lookups == kGlSlotCount);
    CHECK(CurrentGlDispatch == table.get());
    for (int i = 0; i < kGlSlotCount; ++i) CHECK(GlSlotEntry(table.get(), i) == RecordingEntry(i));

    // An optional slot: its no-op, and the fill goes on.
    CHECK(fill({"glBlendColor", "glIsFramebufferEXT", "glCheckFramebufferStatusEXT", "glMapBufferARB"}));
    // Slot 336 is the one of glBlendColor. The calls below show that the no-ops can be called and
    // what they answer: 1 for the two framebuffer queries, null where a pointer is returned.
    CHECK(GlSlotEntry(table.get(), 336) == GlNoopEntry(336));
    table->glBlendColor(1, 2, 3, 4);
    CHECK(table->glIsFramebufferEXT(7) == 1);
    CHECK(table->glCheckFramebufferStatusEXT(0x8D40) == 1);
    CHECK(table->glMapBufferARB(0x8892, 0x88B8) == nullptr);
    // A slot far behind the missing ones has its real entry, which shows that the fill went on.
    CHECK(GlSlotEntry(table.get(), 772) == RecordingEntry(772));

    // A required slot ends the fill: its no-op answers GL_TRUE, later slots keep what they held.
    CHECK_FALSE(fill({"glIsTexture"}));
    // The lookup of glIsTexture is the 331st, so its slot is 330. The slots from 331 on were not
    // reached and still hold the null set before the fill.
    CHECK(r.lookups == 331);
    CHECK(table->glIsTexture(5) == 1);
    for (int i = 331; i < kGlSlotCount; ++i) CHECK(GlSlotEntry(table.get(), i) == nullptr);
    CHECK_FALSE(fill({"glGetString"}));
    CHECK(table->glGetString(0x1F00) == nullptr);

    CHECK_FALSE(FillGlDispatchTable(nullptr));
    // A failed fill without a table also clears the current dispatch pointer, so it does not go on
    // pointing at the earlier table.
    CHECK(CurrentGlDispatch == nullptr);
    // The recorder is shared between tests, and names left in the missing set would make later
    // fills fail.
    r.missing.clear();
}
