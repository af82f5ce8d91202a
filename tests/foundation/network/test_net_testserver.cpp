// The session socket against the project's session test server (tools/testserver), a second
// independent proxy manager: pinned TLS rounds, the learned root and an echo session.
#include <catch2/catch.hpp>

#include <chrono>
#include <thread>

#include "NetTestPeers.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelTls.h"
#include "foundation/streams/ZelDataInputStream.h"

namespace {

// Takes one flat value out of the server's log text without a JSON parser. The 3 added to the
// name's length covers its two quotes and the colon; then blanks and an opening quote are skipped,
// and the value ends at the next quote, comma or brace. So "port": 4433, gives 4433. A missing
// field gives an empty string, on which std::stoi would throw. Escapes and nested values are not
// handled.
std::string jsonField(const std::string& line, const std::string& name) {
    size_t at = line.find("\"" + name + "\":");
    if (at == std::string::npos) return std::string();
    size_t start = at + name.size() + 3;
    while (start < line.size() && (line[start] == ' ' || line[start] == '"')) ++start;
    size_t end = line.find_first_of("\",}", start);
    return line.substr(start, end - start);
}

}  // namespace

TEST_CASE("session socket against the session test server", "[socket][testserver]") {
    TempFolder dir;
    WriteFile(dir.file("script.json"),
              std::string("{\"root_name\": \"") + kTlsServiceRootName + "\", \"session\": \"echo\"}");
    std::string log = dir.file("server.log");
    PeerProcess server({KVLC_PYTHON3, KVLC_TESTSERVER, "--script", dir.file("script.json"), "--tls-flags", "1"}, log);
    std::string line;
    // Waits up to 250 times 40 ms, about ten seconds, for the server to log its certificate
    // fingerprint; the port is taken from the same text.
    for (int i = 0; i < 250 && line.find("certfp") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        line = ReadFile(log);
    }
    REQUIRE(line.find("certfp") != std::string::npos);
    int port = std::stoi(jsonField(line, "port"));
    std::string pin = jsonField(line, "certfp");
    // 64 hexadecimal digits are the 32 bytes of a SHA-256 digest.
    REQUIRE(pin.size() == 64);

    ShutdownTlsContext();
    InitTlsContext(pin.c_str());
    ResetProxyList();
    std::vector<std::string> info;
    ZelSocketCallbacks callbacks;
    callbacks.info = [&](const std::string& t) { info.push_back(t); };
    // Refusing every certificate question means the connection can only succeed through the pin,
    // not through a user's consent.
    callbacks.security = [](X509*, const std::string&) { return false; };
    {
        // The inner scope destroys the socket, and its TLS connection with it, before the TLS
        // layer is shut down below.
        ZelSocket s(SocketAddress("localhost", static_cast<uint16_t>(port)), "node=1;token=abc", 5, 0, 0, callbacks);
        CHECK(s.tlsMode == 1);
        REQUIRE(s.tlsConnection() != nullptr);
        s.outputStream()->write("echo me", 7);
        char back[7];
        ZelDataInputStream in(s.inputStream());
        // The echo may arrive in several pieces, so a single read would not be enough.
        in.readFully(back, 7);
        CHECK(std::string(back, 7) == "echo me");
    }
    CHECK(TlsRememberedRoot() != nullptr);
    ShutdownTlsContext();
}
