/*
 * Exercises the settings store and its files in a scratch folder. A load merges up to three JSON
 * sources into one store, which typed getters read without regard to key case; setters change the
 * store and also write the key to a file. The store and the settings directory are global, so the
 * fixture resets the store and sets the directory before a test loads anything. Window state lives
 * in a file of its own, named after the server. The last test reads from several threads while the
 * store changes.
 */
#include <catch2/catch.hpp>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "TempFolder.h"
#include "foundation/util/FileOpen.h"
#include "foundation/util/SettingsStore.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a test goes on to load it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A scratch tree: <root>/cwd/ is the settings directory, <root>/ holds globalSettings.jcfg.
struct SettingsFixture {
    // Members are initialised in this order: root and dir are built from temp.path, so temp has to
    // stay first.
    TempFolder temp{"kvlc-settings"};
    const std::string root = temp.path, dir = root + "/cwd/";
    SettingsFixture() {
        mkdir(dir.c_str(), 0700);
        SettingsResetForTest();
        SetSettingsDirectory(dir.c_str());
    }
    ~SettingsFixture() { SettingsResetForTest(); }
    std::string user() const { return dir + "settings.jcfg"; }
    std::string global() const { return root + "/globalSettings.jcfg"; }
};

// cJSON_Parse returns null for text that is not JSON. The tests pass the tree on to the store
// functions and do not delete it themselves.
cJSON* Parse(const char* text) { return cJSON_Parse(text); }

}  // namespace

TEST_CASE("file paths from the settings directory") {
    SettingsResetForTest();
    struct {
        const char* dir;
        const char* user;
        const char* global;
    } cases[] = {
        {"C:\\a\\b", "C:\\a\\b\\settings.jcfg", "C:\\a\\globalSettings.jcfg"},
        {"C:\\a\\b\\", "C:\\a\\b\\settings.jcfg", "C:\\a\\globalSettings.jcfg"},
        {".", ".\\settings.jcfg", "globalSettings.jcfg"},
        {"", "settings.jcfg", "globalSettings.jcfg"},
        {"/x/y/", "/x/y/settings.jcfg", "/x/globalSettings.jcfg"},
    };
    // The global file belongs in the parent folder. "." and "" name no parent, so it becomes a
    // bare file name. The separator follows the given path, and "." gets a backslash.
    for (auto c : cases) {
        INFO(c.dir);
        SetSettingsDirectory(c.dir);
        CHECK(SettingsFilePath(SETTINGS_USER) == c.user);
        CHECK(SettingsFilePath(SETTINGS_GLOBAL) == c.global);
    }
    SetSettingsDirectory("C:\\a\\b");
    SetSessionServerName("host.example", 12);
    CHECK(WindowStateFilePath() == "C:\\a\\b\\host.example12.jcfg");
    SettingsResetForTest();
}

TEST_CASE("window-state file names stay inside their folder") {
    // A dot is encoded at the start of the name or after another dot; single dots inside stay. In
    // the second case the first two dots become %2E, the dot after %5C stays and the one following
    // it is encoded. The number 3 is appended directly, so fe80::1 ends in 13.
    struct {
        const char* server;
        const char* name;
    } cases[] = {
        {"host.example.com", "host.example.com3.jcfg"},
        {"..\\..\\evil", "%2E%2E%5C.%2E%5Cevil3.jcfg"},
        {"../x", "%2E%2E%2Fx3.jcfg"},
        {"a..b", "a.%2Eb3.jcfg"},
        {"C:evil", "C%3Aevil3.jcfg"},
        {"fe80::1", "fe80%3A%3A13.jcfg"},
        {"[::1]", "%5B%3A%3A1%5D3.jcfg"},
        {"", "3.jcfg"},
    };
    for (auto c : cases) {
        INFO(c.server);
        std::string name = WindowStateFileName(c.server, 3);
        CHECK(name == c.name);
        CHECK(name.find_first_of("/\\:") == std::string::npos);
        CHECK(name.find("..") == std::string::npos);
    }
    // Replacing forbidden characters by one fixed character could give both servers the same file;
    // encoding keeps a%3Ab and a_b apart.
    CHECK(WindowStateFileName("a:b", 1) != WindowStateFileName("a_b", 1));
}

