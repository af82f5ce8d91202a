// The ping thread's target: IPv4 whenever the name has an IPv4 address, IPv6 only without one.
#include <catch2/catch.hpp>

#include <cstring>

#include "shell/PingThread.h"

TEST_CASE("the ping target prefers IPv4", "[ping]") {
    const PingTarget v4 = ResolvePingTarget("127.0.0.1");
    CHECK(v4.families == 1);
    CHECK(memcmp(v4.ipv4, "\x7f\x00\x00\x01", 4) == 0);

    const PingTarget v6 = ResolvePingTarget("::1");
    CHECK(v6.families == 2);
    const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    CHECK(memcmp(v6.ipv6, loopback, 16) == 0);

    // A name with both families: the IPv4 address is the target whatever the order of results.
    const PingTarget both = ResolvePingTarget("localhost");
    CHECK((both.families & 1) == 1);
    CHECK(memcmp(both.ipv4, "\x7f\x00\x00\x01", 4) == 0);

    CHECK(ResolvePingTarget("").families == 0);
    CHECK(ResolvePingTarget(nullptr).families == 0);
}
