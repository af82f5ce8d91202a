/*
 * Checks the plain socket streams over a local socket pair: partial writes, skipping, blocking and
 * non-blocking reads, a closed peer and unusable descriptors. The test closes the descriptors
 * itself.
 */
#include <catch2/catch.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/network/ZelSocketStreams.h"

#include "../Thrown.h"

TEST_CASE("socket streams: data, would-block, end and failures", "[streams]") {
    int pair[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    ZelSocketInputStream in(pair[0]);
    ZelSocketOutputStream out(pair[1]);

    in.setNonBlocking(true);
    char buf[16];
    // Zero means no data yet, while the end of the stream is -1, so callers must tell the two
    // apart.
    CHECK(in.read(buf, sizeof buf) == 0);  // would block
    CHECK_FALSE(in.waitReadable(0));

    // Offset 2 and length 6 select "234567".
    out.write("0123456789", 2, 6);
    CHECK(in.waitReadable(1));
    CHECK(in.read(buf, sizeof buf) == 6);
    CHECK(std::string(buf, 6) == "234567");

    std::string big(1000, 'x');
    out.write(big.data(), static_cast<uint32_t>(big.size()));
    out.write(big.data(), 0);
    CHECK(in.skip(600) == 600);
    // Of the 1000 bytes 400 are left. Blocking mode keeps the loop below from spinning on zero
    // results.
    in.setNonBlocking(false);
    uint32_t rest = 0;
    while (rest < 400) rest += static_cast<uint32_t>(in.read(buf, sizeof buf));
    CHECK(rest == 400);

    close(pair[1]);
    CHECK(in.read(buf, sizeof buf) == -1);  // the peer closed
    CHECK(in.skip(10) == 0);
    close(pair[0]);

    // Writing to a socket whose peer is gone throws code 5; so does reading a socket that is not one.
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    close(pair[0]);
    // The exception can only arrive if the write does not raise SIGPIPE, whose default action ends
    // the process.
    CHECK(ThrownCode([&] { ZelSocketOutputStream(pair[1]).write("x", 1); }) == 5);
    close(pair[1]);
    int notSocket[2];
    REQUIRE(pipe(notSocket) == 0);
    CHECK(ThrownCode([&] {
              char b[4];
              ZelSocketInputStream(notSocket[0]).read(b, 4);
          }) == 5);
    close(notSocket[0]);
    close(notSocket[1]);
}
