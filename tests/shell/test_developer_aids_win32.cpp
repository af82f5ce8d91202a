// Developer aids under Wine, in a developer build (KVLC_TEST_AIDS_ON) and in one without them.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "shell/DeveloperAids.h"
#include "shell/MessageBoxes.h"

namespace {

std::vector<BoxQuestion> g_questions;
int32_t g_answer = IDNO;
// Every box gets the same answer, so a test sets g_answer before the call that may ask.
int32_t Answer(const BoxQuestion& question) {
    g_questions.push_back(question);
    return g_answer;
}

// The environment belongs to the whole process, so whatever a test sets has to be removed again.
// KVLC_ANSWERS is set by the tests themselves but removed here too.
struct Variables {
    Variables() {
        SetEnvironmentVariableW(L"CONNECT_TO_MY_PROXY", L"my -server mine:2");
        SetEnvironmentVariableW(L"RUN_MY_DEBUG_KVLC", L"C:\\nowhere\\debug-kvlc.exe");
        // A null value deletes the variable, so one inherited from the shell cannot affect the
        // captions.
        SetEnvironmentVariableW(L"KVLTITLE", nullptr);
        g_questions.clear();
        SetBoxAnswerer(Answer);
    }
    ~Variables() {
        SetEnvironmentVariableW(L"CONNECT_TO_MY_PROXY", nullptr);
        SetEnvironmentVariableW(L"RUN_MY_DEBUG_KVLC", nullptr);
        SetEnvironmentVariableW(L"KVLC_ANSWERS", nullptr);
        SetBoxAnswerer(nullptr);
    }
};

}  // namespace

#ifdef KVLC_TEST_AIDS_ON

TEST_CASE("a developer build sends the launch to the developer's proxy and asks for the debug program") {
    Variables variables;
    REQUIRE(DeveloperAidsBuilt());
    int exitCode = -1;
    g_answer = IDNO;
    // The program name and the real server are replaced by the proxy's text, and the remaining
    // options are kept. An exit code still at -1 means that the launch goes on.
    CHECK(ApplyDeveloperAids("kvlc.exe -server real:1 -cookie c", &exitCode) == "my -server mine:2 -cookie c");
    CHECK(exitCode == -1);
    REQUIRE(g_questions.size() == 1);
    CHECK(g_questions[0].text == "Load the debug kvlc.exe");
    CHECK(g_questions[0].caption == "Orvane Kolvix");

    // Yes: the debug program is started in this one's place (here it does not exist) and the
    // process is to end with code 1.
    g_answer = IDYES;
    exitCode = -1;
    ApplyDeveloperAids("kvlc.exe -server real:1", &exitCode);
    CHECK(exitCode == 1);

    // Started as the debug program: the marker is cut and the wait box ends the wait.
    g_questions.clear();
    g_answer = IDOK;
    exitCode = -1;
    // The marker also stops the question about the debug program from being asked again; the wait
    // box is the only one shown.
    CHECK(ApplyDeveloperAids("kvlc.exe -server real:1 -cookie c --already_bebug", &exitCode) ==
          "my -server mine:2 -cookie c");
    CHECK(exitCode == -1);
    REQUIRE(g_questions.size() == 1);
    CHECK(g_questions[0].text == "Attach debugger now.");
    CHECK(g_questions[0].caption == "KVL Waiting for debugger...");
}

TEST_CASE("a developer build answers boxes from KVLC_ANSWERS") {
    Variables variables;
    // The recording answerer is removed first, so that the one installed from the variable answers
    // the box. The 2 in "box=2" is the value of IDCANCEL.
    SetBoxAnswerer(nullptr);
    SetEnvironmentVariableW(L"KVLC_ANSWERS", L"box=2");
    InstallDeveloperAnswerer();
    CHECK(ShowMessageBox(nullptr, "Answered?", "Caption", MB_OKCANCEL) == IDCANCEL);
}

#else

TEST_CASE("without the developer aids the variables change nothing") {
    Variables variables;
    SetEnvironmentVariableW(L"KVLC_ANSWERS", L"box=2");
    REQUIRE_FALSE(DeveloperAidsBuilt());
    int exitCode = -1;
    CHECK(ApplyDeveloperAids("kvlc.exe -server real:1 -cookie c", &exitCode) == "kvlc.exe -server real:1 -cookie c");
    // Without the aids even the marker stays in the command line.
    CHECK(ApplyDeveloperAids("kvlc.exe -cookie c --already_bebug", &exitCode) == "kvlc.exe -cookie c --already_bebug");
    CHECK(exitCode == -1);
    CHECK(g_questions.empty());
    // Cleared first, so a null answerer afterwards proves that the install call added none.
    SetBoxAnswerer(nullptr);
    InstallDeveloperAnswerer();
    CHECK(GetBoxAnswerer() == nullptr);
}

#endif
