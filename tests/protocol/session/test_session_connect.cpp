/*
 * Checks how the session socket is opened, retried, cancelled and given up. The first tests call
 * OpenSessionSocketRetrying directly with a Recorder, whose hooks fail the attempts and note
 * pauses, texts and dialogs, so long retry runs need neither a network nor real waiting. The later
 * tests construct a ZelDispatcher, which connects inside its constructor, using the process-wide
 * launch information and hooks. These must therefore be set before the dispatcher is built, and
 * LaunchFixture puts them back afterwards. Successful connections and the scripted refusal use a
 * ProxyManagerPeer on the local machine.
 */
#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>

#include "../../foundation/network/NetTestPeers.h"
#include "../../foundation/network/ProxyManagerPeer.h"
#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelTls.h"
#include "foundation/util/LibraryException.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/WQPSocketTransport.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"

namespace {

struct Recorder {
    int attempts = 0;
    std::vector<int> sleeps;
    std::vector<int> shownAttempts;
    std::string message;
    bool dialogStarted = false;
    bool fatal = false;
    // -1 means that the hook was not called, which a real limit of 0 could not express.
    int switchLimit = -1;
    std::vector<std::string> texts, addresses;
    // What the open hook throws. A test changes these two before the call to choose the kind of
    // failure.
    int32_t failCode = LibraryException::ConnectFailed;
    int32_t failDetail = 0;

    // The hooks capture this, so the Recorder has to stay in place and outlive whatever holds
    // them.
    SessionConnectHooks hooks() {
        SessionConnectHooks h;
        // Counts first and then throws, so attempts includes the failed ones. The exception passes
        // to the caller as a pointer, and the fatal hook below deletes it when it ends there.
        h.open = [this](int) -> WQPTransport* {
            ++attempts;
            throw new LibraryException(failCode, "host:1", __FILE__, __LINE__, failDetail);
        };
        // Only notes the length and returns, which lets a run of 91 attempts finish at once.
        h.sleep = [this](int s) { sleeps.push_back(s); };
        h.switchDesktop = [this](int32_t limit) { switchLimit = limit; };
        h.setConnectionText = [this](const std::string& t) { texts.push_back(t); };
        h.setReconnectMessage = [this](const std::string& t) { addresses.push_back(t); };
        h.startDialog = [this] { dialogStarted = true; };
        h.showAttempt = [this](int n) { shownAttempts.push_back(n); };
        h.showMessage = [this](const std::string& t) {
            message = t;
            return false;
        };
        h.fatal = [this](LibraryException* e) {
            fatal = true;
            delete e;
        };
        return h;
    }
};

}  // namespace

TEST_CASE("a server that never answers is retried until the time-out runs out") {
    Recorder r;
    CHECK(OpenSessionSocketRetrying(90, "host", 5510, r.hooks()) == nullptr);
    // Because the pauses take no time here, the run is bounded by counting: a limit of 90 gives 91
    // attempts with 90 pauses between them, one second after each of the first 60 failures and 15
    // after each of the other 30.
    CHECK(r.attempts == 91);
    REQUIRE(r.sleeps.size() == 1 + 90);  // the first pause before connecting, then one per failure
    CHECK(r.sleeps[0] == 1);
    for (size_t i = 1; i <= 60; ++i) CHECK(r.sleeps[i] == 1);
    for (size_t i = 61; i <= 90; ++i) CHECK(r.sleeps[i] == 15);
    CHECK(r.dialogStarted);
    CHECK(r.switchLimit == 90);
    // The first attempt is not announced, so the numbers shown run from 2 to 91.
    CHECK(r.shownAttempts.front() == 2);
    CHECK(r.shownAttempts.back() == 91);
    CHECK(r.message == "\nFailed to reconnect after retrying for 90 seconds.");
}

