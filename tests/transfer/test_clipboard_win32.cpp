// The clipboard under Wine with another Wine process as the other application: selection text and
// images both ways, the X side's files pasted by that application (read through the OLE
// clipboard's streams while this test answers as the server), and files it copies read by the
// server through the bridge.
#define NOMINMAX
#include <windows.h>
#include <shlobj.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../foundation/LogCapture.h"
#include "../protocol/session/BatchFixture.h"
#include "HelperFilesWin32.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "shell/MessageBoxes.h"
#include "transfer/ClipboardBridge.h"
#include "transfer/ClipboardFiles.h"
#include "transfer/SelectionExchange.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"

namespace {

// The narrowing casts keep the low byte of each shift, so 0x01020304 becomes the bytes 04 03 02
// 01.
std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Le64(uint64_t v) { return Le32(uint32_t(v)) + Le32(uint32_t(v >> 32)); }

// Operation 115 from the server.
std::string Transfer(uint8_t direction, uint8_t kind, uint8_t subKind, uint64_t value, const std::string& first,
                     const std::string& data) {
    // The header is 24 bytes: four single bytes, the value in eight, then three 32-bit lengths, of
    // which the middle one is always zero here. The two strings follow without padding.
    return std::string{char(direction), char(kind), char(subKind), 0} + Le64(value) + Le32(uint32_t(first.size())) +
           Le32(0) + Le32(uint32_t(data.size())) + first + data;
}

// A client request of minor 90 or 34.
struct Request {
    // For minor 34 only kind, subKind and data are filled. The other fields keep their defaults,
    // so a test has to check the minor before it reads them.
    int minor = 0;
    int direction = 0, kind = 0, subKind = 0;
    uint64_t value = 0;
    std::string first, data;
};

// Unlike the server's form built by Transfer, a request has 16-bit lengths for its two strings and
// a 32-bit one for the data. A minor other than 90 or 34 yields just its number.
Request Decode(const std::string& r) {
    Request out;
    out.minor = uint8_t(r[1]);
    if (out.minor == 90) {
        out.direction = r[4];
        out.kind = r[5];
        out.subKind = r[6];
        // The bytes are little-endian, so the loop runs from the highest down and shifts each one
        // in.
        for (int i = 7; i >= 0; --i) out.value = out.value << 8 | uint8_t(r[8 + i]);
        // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the
        // length.
        const size_t l1 = uint8_t(r[16]) | uint8_t(r[17]) << 8, l2 = uint8_t(r[18]) | uint8_t(r[19]) << 8;
        uint32_t d = 0;
        for (int i = 3; i >= 0; --i) d = d << 8 | uint8_t(r[20 + i]);
        out.first = r.substr(24, l1);
        // The data lies behind both strings, so the second length is skipped as well although its
        // string is not kept.
        out.data = r.substr(24 + l1 + l2, d);
    } else if (out.minor == 34) {
        out.kind = uint8_t(r[4]);
        out.subKind = uint8_t(r[5]);  // flags
        const size_t n = uint8_t(r[6]) | uint8_t(r[7]) << 8;
        out.data = r.substr(8, n);
    }
    return out;
}

// The process id keeps runs apart, but the same name twice in one run gives the same folder with
// its old contents, since a failing CreateDirectoryA is ignored. A test that needs an empty folder
// has to vary the name.
std::string Folder(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string path = std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    return path;
}

// CREATE_ALWAYS truncates what was there. With empty bytes it just creates the file, which is how
// tests tell the helper to finish.
void WriteFileUtf8(const std::string& path, const std::string& bytes) {
    HANDLE file = Utf8CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS);
    DWORD done = 0;
    if (!bytes.empty()) WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(file);
}

