/*
 * Checks what the logging calls hand to the installed sink and what the client log writes to disk.
 * The level, the sink and the client log path are process-wide, so tests that change them put them
 * back. LogCapture collects delivered lines for reading back, while two tests set LogSink
 * themselves: once to null, once to a function that reports again from inside the sink.
 */
#include <catch2/catch.hpp>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "TempFolder.h"
#include "foundation/util/Log.h"

namespace {
// Copies the level when constructed, so it must be declared before the test assigns LogLevel. The
// destructor also runs when a failed REQUIRE throws out of the test.
struct LevelGuard {
    int32_t saved = LogLevel;
    ~LevelGuard() { LogLevel = saved; }
};

int g_formatted = 0;
const char* Counted() {
    ++g_formatted;
    return "x";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST_CASE("level prefixes and the level filter") {
    LogCapture cap;
    LevelGuard lg;
    LogLevel = 5;
    struct {
        int level;
        const char* expect;
    } cases[] = {{0, "Error: m"}, {1, "Warn:  m"}, {2, "Info:  m"}, {3, "Debug: m"},
                 {4, "Trace: m"}, {5, "Trace: m"}, {-1, "m"},       {-100, "m"}};
    for (auto c : cases) {
        // Without this, lines from earlier rounds would pile up and the size check would fail from
        // the second case on.
        LogCapture::Clear();
        LogPrint(c.level, "%s", "m");
        REQUIRE(cap.lines().size() == 1);
        CHECK(cap.lines()[0] == c.expect);
    }
    LogCapture::Clear();
    // A message passes when its level is not above LogLevel: with 2, levels 3, 5 and 6 are
    // dropped, while 2 and the negative -3 arrive.
    LogLevel = 2;
    g_formatted = 0;
    LogPrint(3, "%s", Counted());  // arguments are evaluated, but nothing reaches the sink
    LogPrint(5, "detail");
    CHECK(cap.lines().empty());
    LogPrint(6, "beyond");  // above the level: filtered, not delivered without prefix
    CHECK(cap.lines().empty());
    LogPrint(-3, "negative");
    LogPrint(2, "info %d", 7);
    CHECK(cap.lines() == std::vector<std::string>{"negative", "Info:  info 7"});
}

TEST_CASE("long messages are delivered whole; the diagnostic buffer cuts at 1023") {
    LogCapture cap;
    LevelGuard lg;
    LogLevel = 2;
    std::string s17(17, 'a'), big(10000, 'b');
    LogPrint(0, "%s", s17.c_str());
    LogPrint(0, "%s", big.c_str());
    LogPrintRaw("%s|%d", big.c_str(), 5);
    DiagReport("%s", big.c_str());
    auto lines = cap.lines();
    REQUIRE(lines.size() == 4);
    CHECK(lines[0] == "Error: " + s17);
    CHECK(lines[1] == "Error: " + big);
    CHECK(lines[2] == big + "|5");
    CHECK(lines[3] == std::string(1023, 'b'));
}

TEST_CASE("without a sink everything is discarded") {
    LogSink = nullptr;
    LogPrint(0, "nobody %d", 1);
    LogPrintRaw("nobody");
    DiagReport("nobody");
    SUCCEED();
}

namespace {
int g_depth = 0;
std::vector<std::string> g_nested;
void ReportingSink(const char* text, int64_t length) {
    g_nested.push_back(std::string(text, size_t(length)));
    // The post-increment lets the outer call see 0 and report once more, while the nested call
    // sees 1 and ends the recursion. The text is stored first, which gives the order outer, inner.
    if (g_depth++ == 0) DiagReport("inner");
}
}  // namespace

TEST_CASE("a sink that reports again on its own thread does not deadlock") {
    g_depth = 0;
    g_nested.clear();
    LogSink = ReportingSink;
    DiagReport("outer");
    LogSink = nullptr;
    CHECK(g_nested == std::vector<std::string>{"outer", "inner"});
}

TEST_CASE("the sink is called from many threads at once") {
    LogCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if (i % 2)
                    LogPrint(0, "thread %d line %d with some padding to need growth", t, i);
                else
                    DiagReport("diag %d %d", t, i);
            }
        });
    for (auto& th : threads) th.join();
    auto lines = cap.lines();
    // 8 threads times 200 messages. The order between threads is not fixed, so just the count and
    // the prefixes are checked, after the joins and on the main thread.
    CHECK(lines.size() == 1600);
    for (auto& l : lines) CHECK((l.rfind("Error: thread ", 0) == 0 || l.rfind("diag ", 0) == 0));
}

TEST_CASE("client log file lines") {
    const TempFolder dir("kvlc-log");
    const std::string path = dir.file("client.log");

    SetClientLogFilePath(nullptr);
    LogToClientFile("nothing %d", 1);
    SetClientLogFilePath("");
    LogToClientFile("nothing %d", 2);
    CHECK(access(path.c_str(), F_OK) != 0);

    SetClientLogFilePath(path.c_str());
    CHECK(ClientLogFilePath() == path);
    LogToClientFile("hello %s", "world");
    LogToClientFile("%s", std::string(3000, 'z').c_str());
    std::string text = ReadFile(path);
    std::regex line1(R"(^\[\d{4}:\d{2}:\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] hello world\n)");
    CHECK(std::regex_search(text, line1));
    auto second = text.substr(text.find('\n') + 1);
    // 26 is the stamp with its brackets and the space after it: 1 + 10 + 1 + 12 + 1 + 1. The 3000
    // characters are cut to 1023, and the last 1 is the newline.
    CHECK(second.size() == 26 + 1023 + 1);

    SetClientLogFilePath("/nonexistent-folder/x/y.log");
    LogToClientFile("ignored");  // an unwritable path is ignored
    SetClientLogFilePath(nullptr);
}
