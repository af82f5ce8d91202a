/*
 * Plays the server's side of file transfers, spool reads and clipboard file reads against a
 * session dispatcher, and checks the requests queued in answer, the questions shown and the files
 * left behind. A case builds a payload, sends it as a batch, then looks at the queue through
 * answers, statuses or reads; a look empties the queue, so the order of these calls matters.
 * Transferred files live in memory, message boxes go to a hook with scripted answers, and window
 * calls are recorded as text. A transfer the host starts arrives with status 10, while status 3
 * answers a request of the client's own.
 */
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
#include "protocol/session/SessionServices.h"
#include "shell/LaunchState.h"

namespace {

std::vector<std::string> g_boxes;
std::vector<uint32_t> g_flags;  // each box's flags
int32_t g_answer = 0;           // what every box answers (1: OK, or Yes in a Yes/No box; 2: Cancel, or No)
std::vector<int32_t> g_first;   // answers taken in turn before g_answer

constexpr uint32_t kYesNo = 0x4, kOkCancel = 0x1, kWarning = 0x30, kSecondDefault = 0x100;

// Stands in for the message box: it records the text and flags, then takes the next scripted
// answer from g_first or, when that is empty, the standing g_answer. A case can so answer the
// first question one way and the later ones another.
int32_t Box(const char* text, uint32_t flags) {
    g_boxes.push_back(text);
    g_flags.push_back(flags);
    int32_t answer = g_answer;
    if (!g_first.empty()) {
        answer = g_first.front();
        g_first.erase(g_first.begin());
    }
    // The low four bits of the flags hold the kind of buttons, and the icon and default button
    // bits lie above them. With flags 0x34 the mask leaves 4, a Yes/No box, so answer 1 becomes 6
    // (Yes) and 2 becomes 7 (No). An OK/Cancel box returns 1 or 2 unchanged.
    if ((flags & 0xF) == kYesNo) return answer == 1 ? 6 : answer == 2 ? 7 : answer;
    return answer;
}

// Writes the low byte first whatever the machine's own byte order: 7 becomes the bytes 07 00 00
// 00.
std::string Le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
    return s;
}

// An operation-115 payload.
std::string Message(uint8_t direction, uint8_t kind, uint8_t subKind, uint8_t status, uint64_t value,
                    const std::string& first, const std::string& second, const std::string& data = "") {
    // The fixed part is 24 bytes: four single bytes at 0 to 3, the 64-bit value at 4 to 11 with
    // its low word first, and three lengths at 12 to 23. The two names and the data follow without
    // terminators, so only the lengths tell where one ends and the next begins.
    std::string s{char(direction), char(kind), char(subKind), char(status)};
    s += Le32(uint32_t(value)) + Le32(uint32_t(value >> 32));
    s += Le32(uint32_t(first.size())) + Le32(uint32_t(second.size())) + Le32(uint32_t(data.size()));
    return s + first + second + data;
}

// A folder holding f.txt ("folder file"), read as an archive.
std::string FolderArchive() {
    MemoryZipFiles source;
    source.folder("root/src");
    source.file("root/src/f.txt", "folder file");
    DirToZipStream reader(&source);
    REQUIRE(reader.open("root/src") == 0);
    // One read has to return the whole archive, so the buffer is made larger than needed, 65536
    // bytes, and then cut to the number of bytes read.
    std::string archive(1 << 16, '\0');
    archive.resize(size_t(reader.read(archive.data(), int64_t(archive.size()))));
    return archive;
}

// One transfer request of the client as answers() decodes it. The second name is skipped over and
// not kept.
struct Answer {
    int direction, kind, status;
    std::string first, data;
};

