// Message 100: framing, bounds, error records and the packaging of minor-51 replies.
#include <catch2/catch.hpp>

#include <cstring>
#include <random>

#include "../foundation/LogCapture.h"
#include "GlxFixture.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DynaBuf.h"
#include "glx/GlxRequestEntry.h"
#include "protocol/session/ZelDispatcher.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"

using namespace glxtest;
using namespace kvlc::glx;

namespace {

// A stand-in handler in the row of minor 7 (a minor with a reply): appends a reply header whose
// length field names `claimed` words, then `body` bytes; fails after appending when told.
struct TestReply {
    // Counted in units of 4 bytes and written to the header as it is. It may disagree with the
    // size of body, which is how the clipping is tested.
    uint32_t claimed = 0;
    std::vector<uint8_t> body;
    int result = 0;
    bool growBeyondMemory = false;
};
// A handler is a plain function without room for extra arguments, so the tests pass their wishes
// through this global and set it before they send.
TestReply g_reply;

int ReplyHandler(GlxClientState* s, uint8_t*) {
    bool swapped = s->client->flags & kGlxSwappedClient;
    // Byte 0 is 1 for a reply; an error record has 0 there, and the tests tell the two apart by
    // it.
    uint8_t header[32] = {1};
    GlxWrite16(header + 2, uint16_t(s->client->sequence), swapped);
    GlxWrite32(header + 4, g_reply.claimed, swapped);
    AppendGlxReply(32, header);
    if (!g_reply.body.empty()) AppendGlxReply(int32_t(g_reply.body.size()), g_reply.body.data());
    // This size cannot be granted, and the append has to refuse it before it copies, since header
    // holds 32 bytes. The handler may still return 0: the failure is remembered apart from its
    // result.
    if (g_reply.growBeyondMemory) AppendGlxReply(INT32_MAX - 8, header);
    return g_reply.result;
}

// Puts a handler into both columns of a row, so plain and swapped requests reach it alike, and
// restores the row in the destructor, which also runs when a REQUIRE throws.
struct RowSwap {
    int row;
    GlxHandlerPair saved;
    RowSwap(int row, GlxRequestHandler h) : row(row), saved(GlxSingleTable[row]) { GlxSingleTable[row] = {h, h}; }
    ~RowSwap() { GlxSingleTable[row] = saved; }
};

std::vector<uint8_t> Message(uint16_t index, uint8_t flags, uint16_t seq, const std::vector<uint8_t>& glx) {
    // A message starts with 5 bytes: client index, flags and sequence number, low byte first
    // whatever the client's own order is. Index 0x102 is sent as 02 01. Flag 2 marks a compressed
    // request.
    std::vector<uint8_t> m = {uint8_t(index), uint8_t(index >> 8), flags, uint8_t(seq), uint8_t(seq >> 8)};
    m.insert(m.end(), glx.begin(), glx.end());
    return m;
}

}  // namespace

TEST_CASE_METHOD(GlxFixture, "Message 100 is framed and bounded before anything is dispatched") {
    LogCapture log;
    auto minor50 = Request(50, Bytes());  // reaches the dispatcher, which refuses it with BadRequest
    // Zeros shrink to very little, so the message itself is small and what stops it is the limit
    // applied while inflating.
    std::vector<uint8_t> zlibBomb = Deflate(std::vector<uint8_t>(kGlxLargestRequest + 4096, 0));
    std::vector<uint8_t> longLength = {0x80, 50, 3, 0, 0, 0, 0, 0};  // claims 12 bytes, has 8
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        // The plain error code: minor 50 has no reply, so the 0x80 bit is not expected.
        uint8_t status;
    } cases[] = {
        {"body of 4 bytes", {1, 0, 0, 0x34}, 16},
        {"GLX request of 3 bytes", Message(1, 0, 1, {0x80, 50, 1}), 16},
        {"client index beyond the state table", Message(2048, 0, 1, minor50), 2},
        {"client index beyond the client limit", Message(256, 0, 1, minor50), 2},
        {"compressed body that is not zlib", Message(1, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}), 16},
        {"inflation past the largest request", Message(1, 2, 1, zlibBomb), 16},
        {"request length 0", Message(1, 0, 1, {0x80, 50, 0, 0}), 16},
        {"request length beyond the bytes there", Message(1, 0, 1, longLength), 16},
        {"request dispatched", Message(1, 0, 1, minor50), 1},
        {"compressed request dispatched", Message(1, 2, 1, Deflate(minor50)), 1},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        // The bytes stand for a reply that is still waiting. A refused message may neither add to
        // the buffer nor empty it, and the length is taken after the append because the loop keeps
        // adding.
        MorvoPendingReply.body = DynaBufAppend(MorvoPendingReply.body, "keep", 4);
        uint32_t before = DynaBufLength(MorvoPendingReply.body);
        CHECK(HandleGlxRequest(c.message.data(), uint32_t(c.message.size())) == c.status);
        CHECK(DynaBufLength(MorvoPendingReply.body) == before);  // none of these has a reply
    }
    CHECK(log.contains("BadRequest: Illegal GLX opcode called: 50."));
}

