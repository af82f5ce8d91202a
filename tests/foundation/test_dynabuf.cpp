#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "LogCapture.h"
#include "foundation/util/DynaBuf.h"

TEST_CASE("capacities follow the 1024-byte block rule") {
    struct {
        uint32_t n, cap;
    } cases[] = {{0, 1016}, {1016, 1016}, {1017, 2040}, {16384, 17400}, {2040, 2040}};
    for (auto c : cases) {
        INFO(c.n);
        _DynaBuf* b = DynaBufResize(nullptr, c.n);
        REQUIRE(b);
        CHECK(b->capacity == c.cap);
        CHECK(b->length == 0);
        free(b);
    }
}

TEST_CASE("reserve grows geometrically and keeps the content") {
    _DynaBuf* b = DynaBufReserve(nullptr, 1);
    REQUIRE(b);
    CHECK(b->capacity == 17400);

    _DynaBuf* same = DynaBufResize(b, 17400);
    CHECK(same == b);  // no reallocation for the same capacity

    // Fill it, then 10 more bytes: grows by its own capacity.
    std::vector<unsigned char> fill(17400);
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = uint8_t(i * 7);
    b = DynaBufAppend(b, fill.data(), uint32_t(fill.size()));
    REQUIRE(b->length == 17400);
    b = DynaBufReserve(b, 10);
    uint32_t expect = ((2 * 17400 + 8 + 1023) / 1024) * 1024 - 8;
    CHECK(b->capacity == expect);
    CHECK(b->length == 17400);
    CHECK(memcmp(b->data, fill.data(), fill.size()) == 0);

    // A large request grows by what is asked.
    b = DynaBufReserve(b, 1000000);
    CHECK(b->capacity >= 17400 + 1000000);
    CHECK((uint64_t(b->capacity) + 8) % 1024 == 0);
    free(b);
}

TEST_CASE("appends") {
    _DynaBuf* b = nullptr;
    CHECK(DynaBufAppend(b, nullptr, 5) == nullptr);
    CHECK(DynaBufAppend(b, "abc", 0) == nullptr);
    b = DynaBufAppend(b, "abc", 3);
    b = DynaBufAppend(b, "de", 2);
    REQUIRE(b);
    CHECK(b->length == 5);
    CHECK(memcmp(b->data, "abcde", 5) == 0);
    _DynaBuf* before = b;
    CHECK(DynaBufAppend(b, nullptr, 7) == before);
    CHECK(b->length == 5);
    // Asking for less than the length keeps the content.
    b = DynaBufResize(b, 2);
    REQUIRE(b);
    CHECK(b->length == 5);
    CHECK(b->capacity == 1016);
    CHECK(memcmp(b->data, "abcde", 5) == 0);
    // Emptying and reusing a block
    b->length = 0;
    b = DynaBufResize(b, 100000);
    CHECK(b->length == 0);
    CHECK(b->capacity >= 100000);
    free(b);
}

TEST_CASE("content beyond 4 GB is refused without allocating") {
    LogCapture cap;
    // A small block that claims a huge capacity: the refusal must never touch the data.
    _DynaBuf* b = static_cast<_DynaBuf*>(malloc(1024));
    b->capacity = 0xFFFFFC00u;
    b->length = 0xFFFFFC00u;
    CHECK(DynaBufReserve(b, 0x400) == b);
    CHECK(b->capacity == 0xFFFFFC00u);
    CHECK(cap.contains("Attempt to reserve more than 4GB (len 4294966272 require 1024)\n"));
    LogCapture::Clear();
    CHECK(DynaBufAppend(b, "x", 0x401) == b);
    CHECK(b->length == 0xFFFFFC00u);
    CHECK(cap.contains("Attempt to reserve more than 4GB"));
    free(b);
}
