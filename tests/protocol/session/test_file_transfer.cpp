#include <catch2/catch.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../foundation/streams/MemoryZipFiles.h"
#include "BatchFixture.h"
#include "SessionDoubles.h"
#include "foundation/streams/ZipStreams.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "shell/LaunchState.h"

namespace {

std::vector<std::string> g_boxes;
int32_t g_answer = 0;  // what every box answers (1: OK)

int32_t Box(const char* text, uint32_t) {
    g_boxes.push_back(text);
    return g_answer;
}

std::string Le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
    return s;
}

// An operation-115 payload.
std::string Message(uint8_t direction, uint8_t kind, uint8_t subKind, uint8_t status, uint64_t value,
                    const std::string& first, const std::string& second, const std::string& data = "") {
    std::string s{char(direction), char(kind), char(subKind), char(status)};
    s += Le32(uint32_t(value)) + Le32(uint32_t(value >> 32));
    s += Le32(uint32_t(first.size())) + Le32(uint32_t(second.size())) + Le32(uint32_t(data.size()));
    return s + first + second + data;
}

struct Answer {
    int direction, kind, status;
    std::string first, data;
};

struct TransferFixture : Fixture {
    TransferFixture() {
        SessionWindow().clear();
        SessionWindow().files = &files;
        files.folder("start");
        LaunchState().startDirectory = "start";
        g_boxes.clear();
        g_answer = 1;
        DesktopUiHooks hooks;
        hooks.messageBoxUtf8 = Box;
        SetDesktopUiHooks(hooks);
        SettingsResetForTest();
        char pattern[] = "/tmp/kvlc-settings-XXXXXX";
        settingsFolder = mkdtemp(pattern);
        SetSettingsDirectory((settingsFolder + "/").c_str());
    }
    ~TransferFixture() {
        SetDesktopUiHooks(DesktopUiHooks());
        SessionWindow().clear();
        SettingsResetForTest();
        (void)system(("rm -rf '" + settingsFolder + "'").c_str());
    }
    void run(const std::string& payload) { dispatcher.notifyNextRequestAvailable(MakeBatch({{115, payload}}), true); }
    // The transfer answers queued since the last call.
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        for (const std::string& r : sent()) {
            if (uint8_t(r[1]) != 90) continue;
            const size_t l1 = uint8_t(r[16]) | uint8_t(r[17]) << 8, l2 = uint8_t(r[18]) | uint8_t(r[19]) << 8;
            const size_t d = uint8_t(r[20]) | uint8_t(r[21]) << 8 | uint8_t(r[22]) << 16;
            out.push_back({r[4], r[5], r[7], r.substr(24, l1), r.substr(24 + l1 + l2, d)});
        }
        return out;
    }
    std::vector<int> statuses() {
        std::vector<int> out;
        for (const Answer& a : answers()) out.push_back(a.status);
        return out;
    }

    MemoryZipFiles files;
    std::string settingsFolder;
};

}  // namespace

TEST_CASE_METHOD(TransferFixture, "a name the server gives is one component in the transfer folder") {
    const struct {
        std::string name;
        bool taken;
    } table[] = {{"report.txt", true},
                 {"../report.txt", false},
                 {"sub/report.txt", false},
                 {"sub\\r.txt", false},
                 {"C:report.txt", false},
                 {"CON", false},
                 {"nul.txt", false},
                 {"..", false},
                 {"", false}};
    for (const auto& row : table) {
        INFO("[" << row.name << "]");
        g_boxes.clear();
        files.nodes.erase("start/File Transfer/report.txt");
        run(Message(1, 0, 0, 10, 5, row.name, "/home/u/report.txt"));
        run(Message(1, 0, 0, 4, 5, row.name, "/home/u/report.txt", "hello"));
        run(Message(1, 0, 0, 8, 5, row.name, "/home/u/report.txt"));
        if (row.taken) {
            CHECK(statuses() == std::vector<int>{5, 5});
            CHECK(files.nodes["start/File Transfer/report.txt"].data == "hello");
            // The question shows the full local path.
            REQUIRE(g_boxes.size() == 1);
            CHECK(g_boxes[0].find("start/File Transfer/report.txt") != std::string::npos);
        } else {
            CHECK(statuses() == std::vector<int>{7});
            REQUIRE_FALSE(g_boxes.empty());
            CHECK(g_boxes[0].rfind("File Transfer failed: ", 0) == 0);
        }
        for (const auto& [path, node] : files.nodes)
            CHECK((path == "root" || path == "start" || path.rfind("start/File Transfer", 0) == 0));
    }
}