// The window double, the hooks and the settings are global and outlive a case, so they are set up
// afresh before each case and cleared again after it.
struct TransferFixture : Fixture {
    TransferFixture() {
        SessionWindow().clear();
        // Cases that call clear() midway set this pointer again before they go on.
        SessionWindow().files = &files;
        files.folder("start");
        // Makes "start/File Transfer" the folder for transfers the host starts, which is why that
        // path runs through the checks below.
        LaunchState().startDirectory = "start";
        g_boxes.clear();
        g_flags.clear();
        g_answer = 1;
        g_first.clear();
        DesktopUiHooks hooks;
        hooks.messageBoxUtf8 = Box;
        SetDesktopUiHooks(hooks);
        SettingsResetForTest();
        // mkdtemp writes the generated name over the X's, so the pattern must be a writable array.
        // Unlike the transferred files, this folder is a real one on disk, because one case writes
        // a settings file into it.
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
        // Takes everything from the queue and keeps the requests whose minor byte is 90; requests
        // of other kinds taken along with them are gone for later looks.
        std::vector<Answer> out;
        for (const std::string& r : sent()) {
            if (uint8_t(r[1]) != 90) continue;
            // The names' lengths are 16-bit values at 16 and 18, the data's length has 24 bits at
            // 20, and the names start at 24. Each byte is cast to uint8_t first, since a signed
            // char above 127 would turn the sum negative.
            const size_t l1 = uint8_t(r[16]) | uint8_t(r[17]) << 8, l2 = uint8_t(r[18]) | uint8_t(r[19]) << 8;
            const size_t d = uint8_t(r[20]) | uint8_t(r[21]) << 8 | uint8_t(r[22]) << 16;
            out.push_back({r[4], r[5], r[7], r.substr(24, l1), r.substr(24 + l1 + l2, d)});
        }
        return out;
    }
    std::vector<int> statuses() {
        // Empties the queue as answers() does, so a case that needs both the statuses and the
        // names must call answers() once and use its result.
        std::vector<int> out;
        for (const Answer& a : answers()) out.push_back(a.status);
        return out;
    }
    // A block of the file being fetched (operation 108).
    void block(uint32_t length, const std::string& data) {
        // The announced length is a parameter of its own, apart from the data. A block of length 0
        // marks the end of the fetch.
        dispatcher.notifyNextRequestAvailable(MakeBatch({{108, Le32(length) + Le32(0) + data}}), true);
    }
    // The read requests and acknowledgements (minor 74) sent since the last look: path and number.
    std::vector<std::string> reads() {
        // The path's length is at 4 and 5, the path starts at 8, and the byte at 6 is the number
        // appended to it, so an entry reads "docs/report.pdf 0". This look empties the whole queue
        // too.
        std::vector<std::string> out;
        for (const std::string& r : sent())
            if (uint8_t(r[1]) == 74)
                out.push_back(r.substr(8, uint8_t(r[4]) | uint8_t(r[5]) << 8) + " " + std::to_string(int(r[6])));
        return out;
    }
    // The client's own download of /r/x.bin into chosen/x.bin, started by the server (status 3,
    // naming it `serverName`, `size` bytes) and its first block `data` in.
    void startOwnDownload(uint8_t kind, uint8_t subKind, uint64_t size, const std::string& serverName,
                          const std::string& data) {
        // The writer has to be set before startDownload, which queues a request at once. No status
        // 8 is sent, so the file is still open on return, and the answers 0, 5 and 5 are left in
        // the queue: the request, the reply to the server's start and the reply to the first
        // block.
        files.folder("chosen");
        dispatcher.transfer->setWriter(&writer);
        dispatcher.transfer->startDownload("chosen/x.bin", "/r/x.bin", kind, subKind, 0);
        run(Message(1, kind, subKind, 3, size, serverName, "/r/x.bin"));
        run(Message(1, kind, subKind, 4, size, serverName, "/r/x.bin", data));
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
    // The boxes are cleared and report.txt is removed before each row, so no row sees a file or a
    // question of the one before.
    for (const auto& row : table) {
        INFO("[" << row.name << "]");
        g_boxes.clear();
        files.nodes.erase("start/File Transfer/report.txt");
        // The messages come in the order start (10), block (4), end (8). For an accepted name the
        // start and the block are each answered with 5 and the end with nothing, hence {5, 5}. A
        // refused name gets a single 7, and the block and end that still arrive are not answered.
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
        // Looks at every node, not just the expected path, so a refused name that had created
        // something elsewhere would show up here.
        for (const auto& [path, node] : files.nodes)
            CHECK((path == "root" || path == "start" || path.rfind("start/File Transfer", 0) == 0));
    }
}

TEST_CASE_METHOD(TransferFixture, "a download the host starts is asked; no means nothing is written") {
    // The host's question is a Yes/No box, so the hook turns this 2 into 7 (No). The block sent
    // after the refusal must bring neither an answer nor a file.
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
    // The name with "../.." brings neither a box nor a status 7 here, although such a name is
    // refused when the host starts the transfer: the local path comes from the client's own
    // request.
    startOwnDownload(0, 0, 4, "../../elsewhere", "data");
    run(Message(1, 0, 0, 8, 4, "../../elsewhere", "/r/x.bin"));
    CHECK(statuses() == std::vector<int>{0, 5, 5});
    CHECK(g_boxes.empty());
    CHECK(files.nodes["chosen/x.bin"].data == "data");
}

TEST_CASE_METHOD(TransferFixture, "a print download keeps the class of the client's request, never for the host's") {
    files.folder("chosen");
    dispatcher.transfer->setWriter(&writer);
    // Sub-kind 2 prints the file, and 'p' is the class given with the client's request. The host's
    // print download that follows shows "-", so the class must not be carried over from one
    // transfer to the next.
    dispatcher.transfer->startDownload("chosen/job.ps", "/r/job.ps", 0, 2, 'p');
    run(Message(1, 0, 2, 3, 2, "job.ps", "/r/job.ps"));
    run(Message(1, 0, 2, 4, 2, "job.ps", "/r/job.ps", "ps"));
    run(Message(1, 0, 2, 8, 2, "job.ps", "/r/job.ps"));
    // The host's own print download after it has no class of its own.
    run(Message(1, 0, 2, 10, 2, "host.ps", "/r/host.ps"));
    run(Message(1, 0, 2, 4, 2, "host.ps", "/r/host.ps", "ps"));
    run(Message(1, 0, 2, 8, 2, "host.ps", "/r/host.ps"));
    CHECK(SessionWindow().named("print") ==
          std::vector<std::string>{"print [chosen/job.ps] p", "print [start/File Transfer/host.ps] -"});
    // A copy the desktop's printer takes over is no longer the transfer's to delete.
    CHECK(dispatcher.transfer->takePrintedCopy("chosen/job.ps"));
    CHECK_FALSE(dispatcher.transfer->takePrintedCopy("chosen/job.ps"));
    // Destroying the transfer object deletes the printed copies it still holds. job.ps was taken
    // over above and stays, while host.ps was not and goes. The dispatcher needs an object in its
    // place, so a new one is put there.
    delete dispatcher.transfer;
    dispatcher.transfer = new FileTransfer;
    CHECK(files.exists("chosen/job.ps"));
    CHECK_FALSE(files.exists("start/File Transfer/host.ps"));
}

TEST_CASE_METHOD(TransferFixture, "the client's own upload reads the user's file without asking, then relists") {
    files.folder("mine");
    files.file("mine/up.txt", "payload");
    dispatcher.transfer->setWriter(&writer);
    // An upload has direction 2. The request goes out with status 0, the server's 3 brings the
    // first block (4), and its 5 asks for more. The seven bytes of "payload" fit into one block,
    // so that 5 is answered with the end (8). The download started in between adds nothing, which
    // keeps the count at three.
    dispatcher.transfer->startUpload("mine/up.txt", "/r/up.txt", 1);
    run(Message(2, 1, 0, 3, 0, "mine/up.txt", "/r/up.txt"));
    // Nothing starts while its file is open.
    dispatcher.transfer->startDownload("mine/other", "/r/other", 1, 0, 0);
    run(Message(2, 1, 0, 5, 0, "mine/up.txt", "/r/up.txt"));
    const std::vector<Answer> got = answers();
    REQUIRE(got.size() == 3);
    CHECK((got[0].direction == 2 && got[0].status == 0 && got[0].first == "mine/up.txt"));
    CHECK((got[1].status == 4 && got[1].data == "payload"));
    CHECK(got[2].status == 8);
    CHECK(g_boxes.empty());
    // The manager lists the remote folder again after its upload.
    CHECK(SessionWindow().named("dialog").back() == "dialog 273 554 0");
}

TEST_CASE_METHOD(TransferFixture,
                 "only the user's own settings turn the upload question off, never a plain download's") {
    files.folder("start/File Transfer");
    files.file("start/File Transfer/up.txt", "u");
    // Loaded straight into the store, the setting does not count as the user's own and the
    // question is still shown. 36 is the length of the JSON text without its terminator.
    SettingsStoreReplaceJson(R"({"InsecureAutomaticFileTransfer": 1})", 36);
    run(Message(2, 0, 0, 10, 0, "up.txt", "/r/up.txt"));
    CHECK(g_boxes.size() == 1);
    // Closes the upload just started; a start that arrives while a transfer's file is open is only
    // sent back.
    dispatcher.transfer->cancelFileTransfer(false);
    // The same JSON, now in settings.jcfg inside the settings folder, is what turns the question
    // off.
    FILE* f = fopen((settingsFolder + "/settings.jcfg").c_str(), "w");
    fputs(R"({"InsecureAutomaticFileTransfer": 1})", f);
    fclose(f);
    g_boxes.clear();
    // Empties the queue, so that answers()[0] below belongs to the upload started next.
    answers();
    run(Message(2, 0, 0, 10, 0, "up.txt", "/r/up.txt"));
    CHECK(g_boxes.empty());
    CHECK(answers()[0].data == "u");
    dispatcher.transfer->cancelFileTransfer(false);
    // A plain download is asked all the same; a print download is not.
    run(Message(1, 0, 0, 10, 1, "q.txt", "/r/q.txt"));
    CHECK(g_boxes.size() == 1);
    run(Message(1, 0, 0, 8, 1, "q.txt", "/r/q.txt"));
    g_boxes.clear();
    run(Message(1, 0, 2, 10, 1, "q2.txt", "/r/q2.txt"));
    CHECK(g_boxes.empty());
    CHECK(files.exists("start/File Transfer/q2.txt"));
}

TEST_CASE_METHOD(TransferFixture,
                 "the host's transfers are asked with Yes and No, the name to choose before its dialog") {
    files.folder("start/File Transfer");
    files.file("start/File Transfer/up.txt", "u");
    files.folder("start/File Transfer/updir");
    const std::string local = "start/File Transfer/";
    // Each row names what the host asks for and the questions expected. With the name "?" the user
    // picks the place: the first question then shows no local path, and the save dialog opens with
    // "x", the last part of the remote path. Sub-kind 1 asks to open the file and puts the local
    // path on a line of its own.
    const struct {
        const char* what;
        uint8_t direction, kind, subKind;
        const char* name;
        std::vector<std::string> boxes;  // what is asked, in order ("save": the save dialog)
    } table[] = {
        {"a file",
         1,
         0,
         0,
         "a.txt",
         {"A request has been initiated remotely to transfer remote file: /r/x to local file: " + local +
          "a.txt. Do you want to allow this action?"}},
        {"a folder",
         1,
         6,
         0,
         "d",
         {"A request has been initiated remotely to transfer remote directory: /r/x to local directory: " + local +
          "d. Do you want to allow this action?"}},
        {"a file to choose",
         1,
         0,
         0,
         "?",
         {"A request has been initiated remotely to transfer remote file: /r/x. Do you want to allow this action?",
          "savePath [Save File As] [x]"}},
        {"a folder to choose",
         1,
         6,
         0,
         "?",
         {"A request has been initiated remotely to transfer remote directory: /r/x. Do you want to allow this "
          "action?",
          "savePath [Save Directory As] [x]"}},
        {"a file to open",
         1,
         0,
         1,
         "o.txt",
         {"A request has been initiated remotely to open remote file: /r/x. Do you want to allow this action?\n" +
          local + "o.txt"}},
        {"an upload",
         2,
         0,
         0,
         "up.txt",
         {"A request has been initiated remotely to transfer local file: " + local +
          "up.txt to a remote location. Do you want to allow this action?"}},
        {"a folder upload",
         2,
         6,
         0,
         "updir",
         {"A request has been initiated remotely to transfer local directory: " + local +
          "updir to a remote location. Do you want to allow this action?"}},
    };
    int n = 0;
    for (const auto& row : table) {
        INFO(row.what);
        // Every row runs twice, first with No and then with Yes. n keeps rising over the seven
        // rows, so the runs get save paths from start/chosen1 to start/chosen14 and none finds a
        // file that an earlier run chose.
        for (const int32_t answer : {2, 1}) {
            g_boxes.clear();
            g_flags.clear();
            g_answer = answer;
            SessionWindow().clear();
            SessionWindow().files = &files;
            SessionWindow().savePath = "start/chosen" + std::to_string(++n);
            answers();
            run(Message(row.direction, row.kind, row.subKind, 10, 0, row.name, "/r/x"));
            std::vector<std::string> asked;
            for (const std::string& text : g_boxes) asked.push_back(text);
            for (const std::string& save : SessionWindow().named("save")) asked.push_back(save);
            // No stops at the question; Yes goes on.
            CHECK(asked == (answer == 2 ? std::vector<std::string>{row.boxes[0]} : row.boxes));
            REQUIRE_FALSE(g_flags.empty());
            CHECK(g_flags[0] == (kYesNo | kWarning));
            const std::vector<int> got = statuses();
            REQUIRE_FALSE(got.empty());
            // Compares two conditions: the first status must be 7 when the answer was No, and must
            // be something else when it was Yes.
            CHECK((got[0] == 7) == (answer == 2));
            // Ends what a Yes has started; otherwise the next run's start would meet an open file.
            dispatcher.transfer->cancelFileTransfer(false);
        }
    }
    // The client's own overwrite question stays OK and Cancel, Cancel the default.
    g_flags.clear();
    files.folder("chosen");
    // The file already there is what raises the overwrite question. The expected flags are 0x1 +
    // 0x30 + 0x100 = 0x131, so Enter alone does not overwrite.
    files.file("chosen/x.bin", "old");
    dispatcher.transfer->setWriter(&writer);
    dispatcher.transfer->startDownload("chosen/x.bin", "/r/x.bin", 1, 0, 0);
    run(Message(1, 1, 0, 3, 3, "chosen/x.bin", "/r/x.bin"));
    REQUIRE(g_flags.size() == 1);
    CHECK(g_flags[0] == (kOkCancel | kWarning | kSecondDefault));
}

TEST_CASE_METHOD(TransferFixture, "a local failure shows the system's text of its error") {
    files.folder("start/File Transfer");
    files.file("start/File Transfer/file", "not a folder");
    files.folder("start/File Transfer/dir");
    files.link("start/File Transfer/link");
    // Makes the creation of this one path fail with error 112, the number expected at the end of
    // the first row's message. Later in the case the path is moved to an entry inside a folder
    // download.
    files.uncreatable = "start/File Transfer/full.bin";
    files.createError = 112;
    const std::string local = "start/File Transfer/";
    const struct {
        const char* what;
        uint8_t direction, kind;
        const char* name;
        std::string text;
    } table[] = {
        {"a file the system cannot create", 1, 0, "full.bin", local + "full.bin. system error 112"},
        {"a name that is no plain name", 1, 0, "../x", "../x. system error 123"},
        {"a link", 1, 0, "link", local + "link. system error 5"},
        {"a folder where a file is", 1, 6, "file", local + "file. system error 267"},
        {"a file where a folder is", 1, 0, "dir", local + "dir. system error 5"},
        {"an upload of a missing file", 2, 0, "none.txt", local + "none.txt.  File does not exist."},
    };
    // A refused plain name is shown just as the host sent it, with no folder before it, while the
    // other rows show the full local path. The missing upload file has a wording of its own
    // without an error number.
    for (const auto& row : table) {
        INFO(row.what);
        g_boxes.clear();
        answers();
        run(Message(row.direction, row.kind, 0, 10, 1, row.name, "/r/x"));
        CHECK(statuses() == std::vector<int>{7});
        REQUIRE_FALSE(g_boxes.empty());
        CHECK(g_boxes.back() == "File Transfer failed: " + row.text);
    }
    // A folder download whose entry the system cannot create: its error.
    const std::string archive = FolderArchive();
    files.uncreatable = "start/File Transfer/got/f.txt";
    g_boxes.clear();
    // The download itself starts, so the first answer is 5. The failure comes when the block is
    // unpacked and f.txt cannot be created, which gives the 7. The message names the remote
    // archive and not the entry that failed.
    run(Message(1, 6, 0, 10, archive.size(), "got", "/r/got.zip"));
    run(Message(1, 6, 0, 4, archive.size(), "got", "/r/got.zip", archive));
    CHECK(statuses() == std::vector<int>{5, 7});
    REQUIRE_FALSE(g_boxes.empty());
    CHECK(g_boxes.back() == "File Transfer failed: /r/got.zip. system error 112");
}

TEST_CASE_METHOD(TransferFixture, "an abort deletes only the file this transfer wrote") {
    files.folder("start/File Transfer");
    files.file("start/File Transfer/keep.txt", "precious");
    // Aborted before this transfer opened anything: the file stays.
    run(Message(1, 0, 0, 6, 0, "keep.txt", "/r/keep.txt"));
    CHECK(files.nodes["start/File Transfer/keep.txt"].data == "precious");
    // Started and aborted: the file it wrote goes.
    run(Message(1, 0, 0, 10, 9, "new.txt", "/r/new.txt"));
    // Nine bytes are announced and only four arrive, so the file is incomplete when the abort,
    // status 6, comes in.
    run(Message(1, 0, 0, 4, 9, "new.txt", "/r/new.txt", "part"));
    run(Message(1, 0, 0, 6, 9, "new.txt", "/r/new.txt"));
    CHECK_FALSE(files.exists("start/File Transfer/new.txt"));
    CHECK(files.nodes["start/File Transfer/keep.txt"].data == "precious");
}

TEST_CASE_METHOD(TransferFixture, "uploads of a file and of a folder the host asks for") {
    files.folder("start/File Transfer");
    // A block holds at most 131071 bytes, so this file needs at least three: 131071 + 131071 +
    // 37858 = 300000.
    const std::string big(300000, 'u');
    files.file("start/File Transfer/up.bin", big);
    run(Message(2, 0, 0, 10, 0, "up.bin", "/r/up.bin"));
    std::string received;
    // Each status 5 sent to the client asks for the next block and must bring exactly one answer.
    // Status 8 ends the loop, and the bound of ten keeps it finite if that never comes; the
    // comparison with big then fails, unless all of the data had already arrived.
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
    // The link must not travel: after unpacking, the folder holds the file "a" alone.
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
    // The archive is unpacked and the files are compared, so the check depends on the contents and
    // not on the archive's exact bytes.
    ZipToDirStream out(&files);
    REQUIRE(out.open("root/out") == 0);
    CHECK(out.write(archive.data(), int64_t(archive.size())) >= 0);
    CHECK(files.filesBelow("root/out") == std::map<std::string, std::string>{{"a", "alpha"}});
    // A folder's progress names its entries.
    CHECK_FALSE(SessionWindow().named("dialogFile [a]").empty());
}

TEST_CASE_METHOD(TransferFixture, "the size limit holds for every transfer the host starts, in both directions") {
    files.folder("start/File Transfer");
    // One byte over 2 MB, 2097153 bytes: refused under a limit of 2 and allowed under a limit of
    // 3.
    files.file("start/File Transfer/two.bin", std::string(2 * 1048576 + 1, 'x'));
    files.folder("start/File Transfer/tree");
    files.file("start/File Transfer/tree/a", "alpha");
    // 3 GB is 3072 MB, which passes a limit of 4096 and fails one of 2048. The ull suffix matters,
    // because the shift would overflow a 32-bit int.
    const uint64_t gb3 = 3ull << 30;
    const struct {
        const char* what;
        int limit, direction, kind;
        uint64_t size;
        const char* name;
        const char* refusal;  // null: allowed
    } table[] = {
        {"3 GB download under 4096 MB", 4096, 1, 0, gb3, "big.bin", nullptr},
        {"3 GB download over 2048 MB", 2048, 1, 0, gb3, "big.bin", "exceeds limit of 2048 MB"},
        {"3 GB download without a limit", 0, 1, 0, gb3, "big.bin", nullptr},
        {"folder download", 1, 1, 6, 10, "dl", "Cannot transfer folder"},
        {"upload 1 byte over 2 MB", 2, 2, 0, 0, "two.bin", "exceeds limit of 2 MB"},
        {"upload under 3 MB", 3, 2, 0, 0, "two.bin", nullptr},
        {"folder upload", 100, 2, 6, 0, "tree", "Cannot transfer folder"},
    };
    // A limit of 0 means none. With a limit set, folders are refused whatever their size: the
    // download announces 10 bytes under 1 MB, and the uploaded tree holds 5 bytes under 100 MB.
    for (const auto& row : table) {
        INFO(row.what);
        const std::string settings = "{\"ClientNodeFileTransferMaxSize\": " + std::to_string(row.limit) + "}";
        SettingsStoreReplaceJson(settings.c_str(), settings.size());
        g_boxes.clear();
        run(Message(uint8_t(row.direction), uint8_t(row.kind), 0, 10, row.size, row.name, "/r/x"));
        const std::vector<int> got = statuses();
        REQUIRE_FALSE(got.empty());
        if (row.refusal) {
            CHECK(got == std::vector<int>{7});
            REQUIRE_FALSE(g_boxes.empty());
            CHECK(g_boxes.back().find(row.refusal) != std::string::npos);
            // A refused upload must leave the user's file where it was, so one node is expected
            // for direction 2. A refused download must not have created its file, so none is
            // expected for direction 1.
            CHECK(files.nodes.count(std::string("start/File Transfer/") + row.name) == (row.direction == 2));
        } else {
            CHECK(got[0] == (row.direction == 1 ? 5 : 4));
            // Ends the allowed transfer so that the next row can start one; the answers it queued
            // are dropped right after.
            dispatcher.transfer->cancelFileTransfer(true);
            answers();
        }
    }
}

TEST_CASE_METHOD(TransferFixture, "a start while a transfer's file is open is sent back and opens nothing") {
    run(Message(1, 0, 0, 10, 4, "a.txt", "/r/a.txt"));
    run(Message(1, 0, 0, 4, 4, "a.txt", "/r/a.txt", "ab"));
    // The two fives answer the start and the first block of a.txt. The start of b.txt gets its own
    // status 10 back, and a.txt keeps the two bytes it had received.
    run(Message(1, 0, 0, 10, 4, "b.txt", "/r/b.txt"));
    CHECK(statuses() == std::vector<int>{5, 5, 10});
    CHECK_FALSE(files.exists("start/File Transfer/b.txt"));
    CHECK(files.nodes["start/File Transfer/a.txt"].data == "ab");
}

TEST_CASE_METHOD(TransferFixture, "each block names its file to the manager, in both directions") {
    files.folder("start/File Transfer");
    files.file("start/File Transfer/up.bin", "upload");
    run(Message(1, 0, 0, 10, 4, "down.bin", "/r/down.bin"));
    run(Message(1, 0, 0, 4, 4, "down.bin", "/r/down.bin", "data"));
    run(Message(1, 0, 0, 8, 4, "down.bin", "/r/down.bin"));
    run(Message(2, 0, 0, 10, 0, "up.bin", "/r/up.bin"));
    // The upload's block is never acknowledged, so its end does not follow. That is why 1089
    // appears below once, after the download, and not a second time.
    CHECK(statuses() == std::vector<int>{5, 5, 4});
    // The name, then the progress, for each block.
    const std::vector<std::string> dialog = SessionWindow().named("dialog");
    // A download is named by its remote path and an upload by its local file name. The totals are
    // those of the files: 4 bytes for the download and 6 for the upload.
    const std::vector<std::string> expected = {"dialog 1079 0 4", "dialogFile [/r/down.bin]", "dialog 1080 4 4",
                                               "dialog 1089 0 0", "dialog 1079 0 6",          "dialogFile [up.bin]",
                                               "dialog 1080 6 6"};
    CHECK(dialog == expected);
}

TEST_CASE_METHOD(TransferFixture,
                 "a folder download is extracted into the transfer folder, its names resolved inside it") {
    const std::string archive = FolderArchive();
    run(Message(1, 6, 0, 10, archive.size(), "got", "/r/got.zip"));
    run(Message(1, 6, 0, 4, archive.size(), "got", "/r/got.zip", archive));
    run(Message(1, 6, 0, 8, archive.size(), "got", "/r/got.zip"));
    CHECK(statuses() == std::vector<int>{5, 5});
    CHECK(files.nodes["start/File Transfer/got/f.txt"].data == "folder file");
    CHECK_FALSE(SessionWindow().named("dialogFile [f.txt]").empty());

    // An entry's name is resolved within the folder; one that names a device ends the download.
    for (const auto& [name, written] : {std::pair<std::string, bool>{"../xx", true}, {"CON.t", false}}) {
        INFO(name);
        std::string crafted = archive;
        crafted.replace(crafted.find("f.txt"), 5, name);
        run(Message(1, 6, 0, 10, crafted.size(), "bad", "/r/bad.zip"));
        run(Message(1, 6, 0, 4, crafted.size(), "bad", "/r/bad.zip", crafted));
        run(Message(1, 6, 0, 8, crafted.size(), "bad", "/r/bad.zip"));
        CHECK(statuses() == (written ? std::vector<int>{5, 5} : std::vector<int>{5, 7}));
        CHECK(files.nodes.count("start/File Transfer/bad/xx") == written);
        CHECK(files.nodes.count("start/File Transfer/xx") == 0);
        CHECK(files.nodes.count("start/File Transfer/bad/CON.t") == 0);
        // Removed before the next name, whose check expects no bad/xx.
        files.nodes.erase("start/File Transfer/bad/xx");
    }

    // An existing folder is replaced only after the user's OK, and never when it holds a link.
    auto download = [&](const char* name) {
        const std::string remote = std::string("/r/") + name + ".zip";
        run(Message(1, 6, 0, 10, archive.size(), name, remote));
        run(Message(1, 6, 0, 4, archive.size(), name, remote, archive));
        run(Message(1, 6, 0, 8, archive.size(), name, remote));
    };
    files.folder("start/File Transfer/got/deep");
    files.file("start/File Transfer/got/deep/old.txt", "old");
    // The two answers are used up by the first download: 1 is Yes to the transfer, and 2 is Cancel
    // at the replace question. After that g_answer, still 1, applies again, so the second download
    // is allowed to replace the folder.
    g_first = {1, 2};  // allowed, then Cancel at the replace question
    download("got");
    CHECK(statuses() == std::vector<int>{7});
    CHECK(files.nodes.count("start/File Transfer/got/deep/old.txt") == 1);
    download("got");
    CHECK(statuses() == std::vector<int>{5, 5});
    // The folder is replaced whole and not merged: deep/old.txt is gone and only the archive's
    // file is left.
    CHECK(files.filesBelow("start/File Transfer/got") == std::map<std::string, std::string>{{"f.txt", "folder file"}});
    files.folder("start/File Transfer/kept");
    files.file("start/File Transfer/kept/mine.txt", "mine");
    // Both questions would be answered with 1 here, so it is the link inside the folder that makes
    // the download fail. The user's file has to survive, and nothing may be unpacked beside it.
    files.link("start/File Transfer/kept/elsewhere");
    download("kept");
    CHECK(statuses() == std::vector<int>{7});
    CHECK(files.nodes.count("start/File Transfer/kept/mine.txt") == 1);
    CHECK(files.nodes.count("start/File Transfer/kept/f.txt") == 0);
}

TEST_CASE_METHOD(TransferFixture, "transfer messages keep their names and data within the payload") {
    // Each payload announces more than it carries. The first would be 24 + 1 + 1 + 4 = 30 bytes
    // and is cut to 29, one byte short. The second gives a name length of 0xFFFFFFF0; added to the
    // 24-byte header in 32 bits it would wrap around to 8, so a bounds check must not rely on such
    // a sum.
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
        // A payload that does not fit its lengths is answered by one request of minor 89 with 16
        // in its byte at 6, whichever operation it came with.
        REQUIRE(requests.size() == 1);
        CHECK(uint8_t(requests[0][1]) == 89);
        CHECK(uint8_t(requests[0][6]) == 16);
    }
    // An announced transfer is answered twice with status 12.
    run(Message(1, 0, 0, 9, 0, "a", "b"));
    CHECK(statuses() == std::vector<int>{12, 12});
}