// Every file below a folder (relative name → bytes; folders as "name\").
void Tree(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>* out) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(WideStr(Utf8ToWide(folder + "\\*")), &found);
    // A folder that does not exist adds nothing, so the map looks the same as for an empty one.
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = WideToUtf8(found.cFileName, size_t(lstrlenW(found.cFileName)));
        // Following these two entries would make the recursion endless.
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            (*out)[prefix + name + "\\"] = "";
            Tree(folder + "\\" + name, prefix + name + "\\", out);
        } else {
            (*out)[prefix + name] = ReadAll(folder + "\\" + name, "<none>");
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Runs a real bridge for each test and plays the server: run() hands operations to the dispatcher,
// and pump() collects what the client sends into requests. The helper process is the other
// application. Requests are answered only while something pumps, so a test that waits without
// pumping leaves them unanswered.
struct ClipboardFixture : Fixture {
    ClipboardFixture() {
        // The writer has to be set before the bridge starts, because what the bridge sends goes
        // through it.
        WQPRequestWriter::setCurrent(&writer);
        ResetSelectionForTest();
        dispatcher.utf8Text = true;
        cliprdr_init();
        // The window may not exist yet when cliprdr_init returns, so it is polled for up to 5 s.
        for (int i = 0; i < 500 && !ClipboardBridgeWindow(); ++i) Sleep(10);
        REQUIRE(ClipboardBridgeWindow());
        // Throws away what starting up may have sent, so that requests begins with the test's own
        // traffic.
        sent();
    }
    ~ClipboardFixture() {
        // The bridge is stopped while the writer is still set, so nothing is sent through a null
        // one.
        cliprdr_shutdown();
        WQPRequestWriter::setCurrent(nullptr);
    }
    void run(uint8_t op, const std::string& payload) {
        dispatcher.notifyNextRequestAvailable(MakeBatch({{op, payload}}), true);
    }

    // Starts the helper; with `serve`, answers requests meanwhile. Its exit code.
    DWORD helper(const std::string& mode, const std::string& file, const std::function<void(const Request&)>& serve,
                 bool wait = true, HANDLE* process = nullptr) {
        // Wine shows the Unix root as drive Z:, which turns the helper's Unix path into one
        // CreateProcessW can use. Both paths are quoted in case they contain blanks.
        const std::string line = std::string("\"Z:") + KVLC_CLIPBOARD_HELPER + "\" " + mode + " \"" + file + "\"";
        // A put mode holds the clipboard until this file exists: one left by an earlier run would end it at once.
        DeleteFileW(WideStr(Utf8ToWide(file + ".done")));
        // CreateProcessW may write into its command line, so it gets a buffer of its own.
        std::u16string command = Utf8ToWide(line);
        STARTUPINFOW start = {};
        start.cb = sizeof start;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessW(nullptr, WideStr(command), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &info))
            return 1000 + GetLastError();
        CloseHandle(info.hThread);
        // Without waiting, the process handle passes to the caller, who has to close it; `process`
        // must not be null then. The return value 0 only says that the helper was started.
        if (!wait) {
            *process = info.hProcess;
            return 0;
        }
        // Waits 5 ms at a time, 6000 times (30 s or somewhat more), and pumps in between: the
        // helper may be blocked in a paste that needs an answer from this very thread.
        for (int i = 0; i < 6000 && WaitForSingleObject(info.hProcess, 5) == WAIT_TIMEOUT; ++i) pump(serve);
        // Picks up what was sent between the last pump and the helper's exit.
        pump(serve);
        // 999 stays if the code cannot be read. A helper that still runs after the wait reports
        // STILL_ACTIVE, 259, so a hang does not pass for success.
        DWORD code = 999;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        return code;
    }
    // Answers what the client sent since the last call.
    void pump(const std::function<void(const Request&)>& serve) {
        // Dispatches this thread's window messages first, so that requests they cause are seen in
        // the same call.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        for (const std::string& r : sent()) {
            const Request request = Decode(r);
            // The request is stored before it is served, and serve gets the local copy. What the
            // client sends in reply to serve's own run() calls comes with a later pump.
            requests.push_back(request);
            if (serve) serve(request);
        }
    }
    // Pumps until a request matches (5 s at most).
    bool waitFor(const std::function<bool(const Request&)>& match, const std::function<void(const Request&)>& serve) {
        for (int i = 0; i < 500; ++i) {
            // Only requests that arrive during this call are matched; one that an earlier pump
            // took is not seen. At a match the rest of the same pump stays in requests but is not
            // shown to `match`, which matters when `match` also gathers data.
            const size_t before = requests.size();
            pump(serve);
            for (size_t j = before; j < requests.size(); ++j)
                if (match(requests[j])) return true;
            Sleep(10);
        }
        return false;
    }
    // As the server: asks for the local list, runs `listed`, then reads each file in 65,280-byte
    // requests. Relative name → bytes (folders as "name\\").
    std::map<std::string, std::string> serverReadsLocalFiles(const std::function<void()>& listed) {
        // Kind 5 marks the file operations: sub-kind 6 asks for the list, 4 carries its blocks, 7
        // asks for contents and 5 brings them.
        run(115, Transfer(1, 5, 6, 0, "", ""));
        std::string listBytes;
        std::map<std::string, std::string> got;
        const bool listArrived = waitFor(
            [&](const Request& r) {
                // The predicate gathers the blocks as they pass and is true for the one whose
                // value is 1, the last. Blocks are expected in order, as they carry no position.
                if (r.minor == 90 && r.kind == 5 && r.subKind == 4) listBytes += r.data;
                return r.minor == 90 && r.kind == 5 && r.subKind == 4 && r.value == 1;
            },
            nullptr);
        REQUIRE(listArrived);
        std::vector<FileDescriptor> descriptors;
        std::string why;
        REQUIRE(
            DecodeFileList(reinterpret_cast<const uint8_t*>(listBytes.data()), listBytes.size(), &descriptors, &why));
        // Runs when the list is complete and before the first read, so a test can change the files
        // between the two.
        if (listed) listed();
        for (size_t k = 0; k < descriptors.size(); ++k) {
            const std::string name = WideToUtf8(descriptors[k].name);
            if (descriptors[k].folder()) {
                got[name + "\\"] = "";
                continue;
            }
            std::string bytes;
            // A file of size 0 causes no request at all. For 70,000 bytes there are two, bringing
            // 65,280 and 4,720.
            while (bytes.size() < descriptors[k].size) {
                const size_t before = requests.size();
                // The request names the file by its index in decimal text and gives a length but
                // no offset; the client keeps the position itself.
                run(115, Transfer(2, 5, 7, 65280, std::to_string(k), ""));
                std::string piece;
                REQUIRE(waitFor([&](const Request& r) { return r.minor == 90 && r.subKind == 5; }, nullptr));
                // waitFor only tells that an answer came, so its data is fetched from what was
                // added since `before`.
                for (size_t j = before; j < requests.size(); ++j)
                    if (requests[j].minor == 90 && requests[j].subKind == 5) piece = requests[j].data;
                // An empty piece would leave the size unreached and repeat the loop forever.
                REQUIRE_FALSE(piece.empty());
                bytes += piece;
            }
            got[name] = bytes;
        }
        return got;
    }
    // The X side offers files; true once the offer is on the clipboard.
    bool offerFiles() {
        // The number changes with the clipboard's contents, so it is read before the offer is
        // sent. Polling for the format instead would succeed at once if an older offer were still
        // there.
        const DWORD sequence = GetClipboardSequenceNumber();
        run(115, Transfer(1, 5, 3, 0, "", ""));
        for (int i = 0; i < 500 && GetClipboardSequenceNumber() == sequence; ++i) Sleep(10);
        return GetClipboardSequenceNumber() != sequence;
    }
    // Everything pumped since the fixture started, unless a test clears it. Tests that count
    // requests rely on this and often remember the size first.
    std::vector<Request> requests;
};

// The texts of the message boxes shown meanwhile (answered OK).
struct ObservedBoxes {
    // Clears what an earlier test left before boxes are answered here, because the list is static
    // and outlives the object.
    ObservedBoxes() {
        Clear();
        SetBoxAnswerer(Box);
    }
    // Takes the answerer out again, so later tests do not have their boxes answered here.
    ~ObservedBoxes() { SetBoxAnswerer(nullptr); }
    // Returns a copy made under the lock, so the caller can compare it while further boxes may
    // still be added.
    static std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(Lock());
        return List();
    }
    static void Clear() {
        std::lock_guard<std::mutex> guard(Lock());
        List().clear();
    }

