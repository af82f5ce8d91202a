// One Catch2 main for both worlds (under winelib, the narrow main is the program's entry). Win32
// test programs end through EndProcess once Catch has reported, so that the libraries' exit work
// cannot turn a passed run into a SIGKILL; native ones return (the sanitizers' exit checks run).
//
// Given its time-out in KVLC_TEST_TIMEOUT (seconds, set by the build for the test command), a
// program prints the test case and sections it is in and its last check shortly before the test
// runner would end it without a word, then ends with status 1.
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef KVLC_TEST_END_PROCESS
#include "foundation/util/ProcessEnd.h"
#endif

namespace {

// Where the run is: written by Catch's thread, read by the watchdog.
std::mutex StepLock;
std::vector<std::string> Steps;  // the test case, then its open sections
std::atomic<const char*> LastCheckFile{nullptr};
std::atomic<std::size_t> LastCheckLine{0};

struct StepListener : Catch::TestEventListenerBase {
    using TestEventListenerBase::TestEventListenerBase;
    void sectionStarting(Catch::SectionInfo const& info) override {
        std::lock_guard<std::mutex> hold(StepLock);
        Steps.push_back(info.name);
    }
    void sectionEnded(Catch::SectionStats const& stats) override {
        std::lock_guard<std::mutex> hold(StepLock);
        if (!Steps.empty()) Steps.pop_back();
    }
    bool assertionEnded(Catch::AssertionStats const& stats) override {
        LastCheckFile = stats.assertionResult.getSourceInfo().file;
        LastCheckLine = stats.assertionResult.getSourceInfo().line;
        return true;
    }
};

void StartWatchdog() {
    const char* value = std::getenv("KVLC_TEST_TIMEOUT");
    const long timeout = value ? std::atol(value) : 0;
    if (timeout <= 30) return;
    const long left = timeout - std::max(10L, timeout / 20);
    std::thread([left] {
        std::this_thread::sleep_for(std::chrono::seconds(left));
        std::string where;
        {
            std::lock_guard<std::mutex> hold(StepLock);
            for (const auto& s : Steps) where += (where.empty() ? "\"" : " / \"") + s + "\"";
        }
        std::fflush(nullptr);
        std::fprintf(stderr, "\ntime-out: after %ld s the test was still waiting in %s", left,
                     where.empty() ? "no test case" : where.c_str());
        if (const char* file = LastCheckFile.load())
            std::fprintf(stderr, " (last check at %s:%zu)", file, LastCheckLine.load());
        std::fprintf(stderr, "\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }).detach();
}

}  // namespace

CATCH_REGISTER_LISTENER(StepListener)

int main(int argc, char* argv[]) {
    StartWatchdog();
    const int result = Catch::Session().run(argc, argv);
#ifdef KVLC_TEST_END_PROCESS
    EndProcess(result);
#else
    return result;
#endif
}