TEST_CASE_METHOD(TransferFixture, "a file the server offers goes where the user chose, block by block") {
    files.folder("docs");
    // Operation 107 carries the length of the remote name and then the name itself.
    auto offer = [&](const std::string& name) {
        dispatcher.notifyNextRequestAvailable(MakeBatch({{107, Le32(uint32_t(name.size())) + name}}), true);
    };

    // The question runs on a thread of its own that the dispatcher keeps: the batch handler goes
    // on at once, and another offer while it is open is dropped.
    offer("/home/u/report.pdf");
    CHECK(SessionWindow().named("saveQuestion") == std::vector<std::string>{"saveQuestion [/home/u/report.pdf]"});
    CHECK(dispatcher.saveFileThread != nullptr);
    // The main window takes no menu commands while the question is open.
    CHECK(ModalDialogActive.load());
    offer("/home/u/other.pdf");
    CHECK(SessionWindow().named("saveQuestion").size() == 1);
    // Cancelled: the thread is destroyed, nothing starts, blocks write nothing.
    REQUIRE(AnswerSaveQuestion(""));
    CHECK(dispatcher.saveFileThread == nullptr);
    CHECK_FALSE(ModalDialogActive.load());
    CHECK(SessionWindow().named("saveQuestionEnded").size() == 1);
    CHECK(sent().empty());
    block(3, "abc");
    CHECK(sent().empty());
    CHECK(files.filesBelow("docs").empty());

    offer("/home/u/report.pdf");
    // An empty path, as above, cancels; a real one starts the fetch with a single request of kind
    // 2 and status 0 that names the chosen local path.
    REQUIRE(AnswerSaveQuestion("docs/report.pdf"));
    CHECK(dispatcher.saveFileThread == nullptr);
    const std::vector<Answer> start = answers();
    REQUIRE(start.size() == 1);
    CHECK((start[0].direction == 1 && start[0].kind == 2 && start[0].status == 0));
    CHECK(start[0].first == "docs/report.pdf");
    // The first block holds the size as eight bytes, low byte first, here 7, which is the 4 + 3
    // bytes that follow. It is not data and is not acknowledged, so three blocks bring just two
    // entries from reads().
    block(8, std::string("\x07\0\0\0\0\0\0\0", 8));  // the size comes first
    block(4, "abcd");
    block(3, "efg");
    CHECK(reads() == std::vector<std::string>{"docs/report.pdf 0", "docs/report.pdf 0"});
    // The block of length 0 ends the fetch and closes the file; what arrives afterwards is neither
    // written nor acknowledged.
    block(0, "");
    CHECK(files.nodes["docs/report.pdf"].data == "abcdefg");
    block(2, "zz");  // after the end no file is open and none is made
    CHECK(reads().empty());
    CHECK(files.nodes["docs/report.pdf"].data == "abcdefg");

    // A spool file is acknowledged as "/spool/" and its end told to the main window.
    offer("/spool/job.ps");
    REQUIRE(AnswerSaveQuestion("docs/job.ps"));
    block(2, "ps");
    CHECK(reads() == std::vector<std::string>{"/spool/ 0"});
    block(0, "");
    CHECK(SessionWindow().named("postTexts 1028") == std::vector<std::string>{"postTexts 1028 [] [/spool/job.ps]"});
    CHECK(files.nodes["docs/job.ps"].data == "ps");

    // A session that ends while the question is open closes it.
    SessionWindow().calls.clear();
    {
        // A second dispatcher in a scope of its own: its destructor runs at the closing brace,
        // while the question is still open, and has to end it. The recorded calls show the
        // question followed by its end.
        ZelDispatcher ending(nullptr, nullptr);
        const std::string name = "/home/u/late.pdf";
        ending.notifyNextRequestAvailable(MakeBatch({{107, Le32(uint32_t(name.size())) + name}}), true);
        CHECK(ending.saveFileThread != nullptr);
    }
    CHECK(SessionWindow().calls == std::vector<std::string>{"saveQuestion [/home/u/late.pdf]", "saveQuestionEnded"});
}