TEST_CASE("typed reads") {
    SettingsResetForTest();
    CHECK(SettingsGetInt("Missing", 42) == 42);  // no store
    CHECK(SettingsGetString("Missing", "d") == "d");
    SettingsStoreReplace(Parse(R"({"s":"12abc","letters":"abc","t":true,"f":false,"n":3.9,"neg":-3.9,
        "arr":[1],"obj":{},"nul":null,"big":1e12,"bigs":"99999999999","spaced":"  -7x","str":"text","loglevel":4})"));
    // Strings are read up to the first non-digit after spaces and a sign, fractions are cut toward
    // zero, and values too large for int32_t are clamped to its maximum. Arrays, objects, null and
    // missing keys give the default, here -1.
    struct {
        const char* key;
        int32_t expect;
    } cases[] = {{"s", 12},
                 {"letters", 0},
                 {"t", 1},
                 {"f", 0},
                 {"n", 3},
                 {"neg", -3},
                 {"arr", -1},
                 {"obj", -1},
                 {"nul", -1},
                 {"big", 2147483647},
                 {"bigs", 2147483647},
                 {"spaced", -7},
                 {"missing", -1},
                 {"LogLevel", 4},
                 {"LOGLEVEL", 4}};
    for (auto c : cases) {
        INFO(c.key);
        CHECK(SettingsGetInt(c.key, -1) == c.expect);
    }
    CHECK(SettingsGetString("STR", "d") == "text");
    CHECK(SettingsGetString("n", "d") == "d");
    CHECK(SettingsGetString("nul", "d") == "d");
    // doc has to outlive the pointers that the next calls return from it.
    SettingsDocument doc = SettingsStore();
    CHECK(std::string(SettingsGetString(doc.get(), "str", nullptr)) == "text");
    CHECK(SettingsGetString(doc.get(), "arr", nullptr) == nullptr);
    SettingsResetForTest();
}

TEST_CASE("precedence: server, then settings.jcfg, then globalSettings.jcfg") {
    SettingsFixture fx;
    WriteFile(fx.user(), R"({"A":"user","B":"user","loglevel":3})");
    WriteFile(fx.global(), R"({"A":"global","B":"global","C":"global","LOGLEVEL":1})");

    SettingsStoreLoad(nullptr);  // start-up
    CHECK(SettingsGetString("a", "") == "user");
    CHECK(SettingsGetString("C", "") == "global");
    CHECK(SettingsGetInt("LogLevel", 2) == 3);

    SettingsStoreLoad(Parse(R"({"a":"server","D":"server"})"));  // the server's document
    CHECK(SettingsGetString("A", "") == "server");
    CHECK(SettingsGetString("B", "") == "user");
    CHECK(SettingsGetString("C", "") == "global");
    CHECK(SettingsGetString("D", "") == "server");
    // Keys keep the spelling of the source that defined them; no duplicates.
    SettingsDocument doc = SettingsStore();
    int members = cJSON_GetArraySize(doc.get());
    // The five are a, B, C, loglevel and D: names that differ just in case, such as A and a, were
    // merged into one member.
    CHECK(members == 5);
}