private:
    static std::mutex& Lock() {
        // The answerer is a static function without an object, so the lock and the list are static
        // too. The lock allows for boxes shown on a thread other than the test's.
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& List() {
        static std::vector<std::string> texts;
        return texts;
    }
    static int32_t Box(const BoxQuestion& question) {
        std::lock_guard<std::mutex> guard(Lock());
        List().push_back(question.text);
        return BOX_OK;
    }
};

// The size is given freely and need not match any data, which lets a test announce a 2 GB file
// without having one.
FileDescriptor RemoteFile(const std::u16string& name, uint64_t size, bool folder = false) {
    FileDescriptor d;
    d.flags = kFdAttributes | kFdFileSize;
    d.attributes = folder ? uint32_t(kAttributeDirectory) : uint32_t(FILE_ATTRIBUTE_NORMAL);
    d.name = name;
    d.size = size;
    return d;
}

// Gives the units in memory order, little-endian on Windows, without a terminating NUL; callers
// add one where they need it.
std::string Utf16(const std::u16string& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// A 2 x 2 24-bit BMP file.
std::string SmallBmp() {
    // A row of two pixels takes 6 bytes and is padded to 8, so two rows make 16.
    std::string pixels(16, '\x40');
    // The pixels start at 54, after the 14-byte file header and the 40-byte info header. The four
    // single bytes further on are two 16-bit fields: one plane and 24 bits per pixel.
    std::string header = "BM" + Le32(54 + 16) + Le32(0) + Le32(54);
    header += Le32(40) + Le32(2) + Le32(2) + std::string{1, 0, 24, 0} + Le32(0) + Le32(16) + Le32(2835) + Le32(2835) +
              Le32(0) + Le32(0);
    return header + pixels;
}

}  // namespace

TEST_CASE_METHOD(ClipboardFixture, "selection text and images reach the other application and come back") {
    const std::string folder = Folder("kvlc-clip-text");
    const std::string out = folder + "\\out.txt";
    // Two blocks of UTF-8: the first only gathers.
    run(70, std::string("\x01\x00\x00", 3) + "h\xC3\xA9");
    run(70, std::string("\x01\x00\x01", 3) + "llo w\xC3\xB6rld");
    REQUIRE(helper("get-text", out, nullptr) == 0);
    CHECK(ReadAll(out, "<none>") == "h\xC3\xA9llo w\xC3\xB6rld");
    // UTF-16 of an odd length still ends in a NUL.
    run(70, std::string("\x02\x00\x01", 3) + Utf16(u"odd") + "\x01");
    REQUIRE(helper("get-text", out, nullptr) == 0);
    CHECK(ReadAll(out, "<none>") == "odd\x01");  // the odd byte and a zero make the last unit

    // The other application's text goes to the server when the clipboard changes.
    const std::string source = folder + "\\in.txt";
    // The literal is split because "b" and "e" are hex digits and would otherwise be taken into
    // the \xBC escape.
    WriteFileUtf8(source,
                  "\xC3\xBC"
                  "ber 100 \xE2\x82\xAC");
    HANDLE process = nullptr;
    // Read before the helper starts, so that its change cannot slip in ahead of the first
    // comparison.
    const DWORD sequence = GetClipboardSequenceNumber();
    // Started without waiting: the helper keeps the clipboard until the .done file appears, and
    // that is written only after the client has read the text.
    REQUIRE(helper("put-text", source, nullptr, false, &process) == 0);
    for (int i = 0; i < 1000 && GetClipboardSequenceNumber() == sequence; ++i) Sleep(10);
    // The test reports the change to the dispatcher itself, then pumps once to collect the paste
    // it causes.
    dispatcher.clipboardChanged();
    pump(nullptr);
    WriteFileUtf8(source + ".done", "");
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    std::vector<Request> pastes;
    for (const Request& r : requests)
        if (r.minor == 34) pastes.push_back(r);
    // Looks through everything since the start, so the selections sent to the clipboard above must
    // not have come back to the server as pastes either.
    REQUIRE(pastes.size() == 1);
    CHECK(pastes[0].kind == 1);
    CHECK(pastes[0].data ==
          "\xC3\xBC"
          "ber 100 \xE2\x82\xAC");

    // An image of known bytes becomes a DIB; other bytes are never decoded.
    run(70, std::string("\x0D\x00\x01", 3) + SmallBmp());
    // The helper writes the width and height of the image it finds.
    REQUIRE(helper("get-image", out, nullptr) == 0);
    CHECK(ReadAll(out, "<none>") == "2 2");
    // The bytes have no known image signature, so the clipboard keeps the bitmap from before and
    // the helper still reports 2 x 2.
    run(70, std::string("\x0C\x00\x01", 3) + "<svg/>" + std::string(40, ' '));
    REQUIRE(helper("get-image", out, nullptr) == 0);
    CHECK(ReadAll(out, "<none>") == "2 2");

    // The X side asks for the clipboard's image in a MIME type: only the exact types are sent.
    requests.clear();
    run(70, std::string("\x05\x00\x01", 3) + "image/PNG");
    run(70, std::string("\x05\x00\x01", 3) + "image/png");
    pump(nullptr);
    // The first of the two asks differs only in case and must stay unanswered, so the single
    // request belongs to the second.
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].minor == 34);
    CHECK(requests[0].kind == 4);
    // With bit 2 of the flags set the data is not compared with the PNG signature; without it the
    // data has to start with one.
    if (!(requests[0].subKind & 2)) CHECK(requests[0].data.rfind("\x89PNG", 0) == 0);
}