TEST_CASE_METHOD(TransferFixture, "the proxy's log and a saved file show their progress window until their end") {
    files.folder("docs");
    FileTransfer& transfer = *dispatcher.transfer;
    transfer.setWriter(&writer);
    const std::string log = "kvlproxylog.txt";
    // The log arrives in text mode unless the host runs Windows, and is opened at its end.
    struct Case {
        int32_t windowsHost;
        std::string written;
    };
    // The same nine bytes arrive both times, seven and then two. In text mode each \n is written
    // as \r\n, so its three line breaks make the file 12 bytes long. For a Windows host the bytes
    // are written as they come.
    for (const Case& c : {Case{0, "one\r\ntwo\r\n\r\n"}, Case{1, "one\ntwo\n\n"}}) {
        // A global that other cases see too, which is why it is set back to 0 after the loop.
        WindowsDesktopFlag = c.windowsHost;
        SessionWindow().clear();
        SessionWindow().files = &files;
        REQUIRE(transfer.requestProxyLog("docs/kvllog.txt"));
        CHECK_FALSE(transfer.requestProxyLog("docs/again.txt"));  // one at a time
        const std::vector<Answer> start = answers();
        REQUIRE(start.size() == 1);
        CHECK((start[0].direction == 1 && start[0].kind == 3 && start[0].status == 0));
        CHECK(start[0].first == "docs/kvllog.txt");
        // Sub-kind 1 is what opens the file at its end, as in the other downloads that use it.
        run(Message(1, 3, 1, 3, 9, "docs/kvllog.txt", log));
        run(Message(1, 3, 1, 4, 9, "docs/kvllog.txt", log, "one\ntwo"));
        run(Message(1, 3, 1, 4, 9, "docs/kvllog.txt", log, "\n\n"));
        run(Message(1, 3, 1, 8, 9, "docs/kvllog.txt", log));
        CHECK(statuses() == std::vector<int>{5, 5, 5});
        // The window appears with size 0 when the log is requested, and learns the 9 from the
        // server's start. Its steps, +7 and +2, count the bytes received and not the longer text
        // written.
        CHECK(SessionWindow().named("progress") ==
              std::vector<std::string>{"progress [kvlproxylog.txt] 0", "progress [kvlproxylog.txt] 9", "progress +7",
                                       "progress +2", "progress closed"});
        CHECK(files.nodes["docs/kvllog.txt"].data == c.written);
        CHECK(SessionWindow().named("open") == std::vector<std::string>{"open [docs/kvllog.txt]"});
    }
    WindowsDesktopFlag = 0;

    // Cancelled from its window: hidden at once, the part fetched deleted, the window deleted when
    // the next transfer starts.
    SessionWindow().clear();
    SessionWindow().files = &files;
    REQUIRE(transfer.requestProxyLog("docs/kvllog.txt"));
    run(Message(1, 3, 1, 3, 9, "docs/kvllog.txt", log));
    run(Message(1, 3, 1, 4, 9, "docs/kvllog.txt", log, "part"));
    // Adds the 7 to the queue: the statuses checked next are 0 for the request, 5 for the start, 5
    // for the block and 7 for the cancellation.
    transfer.cancelFileTransfer(true);
    CHECK_FALSE(files.exists("docs/kvllog.txt"));
    CHECK(statuses() == std::vector<int>{0, 5, 5, 7});
    CHECK(SessionWindow().named("progress").back() == "progress hidden");
    // A block that was already on its way when the user cancelled must not bring the file back or
    // be answered.
    run(Message(1, 3, 1, 4, 9, "docs/kvllog.txt", log, "late"));
    CHECK(statuses().empty());
    CHECK_FALSE(files.exists("docs/kvllog.txt"));

    // A file the server offers to save, sent through transfer messages, and refused by a failed
    // result: the window closes.
    const std::string offer = "/home/u/big.bin";
    dispatcher.notifyNextRequestAvailable(MakeBatch({{107, Le32(uint32_t(offer.size())) + offer}}), true);
    SessionWindow().calls.clear();
    REQUIRE(AnswerSaveQuestion("docs/big.bin"));
    // The first "progress closed" belongs to the window that the cancelled log had left hidden; it
    // goes before the window of the new file appears.
    CHECK(SessionWindow().named("progress") == std::vector<std::string>{"progress closed", "progress [big.bin] 0"});
    run(Message(1, 2, 0, 3, 4, "docs/big.bin", offer));
    run(Message(1, 2, 0, 4, 4, "docs/big.bin", offer, "ab"));
    // The layout of an operation result: the kind, the state with 1 for a failure, two lengths,
    // then two texts run together. 3 and 4 split "bigdisk" into "big" and "disk".
    const std::string failed = std::string{1, 1} + Le32(3) + Le32(4) + "bigdisk";
    dispatcher.notifyNextRequestAvailable(MakeBatch({{119, failed}}), true);
    CHECK(SessionWindow().named("progress") == std::vector<std::string>{"progress closed", "progress [big.bin] 0",
                                                                        "progress [big.bin] 4", "progress +2",
                                                                        "progress closed"});
}