TEST_CASE_METHOD(TransferFixture, "a download the host starts is asked; no means nothing is written") {
    g_answer = 2;  // Cancel
    run(Message(1, 0, 0, 10, 3, "a.txt", "/r/a.txt"));
    run(Message(1, 0, 0, 4, 3, "a.txt", "/r/a.txt", "abc"));
    CHECK(statuses() == std::vector<int>{7});
    CHECK(files.nodes.count("start/File Transfer/a.txt") == 0);

    // A status 3 that answers no request of this client is asked as well.
    g_boxes.clear();
    run(Message(1, 0, 0, 3, 3, "a.txt", "/r/a.txt"));
    CHECK(g_boxes.size() == 1);
    CHECK(statuses() == std::vector<int>{7});
}

TEST_CASE_METHOD(TransferFixture, "the client's own download goes where the user chose, whatever the server names") {
    files.folder("chosen");
    dispatcher.transfer->setWriter(&writer);
    dispatcher.transfer->startDownload("chosen/x.bin", "/r/x.bin", 0, 0, 0);
    run(Message(1, 0, 0, 3, 4, "../../elsewhere", "/r/x.bin"));
    run(Message(1, 0, 0, 4, 4, "../../elsewhere", "/r/x.bin", "data"));
    run(Message(1, 0, 0, 8, 4, "../../elsewhere", "/r/x.bin"));
    CHECK(statuses() == std::vector<int>{0, 5, 5});
    CHECK(g_boxes.empty());
    CHECK(files.nodes["chosen/x.bin"].data == "data");
}

TEST_CASE_METHOD(TransferFixture, "only the user's own settings turn the question off") {
    SettingsStoreReplaceJson(R"({"InsecureAutomaticFileTransfer": 1})", 36);
    run(Message(1, 0, 0, 10, 1, "q.txt", "/r/q.txt"));
    CHECK(g_boxes.size() == 1);
    FILE* f = fopen((settingsFolder + "/settings.jcfg").c_str(), "w");
    fputs(R"({"InsecureAutomaticFileTransfer": 1})", f);
    fclose(f);
    g_boxes.clear();
    run(Message(1, 0, 0, 10, 1, "q2.txt", "/r/q2.txt"));
    CHECK(g_boxes.empty());
    CHECK(files.exists("start/File Transfer/q2.txt"));
}

TEST_CASE_METHOD(TransferFixture, "an abort deletes only the file this transfer wrote") {
    files.folder("start/File Transfer");
    files.file("start/File Transfer/keep.txt", "precious");
    // Aborted before this transfer opened anything: the file stays.
    run(Message(1, 0, 0, 6, 0, "keep.txt", "/r/keep.txt"));
    CHECK(files.nodes["start/File Transfer/keep.txt"].data == "precious");
    // Started and aborted: the file it wrote goes.
    run(Message(1, 0, 0, 10, 9, "new.txt", "/r/new.txt"));
    run(Message(1, 0, 0, 4, 9, "new.txt", "/r/new.txt", "part"));
    run(Message(1, 0, 0, 6, 9, "new.txt", "/r/new.txt"));
    CHECK_FALSE(files.exists("start/File Transfer/new.txt"));
    CHECK(files.nodes["start/File Transfer/keep.txt"].data == "precious");
}

