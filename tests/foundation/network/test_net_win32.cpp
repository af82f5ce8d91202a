// Win32 world: the system's random numbers, adapter list, environment and proxy discovery.
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>

#include "foundation/network/NetPlatform.h"
#include "foundation/network/NetPlatformWin32.h"
#include "foundation/util/Utf8.h"

// Calls the Win32 services against the real machine, installing the platform first, and checks
// proxy discovery in a second case that expects a system with no proxy set.
TEST_CASE("network platform services of the system", "[win32]") {
    InstallWin32NetPlatform();

    unsigned char a[512] = {}, b[512] = {};
    REQUIRE(NetSystemRandom(a, sizeof a));
    REQUIRE(NetSystemRandom(b, sizeof b));
    // Two draws of 512 random bytes agree by chance only once in 2^4096, so equality means a
    // buffer was not filled or a draw was repeated.
    CHECK(memcmp(a, b, sizeof a) != 0);

    // 192.0.2.1 belongs to no adapter; the list itself can be read.
    uint32_t type = 12345;
    const unsigned char addr[4] = {192, 0, 2, 1};
    uint32_t ipv4;
    memcpy(&ipv4, addr, 4);
    CHECK(NetAdapterType(ipv4, &type) == 0);
    // A failed lookup must leave the output as it was.
    CHECK(type == 12345);

    NetPutEnv("KVL_PROXY", "proxy.example:3128");
    char16_t value[64] = {};
    std::u16string name = Utf8ToWide(std::string("KVL_PROXY"));
    DWORD n = GetEnvironmentVariableW(WideStr(name), reinterpret_cast<wchar_t*>(value), 64);
    CHECK(WideToUtf8(value, n) == "proxy.example:3128");

    CHECK(NetProgramName() == "test_net_win32.exe");
}

TEST_CASE("system proxy discovery without a configured proxy", "[win32]") {
    std::string proxy;
    CHECK_FALSE(DiscoverSystemProxy("https://node.invalid:5510/path", &proxy));
    CHECK(proxy.empty());
}