TEST_CASE_METHOD(TransferFixture, "a spool read writes a new copy in the transfer folder, acknowledged as active") {
    FileTransfer& transfer = *dispatcher.transfer;
    transfer.setWriter(&writer);
    // A copy of an earlier job of the same name stays; the new one takes the next free name.
    files.folder("start/File Transfer");
    files.file("start/File Transfer/job.ps", "old");
    std::string local;
    // With job.ps already in the folder, the number goes before the extension and gives "job
    // (1).ps". Names that hold a separator, a drive or ".." get no path at all.
    REQUIRE(FileTransfer::NewTransferFolderPath("job.ps", &local));
    CHECK(local == "start/File Transfer/job (1).ps");
    for (const char* unsafe : {"../job.ps", "a/b.ps", "..", "C:job.ps"}) {
        std::string path;
        CHECK_FALSE(FileTransfer::NewTransferFolderPath(unsafe, &path));
    }

    // The first request already carries the number 1, the mark of a spool read, and the
    // acknowledgements repeat it. A file offered by operation 107 is acknowledged with 0 instead.
    REQUIRE(transfer.startSpoolRead("/spool/job.ps", local, 'p'));
    CHECK(reads() == std::vector<std::string>{"/spool/job.ps 1"});
    // One transfer at a time.
    CHECK_FALSE(transfer.startSpoolRead("/spool/other.ps", "start/File Transfer/other.ps", 'p'));
    CHECK(reads().empty());
    // The size record announces 5 and the blocks bring 3 + 2. As elsewhere, the record itself gets
    // no acknowledgement, and the blocks are acknowledged as "/spool/" without the file's name.
    block(8, std::string("\x05\0\0\0\0\0\0\0", 8));
    block(3, "abc");
    block(2, "de");
    CHECK(reads() == std::vector<std::string>{"/spool/ 1", "/spool/ 1"});
    block(0, "");
    CHECK(SessionWindow().named("postTexts 1028") == std::vector<std::string>{"postTexts 1028 [] [/spool/job.ps]"});
    // The progress window learns the file, each block, and closes at the end.
    CHECK(SessionWindow().named("progress") ==
          std::vector<std::string>{"progress [job.ps] 5", "progress +3", "progress +2", "progress closed"});
    CHECK(files.nodes["start/File Transfer/job (1).ps"].data == "abcde");
    CHECK(files.nodes["start/File Transfer/job.ps"].data == "old");
    CHECK_FALSE(transfer.running());

    // A size record then the end: an empty file is made; an end with no size makes nothing. A
    // block of eight bytes after a size of 0 is data.
    struct Ending {
        const char* name;
        std::vector<std::string> blocks;
        bool made;
        std::string data;
    };
    const std::string sizeZero("\0\0\0\0\0\0\0\0", 8);
    for (const Ending& e : {Ending{"empty.ps", {sizeZero}, true, ""}, Ending{"missing.ps", {}, false, ""},
                            Ending{"eight.ps", {sizeZero, "12345678"}, true, "12345678"}}) {
        INFO(e.name);
        const std::string path = std::string("start/File Transfer/") + e.name;
        SessionWindow().clear();
        SessionWindow().files = &files;
        REQUIRE(transfer.startSpoolRead(std::string("/spool/") + e.name, path, 'p'));
        // Only the first block of a fetch is the size. For eight.ps the second block is eight
        // bytes long as well, yet it has to reach the file as "12345678".
        for (const std::string& b : e.blocks) block(uint32_t(b.size()), b);
        block(0, "");
        // The main window is told of the end even when no file was made, as for missing.ps.
        CHECK(SessionWindow().named("postTexts 1028").size() == 1);
        CHECK(files.exists(path) == e.made);
        if (e.made) CHECK(files.nodes[path].data == e.data);
        CHECK_FALSE(transfer.running());
    }
    // A 107 download after it is not acknowledged as active.
    const std::string name = "/home/u/report.txt";
    dispatcher.notifyNextRequestAvailable(MakeBatch({{107, Le32(uint32_t(name.size())) + name}}), true);
    REQUIRE(AnswerSaveQuestion("start/report.txt"));
    sent();
    block(2, "hi");
    CHECK(reads() == std::vector<std::string>{"start/report.txt 0"});
}

