// The sound server's configuration text and daemon command line.
#include <catch2/catch.hpp>

#include "media/SoundServer.h"

TEST_CASE("The daemon's native protocol listens on loopback with cookie authentication") {
    // The cookie path sits in single quotes inside the module argument, so its backslashes come
    // out doubled and its apostrophe gets a backslash. The ini path stands in plain double quotes
    // and keeps single backslashes.
    const std::string args = SoundServerArguments("C:\\work\\PulseAudio.ini", 4, 4713, "C:\\work dir\\it's.cookie");
    CHECK(args ==
          " --disable-shm --use-pid-file=0 -n -F \"C:\\work\\PulseAudio.ini\" --log-target=stderr --log-level=4"
          " --load=\"module-native-protocol-tcp listen=127.0.0.1 port=4713 auth-anonymous=0 auth-cookie-enabled=1"
          " auth-cookie='C:\\\\work dir\\\\it\\'s.cookie'\"");
    CHECK(SoundServerConfigText().find("auth-anonymous") == std::string::npos);
    // The terminating NUL is counted in the text's length, so it is its last character.
    CHECK(SoundServerConfigText().back() == '\0');
}

TEST_CASE("A port outside 1..65535 becomes 4713") {
    const int32_t cases[][2] = {{0, 4713}, {70000, 4713}, {-1, 4713}, {1, 1}, {65535, 65535}, {4714, 4714}};
    for (const auto& c : cases) {
        INFO(c[0]);
        CHECK(SoundServerPort(c[0]) == c[1]);
    }
}
