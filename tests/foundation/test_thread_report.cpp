/*
 * Checks three things: the run-once life of a thread object, the lookup of launch language codes,
 * and the texts and log lines made from a LibraryException. The thread tests drive a small
 * subclass that stays in its run loop until told to stop. The message tests compare whole texts
 * from tables. Several tests change process-wide settings (the launch language,
 * LaunchWithoutConnectionParams, the string loader, ErrorReportingEnabled) and set them back at
 * their end, because later tests read the same ones.
 */
#include <catch2/catch.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/ZelThread.h"

namespace {
// Counts its runs and then stays in run() until release is set, so a test decides when the thread
// ends. Both fields are atomic because the test thread and the new thread touch them at the same
// time.
struct CountingThread : ZelThread {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    void run() override {
        runs++;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The order matters: run() leaves its loop only once release is true, so waiting first would
    // never return.
    void stop() override {
        release = true;
        waitFinished();
    }
};
}  // namespace

TEST_CASE("a thread object runs at most once") {
    CountingThread t;
    CHECK_FALSE(t.started());
    CHECK(t.waitFinished(0));  // never started: nothing to wait for
    t.start();
    // The second start comes while the first run is still going or about to begin; the count at
    // the end shows that it added no run.
    t.start();
    CHECK(t.started());
    CHECK(t.threadId != 0);
    // run() is still looping because release is false, so a 10 ms wait has to time out and return
    // false.
    CHECK_FALSE(t.waitFinished(10));
    t.stop();
    t.start();  // after the end: still nothing
    CHECK(t.runs == 1);
}

TEST_CASE("destroying a thread object that never started does not block") {
    CountingThread* t = new CountingThread;
    // A destructor that waited for a run that never began would hang the test here.
    delete t;
    SUCCEED();
}

TEST_CASE("launch language codes") {
    struct {
        const char* code;
        uint16_t id;
    } cases[] = {{"deu", 1031}, {"eng", 1033}, {"esp", 1034}, {"fra", 1036}, {"ita", 1040},
                 {"kor", 1042}, {"jpn", 1041}, {"twi", 1028}, {"chi", 2052}, {"FRA", 0},
                 {"fr", 0},     {"fras", 0},   {"", 0},       {nullptr, 0}};
    for (auto c : cases) {
        // A null code cannot be streamed as text, so the null row is shown as a word of its own.
        INFO((c.code ? c.code : "(null)"));
        CHECK(LanguageIdFromLang(c.code) == c.id);
    }
    SetLaunchLanguage("fra");
    char code[8];
    GetLaunchLanguage(code);
    CHECK(std::string(code) == "fra");
    // Null clears the stored code, which also keeps "fra" from reaching later tests.
    SetLaunchLanguage(nullptr);
    GetLaunchLanguage(code);
    CHECK(std::string(code).empty());
}

TEST_CASE("user messages by exception code") {
    // Code 4 stands here twice with the same host and detail; only noParams differs, and it alone
    // picks between the connection text and the reset question.
    struct {
        int code;
        int detail;
        const char* host;
        bool noParams;
        const char* text;
        uint32_t flags;
    } cases[] = {
        {1, 0, "", false, "Failed to start Windows sockets.\nOrvane Kolvix Client will now close.", 0},
        {2, 0, "", false, "Connection to the server has been lost.", 0x10},
        {3, 168, "h:5510", false,
         "Connection could not be established. \nFailed to initialize SSL/TLS connection to h:5510 (168).", 0},
        {4, 163, "h:5510", false, "Failed to connect to host  h:5510 (163).", 0},
        {4, 163, "h:5510", true, "A server reset will terminate all X clients.  Reset anyway?", 0},
        {5, 0, "", false, "Connection to the server has been lost.  ", 0x10},
        {6, 0, "", false, "Failed to open or read SOCKS configuration file.", 0},
        {7, 0, "s:1080", false, "Connection will be terminated.\nFailed to connect to SOCKS server at s:1080.", 0},
        {8, 0, "s:1080", false, "Connection could not be established.\nSOCKS server at s:1080 rejected connection.", 0},
        {9, 0, "", false, "Connection to the server has been lost.", 0},
        {10, 0, "", false, "Protocol error.  Connection to the server will be terminated.", 0x10},
        {11, 0, "", false, "Protocol error.  Connection to the server will be terminated.", 0x10},
        {12, 0, "", false, "You are not authorized to perform this operation.", 0},
        {13, 0, "", false, "An error occurred while reading from or writing to a file.", 0},
        {14, '+', "bob", false,
         "User bob is logged in to this node with exclusive access.  You may not connect to this node with exclusive "
         "access unless user bob terminates their session.",
         0},
        {14, ',', "bob", false, "Cannot login to the system. Please use a valid username and password.", 0},
        {14, 172, "pm:5510", false, "Failed to negotiate with Proxy Manager  pm:5510 (172).", 0},
        {0, 0, "", false, "An unrecognized error has occurred.", 0},
        {99, 0, "", false, "An unrecognized error has occurred.", 0},
    };
    for (auto c : cases) {
        INFO(c.code << " " << c.detail);
        LaunchWithoutConnectionParams = c.noParams;
        LibraryException e(c.code, c.host, "x.cpp", 1, c.detail);
        // 99 matches no row, so a call that left the flags unwritten would fail even where 0 is
        // expected.
        uint32_t flags = 99;
        CHECK(LibraryExceptionMessage(&e, &flags) == c.text);
        CHECK(flags == c.flags);
    }
    LaunchWithoutConnectionParams = false;

    // A host text is never taken as a format; long ones are cut at the buffer size.
    std::string longHost(600, 'h');
    // Well over 600 characters go in and 255 come out. The null flags pointer shows that a caller
    // may leave the flags out.
    LibraryException e7(7, (longHost + "%s%n").c_str(), "x.cpp", 1);
    CHECK(LibraryExceptionMessage(&e7, nullptr).size() == 255);
    LibraryException e3(3, "%n%s", "x.cpp", 1, 5);
    CHECK(LibraryExceptionMessage(&e3, nullptr).find("to %n%s (5)") != std::string::npos);
}

TEST_CASE("translated texts with unexpected conversions fall back to English") {
    // Id 191 serves exception code 4 and id 186 code 7. An empty text means that there is no
    // translation for the id.
    SetExceptionStringLoader([](uint32_t id) -> std::string {
        if (id == 191) return "Verbindung zu %s fehlgeschlagen (%d).";
        if (id == 186) return "SOCKS %d %s";  // wrong conversions
        return "";
    });
    LibraryException e4(4, "h:1", "x.cpp", 1, 7);
    CHECK(LibraryExceptionMessage(&e4, nullptr) == "Verbindung zu h:1 fehlgeschlagen (7).");
    // The loader's text for this code takes a number first, while the message has only a host text
    // to fill in. Formatting it would read the wrong argument, so the English text is expected.
    LibraryException e7(7, "s:1", "x.cpp", 1);
    CHECK(LibraryExceptionMessage(&e7, nullptr) ==
          "Connection will be terminated.\nFailed to connect to SOCKS server at s:1.");
    SetExceptionStringLoader(nullptr);
}

TEST_CASE("without the Win32 report, exceptions go to the log sink and are deleted") {
    LogCapture cap;
    // The report takes over the exception and deletes it, so the test keeps no pointer to it.
    ReportLibraryException(new LibraryException(5, "host:5510", "ZelSocket.cpp", 31, 0), nullptr);
    CHECK(cap.lines() == std::vector<std::string>{"Error: Exception: Type: 5 Code: 0 ZelSocket.cpp:31 host:5510\n"});
    ErrorReportingEnabled = false;
    ReportLibraryException(new LibraryException(5, "host:5510", "ZelSocket.cpp", 31, 0), nullptr);
    ErrorReportingEnabled = true;
    // Still the one line from the first report: the second was made while reporting was off.
    CHECK(cap.lines().size() == 1);
}
