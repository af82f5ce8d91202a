// Outside texts of the network layer: HTTP proxy answers read from a socket, and the wildcard
// matchers of the routing file and the proxy bypass list.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/network/HttpProxyTunnel.h"
#include "foundation/network/ServerProbe.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelSocksDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find('\n');
    std::string pattern = text.substr(0, split);
    std::string host = split == std::string::npos ? std::string() : text.substr(split + 1);
    pattern = pattern.c_str();  // the matchers take C texts
    host = host.c_str();
    SocksPatternMatch(pattern.c_str(), host.c_str());
    ProxyBypassMatch(pattern.c_str(), host.c_str());
    IsSocksCommentLine(text.c_str());
    std::string answer;
    ProxyFromManualSetting(host, pattern, &answer);
    ProxyAnswerFromSystem(host, pattern);

    // The proxy's answer to a CONNECT, as the socket delivers it.
    int pair[2];
    if (size < 60000 && socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
        if (write(pair[1], data, size) == static_cast<ssize_t>(size)) {
            shutdown(pair[1], SHUT_WR);
            HttpConnectThrough(pair[0], "host:1", "user:password", 1);
        }
        close(pair[0]);
        close(pair[1]);
    }
    return 0;
}