TEST_CASE_METHOD(TransferFixture, "a fetch that stops early leaves no part fetched") {
    FileTransfer& transfer = *dispatcher.transfer;
    transfer.setWriter(&writer);
    files.folder("start/File Transfer");
    const std::string size = std::string("\x05\0\0\0\0\0\0\0", 8);
    // A write that fails stops the read, and the part written goes.
    files.unwritable = "start/File Transfer/w.ps";
    // After the first block the file must exist, so its absence after the second shows that it was
    // deleted and not that it was never created.
    REQUIRE(transfer.startSpoolRead("/spool/w.ps", "start/File Transfer/w.ps", 'p'));
    block(8, size);
    block(3, "abc");
    REQUIRE(files.exists("start/File Transfer/w.ps"));
    block(2, "de");
    CHECK_FALSE(files.exists("start/File Transfer/w.ps"));
    CHECK(g_boxes.back() == "Unable to retrieve log file.");
    CHECK_FALSE(transfer.running());
    // So does a spool copy (a temporary file) whose transfer the server fails; the progress window
    // closes.
    SessionWindow().calls.clear();
    REQUIRE(transfer.startSpoolRead("/spool/f.ps", "start/File Transfer/f.ps", 'p'));
    // This time the write succeeds and the server reports the failure through operation 119:
    // "fbad" is split by the lengths 1 and 3 into "f" and "bad".
    block(8, size);
    block(3, "abc");
    REQUIRE(files.exists("start/File Transfer/f.ps"));
    dispatcher.notifyNextRequestAvailable(MakeBatch({{119, std::string{1, 1} + Le32(1) + Le32(3) + "fbad"}}), true);
    CHECK_FALSE(files.exists("start/File Transfer/f.ps"));
    CHECK(SessionWindow().named("progress").back() == "progress closed");
    CHECK_FALSE(transfer.running());
}

TEST_CASE_METHOD(TransferFixture, "listing and spool entries reach the manager and the print files dialog") {
    auto send = [&](uint8_t op, const std::string& payload) {
        dispatcher.notifyNextRequestAvailable(MakeBatch({{op, payload}}), true);
    };
    // An entry has 13 fixed bytes: the size in two words, the length of the name and the type.
    // 5000000000 needs both words, 705032704 in the low one and 1 in the high one.
    auto entry = [](uint64_t size, uint8_t type, const std::string& name) {
        return Le32(uint32_t(size)) + Le32(uint32_t(size >> 32)) + Le32(uint32_t(name.size())) + char(type) + name;
    };
    // Entries of type 2 give the path being listed. Separators at its end are dropped for display,
    // both of them for "/home/u//", and the original is passed along too. A lone "/" stays, as
    // nothing would be left of it.
    send(116, entry(0, 2, "C:\\Users\\u\\"));
    send(116, entry(0, 2, "/home/u//"));
    send(116, entry(0, 2, "/"));
    // With drives named by status 9 a lettered path is a drive's path as well.
    run(Message(1, 0, 0, 9, 0, "host", "user", std::string("C:\0D:\0", 6)));
    send(116, entry(0, 2, "d:/data/"));
    // The digits before the first underscore are a number of their own and the rest is the name,
    // so this gives "notes.txt" and 1700000000. A name without an underscore is left out of the
    // listing, and one with a zero byte ends there: "42_a" followed by "hidden" becomes "a".
    send(116, entry(5000000000ull, 1, "1700000000_notes.txt"));
    send(116, entry(12, 0, "no underscore"));
    send(116, entry(3, 3, std::string("42_a\0hidden", 11)));
    // Twelve bytes with a name length of 0 end the listing, which the manager sees as message
    // 1078. The same twelve bytes with a length of 5 are an error, checked at the end of this
    // case.
    send(116, std::string(8, '\0') + Le32(0));
    send(112, Le32(2048) + Le32(6) + "tjob.ps");
    // The name's length counts neither the class byte nor a terminator: 7 covers "a.ps", the zero
    // byte and "12". The literal is written in two pieces because "\012" in one would be read as a
    // single octal escape.
    send(112, Le32(9) + Le32(7) + "p" +
                  std::string("a.ps\0"
                              "12",
                              7));  // the time follows the name
    // An empty payload ends the list of spool entries.
    send(112, "");
    CHECK(sent().size() == 2);  // the two answers of status 9
    CHECK(SessionWindow().calls == std::vector<std::string>{
                                       "listingPath [C:\\Users\\u] - [C:\\Users\\u\\]",
                                       "listingPath [/home/u] - [/home/u//]",
                                       "listingPath [/] - [/]",
                                       "showTransferDialog",
                                       "listingPath [d:/data] D [d:/data/]",
                                       "listingEntry [notes.txt] 1700000000 5000000000 1",
                                       "listingEntry [a] 42 3 3",
                                       "dialog 1078 0 0",
                                       "spoolEntry 2048 [job.ps] t",
                                       std::string("spoolEntry 9 [a.ps\0"
                                                   "12] p",
                                                   24),
                                       "spoolEnded",
                                   });
    // Twelve bytes that announce a name: too short.
    send(116, std::string(8, '\0') + Le32(5));
    const auto requests = sent();
    REQUIRE(requests.size() == 1);
    CHECK(uint8_t(requests[0][1]) == 89);
}