TEST_CASE_METHOD(ClipboardFixture, "a copy kept for the X side is what it fetches, once") {
    const std::string json = R"({"LocalCaptureRemoteOnly": 1})";
    REQUIRE(SettingsStoreReplaceJson(json.data(), json.size()));
    // With the clipboard emptied, an image that is sent can only be the kept one.
    REQUIRE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    HDC screen = GetDC(nullptr);
    KeepCapturedImage(CreateCompatibleBitmap(screen, 3, 2));
    ReleaseDC(nullptr, screen);
    requests.clear();
    run(70, std::string("\x05\x00\x01", 3) + "image/png");
    pump(nullptr);
    REQUIRE(requests.size() == 1);
    CHECK(requests[0].minor == 34);
    CHECK(requests[0].kind == 4);
    // Sent, it is gone: the empty clipboard has nothing to send.
    run(70, std::string("\x05\x00\x01", 3) + "image/png");
    pump(nullptr);
    CHECK(requests.size() == 1);
    // Settings are shared by the whole process, so the replaced ones are reset for the tests that
    // follow.
    SettingsResetForTest();
}

TEST_CASE_METHOD(ClipboardFixture, "the X side's files are pasted by another application, fetched on demand") {
    std::string big;
    // The letters repeat every 26 bytes, which divides neither 65,280 nor 65,536, so a piece that
    // is repeated or misplaced shows up in the comparison.
    for (int i = 0; i < 100000; ++i) big += char('a' + i % 26);
    FileDescriptor folder;
    folder.flags = kFdAttributes;
    folder.attributes = kAttributeDirectory;
    folder.name = u"dir";
    FileDescriptor file;
    file.flags = kFdAttributes | kFdFileSize;
    file.attributes = FILE_ATTRIBUTE_NORMAL;
    file.name = u"dir\\\u00fcber.txt";
    file.size = big.size();
    FileDescriptor empty = file;
    empty.name = u"empty.txt";
    empty.size = 0;
    const std::vector<uint8_t> list = EncodeFileList({folder, file, empty});
    const std::vector<std::string> contents = {"", big, ""};
    // The server's own read position for each file. It must advance by what was sent, since the
    // requests carry no offset.
    std::map<int, size_t> offsets;
    std::vector<uint64_t> asks;
    std::string extra;
    auto serve = [&](const Request& r) {
        if (r.minor != 90 || r.kind != 5) return;
        if (r.subKind == 6) {
            // The list in two blocks.
            const std::string bytes(list.begin(), list.end());
            // The first block ends at byte 700, inside the second descriptor (the first ends at 4
            // + 592 = 596), so the client has to join the blocks before it decodes them. The value
            // 1 marks the last block.
            run(115, Transfer(1, 5, 4, 0, "", bytes.substr(0, 700)));
            run(115, Transfer(1, 5, 4, 1, "", bytes.substr(700)));
        } else if (r.subKind == 7) {
            const int index = std::stoi(r.first);
            asks.push_back(r.value);
            // At the end of a file this is an empty piece, so the answer still goes out, only
            // without data.
            const std::string piece = contents[size_t(index)].substr(offsets[index], size_t(r.value));
            offsets[index] += piece.size();
            run(115, Transfer(1, 5, 5, uint64_t(index), "", piece + extra));
        }
    };
    const std::string target = Folder("kvlc-clip-paste");
    run(115, Transfer(1, 5, 3, 0, "", ""));
    // The offer is put on the clipboard asynchronously, so its format is awaited for up to 1 s
    // before the helper looks for it.
    for (int i = 0; i < 100 && !IsClipboardFormatAvailable(RegisterClipboardFormatW(L"FileGroupDescriptorW")); ++i)
        Sleep(10);
    REQUIRE(helper("get-files", target, serve) == 0);
    std::map<std::string, std::string> got;
    Tree(target, "", &got);
    CHECK(got == std::map<std::string, std::string>{{"dir\\", ""},
                                                    {"dir\\\xC3\xBC"
                                                     "ber.txt",
                                                     big},
                                                    {"empty.txt", ""}});
    // 65,536-byte reads: 65,280 then 256, then a whole piece again, which brings the remaining 34,464.
    CHECK(asks == std::vector<uint64_t>{65280, 256, 65280});

    // A server that sends more than it was asked: the read keeps to its bytes.
    const std::string again = Folder("kvlc-clip-paste2");
    // The new offer starts the files over, so the server's positions go back to 0 along with the
    // client's.
    offsets.clear();
    asks.clear();
    extra = "EXTRA";
    run(115, Transfer(1, 5, 3, 0, "", ""));
    // A fixed pause, because the formats of the first offer are still on the clipboard and polling
    // for them would end at once.
    Sleep(200);
    REQUIRE(helper("get-files", again, serve) == 0);
    got.clear();
    Tree(again, "", &got);
    CHECK(got["dir\\\xC3\xBC"
              "ber.txt"] == big);
}