TEST_CASE("a proxy-manager refusal is not retried") {
    Recorder r;
    r.failCode = LibraryException::ProxyManagerFailed;
    CHECK(OpenSessionSocketRetrying(60, "node.example", 5510, r.hooks()) == nullptr);
    // The limit of 60 would allow more attempts; the exception's code alone stops the loop. The
    // message then joins the reason for the refusal to the closing text.
    CHECK(r.attempts == 1);
    CHECK(r.message ==
          "Failed to negotiate with Proxy Manager: node.example:5510.\n"
          "\nThe session no longer exists. Failed to reconnect.");
}

TEST_CASE("a refused certificate ends the attempts at once, with or without automatic reconnection") {
    // 0 would normally send the first failure to the fatal hook and 60 would normally retry it, so
    // both ways have to make an exception for a refused certificate.
    for (int32_t autoTimeout : {0, 60}) {
        INFO("auto time-out " << autoTimeout);
        Recorder r;
        r.failCode = LibraryException::TlsFailed;
        r.failDetail = kTlsCertificateRefused;
        CHECK(OpenSessionSocketRetrying(autoTimeout, "node.example", 5510, r.hooks()) == nullptr);
        CHECK(r.attempts == 1);
        // The warning told the user: no further box, no final text, no reconnection dialog.
        CHECK_FALSE(r.fatal);
        CHECK(r.message.empty());
        CHECK_FALSE(r.dialogStarted);
    }
    // Another TLS failure is retried as before.
    Recorder other;
    other.failCode = LibraryException::TlsFailed;
    // The code is the same as above and only the detail differs, so the decision must rest on the
    // detail. Testing the code alone would give up on failures that can pass.
    other.failDetail = 168;
    CHECK(OpenSessionSocketRetrying(3, "node.example", 5510, other.hooks()) == nullptr);
    CHECK(other.attempts > 1);
}

TEST_CASE("without automatic reconnection the first failure is fatal") {
    Recorder r;
    CHECK(OpenSessionSocketRetrying(0, "host", 5510, r.hooks()) == nullptr);
    CHECK(r.attempts == 1);
    CHECK(r.fatal);
    // Even the one-second pause before the first connection belongs to automatic reconnection and
    // is left out here.
    CHECK(r.sleeps.empty());
    CHECK(r.switchLimit == -1);  // no desktop switch without automatic reconnection
}

TEST_CASE("a cancelled reconnection stops at once, without a final text") {
    // Counts its destruction in an int that outlives it, so the test can see whether a connection
    // that arrived too late was released.
    struct Counted : WQPTransport {
        int* deleted;
        explicit Counted(int* d) : deleted(d) {}
        ~Counted() override { ++*deleted; }
        ZelInputStream* input() override { return nullptr; }
        ZelOutputStream* output() override { return nullptr; }
        void shutdown() override {}
    };
    struct Case {
        const char* what;
        int cancelAfterAttempts;  // the user cancels while this attempt runs
        bool connects;            // that attempt succeeds
        int attempts;
    };
    // In the second row attempt 1 is refused and attempt 2 connects although the user has
    // cancelled meanwhile; the result is still null and the new transport is deleted once.
    const Case cases[] = {
        {"during the third refused attempt", 3, false, 3},
        {"while an attempt connects", 2, true, 2},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        Recorder r;
        bool cancelled = false;
        int deleted = 0;
        SessionConnectHooks hooks = r.hooks();
        hooks.open = [&](int) -> WQPTransport* {
            // Sets the flag inside the attempt, as happens when the user cancels while a
            // connection is being opened. The loop can therefore notice it only after open has
            // returned or thrown.
            if (++r.attempts == c.cancelAfterAttempts) cancelled = true;
            if (c.connects && cancelled) return new Counted(&deleted);
            throw new LibraryException(LibraryException::ConnectFailed, "host:1", __FILE__, __LINE__);
        };
        hooks.cancelled = [&] { return cancelled; };
        CHECK(OpenSessionSocketRetrying(90, "host", 5510, hooks) == nullptr);
        CHECK(r.attempts == c.attempts);
        CHECK(deleted == (c.connects ? 1 : 0));
        CHECK(r.message.empty());
    }
}

