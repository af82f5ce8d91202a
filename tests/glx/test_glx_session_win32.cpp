// GLX requests end to end under Wine: the session test server's GLX module sends message-100
// bodies (either byte order, compressed or not) over a real session; the client's entry answers
// with minor-51 replies, which the test unpacks from what the server recorded.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "../foundation/Thrown.h"
#include "GlxFixture.h"
#include "HandlerTable.h"
#include "SessionTestPeer.h"
#include "TempFolder.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/SettingsStore.h"
#include "glx/GlxRequestEntry.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"

// Runs a whole session against a scripted test server and checks the GLX replies the client sends
// back. The test writes a JSON script, starts the peer with it, connects, negotiates, and gives
// the transport to a dispatcher, whose session passes message 100 to HandleGlxRequest. The peer
// records what it receives; the test picks out the requests with minor 51, and Unpack turns them
// back into header and body. The handler table, settings, connection flag and GL recorder are
// global, so they must be set up before the session starts.
void InstallDesktopMachineReader();

using namespace glxtest;
using namespace kvlc::glx;

namespace {

struct Unpacked {
    uint16_t client;
    bool compressed;
    std::vector<uint8_t> header, body;
};

// A minor-51 request: prefix (form, client index), the 32-byte header, the body (inflated).
Unpacked Unpack(const TestPeerRequest& r, bool swapped) {
    const auto* b = reinterpret_cast<const uint8_t*>(r.bytes.data()) + 4;  // after the request header
    size_t n = r.bytes.size() - 4;
    // Four prefix bytes and the 32-byte header; the reads below depend on at least that much.
    REQUIRE(n >= 36);
    Unpacked u;
    // The prefix is little-endian whatever the byte order of the GLX client, unlike the header
    // after it.
    u.client = uint16_t(b[2] | b[3] << 8);
    // Forms from 8 up mean a compressed body, and the excess over 8 is the number of padding bytes
    // at its end: form 10 has two to drop before inflating.
    u.compressed = b[1] >= 8;
    u.header.assign(b + 4, b + 36);
    // The length field sits 4 bytes into the header, in the client's order, and counts 4-byte
    // units: 4 means 16 bytes.
    uint32_t length = GlxRead32(b + 8, swapped) * 4;
    std::vector<uint8_t> data(b + 36, b + n);
    if (u.compressed) {
        data.resize(data.size() - (b[1] - 8));
        data = Inflate(data, length);
    }
    // Cuts off whatever follows the stated length, such as padding of an uncompressed body.
    data.resize(length);
    u.body = data;
    return u;
}

// Gives two lower-case digits per byte, high half first, so 0x3F becomes "3f".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : bytes) s += {d[c >> 4], d[c & 15]};
    return s;
}

}  // namespace