TEST_CASE_METHOD(ClipboardFixture, "answers that come after the 10-s waits are dropped, never read into a later read") {
    std::string data(3000, 'a');
    // A repeating alphabet makes data from the wrong position visible.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    const std::string list = [&] {
        const std::vector<uint8_t> bytes = EncodeFileList({RemoteFile(u"late.txt", data.size())});
        return std::string(bytes.begin(), bytes.end());
    }();
    // Makes serve keep back the first request for contents; those after it are answered.
    bool holdNext = true;
    std::vector<Request> held;
    size_t at = 0;
    auto serve = [&](const Request& r) {
        if (r.minor != 90 || r.kind != 5) return;
        // With the list never answered here, the first paste has to run into its time limit. The
        // test sends the list itself afterwards.
        if (r.subKind != 7) return;  // the list is not answered
        if (holdNext) {
            holdNext = false;
            held.push_back(r);
            return;
        }
        // The held request's answer comes first, late and in two blocks; then this one's (the file
        // from its start again once it was sent whole).
        for (const Request& late : held) {
            const std::string piece = data.substr(at, size_t(late.value));
            at += piece.size();
            run(115, Transfer(1, 5, 5, 0, "", piece.substr(0, 1000)));
            run(115, Transfer(1, 5, 5, 0, "", piece.substr(1000)));
        }
        held.clear();
        // The late answer has moved `at` to 3000, and 3000 % 3000 = 0, so this request gets the
        // file from its start. Without the remainder it would get nothing.
        const std::string piece = data.substr(at % data.size(), size_t(r.value));
        at += piece.size();
        run(115, Transfer(1, 5, 5, 0, "", piece));
    };
    auto count = [&](int subKind) {
        // Counts over the whole test, so a number that stays the same between two checks proves
        // that nothing was asked in between.
        return std::count_if(requests.begin(), requests.end(),
                             [&](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == subKind; });
    };
    REQUIRE(offerFiles());

    // The list does not come within 10 s: nothing is pasted. When it comes later it serves the
    // next paste without a second request.
    const std::string first = Folder("kvlc-clip-late1");
    const DWORD started = GetTickCount();
    // 12 is the helper's exit code when there was nothing to paste.
    CHECK(helper("get-files", first, serve) == 12);
    // Half a second below the 10-s wait, as room for coarse timer ticks.
    CHECK(GetTickCount() - started >= 9500);
    const auto asked = count(6);  // Wine's clipboard asks once more itself when the first fails
    CHECK(asked >= 1);
    // Sent while no paste is waiting, so the client has to keep it for the next one.
    run(115, Transfer(1, 5, 4, 1, "", list));

    // The read's contents do not come within 10 s: the file is pasted empty.
    REQUIRE(helper("get-files", first, serve) == 0);
    CHECK(count(6) == asked);
    CHECK(ReadAll(first + "\\late.txt", "<none>").empty());
    // The next read of the same file asks again; the late answer comes before its own and is dropped.
    const std::string second = Folder("kvlc-clip-late2");
    REQUIRE(helper("get-files", second, serve) == 0);
    CHECK(ReadAll(second + "\\late.txt", "<none>") == data);
    // One request was held back and one answered, so each of the two pastes asked exactly once.
    CHECK(count(7) == 2);
}

TEST_CASE_METHOD(ClipboardFixture, "the X side's files the limits refuse show their box and paste nothing") {
    ObservedBoxes boxes;
    struct Case {
        const char* what;
        int limit;
        std::vector<FileDescriptor> files;
        const char* box;  // null: no box
        bool pasted;
    };
    const Case cases[] = {
        {"2 GB",
         0,
         {RemoteFile(u"huge.bin", uint64_t(1) << 31)},
         "KVL Client cannot copy file larger than 2 GB.",
         false},
        {"over the limit",
         1,
         {RemoteFile(u"big.bin", 2 * 1048576 + 1)},
         "File transfer size exceeds limit of 1 MB. Cannot transfer file: big.bin",
         false},
        {"a folder under a limit",
         1,
         {RemoteFile(u"dir", 0, true)},
         "File transfer size limited. Cannot transfer folder: dir",
         false},
        {"an empty list", 0, {}, nullptr, false},
        // 4096 MB is beyond 32 bits: no file is refused for its size.
        {"a limit of 4096 MB", 4096, {RemoteFile(u"small.bin", 5)}, nullptr, true},
    };
    // Puts the limit back to 0 when the test ends, also when a REQUIRE throws out of the loop.
    struct Limit {
        ~Limit() { SettingsSetInt("ClientNodeFileTransferMaxSize", 0); }
    } reset;
    int n = 0;
    for (const Case& c : cases) {
        INFO(c.what);
        SettingsSetInt("ClientNodeFileTransferMaxSize", c.limit);
        ObservedBoxes::Clear();
        const std::vector<uint8_t> list = EncodeFileList(c.files);
        auto serve = [&](const Request& r) {
            if (r.minor != 90 || r.kind != 5) return;
            // The list is answered in one block, marked as the last.
            if (r.subKind == 6) run(115, Transfer(1, 5, 4, 1, "", std::string(list.begin(), list.end())));
            // Sends as many bytes as were asked for, whatever the file's size; the pasted
            // small.bin must still hold just its five.
            if (r.subKind == 7) run(115, Transfer(1, 5, 5, 0, "", std::string(size_t(r.value), 's')));
        };
        REQUIRE(offerFiles());
        // A new folder each run: nothing in it but what this paste wrote.
        const std::string target = Folder("kvlc-clip-refused-" + std::to_string(++n) + "-" +
                                          std::to_string(GetTickCount()));
        const DWORD code = helper("get-files", target, serve);
        std::map<std::string, std::string> got;
        Tree(target, "", &got);
        // The whole list is compared, so a box shown twice for one refused paste fails as well.
        CHECK(ObservedBoxes::Texts() == (c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{}));
        if (c.pasted) {
            CHECK(code == 0);
            CHECK(got == std::map<std::string, std::string>{{"small.bin", "sssss"}});
        } else {
            // The refusal reaches the pasting application as an offer without files, and no
            // partial file or folder may be left behind.
            CHECK(code == 12);
            CHECK(got.empty());
        }
    }
}

TEST_CASE_METHOD(ClipboardFixture, "the offer shows its two formats, and contents asked without an index fail") {
    LogCapture log;
    const std::vector<uint8_t> list = EncodeFileList({RemoteFile(u"empty.txt", 0)});
    // Answers the list and nothing else. The only file is empty, so no contents are needed.
    auto serve = [&](const Request& r) {
        if (r.minor == 90 && r.kind == 5 && r.subKind == 6)
            run(115, Transfer(1, 5, 4, 1, "", std::string(list.begin(), list.end())));
    };
    REQUIRE(offerFiles());
    const std::string out = Folder("kvlc-clip-formats") + "\\formats.txt";
    REQUIRE(helper("formats", out, serve) == 0);
    const std::string formats = ReadAll(out, "<none>");
    // Each line holds a format's name and its medium: the list comes as global memory, the
    // contents as a stream.
    CHECK(formats.find("FileGroupDescriptorW " + std::to_string(TYMED_HGLOBAL) + "\n") != std::string::npos);
    CHECK(formats.find("FileContents " + std::to_string(TYMED_ISTREAM) + "\n") != std::string::npos);
    // The log line shows that the client refused a request for contents that named no file, while
    // the helper itself still ended with 0.
    CHECK(log.contains("File content data did not arrive !!!\n"));
}

