/*
 * Builds packet streams byte by byte and checks how they are split into packets and grouped into
 * batches. Short and Long write well-formed packets, and tests add hand-written bytes where a
 * header or payload must be cut or impossible. The scanner tests go through ScanAll or a callback
 * of their own and compare the packets visited and the result code. The batch tests put the bytes
 * in a _DynaBuf, count first with count_packets, then build a Morvobatch from that count and fill
 * it with add_packets.
 */
#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <vector>

#include "foundation/util/DynaBuf.h"
#include "protocol/Morvobatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Short-form packet: opcode, length byte, `length` payload bytes filled with `fill`.
void Short(Bytes& b, uint8_t op, uint8_t length, uint8_t fill = 0xAB) {
    b.push_back(op);
    // At most 254 here: a length byte of 255 marks the long form, so the scanner would read the
    // fill bytes as a 32-bit length.
    b.push_back(length);
    b.insert(b.end(), length, fill);
}

// Long-form packet with the 32-bit little-endian length.
void Long(Bytes& b, uint8_t op, uint32_t length, uint8_t fill = 0xCD) {
    b.push_back(op);
    b.push_back(255);
    // Lowest byte first: 300 is 0x012C and goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(length >> (8 * i)));
    b.insert(b.end(), length, fill);
}

// Copies the bytes into a new buffer. Callers hand the result to a Morvobatch and don't free it
// themselves.
_DynaBuf* Buffer(const Bytes& b) {
    _DynaBuf* buf = DynaBufResize(nullptr, 0);
    buf = DynaBufAppend(buf, b.data(), uint32_t(b.size()));
    REQUIRE(buf);
    return buf;
}

// One visit of the scanner's callback. The payload's place is kept as an offset from the start of
// the stream, since ScanAll's copy is gone by the time the results are compared.
struct Seen {
    uint8_t opcode;
    uint32_t length;
    size_t offset;
    bool operator==(const Seen& o) const { return opcode == o.opcode && length == o.length && offset == o.offset; }
};

std::vector<Seen> ScanAll(const Bytes& b, uint32_t& result) {
    std::vector<Seen> seen;
    // A separate heap copy so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() + 1]);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!b.empty()) memcpy(copy.get(), b.data(), b.size());
    result = scanPackets(copy.get(), b.size(), [&](const uint8_t* p, uint8_t op, uint32_t len) {
        seen.push_back({op, len, size_t(p - copy.get())});
        return true;
    });
    return seen;
}

}  // namespace

TEST_CASE("scanner results at packet boundaries, cut headers and cut payloads", "[packets]") {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t result;
        std::vector<Seen> seen;
    };
    Bytes two;  // opcode 7 with 3 bytes, opcode 8 empty
    Short(two, 7, 3);
    Short(two, 8, 0);
    Bytes twoThenCut = two;
    // Opcode 9 announces 10 payload bytes and only 4 follow, so the scan should report 6 missing.
    twoThenCut.insert(twoThenCut.end(), {9, 10, 1, 2, 3, 4});
    // A cut payload yields the number of bytes still missing: {5, 5, 1, 2} announces five, holds
    // two, and gives 3. A header that is itself cut can't tell its length, so it gives
    // kMorvoScanCutHeader instead. Offsets point behind the header: in `two` the first packet
    // takes 2 + 3 bytes, so the second one's payload starts at 5 + 2 = 7, even though it is empty.
    const std::vector<Case> cases = {
        {"empty", {}, 0, {}},
        {"one byte", {5}, kMorvoScanCutHeader, {}},
        {"long header cut after two length bytes", {5, 255, 0x10, 0x01}, kMorvoScanCutHeader, {}},
        {"long header complete, payload missing", {5, 255, 0x2C, 0x01, 0, 0}, 300, {}},
        {"payload short by three", {5, 5, 1, 2}, 3, {}},
        {"zero length", {5, 0}, 0, {{5, 0, 2}}},
        {"two whole", two, 0, {{7, 3, 2}, {8, 0, 7}}},
        {"two whole then a cut payload", twoThenCut, 6, {{7, 3, 2}, {8, 0, 7}}},
        {"two whole then a lone byte",
         [&] {
             Bytes b = two;
             b.push_back(1);
             return b;
         }(),
         kMorvoScanCutHeader,
         {{7, 3, 2}, {8, 0, 7}}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        uint32_t result = 1234;
        std::vector<Seen> seen = ScanAll(c.bytes, result);
        CHECK(result == c.result);
        CHECK(seen == c.seen);
    }
}