TEST_CASE("setters write the key to the user file only, not the server's values") {
    SettingsFixture fx;
    WriteFile(fx.user(), R"({"Kept":1})");
    SettingsStoreLoad(Parse(R"({"AlwaysOnTop":0,"ServerOnly":"x"})"));
    SettingsSetInt("alwaysontop", 1);
    CHECK(SettingsGetInt("AlwaysOnTop", 0) == 1);
    cJSON* file = cJSON_Parse(ReadFile(fx.user()).c_str());
    REQUIRE(file);
    CHECK(cJSON_GetObjectItem(file, "Kept") != nullptr);
    // cJSON_GetObjectItem ignores case, so this finds the key although the setter wrote it as
    // alwaysontop.
    REQUIRE(cJSON_GetObjectItem(file, "AlwaysOnTop"));
    CHECK(cJSON_GetObjectItem(file, "AlwaysOnTop")->valuedouble == 1);
    CHECK(cJSON_GetObjectItem(file, "ServerOnly") == nullptr);
    cJSON_Delete(file);

    const char* hosts[] = {"h1", "h2"};
    CHECK(SettingsSetStringArray("SWRHostname", hosts, 2) == 0);
    CHECK(SettingsSetXdmcpHost("chooser-host") == 0);
    SettingsSetGlobalString("LastFileTransferDirLocal", "C:\\tmp");
    CHECK(SettingsGetString("XDMCPUserSelHost", "") == "chooser-host");
    CHECK(SettingsGetString("LastFileTransferDirLocal", "") == "C:\\tmp");
    std::string user = ReadFile(fx.user()), global = ReadFile(fx.global());
    CHECK(user.find("\"h2\"") != std::string::npos);
    CHECK(user.find("chooser-host") != std::string::npos);
    CHECK(global.find("LastFileTransferDirLocal") != std::string::npos);
    CHECK(user.find("LastFileTransferDirLocal") == std::string::npos);

    // Takes the key out of the store in memory; the default 7 then shows that it is gone.
    SettingsStoreDeleteKey("ALWAYSONTOP");
    CHECK(SettingsGetInt("AlwaysOnTop", 7) == 7);
    CHECK(ReadFile(fx.user()).find("alwaysontop") != std::string::npos);  // store only
}

TEST_CASE("a corrupt settings.jcfg is kept aside, never silently overwritten") {
    SettingsFixture fx;
    LogCapture cap;
    const std::string broken = "{\"Important\": 1, oops";
    WriteFile(fx.user(), broken);
    SettingsStoreLoad(nullptr);
    CHECK(SettingsGetInt("Important", 0) == 0);
    CHECK(ReadFile(fx.user()) == broken);  // untouched by loading
    CHECK(cap.contains("could not be parsed"));

    // The first write after the failed load moves the broken file to .bad and then starts a new
    // one.
    SettingsSetInt("AlwaysOnTop", 1);
    CHECK(ReadFile(fx.user() + ".bad") == broken);
    std::string now = ReadFile(fx.user());
    CHECK(now.find("AlwaysOnTop") != std::string::npos);
    CHECK(cap.contains("kept as " + fx.user() + ".bad"));

    // When it cannot be moved aside, it is not rewritten.
    WriteFile(fx.user(), broken);
    SettingsStoreLoad(nullptr);
    // Plays a rename that fails, so the setter has to leave the broken file as it is.
    SetFileRenamer([](const char*, const char*) { return -1; });
    SettingsSetInt("AlwaysOnTop", 0);
    SetFileRenamer(nullptr);
    CHECK(ReadFile(fx.user()) == broken);
    CHECK(cap.contains("not rewritten"));
}

TEST_CASE("a corrupt settings.jcfg removed before the first setter leaves every later setter writing") {
    // Removed with the store as loaded, or loaded again after the removal.
    for (bool reload : {false, true}) {
        INFO("loaded again after the removal: " << reload);
        SettingsFixture fx;
        WriteFile(fx.user(), "{\"Important\": 1, oops");
        SettingsStoreLoad(nullptr);
        REQUIRE(remove(fx.user().c_str()) == 0);
        if (reload) SettingsStoreLoad(nullptr);
        SettingsSetInt("AlwaysOnTop", 1);
        CHECK(ReadFile(fx.user()).find("AlwaysOnTop") != std::string::npos);
        // The second setter shows that the failed load does not block later writes, and that the
        // first key survives the rewrite.
        SettingsSetInt("HideMainIcon", 1);
        const std::string now = ReadFile(fx.user());
        CHECK(now.find("AlwaysOnTop") != std::string::npos);
        CHECK(now.find("HideMainIcon") != std::string::npos);
        // The broken file was gone before the first write, so there was nothing to put aside.
        CHECK_FALSE(Exists(fx.user() + ".bad"));
    }
}