TEST_CASE_METHOD(ClipboardFixture, "a list of 300 descriptors goes to the server in two blocks") {
    const std::string source = Folder("kvlc-clip-many");
    const std::string folder = source + "\\many";
    CreateDirectoryW(WideStr(Utf8ToWide(folder)), nullptr);
    // 299 files and the folder itself make the 300 descriptors, 177,604 bytes in all.
    for (int i = 0; i < 299; ++i) WriteFileUtf8(folder + "\\f" + std::to_string(i), "");
    const std::string listFile = source + "\\list.txt";
    WriteFileUtf8(listFile, folder + "\n");
    HANDLE process = nullptr;
    REQUIRE(helper("put-files", listFile, nullptr, false, &process) == 0);
    // The result is kept and checked only after the helper has been released. A REQUIRE failing
    // here would leave the helper holding the clipboard for the tests that follow.
    const bool offered = waitFor([](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; },
                                 nullptr);
    std::vector<std::pair<size_t, uint64_t>> blocks;  // (bytes, last flag)
    if (offered) {
        run(115, Transfer(1, 5, 6, 0, "", ""));
        // The predicate records each list block as it passes and ends the wait at the last one.
        waitFor(
            [&](const Request& r) {
                if (r.minor == 90 && r.kind == 5 && r.subKind == 4) blocks.emplace_back(r.data.size(), r.value);
                return r.minor == 90 && r.kind == 5 && r.subKind == 4 && r.value == 1;
            },
            nullptr);
    }
    WriteFileUtf8(listFile + ".done", "");
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    REQUIRE(offered);
    CHECK(blocks == std::vector<std::pair<size_t, uint64_t>>{{130816, 0}, {46788, 1}});
}

TEST_CASE_METHOD(ClipboardFixture, "files another application copies are offered and read by the server") {
    const std::string source = Folder("kvlc-clip-copy");
    CreateDirectoryW(WideStr(Utf8ToWide(source + "\\tr\xC3\xA9s")), nullptr);
    // Larger than one 65,280-byte request, so the client has to continue from its own position.
    // The values run through all 256 bytes, including NUL, which shows that the contents are not
    // treated as text.
    std::string data(70000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    WriteFileUtf8(source + "\\tr\xC3\xA9s\\a.bin", data);
    WriteFileUtf8(source + "\\tr\xC3\xA9s\\empty", "");
    WriteFileUtf8(source + "\\top.txt", "top");
    const std::string listFile = source + "\\list.txt";
    // One path per line. Only the folder is named, not what is in it, so the client has to find
    // its files itself.
    WriteFileUtf8(listFile, source + "\\tr\xC3\xA9s\n" + source + "\\top.txt\n");
    HANDLE process = nullptr;
    REQUIRE(helper("put-files", listFile, nullptr, false, &process) == 0);
    auto offer = [](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; };
    REQUIRE(waitFor(offer, nullptr));

    const std::map<std::string, std::string> got = serverReadsLocalFiles(nullptr);
    // The helper is released only after the reads, so its offer is still on the clipboard while
    // the client serves them.
    WriteFileUtf8(listFile + ".done", "");
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    // Names are relative to the folder that holds the copied items, so the temporary path does not
    // show up in them. The empty file is there although no contents were asked for.
    CHECK(got ==
          std::map<std::string, std::string>{
              {"tr\xC3\xA9s\\", ""}, {"tr\xC3\xA9s\\a.bin", data}, {"tr\xC3\xA9s\\empty", ""}, {"top.txt", "top"}});
}

TEST_CASE_METHOD(ClipboardFixture, "copied files are read from the copying application's streams when it has them") {
    // The files exist while they are listed and are gone when the server reads them.
    const std::string source = Folder("kvlc-clip-streams");
    std::string data(70000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 11);
    WriteFileUtf8(source + "\\a.bin", data);
    WriteFileUtf8(source + "\\b.txt", "bee");
    const std::string listFile = source + "\\list.txt";
    WriteFileUtf8(listFile, source + "\\a.bin\n" + source + "\\b.txt\n");
    HANDLE process = nullptr;
    REQUIRE(helper("put-streams", listFile, nullptr, false, &process) == 0);
    REQUIRE(waitFor([](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; }, nullptr));
    // The files are deleted after the list has arrived, so contents read from here on can only
    // come from the helper's streams.
    const std::map<std::string, std::string> got = serverReadsLocalFiles([&] {
        REQUIRE(DeleteFileW(WideStr(Utf8ToWide(source + "\\a.bin"))));
        REQUIRE(DeleteFileW(WideStr(Utf8ToWide(source + "\\b.txt"))));
    });
    WriteFileUtf8(listFile + ".done", "");
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    CHECK(got == std::map<std::string, std::string>{{"a.bin", data}, {"b.txt", "bee"}});
}

TEST_CASE_METHOD(ClipboardFixture, "the bridge starts once, stops on operation 89 and starts afresh") {
    const std::string source = Folder("kvlc-clip-life");
    WriteFileUtf8(source + "\\f.txt", "f");
    const std::string listFile = source + "\\list.txt";
    WriteFileUtf8(listFile, source + "\\f.txt\n");
    auto isOffer = [](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; };
    // Copies the file in the helper: the offers the client sent within `tries` pumps.
    auto offersForCopy = [&](int tries) {
        HANDLE process = nullptr;
        DeleteFileW(WideStr(Utf8ToWide(listFile + ".done")));
        // Only offers after this point count, as requests still holds those of earlier copies.
        const size_t before = requests.size();
        REQUIRE(helper("put-files", listFile, nullptr, false, &process) == 0);
        // Pumps for the full time instead of stopping at the first offer, since a second offer for
        // the same copy is what has to be noticed: 300 rounds of 10 ms are about 3 s.
        for (int i = 0; i < tries; ++i) {
            pump(nullptr);
            Sleep(10);
        }
        WriteFileUtf8(listFile + ".done", "");
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        pump(nullptr);
        return size_t(std::count_if(requests.begin() + long(before), requests.end(), isOffer));
    };

    // A second start while it runs keeps the one window: one offer per copy.
    void* window = ClipboardBridgeWindow();
    // If this made a second window, both would report the copy and the count below would be 2.
    cliprdr_init();
    CHECK(ClipboardBridgeWindow() == window);
    CHECK(offersForCopy(300) == 1);

    // Operation 89 comes from the server. When run() returns the bridge must already be stopped,
    // since the checks that follow do not wait.
    run(89, "");
    CHECK_FALSE(ClipboardBridgeStarted());
    CHECK(ClipboardBridgeWindow() == nullptr);
    // A change of the clipboard after the stop must go unnoticed.
    CHECK(offersForCopy(300) == 0);

    cliprdr_init();
    // As in the fixture, the new window may take a moment to appear.
    for (int i = 0; i < 500 && !ClipboardBridgeWindow(); ++i) Sleep(10);
    REQUIRE(ClipboardBridgeStarted());
    CHECK(offersForCopy(300) == 1);
}

TEST_CASE_METHOD(ClipboardFixture, "a refused copy sends no offer and its text waits until taken or a newer copy") {
    const std::string source = Folder("kvlc-clip-refused");
    // 2 MB against the limit of 1 MB set below.
    WriteFileUtf8(source + "\\big.bin", std::string(2 * 1048576, 'b'));
    CreateDirectoryW(WideStr(Utf8ToWide(source + "\\folder")), nullptr);
    WriteFileUtf8(source + "\\text.txt", "newer");
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"big.bin", "File transfer size exceeds limit of 1 MB. Cannot transfer file: " + source + "\\big.bin"},
        {"folder", "File transfer size limited. Cannot transfer folder: " + source + "\\folder"},
    };
    struct Limit {
        // Set for the rest of the test and put back to 0 by the destructor, even if a check
        // throws.
        Limit() { SettingsSetInt("ClientNodeFileTransferMaxSize", 1); }
        ~Limit() { SettingsSetInt("ClientNodeFileTransferMaxSize", 0); }
    } limit;
    for (const Case& c : cases) {
        INFO(c.name);
        const std::string listFile = source + "\\" + c.name + ".list";
        WriteFileUtf8(listFile, source + "\\" + c.name + "\n");
        HANDLE process = nullptr;
        const size_t before = requests.size();
        REQUIRE(helper("put-files", listFile, nullptr, false, &process) == 0);
        std::u16string text;
        bool refused = false;
        // The refusal is recorded apart from the requests, so it is polled for, up to 10 s,
        // without pumping.
        for (int i = 0; i < 1000 && !(refused = TakePendingClipboardError(&text)); ++i) Sleep(10);
        WriteFileUtf8(listFile + ".done", "");
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        pump(nullptr);
        REQUIRE(refused);
        CHECK(WideToUtf8(text) == c.text);
        // Taking the text clears it, so the user is told once.
        CHECK_FALSE(TakePendingClipboardError(&text));
        CHECK(std::none_of(requests.begin() + long(before), requests.end(),
                           [](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; }));
    }

    // An unseen refusal is cleared by the next copy.
    auto copy = [&](const std::string& name, const std::function<bool(const Request&)>& until) {
        const std::string listFile = source + "\\" + name + ".next";
        WriteFileUtf8(listFile, source + "\\" + name + "\n");
        HANDLE process = nullptr;
        REQUIRE(helper("put-files", listFile, nullptr, false, &process) == 0);
        const bool seen = waitFor(until, nullptr);
        WriteFileUtf8(listFile + ".done", "");
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        return seen;
    };
    // The predicate never matches, which gives the bridge 5 s to record the refusal. The text is
    // deliberately not taken here.
    CHECK_FALSE(copy("folder", [](const Request&) { return false; }));
    // text.txt is within the limit, so this copy is offered, and the offer shows that the bridge
    // has dealt with it before the text is looked for.
    CHECK(copy("text.txt", [](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; }));
    std::u16string text;
    CHECK_FALSE(TakePendingClipboardError(&text));
}