// The launch information and the process-wide hooks of one test, restored after it.
struct LaunchFixture {
    LaunchFixture() {
        signal(SIGPIPE, SIG_IGN);  // the test peer may write to a connection the client closed
        // Cleared before the test as well as after it, so the launch values are the defaults
        // unless the test sets them.
        LaunchingInfo() = MorvLaunchingInfo();
        SetSessionPeerAddressText("");
    }
    ~LaunchFixture() {
        LaunchingInfo() = MorvLaunchingInfo();
        SetSessionConnectHooks(SessionConnectHooks());
        SetSessionPlatformHooks(SessionPlatformHooks());
        SetCredentialPromptDialog(nullptr);
    }
};

// Puts the host into the credentials, so a test can tell that its host name reached the dialog.
bool TestDialog(const std::string& host, std::string* credentials) {
    *credentials = "user:" + host;
    return true;
}

TEST_CASE_METHOD(LaunchFixture, "the dispatcher opens its session socket from the connection record") {
    TempFolder dir;
    TestCerts certs(dir);
    // The context is taken down and built again around setting SSL_CERT_FILE, so that the new one
    // accepts the peer's certificate, issued under the test's own root.
    ShutdownTlsContext();
    setenv("SSL_CERT_FILE", certs.rootCert.c_str(), 1);
    InitTlsContext(nullptr);
    LaunchingInfo().cookie = "node=1;token=t";
    struct Case {
        const char* what;
        std::string payload18;  // the TLS flags of the proxy manager's reply
        bool tls;
    };
    // The two replies differ only in bit 0x02 (0x04 against 0x06), and only the second is expected
    // to give a TLS session.
    for (const Case& c : {Case{"plain", std::string(1, '\x04'), false}, Case{"TLS", std::string(1, '\x06'), true}}) {
        SECTION(c.what) {
            ProxyManagerScript script;
            script.payload18 = c.payload18;
            ProxyManagerPeer peer(certs.serverCert, certs.serverKey, script);
            Recorder r;
            LaunchingInfo().autoTimeout = 30;
            SetSessionConnectHooks(r.hooks());
            // Not known yet: resolved from the host name on the first attempt.
            const WQConnInfo record("localhost", uint16_t(peer.port));
            // Connects before the constructor returns, so the checks can follow directly. The
            // record holds only a name, and the address found for it is read from the dispatcher's
            // connInfo.
            ZelDispatcher dispatcher(nullptr, record);
            REQUIRE(dispatcher.sessionSocket != nullptr);
            CHECK(dispatcher.socketMode == c.tls);
            CHECK(dispatcher.chunkBuffer != nullptr);
            CHECK(dispatcher.connInfo.hostName == "localhost");
            CHECK(dispatcher.connInfo.port() == peer.port);
            CHECK(dispatcher.connInfo.address->isValid());
            CHECK(r.attempts == 0);  // the recorder's open is replaced by the real one
            REQUIRE(r.texts.size() == 1);
            CHECK(r.texts[0] == "localhost:" + std::to_string(peer.port));
            CHECK(r.addresses == std::vector<std::string>{"127.0.0.1"});
            CHECK(SessionPeerAddressText() == "127.0.0.1");
            ZelSocket* socket = TransportSocket(dispatcher.sessionSocket);
            REQUIRE(socket);
            int noDelay = 0;
            socklen_t length = sizeof noDelay;
            // Asks the system and not the class, so the option is known to be set on the real
            // socket. Any value other than zero counts as on.
            REQUIRE(getsockopt(int(socket->handle()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0);
            CHECK(noDelay != 0);
            // The launch cookie has to reach the proxy manager unchanged as the connect string.
            CHECK(peer.seen().connectString == "node=1;token=t");
        }
    }
    ShutdownTlsContext();
}

TEST_CASE_METHOD(LaunchFixture, "a proxy-manager refusal on the first attempt is final") {
    TempFolder dir;
    TestCerts certs(dir);
    ShutdownTlsContext();
    setenv("SSL_CERT_FILE", certs.rootCert.c_str(), 1);
    InitTlsContext(nullptr);
    ProxyManagerScript script;
    // Makes the scripted peer refuse the request after a real connection, unlike the Recorder
    // tests, where the failure is thrown by the hook.
    script.status27 = 44;
    ProxyManagerPeer peer(certs.serverCert, certs.serverKey, script);
    Recorder r;
    LaunchingInfo().cookie = "node=1;token=t";
    LaunchingInfo().autoTimeout = 60;
    SetSessionConnectHooks(r.hooks());
    WQConnInfo record("127.0.0.1", uint16_t(peer.port));
    ZelDispatcher dispatcher(nullptr, record);
    CHECK(dispatcher.sessionSocket == nullptr);
    // The time-out of 60 allows retries, but the refusal ends the loop before the reconnection
    // dialog is due.
    CHECK_FALSE(r.dialogStarted);
    CHECK(r.texts.size() == 1);
    CHECK(r.message == "Failed to negotiate with Proxy Manager: 127.0.0.1:" + std::to_string(peer.port) +
                           ".\n\nThe session no longer exists. Failed to reconnect.");
    ShutdownTlsContext();
}

TEST_CASE_METHOD(LaunchFixture, "connecting without automatic reconnection reports a failure once") {
    std::vector<std::string> fatal;
    SessionConnectHooks hooks;
    hooks.fatal = [&](LibraryException* e) {
        fatal.push_back(e->message());
        delete e;
    };
    hooks.setConnectionText = [&](const std::string&) { FAIL("no connection text without automatic reconnection"); };
    SetSessionConnectHooks(hooks);
    const WQConnInfo record("255.255.255.255", 1);  // the broadcast address: refused at once
    ZelDispatcher dispatcher(nullptr, record);
    CHECK(dispatcher.sessionSocket == nullptr);
    // One entry in the list means one report. Its message is the address and port that were tried.
    CHECK(fatal == std::vector<std::string>{"255.255.255.255:1"});
    // Started at -1 so that the zeros below must have been written by the call.
    int32_t send = -1, receive = -1;
    ReadSessionSocketBufferSizes(&send, &receive);  // no registry in a portable program
    CHECK(send == 0);
    CHECK(receive == 0);
}

TEST_CASE_METHOD(LaunchFixture, "connecting installs the shell's credential dialog as the proxy prompt") {
    SessionConnectHooks hooks;
    hooks.fatal = [](LibraryException* e) { delete e; };
    SetSessionConnectHooks(hooks);
    // Empties the prompt first, so the one used below can only come from connecting.
    SetProxyCredentialPrompt(nullptr);
    std::string credentials;
    { ZelDispatcher dispatcher(nullptr, WQConnInfo("255.255.255.255", 1)); }
    // The prompt stays installed after the dispatcher is gone and looks for the dialog when it is
    // called: the same prompt fails now and succeeds once TestDialog is set, without another
    // connection.
    CHECK_FALSE(PromptForCredentials("proxy:3128", &credentials));  // no dialog: no credentials
    SetCredentialPromptDialog(TestDialog);
    CHECK(PromptForCredentials("proxy:3128", &credentials));
    CHECK(credentials == "user:proxy:3128");
}

std::vector<std::string> g_boxes;

TEST_CASE_METHOD(LaunchFixture, "a user-facing failure while connecting is shown and gives no socket") {
    SessionPlatformHooks ui;
    ui.messageBox = [](const char* text, bool information) {
        CHECK(information);
        g_boxes.push_back(text);
    };
    SetSessionPlatformHooks(ui);
    g_boxes.clear();
    LaunchingInfo().autoTimeout = 10;
    SessionConnectHooks hooks;
    hooks.sleep = [](int) {};
    // Throws from the middle of connecting. The exception must become a message box and a null
    // socket and not leave the dispatcher's constructor, which would end the test.
    hooks.setConnectionText = [](const std::string&) { throw ZelException("Cancelled by the user", 1000); };
    SetSessionConnectHooks(hooks);
    ZelDispatcher dispatcher(nullptr, WQConnInfo("127.0.0.1", 1));
    CHECK(dispatcher.sessionSocket == nullptr);
    CHECK(g_boxes == std::vector<std::string>{"Cancelled by the user"});
}