TEST_CASE_METHOD(GlxFixture, "GLX requests from the session are answered with minor-51 replies") {
    ErrorReportingEnabled.store(false);
    ConnectionLost.store(false);
    TestHandlersReset();
    SettingsResetForTest();
    const TempFolder temp("kvlc-session");
    const std::string folder = temp.path;
    // The folder is a Unix path, which the Windows call reaches through drive Z:, by default
    // Wine's name for the root directory.
    CreateDirectoryA(("Z:" + folder + "/cwd").c_str(), nullptr);
    SetSettingsDirectory((folder + "/cwd/").c_str());
    InstallDesktopMachineReader();

    // Client 3 is the index used throughout the script, and the tag must exist before the script
    // is put together, as three of its requests carry it.
    uint32_t tag = enterContext(3);
    TheRecorder().effect = [](const RecordedCall& call) {
        // 0x0BA2 is the 2978 that the script requests. The answers 0x10203040 to 0x10203043
        // consist of four different bytes, so a missing swap would show.
        if (call.name() == "glGetIntegerv" && call.args[0] == 0x0BA2)
            for (int k = 0; k < 4; ++k) call.pointer<int32_t>(1)[k] = 0x10203040 + k;
        if (call.name() == "glGenFramebuffersEXT")
            for (uint64_t k = 0; k < call.args[0]; ++k) call.pointer<uint32_t>(1)[k] = uint32_t(k + 1);
    };
    TestHandlers[100] = HandleGlxRequest;

    // QueryVersion (1.2: no pbuffers here), GetIntegerv from a byte-swapped client
    // in a compressed body, a Render request (no reply), and 400 framebuffer names through
    // VendorPrivateWithReply (1600 bytes of reply body: deflated).
    Bytes vertex;
    vertex.f32(1).f32(2).f32(3);
    // Of the four requests, sequence 19 gets no reply, hence the wait for three before the peer
    // drops the connection. The token has to equal the one in the session parameters.
    std::string script = R"({"tls_flags": 0, "session": "x11", "token": "tok", "settings": {"LogLevel": 1},
        "actions": [
          {"glx": {"client": 3, "sequence": 17, "minor": 7, "fields": [1, 4]}},
          {"glx": {"client": 3, "sequence": 18, "swapped": true, "compress": true, "minor": 117,
                   "fields": [)" +
                         std::to_string(tag) + R"(, 2978]}},
          {"glx": {"client": 3, "sequence": 19, "render": [[70, {"hex": ")" +
                         Hex(vertex.b) + R"("}]],
                   "tag": )" +
                         std::to_string(tag) + R"(}},
          {"glx": {"client": 3, "sequence": 20, "minor": 17, "fields": [1426, )" +
                         std::to_string(tag) + R"(, 400]}},
          {"wait": {"minor": 51, "count": 3}}, {"drop": "reset"}]})";
    SessionTestPeer peer;
    REQUIRE(peer.start(script));
    WQPTransport* transport = ConnectLoopback(peer.port);
    REQUIRE(transport);
    WQPSessionParams params;
    params.token = "tok";
    // The streams live inside the lambda, so they are gone before the dispatcher starts using the
    // transport. Thrown hands back the exception so that its details can go into the failure
    // message.
    auto failed = Thrown([&] {
        ZelDataOutputStream out(transport->output());
        ZelDataInputStream in(transport->input());
        NegotiateWithProxy(params, &out, &in);
    });
    if (failed)
        FAIL("the negotiation threw code " << failed->code() << " detail " << failed->detail() << " ("
                                           << failed->message() << ") at " << failed->sourceFile() << ":"
                                           << failed->line());
    REQUIRE(params.result == 0);
    auto* dispatcher = new ZelDispatcher(nullptr, transport);
    {
        // Ends a session that has not ended in time: the test fails instead of hanging.
        struct Watchdog {
            // Taken on the thread that runs the session, because WM_QUIT must be posted there.
            DWORD gui = GetCurrentThreadId();
            HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // Members are initialised in the order declared, and the new thread reads gui and
            // done, so the thread has to come last.
            HANDLE thread = CreateThread(nullptr, 0, Proc, this, 0, nullptr);
            static DWORD WINAPI Proc(void* self) {
                auto* w = static_cast<Watchdog*>(self);
                if (WaitForSingleObject(w->done, 60000) == WAIT_TIMEOUT) {
                    // Set before the message is posted, so the woken thread finds the flag already
                    // true.
                    ConnectionLost.store(true);
                    PostThreadMessageW(w->gui, WM_QUIT, 0, 0);
                }
                return 0;
            }
            ~Watchdog() {
                // Ends the wait early, then joins the thread before closing the handles it uses;
                // this also holds if the session throws.
                SetEvent(done);
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
                CloseHandle(done);
            }
        } watchdog;
        CHECK(dispatcher->runSession(params));
    }
    delete dispatcher;

    std::vector<TestPeerRequest> replies;
    for (const TestPeerRequest& r : peer.requests())
        if (r.minor == 51) replies.push_back(r);
    INFO("requests " << peer.requests().size());
    // Ends the test here on a wrong count, since the replies are indexed below in the order they
    // were sent.
    REQUIRE(replies.size() == 3);

    Unpacked version = Unpack(replies[0], false);
    CHECK(version.client == 3);
    CHECK(version.header[0] == 1);
    CHECK(GlxRead16(version.header.data() + 2, false) == 17);
    // Major version 1 at offset 8 and minor version 2 at offset 12.
    CHECK(GlxRead32(version.header.data() + 8, false) == 1);
    CHECK(GlxRead32(version.header.data() + 12, false) == 2);

    Unpacked integers = Unpack(replies[1], true);
    CHECK(integers.header[0] == 1);
    CHECK(GlxRead16(integers.header.data() + 2, true) == 18);
    CHECK(GlxRead32(integers.header.data() + 12, true) == 4);
    REQUIRE(integers.body.size() == 16);
    // The last of the four integers, read in the client's byte order from bytes 12 to 15.
    CHECK(GlxRead32(integers.body.data() + 12, true) == 0x10203043);

    Unpacked names = Unpack(replies[2], false);
    CHECK(names.compressed);
    REQUIRE(names.body.size() == 1600);
    // The names run from 1 to 400, so the last one, at byte 1596, shows that the whole body
    // survived compression.
    CHECK(GlxRead32(names.body.data() + 4 * 399, false) == 400);

    // The Render request reached GL on the notifier thread.
    bool drew = false;
    for (const RecordedCall& c : TheRecorder().calls)
        drew = drew || (c.name() == "glVertex3fv" && c.pointer<float>(0)[2] == 3.0f);
    CHECK(drew);

    TestHandlersReset();
    free(MorvoPendingReply.body);
    // The pending reply is global; a null pointer keeps later code from freeing the same block
    // twice.
    MorvoPendingReply.body = nullptr;
    SettingsResetForTest();
    ConnectionLost.store(false);
}