TEST_CASE("selection text for the printer is ANSI text to its first NUL") {
    // The expected bytes hold for code page 1252, where é is E9 and the euro sign is 80; under
    // another one the rows would fail for no fault of the conversion.
    REQUIRE(GetACP() == 1252);
    struct Row {
        const char* name;
        uint8_t type;
        std::string bytes, printed;
    };
    // Type 0 passes through untouched, even past a NUL. The other types are converted up to their
    // first NUL, and a character the code page lacks becomes a question mark.
    const Row rows[] = {
        {"ANSI as it came, NUL included", 0, std::string("caf\xE9\n\0x", 7), std::string("caf\xE9\n\0x", 7)},
        {"UTF-8", 1, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
        {"UTF-8 to its NUL", 1, std::string("ab\0cd", 5), "ab"},
        {"UTF-8 with nothing before its NUL", 1, std::string("\0cd", 3), ""},
        {"UTF-16", 2, Utf16(u"w\u00F6rld"), "w\xF6rld"},
        {"UTF-16 of an odd length drops the odd byte", 2, Utf16(u"ab") + "c", "ab"},
        {"UTF-16 to its NUL", 2, Utf16(std::u16string(u"ab\0cd", 5)), "ab"},
        {"another type is UTF-16", 6, Utf16(u"x"), "x"},
        {"outside the code page", 2, Utf16(u"\u4E2D"), "?"},
    };
    for (const Row& row : rows) {
        INFO(row.name);
        CHECK(SelectionPrintText(row.type, reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size()) ==
              row.printed);
    }
}

TEST_CASE_METHOD(ClipboardFixture, "a pixmap the X side names reaches the clipboard as a DIB of its pixels") {
    namespace xs = kvlc::xserver;
    REQUIRE(xs::CreateServerClient());
    REQUIRE(xs::ResetResourceTypes());
    // 3 x 2 at depth 24, rows padded to four pixels.
    uint32_t pixels[2][4] = {{0xFF0000, 0x00FF00, 0x0000FF, 0}, {0x123456, 0xFFFFFF, 0x000000, 0}};
    xs::PixmapRecord pixmap = {};
    pixmap.drawable.depth = 24;
    pixmap.drawable.bitsPerPixel = 32;
    pixmap.drawable.width = 3;
    pixmap.drawable.height = 2;
    pixmap.stride = 16;
    pixmap.pixels = pixels;
    // Registers the stack object under id 66 without copying it here, so it has to be withdrawn
    // before the function returns.
    REQUIRE(xs::AddResource(66, xs::ResourceTypePixmap, &pixmap));
    // Reads one pixel as 0xRRGGBB from whatever DIB is on the clipboard, at 24 or 32 bits and in
    // either row order. 0xDEAD (not opened) and 0xBAD (no DIB of the expected size) match no pixel
    // of the table.
    const auto dibPixel = [](int x, int y) -> uint32_t {
        if (!OpenClipboard(nullptr)) return 0xDEAD;
        uint32_t value = 0xBAD;
        HANDLE handle = GetClipboardData(CF_DIB);
        if (const auto* h = handle ? static_cast<const BITMAPINFOHEADER*>(GlobalLock(handle)) : nullptr) {
            const int bytes = h->biBitCount / 8;
            const auto* bits = reinterpret_cast<const uint8_t*>(h + 1);
            // DIB rows are padded to four bytes: three pixels of 24 bits are 72 bits, and (72 +
            // 31) / 32 * 4 gives 12.
            const size_t row = (size_t(h->biWidth) * h->biBitCount + 31) / 32 * 4;
            // A positive height means that the bottom row is stored first, so y = 0 is read from
            // row 2 - 1 - 0 = 1.
            const uint8_t* p = bits + size_t(h->biHeight > 0 ? h->biHeight - 1 - y : y) * row + size_t(x * bytes);
            // The bytes are stored blue, green, red. A fourth byte at 32 bits is ignored.
            if (h->biWidth == 3 && std::abs(h->biHeight) == 2 && bytes >= 3) value = p[2] << 16 | p[1] << 8 | p[0];
            GlobalUnlock(handle);
        }
        CloseClipboard();
        return value;
    };
    // Ids that name no pixmap leave the clipboard alone.
    for (const char* id : {"0", "67", "x"}) {
        // Emptied before each id, so a DIB found afterwards can only come from that id.
        REQUIRE(OpenClipboard(nullptr));
        EmptyClipboard();
        CloseClipboard();
        run(70, std::string("\x04\x00\x01", 3) + id);
        CHECK_FALSE(IsClipboardFormatAvailable(CF_DIB));
    }
    // The id is sent as decimal text, here with a NUL at its end, which must not spoil the number.
    run(70, std::string("\x04\x03\x01", 3) + std::string("66\0", 3));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) CHECK(dibPixel(x, y) == pixels[y][x]);
    // Must come before `pixmap` goes out of scope, or the table would keep a pointer into a dead
    // stack frame.
    xs::RemoveResourceOfType(66, xs::ResourceTypePixmap, true);
}