TEST_CASE_METHOD(TransferFixture, "operation results tell the manager which operation ended and how") {
    // Successes of kinds 0 and 1 tell the manager nothing. A failure of kind 1 sends its own
    // message 1082 and then 1081, the message of a failed kind 0.
    const struct {
        uint8_t kind, state;
        std::vector<std::string> dialog;
    } table[] = {
        {0, 0, {}},
        {0, 1, {"dialog 1081 0 0"}},
        {1, 0, {}},
        {1, 1, {"dialog 1082 0 0", "dialog 1081 0 0"}},
        {2, 0, {"dialog 1083 0 0"}},
        {2, 1, {"dialog 1084 0 0"}},
        {3, 1, {"dialog 1086 0 0"}},
        {4, 0, {"dialog 1087 0 0"}},
        {4, 1, {"dialog 1088 0 0"}},
    };
    for (const auto& row : table) {
        INFO(int(row.kind) << " " << int(row.state));
        SessionWindow().calls.clear();
        g_boxes.clear();
        dispatcher.notifyNextRequestAvailable(
            MakeBatch({{119, std::string{char(row.kind), char(row.state)} + Le32(1) + Le32(3) + "fbad"}}), true);
        CHECK(SessionWindow().named("dialog") == row.dialog);
        // A failure is shown, except a listing's, whose text the manager shows.
        CHECK(g_boxes.size() == size_t(row.state == 1 && row.kind != 4));
        // The two texts of the result, "f" and "bad", are joined as "f: bad" and kept for the
        // manager in place of a box.
        if (row.kind == 4 && row.state == 1) CHECK(dispatcher.transfer->listingFailure() == "f: bad");
    }
}

TEST_CASE_METHOD(TransferFixture, "a failed delete, rename or listing leaves a running download whole") {
    // Eight bytes are announced and four are in, so the download is in the middle when the three
    // failures arrive.
    startOwnDownload(1, 0, 8, "", "abcd");
    SessionWindow().calls.clear();
    for (char kind : {2, 3, 4})
        dispatcher.notifyNextRequestAvailable(MakeBatch({{119, std::string{kind, 1} + Le32(1) + Le32(3) + "fbad"}}),
                                              true);
    CHECK(SessionWindow().named("dialog") ==
          std::vector<std::string>{"dialog 1084 0 0", "dialog 1086 0 0", "dialog 1088 0 0"});
    CHECK(dispatcher.transfer->running());
    // The remaining four bytes still go to the same open file, which makes "abcd" into "abcdefgh".
    run(Message(1, 1, 0, 4, 8, "", "/r/x.bin", "efgh"));
    run(Message(1, 1, 0, 8, 8, "", "/r/x.bin"));
    CHECK(files.nodes["chosen/x.bin"].data == "abcdefgh");
    CHECK(SessionWindow().named("dialog").back() == "dialog 1089 0 0");
}

TEST_CASE_METHOD(TransferFixture, "a failed transfer of kind 0 or 1 ends the download and closes its progress window") {
    files.folder("docs");
    dispatcher.transfer->setWriter(&writer);
    const std::string offer = "/home/u/big.bin";
    for (char kind : {0, 1}) {
        INFO("kind " << int(kind));
        dispatcher.notifyNextRequestAvailable(MakeBatch({{107, Le32(uint32_t(offer.size())) + offer}}), true);
        REQUIRE(AnswerSaveQuestion("docs/big.bin"));
        run(Message(1, 2, 0, 3, 4, "docs/big.bin", offer));
        run(Message(1, 2, 0, 4, 4, "docs/big.bin", offer, "ab"));
        REQUIRE(dispatcher.transfer->running());
        // Clears the calls of the start and the first block, so that the close of the progress
        // window is the one progress entry left to find.
        SessionWindow().calls.clear();
        const std::string failed = std::string{kind, 1} + Le32(3) + Le32(4) + "bigdisk";
        dispatcher.notifyNextRequestAvailable(MakeBatch({{119, failed}}), true);
        CHECK_FALSE(dispatcher.transfer->running());
        CHECK(SessionWindow().named("progress") == std::vector<std::string>{"progress closed"});
        CHECK(SessionWindow().named("dialog").back() == "dialog 1089 0 0");
        // The second kind downloads to the same path, so whatever the first left there is removed
        // to give it the same start.
        files.nodes.erase("docs/big.bin");
    }
}

TEST_CASE_METHOD(TransferFixture, "after a failed transfer, blocks on their way are dropped unanswered") {
    startOwnDownload(1, 1, 8, "", "abcd");
    (void)answers();
    dispatcher.notifyNextRequestAvailable(MakeBatch({{119, std::string{1, 1} + Le32(1) + Le32(3) + "fbad"}}), true);
    SessionWindow().calls.clear();
    // The client has given up this download, so the block and the end that were still on their way
    // are dropped. The four bytes written before the failure stay in the file the user chose.
    // Sub-kind 1 opens a file at its end, so the end must not do that here.
    run(Message(1, 1, 1, 4, 8, "", "/r/x.bin", "efgh"));
    run(Message(1, 1, 1, 8, 8, "", "/r/x.bin"));
    CHECK(answers().empty());
    CHECK(files.nodes["chosen/x.bin"].data == "abcd");
    // The late end opens nothing.
    CHECK(SessionWindow().named("open").empty());
}

TEST_CASE_METHOD(TransferFixture, "a second start waits until the first request is answered") {
    files.folder("chosen");
    dispatcher.transfer->setWriter(&writer);
    // What ends the first request before the server starts it.
    for (const std::string kind : {"abort", "failure", "refused overwrite"}) {
        INFO(kind);
        SessionWindow().calls.clear();
        (void)answers();
        if (kind == "refused overwrite")
            dispatcher.transfer->startUpload("chosen/a.bin", "/r/a.bin", 1);
        else
            dispatcher.transfer->startDownload("chosen/a.bin", "/r/a.bin", 1, 0, 0);
        // Another start before the server's status 3 sends nothing: its file would get a.bin's data.
        dispatcher.transfer->startDownload("chosen/b.bin", "/r/b.bin", 1, 1, 0);
        dispatcher.transfer->startUpload("chosen/b.bin", "/r/b.bin", 1);
        // Three starts were made and one request went out, so the two for b.bin were dropped and
        // not kept for later.
        CHECK(answers().size() == 1);
        if (kind == "abort") {
            run(Message(1, 1, 0, 6, 0, "chosen/a.bin", "/r/a.bin"));
        } else if (kind == "failure") {
            dispatcher.notifyNextRequestAvailable(MakeBatch({{119, std::string{1, 1} + Le32(1) + Le32(3) + "fbad"}}),
                                                  true);
        } else {
            // The server's status 1 brings the overwrite question for the upload, and the scripted
            // 2 declines it, which ends the request.
            g_first = {2};  // Cancel
            run(Message(2, 1, 0, 1, 0, "chosen/a.bin", "/r/a.bin"));
        }
        CHECK(answers().empty());
        // Once it is over, a new request goes, and its start fills its own file.
        dispatcher.transfer->startDownload("chosen/b.bin", "/r/b.bin", 1, 0, 0);
        const std::vector<Answer> sent = answers();
        REQUIRE(sent.size() == 1);
        CHECK(sent[0].first == "chosen/b.bin");
        // The start names no local file, so the data must go to the path of the request that is
        // now waiting, b.bin, and a.bin must not appear.
        run(Message(1, 1, 0, 3, 2, "", "/r/b.bin"));
        run(Message(1, 1, 0, 4, 2, "", "/r/b.bin", "bb"));
        run(Message(1, 1, 0, 8, 2, "", "/r/b.bin"));
        CHECK(files.nodes["chosen/b.bin"].data == "bb");
        CHECK_FALSE(files.exists("chosen/a.bin"));
        files.nodes.erase("chosen/b.bin");
    }
}