TEST_CASE_METHOD(TransferFixture, "uploads of a file and of a folder the host asks for") {
    files.folder("start/File Transfer");
    const std::string big(300000, 'u');
    files.file("start/File Transfer/up.bin", big);
    run(Message(2, 0, 0, 10, 0, "up.bin", "/r/up.bin"));
    std::string received;
    for (int i = 0; i < 10; ++i) {
        const std::vector<Answer> got = answers();
        REQUIRE(got.size() == 1);
        if (got[0].status == 8) break;
        CHECK(got[0].status == 4);
        CHECK(got[0].data.size() <= 131071);
        received += got[0].data;
        run(Message(2, 0, 0, 5, 0, "up.bin", "/r/up.bin"));
    }
    CHECK(received == big);
    CHECK(g_boxes.size() == 1);

    files.folder("start/File Transfer/tree");
    files.file("start/File Transfer/tree/a", "alpha");
    files.link("start/File Transfer/tree/link");
    run(Message(2, 6, 0, 10, 0, "tree", "/r/tree.zip"));
    std::string archive;
    for (int i = 0; i < 10; ++i) {
        const std::vector<Answer> got = answers();
        REQUIRE(got.size() == 1);
        if (got[0].status == 8) break;
        archive += got[0].data;
        run(Message(2, 6, 0, 5, 0, "tree", "/r/tree.zip"));
    }
    files.folder("root/out");
    ZipToDirStream out(&files);
    REQUIRE(out.open("root/out") == 0);
    CHECK(out.write(archive.data(), int64_t(archive.size())) >= 0);
    CHECK(files.filesBelow("root/out") == std::map<std::string, std::string>{{"a", "alpha"}});
}

TEST_CASE_METHOD(TransferFixture,
                 "a folder download is extracted into the transfer folder; an escaping entry ends it") {
    MemoryZipFiles source;
    source.folder("root/src");
    source.file("root/src/f.txt", "folder file");
    DirToZipStream reader(&source);
    REQUIRE(reader.open("root/src") == 0);
    std::string archive(1 << 16, '\0');
    archive.resize(size_t(reader.read(archive.data(), int64_t(archive.size()))));
    run(Message(1, 6, 0, 10, archive.size(), "got", "/r/got.zip"));
    run(Message(1, 6, 0, 4, archive.size(), "got", "/r/got.zip", archive));
    run(Message(1, 6, 0, 8, archive.size(), "got", "/r/got.zip"));
    CHECK(statuses() == std::vector<int>{5, 5});
    CHECK(files.nodes["start/File Transfer/got/f.txt"].data == "folder file");

    std::string evil = archive;
    const size_t at = evil.find("f.txt");
    evil.replace(at, 5, "../xx");
    run(Message(1, 6, 0, 10, evil.size(), "bad", "/r/bad.zip"));
    run(Message(1, 6, 0, 4, evil.size(), "bad", "/r/bad.zip", evil));
    CHECK(statuses() == std::vector<int>{5, 7});
    CHECK(files.nodes.count("start/File Transfer/xx") == 0);
}

TEST_CASE_METHOD(TransferFixture, "transfer messages keep their names and data within the payload") {
    const struct {
        uint8_t op;
        std::string payload;
    } table[] = {
        {115, Message(1, 0, 0, 4, 0, "a", "b", "data").substr(0, 29)},
        {115, std::string("\x01\x00\x00\x04", 4) + std::string(8, '\0') + Le32(0xFFFFFFF0u) + Le32(0) + Le32(0)},
        {119, std::string("\x02\x01", 2) + Le32(100) + Le32(0) + "short"},
        {116, std::string(8, '\0') + Le32(5) + std::string(1, '\0')},
        {112, Le32(1) + Le32(50) + "t" + "name"},
        {108, Le32(40) + Le32(0) + "few"},
    };
    for (const auto& row : table) {
        INFO("operation " << int(row.op));
        dispatcher.notifyNextRequestAvailable(MakeBatch({{row.op, row.payload}}), true);
        const auto requests = sent();
        REQUIRE(requests.size() == 1);
        CHECK(uint8_t(requests[0][1]) == 89);
        CHECK(uint8_t(requests[0][6]) == 16);
    }
    // An announced transfer is answered twice with status 12.
    run(Message(1, 0, 0, 9, 0, "a", "b"));
    CHECK(statuses() == std::vector<int>{12, 12});
}