TEST_CASE_METHOD(ClipboardFixture, "a copied ANSI drop list passes over a refused path; a wide one is refused whole") {
    const std::string source = Folder("kvlc-clip-lists");
    CreateDirectoryW(WideStr(Utf8ToWide(source + "\\folder")), nullptr);
    WriteFileUtf8(source + "\\good.txt", "good");
    // The folder stands first, so the ANSI list has to go on after a refusal to reach the file.
    const std::string paths[] = {source + "\\folder", source + "\\good.txt"};
    struct Limit {
        Limit() { SettingsSetInt("ClientNodeFileTransferMaxSize", 1); }
        ~Limit() { SettingsSetInt("ClientNodeFileTransferMaxSize", 0); }
    } limit;
    // Puts the two paths on the clipboard as a drop list of that form; true once the bridge has
    // refused the folder.
    auto put = [&](bool wide) {
        std::string list;
        // Each path ends in a NUL and the list in one more, two bytes each for the wide form.
        for (const std::string& path : paths) list += wide ? Utf16(Utf8ToWide(path) + u'\0') : path + '\0';
        list += wide ? std::string(2, '\0') : std::string(1, '\0');
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + list.size());
        auto* header = static_cast<DROPFILES*>(GlobalLock(block));
        // The paths start right behind the header; pFiles is their offset from the start of the
        // block.
        header->pFiles = sizeof(DROPFILES);
        header->fWide = wide;
        memcpy(header + 1, list.data(), list.size());
        GlobalUnlock(block);
        bool opened = false;
        // OpenClipboard fails while another window has the clipboard open, as the bridge may after
        // the previous change, so it is tried for up to 2 s.
        for (int i = 0; i < 200 && !(opened = OpenClipboard(nullptr)); ++i) Sleep(10);
        REQUIRE(opened);
        EmptyClipboard();
        // From here on the clipboard owns the block, so it is not freed here.
        REQUIRE(SetClipboardData(CF_HDROP, block));
        CloseClipboard();
        std::u16string text;
        bool refused = false;
        // Taking the text also clears it, so the second call of put() cannot mistake the first
        // one's refusal for its own.
        for (int i = 0; i < 1000 && !(refused = TakePendingClipboardError(&text)); ++i) Sleep(10);
        return refused;
    };
    auto isOffer = [](const Request& r) { return r.minor == 90 && r.kind == 5 && r.subKind == 3; };
    const size_t before = requests.size();
    // Both forms record a refusal for the folder; they differ in whether the remaining file is
    // still offered.
    REQUIRE(put(true));
    REQUIRE(put(false));
    REQUIRE(waitFor(isOffer, nullptr));
    // The wide list's change came first: had it been offered, that offer would be here too.
    CHECK(std::count_if(requests.begin() + long(before), requests.end(), isOffer) == 1);
    // The folder is missing from the list the server reads, so the refused path is left out and
    // not merely reported.
    CHECK(serverReadsLocalFiles(nullptr) == std::map<std::string, std::string>{{"good.txt", "good"}});
}
