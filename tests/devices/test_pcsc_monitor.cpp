// The PC/SC state's reader notifier against Debian's pcscd with no reader: its thread waits in the
// service, and a process that used it ends at once (the process-exit teardown cancels the wait).
#include <catch2/catch.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "PrivatePcscd.h"
#include "devices/PcscState.h"
#include "foundation/util/SettingsStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` in a child process that then ends through exit() (or _exit() with `quickEnd`): its
// exit code, and the seconds from the body's end to the process's end (-1 when it did not end
// within 10 seconds).
int RunChild(int (*body)(), double* exitSeconds, bool quickEnd = false) {
    int pipeFds[2];
    REQUIRE(pipe(pipeFds) == 0);
    const pid_t child = fork();
    if (child == 0) {
        const int code = body();
        char done = 1;
        (void)!write(pipeFds[1], &done, 1);
        if (quickEnd) _exit(code);  // as the program ends: no destruction
        exit(code);                 // process-exit teardown
    }
    char done = 0;
    (void)!read(pipeFds[0], &done, 1);
    const Clock::time_point bodyEnded = Clock::now();
    close(pipeFds[0]);
    close(pipeFds[1]);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            *exitSeconds = std::chrono::duration<double>(Clock::now() - bodyEnded).count();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    *exitSeconds = -1;
    return -1;
}

// Starts the PC/SC state's reader notifier and gives it time to wait in the service: 0 while it
// runs (with no reader the service reports no change; without a service it keeps looking).
int UseState() {
    SettingsSetInt("SmartCardInitWaitMs", 100);
    PcscState& state = GetPcscState();
    state.initOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return state.notifierRunning() ? 0 : 4;
}

int NeverUseState() { return 0; }

// The program's own end: it skips the runtime's destruction, so it stops the state itself. 0 when
// the notifier was stopped and the state left as it was made.
int UseStateThenStopAtExit() {
    const bool made = PcscStateMade();
    const int used = UseState();
    if (made || used != 0 || !PcscStateMade()) return 5;
    if (!StopPcscStateAtExit(10000)) return 6;
    if (GetPcscState().notifierRunning()) return 7;
    return 0;
}

// Without a use, the stop at the end makes no state.
int StopWithoutUse() {
    if (!StopPcscStateAtExit(10000) || PcscStateMade()) return 8;
    return 0;
}

}  // namespace

TEST_CASE("a process whose reader notifier waits in pcscd ends promptly", "[pcsc][peer]") {
    PrivatePcscd pcscd;
    REQUIRE(pcscd.up);
    double seconds = 0;
    CHECK(RunChild(UseState, &seconds) == 0);
    CHECK(seconds >= 0);
    CHECK(seconds < 20);  // a stuck wait would last until pcscd ends; a loaded machine takes seconds
    // A process that never used the state has none to tear down.
    CHECK(RunChild(NeverUseState, &seconds) == 0);
    CHECK(seconds >= 0);
}

TEST_CASE("a program that ends without destruction stops the notifier waiting in pcscd itself", "[pcsc][peer]") {
    PrivatePcscd pcscd;
    REQUIRE(pcscd.up);
    double seconds = 0;
    CHECK(RunChild(UseStateThenStopAtExit, &seconds, true) == 0);
    CHECK(RunChild(StopWithoutUse, &seconds, true) == 0);
}

TEST_CASE("without a PC/SC service the notifier keeps looking and the process still ends", "[pcsc]") {
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1);
    double seconds = 0;
    CHECK(RunChild(UseState, &seconds) == 0);
    CHECK(seconds >= 0);
    CHECK(seconds < 20);  // a stuck wait would last until pcscd ends; a loaded machine takes seconds
    CHECK(RunChild(UseStateThenStopAtExit, &seconds, true) == 0);
    unsetenv("PCSCLITE_CSOCK_NAME");
}