TEST_CASE("long-form packets", "[packets]") {
    Bytes b;
    Long(b, 3, 300);
    REQUIRE(b.size() == 306);
    CHECK(Bytes(b.begin(), b.begin() + 6) == Bytes{3, 255, 0x2C, 0x01, 0x00, 0x00});
    CHECK(MorvoWireSize(300) == 306);
    // 254 is the last length that fits the two-byte header (254 + 2). From 255 on the header takes
    // six bytes, hence 255 + 6 = 261.
    CHECK(MorvoWireSize(254) == 256);
    CHECK(MorvoWireSize(255) == 261);
    CHECK(MorvoWireSize(0) == 2);

    uint32_t result = 1;
    CHECK(ScanAll(b, result) == std::vector<Seen>{{3, 300, 6}});
    CHECK(result == 0);

    Morvobatch::info info = Morvobatch::info::count_packets(b.data(), b.size());
    CHECK(info.count == 1);
    CHECK(info.size == 306);
}

TEST_CASE("impossible lengths are a broken stream, not a request for more bytes", "[packets]") {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The first case has all ten of its payload bytes, so it is refused for its form and not for
    // missing data. The third length is 0x10000001, one above the largest allowed.
    const std::vector<Case> cases = {
        {"long form carrying a short length", {1, 255, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"long form carrying 254", {1, 255, 254, 0, 0, 0}},
        {"length above the limit", {1, 255, 0x01, 0x00, 0x00, 0x10}},
        {"all ones, no payload", {1, 255, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Bytes bytes;
        Short(bytes, 4, 1);  // a good packet first: it is still visited
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        uint32_t result = 0;
        std::vector<Seen> seen = ScanAll(bytes, result);
        CHECK(result == kMorvoScanMalformed);
        CHECK(MorvoScanFailed(result));
        CHECK_FALSE(MorvoScanShort(result));
        CHECK(seen == std::vector<Seen>{{4, 1, 2}});
    }
    // The largest allowed payload, still missing, is a shortfall.
    Bytes limit = {1, 255, 0x00, 0x00, 0x00, 0x10};
    uint32_t result = 0;
    // The header is whole and no payload follows, so the shortfall is the full length, 0x10000000.
    ScanAll(limit, result);
    CHECK(result == kMorvoMaxPayload);
    CHECK(MorvoScanShort(result));
}

TEST_CASE("a callback that stops ends the scan with 0", "[packets]") {
    Bytes b;
    Short(b, 1, 1);
    Short(b, 2, 1);
    b.push_back(9);  // a cut header behind is not reached
    int calls = 0;
    uint32_t result = scanPackets(b.data(), b.size(), [&](const uint8_t*, uint8_t, uint32_t) {
        ++calls;
        return false;
    });
    // So 0 alone doesn't prove that the whole stream was read: going on would have met the lone 9
    // and returned kMorvoScanCutHeader.
    CHECK(result == 0);
    CHECK(calls == 1);
}

TEST_CASE("batches end at a compressed packet", "[packets]") {
    SECTION("three packets then a compressed one") {
        Bytes b;
        Short(b, 1, 4);
        Long(b, 2, 400);
        Short(b, 3, 0);
        size_t firstThree = b.size();
        Short(b, kMorvoCompressedOpcode, 20);
        Short(b, 4, 2);
        _DynaBuf* buf = Buffer(b);
        Morvobatch::info info = Morvobatch::info::count_packets(buf);
        CHECK(info.count == 3);
        CHECK(info.size == firstThree);
        // Stopping before the compressed packet is no shortfall, although bytes remain; size tells
        // where the next batch begins.
        CHECK(info.result == 0);

        Morvobatch batch(buf, info.count, 11, 22);
        CHECK(Morvobatch::info::add_packets(buf, &batch) == 0);
        REQUIRE(batch.packets.size() == 3);
        CHECK(batch.packets[0].opcode == 1);
        CHECK(batch.packets[0].length == 4);
        // Payloads point into the batch's buffer and are not copies, so they hold only as long as
        // its bytes stay in place.
        CHECK(batch.packets[0].payload == buf->data + 2);
        CHECK(batch.packets[1].opcode == 2);
        CHECK(batch.packets[1].length == 400);
        // The first packet takes 2 + 4 bytes, then comes the second one's six-byte long header.
        CHECK(batch.packets[1].payload == buf->data + 6 + 6);
        CHECK(batch.packets[2].length == 0);
        for (const MorvoPacket& p : batch.packets) CHECK(p.decoded == nullptr);
        CHECK(batch.firstReceiveTime == 11);
        CHECK(batch.lastReceiveTime == 22);
        CHECK(batch.buffer == buf);
    }
    SECTION("a compressed packet first is a batch alone") {
        Bytes b;
        Short(b, kMorvoCompressedOpcode, 10);
        Short(b, 1, 1);
        Short(b, kMorvoCompressedOpcode, 3);
        _DynaBuf* buf = Buffer(b);
        Morvobatch::info info = Morvobatch::info::count_packets(buf);
        // The compressed packet ends its batch from both sides: the plain packet behind it is left
        // for the next one. Size is 2 + 10 = 12.
        CHECK(info.count == 1);
        CHECK(info.size == 12);
        Morvobatch batch(buf, info.count, 0, 0);
        Morvobatch::info::add_packets(buf, &batch);
        REQUIRE(batch.packets.size() == 1);
        CHECK(batch.packets[0].opcode == kMorvoCompressedOpcode);
        CHECK(batch.packets[0].length == 10);
    }
    SECTION("whole packets followed by a cut one") {
        Bytes b;
        Short(b, 1, 2);
        Short(b, 2, 2);
        b.insert(b.end(), {3, 10, 1, 2, 3});
        _DynaBuf* buf = Buffer(b);
        Morvobatch::info info = Morvobatch::info::count_packets(buf);
        CHECK(info.count == 2);
        // Only the whole packets count, 2 × (2 + 2) bytes. The cut one announces 10 bytes and has
        // 3, which gives the 7 below, and add_packets reports the same shortfall as the count did.
        CHECK(info.size == 8);
        CHECK(info.result == 7);
        Morvobatch batch(buf, info.count, 0, 0);
        CHECK(Morvobatch::info::add_packets(buf, &batch) == 7);
        CHECK(batch.packets.size() == 2);
    }
    SECTION("an empty or null buffer") {
        Morvobatch::info info = Morvobatch::info::count_packets(nullptr);
        CHECK(info.count == 0);
        CHECK(info.result == 0);
        Morvobatch batch(nullptr, 0, 0, 0);
        CHECK(Morvobatch::info::add_packets(nullptr, &batch) == 0);
        CHECK(batch.packets.empty());
    }
}

TEST_CASE("a batch reserves no more entries than its buffer can hold", "[packets]") {
    Bytes b;
    Short(b, 1, 0);
    // The smallest packet is a two-byte header, so this two-byte buffer holds one at most.
    // Reserving by the count alone would ask for over four billion entries.
    Morvobatch batch(Buffer(b), 0xFFFFFFFFu, 0, 0);
    CHECK(batch.packets.capacity() <= 2);
}