TEST_CASE_METHOD(GlxFixture, "Message 100 is dropped while GLX is off or has no visual list") {
    // Minor 50 makes the two outcomes easy to tell apart: status 1 means that it reached the
    // dispatcher and was refused there, 0 that it was dropped before.
    auto m = Message(1, 0, 1, Request(50, Bytes()));
    for (int enabled : {0, 1}) {
        for (int ready : {0, 1}) {
            GlxOptions.openGlInUse = enabled;
            kvlc::xserver::GlxReadyFlag = ready;
            kvlc::xserver::GlxUsedFlag = 0;
            CHECK(HandleGlxRequest(m.data(), uint32_t(m.size())) == (enabled && ready ? 1 : 0));
            // The used flag is set for a request that gets through, even though that request then
            // fails.
            CHECK(kvlc::xserver::GlxUsedFlag == (enabled && ready));
        }
    }
}

TEST_CASE_METHOD(GlxFixture, "A compressed request is measured by its own length after inflation") {
    // 40 bytes of request whose own length says 2 units: the dispatcher sees 2, not 10.
    std::vector<uint8_t> request = Request(50, Bytes());
    request.resize(40, 0xEE);
    GlxRequestRecord* seen = nullptr;
    uint32_t seenLength = 0;
    // The pointers are static because the handler below may not capture; they lead back to the
    // locals that are checked.
    static GlxRequestRecord** seenOut;
    static uint32_t* lengthOut;
    seenOut = &seen;
    lengthOut = &seenLength;
    RowSwap row(7, [](GlxClientState* s, uint8_t*) {
        *seenOut = s->client;
        *lengthOut = s->client->requestLength;
        return 0;
    });
    request[1] = 7;
    // Byte 2 is the low byte of the length field in this order, so the request claims 2 units, or
    // 8 bytes, and the 32 bytes after them must be ignored.
    request[2] = 2;
    CHECK(send(request, 1, false, 1, true) == 0);
    CHECK(seen != nullptr);
    CHECK(seenLength == 2);
}

TEST_CASE_METHOD(GlxFixture, "Errors of minors with a reply become error records in the client's byte order") {
    // Minor 7 has a reply: a short one's BadLength goes as a record; minor 4 has none: an unknown
    // context is only logged.
    LogCapture log;
    for (bool swapped : {false, true}) {
        INFO("swapped " << swapped);
        // Minor 7 needs two fields and gets one. The status is 0x80 for a waiting record plus 16
        // for BadLength.
        CHECK(send(Request(7, Bytes(swapped).u32(1)), 3, swapped, 0xABCD) == (0x80 | 16));
        Reply r = pendingReply();
        CHECK(r.form == 0);
        CHECK(r.clientIndex == 3);
        CHECK(r.body.empty());
        // The record is zero except for the sequence number at 2 and the code at 8, both in the
        // client's order. For a swapped client these are AB CD and 00 00 00 10.
        std::vector<uint8_t> expected(32, 0);
        Bytes seq(swapped);
        seq.u16(0xABCD);
        expected[2] = seq.b[0];
        expected[3] = seq.b[1];
        Bytes code(swapped);
        code.u32(16);
        std::memcpy(&expected[8], code.b.data(), 4);
        CHECK(r.header == expected);

        CHECK(send(Request(4, Bytes(swapped).u32(5)), 3, swapped) == 20);
        CHECK(DynaBufLength(MorvoPendingReply.body) == 0);
    }
    CHECK(log.contains("GLX opcode 4 failed with 20 but no error could be returned to application."));
}