TEST_CASE("a missing file starts empty and a non-object file counts as unparsable") {
    SettingsFixture fx;
    SettingsStoreLoad(nullptr);
    SettingsDocument doc = SettingsStore();
    REQUIRE(doc);
    CHECK(cJSON_GetArraySize(doc.get()) == 0);
    WriteFile(fx.global(), "[1,2]");
    cJSON* store = cJSON_CreateObject();
    // The file is valid JSON, but an array. The non-null result reports the failure, and the store
    // passed in gains no members.
    CHECK(LoadSettingsFile(store, SETTINGS_GLOBAL) != nullptr);
    CHECK(cJSON_GetArraySize(store) == 0);
    cJSON_Delete(store);
}

TEST_CASE("window state round trip") {
    SettingsFixture fx;
    SetSessionServerName("fe80::1", 2);
    LoadWindowState();
    std::vector<int64_t> v;
    CHECK_FALSE(WindowStateGetIntArray("vdWinList", &v));
    // The last value is 2^32 - 1, above the int32_t range; cJSON keeps numbers as doubles, which
    // hold it exactly.
    int64_t values[] = {0x200001, 1, 0x200002, 0, 4294967295LL};
    WindowStateSetIntArray("vdWinList", values, 5);
    CHECK(Exists(fx.dir + "fe80%3A%3A12.jcfg"));
    // Loading again makes the next read depend on what was written to the file, not on what was
    // left in memory.
    LoadWindowState();
    REQUIRE(WindowStateGetIntArray("VDWINLIST", &v));
    CHECK(v == std::vector<int64_t>(values, values + 5));
    WindowStateDeleteKey("vdWinList");
    CHECK_FALSE(WindowStateGetIntArray("vdWinList", &v));
    WriteFile(fx.dir + "fe80%3A%3A12.jcfg", "garbage");
    LoadWindowState();
    CHECK_FALSE(WindowStateGetIntArray("vdWinList", &v));
}

TEST_CASE("readers on many threads while the store is replaced and patched") {
    SettingsFixture fx;
    SettingsStoreReplace(Parse(R"({"Value":0,"Text":"v0"})"));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                int32_t v = SettingsGetInt("Value", -1);
                std::string s = SettingsGetString("Text", "");
                // The two reads may fall on different versions of the store, so their values are
                // checked one by one and not against each other. Failures are counted, not
                // asserted, because Catch2 assertions are not thread-safe.
                if (v < 0 || s.empty() || s[0] != 'v') bad++;
                SettingsDocument doc = SettingsStore();
                const char* text = SettingsGetString(doc.get(), "text", nullptr);
                if (!text || text[0] != 'v') bad++;  // must stay valid while doc is held
                reads++;
            }
        });
    // Under load the readers may not have started yet: change the store only once they read.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads < 100 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    for (int i = 1; i <= 300; ++i) {
        // Every third round replaces the whole store, the others go through the update callback.
        // 300 is divisible by 3, so the last change is a full replacement with Value 300.
        if (i % 3 == 0) {
            std::string json = "{\"Value\":" + std::to_string(i) + ",\"Text\":\"v" + std::to_string(i) + "\"}";
            CHECK(SettingsStoreReplaceJson(json.c_str(), json.size()));
        } else {
            SettingsStoreUpdate([i](cJSON* store) {
                SettingsReplaceItem(store, "value", cJSON_CreateNumber(i));
                SettingsReplaceItem(store, "text", cJSON_CreateString(("v" + std::to_string(i)).c_str()));
            });
        }
    }
    stop = true;
    for (auto& t : readers) t.join();
    CHECK(bad == 0);
    CHECK(reads > 0);
    CHECK(SettingsGetInt("Value", -1) == 300);
    // A document that is not an object is refused, and the store keeps its last value.
    CHECK_FALSE(SettingsStoreReplaceJson("[1]", 3));
    CHECK(SettingsGetInt("Value", -1) == 300);
}
