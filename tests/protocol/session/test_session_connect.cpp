#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "foundation/util/LibraryException.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

struct Recorder {
    int attempts = 0;
    std::vector<int> sleeps;
    std::vector<int> shownAttempts;
    std::string message;
    bool dialogStarted = false;
    bool fatal = false;
    int32_t failCode = LibraryException::ConnectFailed;

    SessionConnectHooks hooks() {
        SessionConnectHooks h;
        h.open = [this](int) -> WQPTransport* {
            ++attempts;
            throw new LibraryException(failCode, "host:1", __FILE__, __LINE__);
        };
        h.sleep = [this](int s) { sleeps.push_back(s); };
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
    CHECK(r.attempts == 91);
    REQUIRE(r.sleeps.size() == 1 + 90);  // the first pause before connecting, then one per failure
    CHECK(r.sleeps[0] == 1);
    for (size_t i = 1; i <= 60; ++i)
        CHECK(r.sleeps[i] == 1);
    for (size_t i = 61; i <= 90; ++i)
        CHECK(r.sleeps[i] == 15);
    CHECK(r.dialogStarted);
    CHECK(r.shownAttempts.front() == 2);
    CHECK(r.shownAttempts.back() == 91);
    CHECK(r.message == "\nFailed to reconnect after retrying for 90 seconds.");
}

TEST_CASE("a proxy-manager refusal is not retried") {
    Recorder r;
    r.failCode = LibraryException::ProxyManagerFailed;
    CHECK(OpenSessionSocketRetrying(60, "node.example", 5510, r.hooks()) == nullptr);
    CHECK(r.attempts == 1);
    CHECK(r.message == "Failed to negotiate with Proxy Manager: node.example:5510.\n"
                       "\nThe session no longer exists. Failed to reconnect.");
}

TEST_CASE("without automatic reconnection the first failure is fatal") {
    Recorder r;
    CHECK(OpenSessionSocketRetrying(0, "host", 5510, r.hooks()) == nullptr);
    CHECK(r.attempts == 1);
    CHECK(r.fatal);
    CHECK(r.sleeps.empty());
}

TEST_CASE("the dispatcher connects to its connection record's address with the launch's connect text") {
    ZelDispatcher dispatcher(nullptr, nullptr);
    LaunchingInfo().cookie = "cookie";
    LaunchingInfo().autoTimeout = 0;
    std::vector<std::string> fatal;
    SessionConnectHooks hooks;
    hooks.sleep = [](int) {};
    hooks.fatal = [&](LibraryException* e) {
        fatal.push_back(e->message());
        delete e;
    };
    WQConnInfo record;
    record.hostName = "127.0.0.1";
    record.port = 1;  // nothing listens there
    CHECK(dispatcher.connect(record, hooks) == nullptr);
    CHECK(dispatcher.sessionSocket == nullptr);
    CHECK(dispatcher.connInfo.hostName == "127.0.0.1");
    CHECK(dispatcher.connInfo.port == 1);
    CHECK(fatal.size() == 1);
    int32_t send = -1, receive = -1;
    ReadSessionSocketBufferSizes(&send, &receive);  // no reader installed in a portable program
    CHECK(send == 0);
    CHECK(receive == 0);
}
