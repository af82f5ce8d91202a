#include <catch2/catch.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/util/WireReader.h"

namespace {

// The bytes in a heap block of exactly their length, so a read past the end shows under AddressSanitizer.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

}  // namespace

TEST_CASE("wire reader: little-endian fields in order") {
    const std::vector<uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x87, 0xff, 0xfe, 0xbb};
    auto data = Exact(bytes);
    WireReader r(data.get(), bytes.size());
    CHECK(r.u8() == 0x01);
    CHECK(r.u16() == 0x0302);
    CHECK(r.u32() == 0x87060504u);
    CHECK(r.i16() == -257);  // 0xfeff
    CHECK(r.offset() == 9);
    size_t n = 0;
    const uint8_t* rest = r.rest(&n);
    REQUIRE(n == 1);
    CHECK(rest[0] == 0xbb);
    CHECK(r.left() == 0);
    CHECK(r.ok());
}

TEST_CASE("wire reader: a read past the end reads nothing and stays failed") {
    struct Case {
        const char* what;
        size_t size;    // bytes present
        size_t needed;  // bytes the read wants
        int kind;       // 0 u8, 1 u16, 2 u32, 3 bytes(needed), 4 skip(needed)
    };
    const Case cases[] = {
        {"u8 of nothing", 0, 1, 0},
        {"u16 of one byte", 1, 2, 1},
        {"u32 of three bytes", 3, 4, 2},
        {"bytes beyond the end", 5, 6, 3},
        {"bytes of a length near the top of size_t", 5, SIZE_MAX, 3},
        {"skip beyond the end", 2, 3, 4},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        auto data = Exact(std::vector<uint8_t>(c.size, 0x5a));
        WireReader r(data.get(), c.size);
        uint64_t got = 1;
        switch (c.kind) {
            case 0: got = r.u8(); break;
            case 1: got = r.u16(); break;
            case 2: got = r.u32(); break;
            case 3: got = r.bytes(c.needed) != nullptr; break;
            case 4: got = r.skip(c.needed); break;
        }
        CHECK(got == 0);
        CHECK_FALSE(r.ok());
        CHECK(r.offset() == 0);
        // Once failed, reads that would fit fail too: a group of reads is checked once.
        if (c.size > 0) {
            CHECK(r.u8() == 0);
            CHECK_FALSE(r.ok());
        }
    }
}

TEST_CASE("wire reader: no bytes at all") {
    WireReader none(nullptr, 16);  // a null payload holds nothing whatever its length says
    CHECK(none.left() == 0);
    CHECK(none.u32() == 0);
    CHECK_FALSE(none.ok());
    WireReader empty(nullptr, 0);
    size_t n = 1;
    empty.rest(&n);
    CHECK(n == 0);
    CHECK(empty.skip(0));
}