TEST_CASE_METHOD(GlxFixture, "Replies are packaged, clipped to what was written and deflated above 1460 bytes") {
    RowSwap row(7, ReplyHandler);
    kvlc::xserver::SetClientLimitFromIdMask(0x0003ffff);  // 2048 clients: index 0x102 has a state
    std::vector<uint8_t> text(1464);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("glxinfo "[i % 8]);
    std::vector<uint8_t> noise(1464);
    // The fixed seed gives the same noise in each run, so the case that does not shrink cannot
    // turn into one that does.
    std::mt19937 rng(7);
    for (auto& b : noise) b = uint8_t(rng());
    struct Case {
        const char* what;
        uint32_t claimed;
        std::vector<uint8_t> body;
        bool compressed;
        // Left at 0 for the compressed case, where the inflated body is compared instead.
        size_t sent;  // body bytes sent uncompressed
    } cases[] = {
        {"no body", 0, {}, false, 0},
        {"1460 bytes stay plain", 365, std::vector<uint8_t>(text.begin(), text.begin() + 1460), false, 1460},
        {"1464 compressible bytes are deflated", 366, text, true, 0},
        {"1464 bytes that do not shrink stay plain", 366, noise, false, 1464},
        {"a length past the bytes written is clipped", 100, std::vector<uint8_t>(8, 7), false, 8},
    };
    for (bool swapped : {false, true}) {
        for (const auto& c : cases) {
            INFO(c.what << " swapped " << swapped);
            g_reply = TestReply{c.claimed, c.body, 0, false};
            REQUIRE(send(Request(7, Bytes(swapped).u32(1).u32(4)), 0x102, swapped, 0x55) == 0x80);
            Reply r = pendingReply();
            CHECK(r.clientIndex == 0x102);
            CHECK(GlxRead16(r.header.data() + 2, swapped) == 0x55);
            CHECK(GlxRead32(r.header.data() + 4, swapped) == c.claimed);  // as the handler wrote it
            if (c.compressed) {
                REQUIRE(r.form >= 8);
                REQUIRE(r.form <= 11);
                // The deflated body is filled up to a multiple of 4, and form carries the number
                // of filler bytes as 8 plus 0 to 3. With 21 packed bytes, 24 are sent and form is
                // 11.
                size_t padding = r.form - 8;
                CHECK(r.body.size() % 4 == 0);
                CHECK(r.body.size() < c.body.size());
                std::vector<uint8_t> packed(r.body.begin(), r.body.end() - long(padding));
                CHECK(Inflate(packed, c.body.size()) == c.body);
            } else {
                CHECK(r.form == 0);
                // In the clipped case the header claims 100 units, or 400 bytes, but 8 were
                // written and 8 are sent. Trusting the header would read past the buffer.
                CHECK(r.body == std::vector<uint8_t>(c.body.begin(), c.body.begin() + long(c.sent)));
            }
        }
    }
}

TEST_CASE_METHOD(GlxFixture, "A failing handler leaves only its error record; a reply that cannot grow is BadAlloc") {
    RowSwap row(7, ReplyHandler);
    // The handler appends a complete reply and then returns 8. Those bytes have to be taken back,
    // or the client would get a reply and an error for one request.
    g_reply = TestReply{2, std::vector<uint8_t>(8, 9), 8, false};
    CHECK(send(Request(7, Bytes().u32(1).u32(4))) == (0x80 | 8));
    Reply r = pendingReply();
    CHECK(r.header[0] == 0);
    CHECK(r.header[8] == 8);
    CHECK(r.body.empty());

    // The handler returns 0 here, so the 11 for BadAlloc comes from the append that failed.
    g_reply = TestReply{2, std::vector<uint8_t>(8, 9), 0, true};
    CHECK(send(Request(7, Bytes().u32(1).u32(4))) == (0x80 | 11));
    r = pendingReply();
    CHECK(r.header[0] == 0);
    CHECK(r.header[8] == 11);
    // The buffer works again for the next request.
    g_reply = TestReply{0, {}, 0, false};
    CHECK(send(Request(7, Bytes().u32(1).u32(4))) == 0x80);
}