TEST_CASE_METHOD(TransferFixture, "a received file is opened or printed only through the checked calls") {
    // A static setting shared by all transfers. With 0 a printed copy may be deleted as soon as it
    // has been handed over; it is put back to 3000 when the case ends.
    FileTransfer::PrintPause = std::chrono::milliseconds(0);
    auto download = [&](uint8_t subKind, const std::string& name) {
        run(Message(1, 0, subKind, 10, 2, name, "/r/" + name));
        run(Message(1, 0, subKind, 4, 2, name, "/r/" + name, "hi"));
        run(Message(1, 0, subKind, 8, 2, name, "/r/" + name));
    };
    download(1, "view.txt");
    CHECK(SessionWindow().named("open") == std::vector<std::string>{"open [start/File Transfer/view.txt]"});
    CHECK(files.nodes["start/File Transfer/view.txt"].data == "hi");

    // Sub-kind 2 prints and then deletes its copy, while the file opened above with sub-kind 1
    // stays.
    download(2, "page.txt");
    CHECK(SessionWindow().named("print") == std::vector<std::string>{"print [start/File Transfer/page.txt] -"});
    CHECK_FALSE(files.exists("start/File Transfer/page.txt"));

    // A printed copy stays while the printer may read it: a later transfer's end deletes it once
    // it is old enough, and the transfer object's end deletes whatever is left.
    FileTransfer::PrintPause = std::chrono::milliseconds(3000);
    download(2, "slow.txt");
    CHECK(files.exists("start/File Transfer/slow.txt"));
    // The end of this transfer would delete printed copies older than the pause, but slow.txt is
    // younger than 3000 ms and has to stay. The check relies on these steps taking less than that.
    download(0, "plain.txt");
    CHECK(files.exists("start/File Transfer/slow.txt"));
    // A file downloaded again in a printed copy's place is no longer that copy.
    download(1, "slow.txt");
    // Ends the transfer object, which deletes the printed copies it still holds, and gives the
    // dispatcher a new one.
    auto renew = [&] {
        delete dispatcher.transfer;
        dispatcher.transfer = new FileTransfer;
    };
    renew();
    CHECK(files.exists("start/File Transfer/slow.txt"));
    download(2, "late.txt");
    CHECK(files.exists("start/File Transfer/late.txt"));
    renew();
    CHECK_FALSE(files.exists("start/File Transfer/late.txt"));
    FileTransfer::PrintPause = std::chrono::milliseconds(0);

    // Refused: the file stays and the user learns where it lies.
    SessionWindow().openResult = false;
    g_boxes.clear();
    download(1, "run.bat");
    download(2, "keep.txt");
    CHECK(files.exists("start/File Transfer/run.bat"));
    CHECK(files.exists("start/File Transfer/keep.txt"));
    REQUIRE(g_boxes.size() == 4);  // two questions, two refusals
    CHECK(g_boxes[1].find("saved as start/File Transfer/run.bat") != std::string::npos);
    CHECK(g_boxes[3].find("saved as start/File Transfer/keep.txt") != std::string::npos);
    FileTransfer::PrintPause = std::chrono::milliseconds(3000);
}

TEST_CASE_METHOD(TransferFixture, "clipboard file blocks fill the read no further than it asked") {
    // Current for the length of this case only; it is put back to null at the end, so that no
    // later case uses this fixture's writer.
    WQPRequestWriter::setCurrent(&writer);
    RemoteReadState read;
    read.currentIndex = 3;
    // begin takes the bytes wanted and the bytes its first request asks for. With 10 and 10
    // nothing is left to ask for. With 8 and 3, further down, the first three bytes are followed
    // by a request for the other five.
    read.begin(10, 10);
    SessionWindow().clipboard = &read;
    // Takes the place of the fixture's block within this case. Clipboard blocks are transfer
    // messages of kind 5 and sub-kind 5, and their value is the index of the file the data belongs
    // to.
    auto block = [&](uint64_t value, const std::string& data) { run(Message(1, 5, 5, 0, value, "", "", data)); };
    // The asks for the rest (kind 5, sub-kind 7): (index text, byte count).
    auto asks = [&] {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const std::string& r : sent()) {
            if (uint8_t(r[1]) != 90 || r[5] != 5 || r[6] != 7) continue;
            uint64_t value = 0;
            // Puts the 64-bit count together from its highest byte, at 15, down to the lowest, at
            // 8. The index travels as text, and one length byte is enough for its single digit.
            for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(r[8 + i]);
            out.emplace_back(r.substr(24, uint8_t(r[16])), value);
        }
        return out;
    };
    using Asks = std::vector<std::pair<std::string, uint64_t>>;
    auto got = [&] { return std::string(read.buffer.begin(), read.buffer.begin() + read.contentsLength); };

    // A request answered short of what was asked waits for the rest of its answer.
    block(3, "abcd");
    CHECK(asks().empty());
    block(3, "efghijKLMNOP");  // the rest, and more than asked: dropped
    CHECK(asks().empty());
    // Four bytes and then six of the twelve that followed make up the ten asked for; KLMNOP is
    // dropped.
    CHECK(got() == "abcdefghij");
    CHECK(read.offset == 10);
    CHECK(SessionWindow().named("clipboardSignal").size() == 1);

    // An empty block for the file asked for ends the read with nothing; a failed signal frees the buffer.
    SessionWindow().signalResult = false;
    block(3, "");
    CHECK(read.contentsLength == 0);
    CHECK(read.buffer.empty());
    SessionWindow().signalResult = true;
    // Without a read nothing is taken or asked.
    block(3, "late");
    CHECK(asks().empty());
    CHECK(read.contentsLength == 0);

    // A read larger than one request asks for the rest once each answer is in; a block of a file
    // not being read is not its data.
    read.begin(8, 3);
    block(3, "abc");
    CHECK(asks() == Asks{{"3", 5}});
    // The read is of file 3, so these five bytes of file 4 are ignored and the two that follow
    // still count towards the five asked for.
    block(4, "zzzzz");
    block(3, "de");
    CHECK(asks().empty());
    CHECK(got() == "abcde");

    // The read stops waiting: the three bytes still owed to it are dropped when they come, whole
    // blocks of them, and the next read of the file gets its own bytes.
    read.abandon();
    CHECK(read.staleBytes() == 3);
    read.begin(4, 4);
    block(3, "fg");
    // Three bytes are owed, five asked for less the two that came. "fg" covers two and the h the
    // third; the XX behind it belongs to the late answer as well and must not reach the new read.
    block(3, "hXX");  // the end of the late answer, with more than was asked
    CHECK(read.staleBytes() == 0);
    block(3, "new!");
    CHECK(asks().empty());
    CHECK(got() == "new!");

    // Owed to a read of file 3, then a read of file 5: a block of file 5 shows file 3's bytes will
    // not come, and is the new read's.
    read.begin(4, 4);
    // Four bytes of file 3 are owed from here on. The block of file 5 clears that debt and is
    // taken as data, so both checks after it matter.
    read.abandon();
    read.currentIndex = 5;
    read.begin(2, 2);
    block(5, "ok");
    CHECK(read.staleBytes() == 0);
    CHECK(got() == "ok");
    // An empty block of the abandoned read's file ends what it owes.
    read.currentIndex = 3;
    read.begin(6, 6);
    read.abandon();
    read.begin(2, 2);
    // Six bytes are owed by the abandoned read. The empty block settles them without ending the
    // new read, which then gets "me".
    block(3, "");
    block(3, "me");
    CHECK(got() == "me");
    CHECK(asks().empty());

    // The other sub-kinds go to the clipboard's window and list, and leave a transfer alone.
    SessionWindow().calls.clear();
    run(Message(1, 5, 3, 0, 0, "", ""));
    run(Message(1, 5, 6, 0, 0, "", ""));
    run(Message(1, 5, 4, 0, 1, "", "", "list"));
    // A message of direction 2 and sub-kind 7 causes two calls: one with the value 4096 and the
    // text "12", and a post that carries the 4096 on.
    run(Message(2, 5, 7, 0, 4096, "12", ""));
    CHECK(SessionWindow().calls == std::vector<std::string>{"clipboardPost 1 0", "clipboardPost 2 0",
                                                            "clipboardList 4 1", "clipboardSend 4 12",
                                                            "clipboardPost 3 4096"});
    CHECK(sent().empty());
    WQPRequestWriter::setCurrent(nullptr);
}
