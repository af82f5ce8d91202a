// The drive service under Wine on temporary folders, on both roads: the channel road's device
// with its worker thread, and the tunnelled road's drive.
#define NOMINMAX
#include <windows.h>
#include <tlhelp32.h>

#include <catch2/catch.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/ChannelPlatform.h"
#include "devices/ChannelTunnel.h"
#include "devices/Drive.h"
#include "devices/DriveFileSystem.h"
#include "devices/RdpdrCore.h"
#include "foundation/util/Utf8.h"
#include "platform/HostLink.h"

// The host's own call: a test makes links the way a user's shell would.
extern "C" int symlink(const char* target, const char* link);

namespace {

constexpr uint32_t kSuccess = 0, kUnsuccessful = 0xC0000001, kInvalidParameter = 0xC000000D, kNoSuchFile = 0xC000000F,
                   kAccessDenied = 0xC0000022, kCollision = 0xC0000035, kNoMoreFiles = 0x80000006,
                   kNotSupported = 0xC00000BB;
constexpr uint32_t kCreate = 0, kClose = 2, kRead = 3, kWrite = 4, kQueryInfo = 5, kSetInfo = 6, kQueryVolume = 10,
                   kDirectory = 12;
constexpr uint32_t kAllAccess = 0x1F01FF, kShareAll = 7;

// A growing request body. The builders return the object itself, so a chain of calls reads in the
// order the fields have on the wire.
struct Bytes : std::vector<uint8_t> {
    Bytes& u8(uint8_t v) {
        push_back(v);
        return *this;
    }
    // Low byte first, whatever the host's own order: 0x01020304 is stored as 04 03 02 01.
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Bytes& zeros(size_t n) {
        insert(end(), n, 0);
        return *this;
    }
    Bytes& text(const std::string& s) {
        insert(end(), s.begin(), s.end());
        return *this;
    }
    // UTF-16 with its terminating zero, as the server sends paths.
    Bytes& path(const std::string& s) {
        // Each char becomes one code unit with a zero high byte, so this suits ASCII paths. "\a"
        // gives 5C 00 61 00 00 00, six bytes, which is the size * 2 + 2 that the callers put in
        // the length field.
        for (char c : s) u8(uint8_t(c)).u8(0);
        return u8(0).u8(0);
    }
};

// Reads four bytes, low byte first. When fewer than four are left it gives 0xDEADBEEF, so a short
// reply fails the comparison instead of being read past its end.
uint32_t At(const std::vector<uint8_t>& b, size_t offset) {
    if (offset + 4 > b.size()) return 0xDEADBEEF;
    return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
           uint32_t(b[offset + 3]) << 24;
}

struct Reply {
    // Tells silence from success: an unanswered Reply keeps status 0, and that is also kSuccess.
    bool answered = false;
    uint32_t status = 0;
    std::vector<uint8_t> body;  // after the 16-byte header
};

// One road to a drive over `share`.
class Road {
public:
    virtual ~Road() = default;
    virtual Reply request(uint32_t major, uint32_t minor, uint32_t fileId, const Bytes& body) = 0;
    virtual const char* name() const = 0;
};

// The status is the last field of the 16-byte header, at offset 12. A PDU with nothing after the
// header leaves the body empty.
Reply Split(const ChannelStream& out) {
    Reply reply;
    const std::vector<uint8_t> bytes = out.written();
    reply.answered = true;
    reply.status = At(bytes, 12);
    if (bytes.size() > 16) reply.body.assign(bytes.begin() + 16, bytes.end());
    return reply;
}

class ChannelRoad : public Road {
public:
    explicit ChannelRoad(const std::string& share) {
        // The reply may arrive on the device's worker thread, so the list is changed under the
        // lock and the waiting request() is woken. The callback captures this, which ties it to
        // the life of the road.
        manager.send = [this](ChannelStream& pdu) {
            std::lock_guard<std::mutex> guard(lock);
            replies.push_back(Split(pdu));
            arrived.notify_all();
            return 0u;
        };
        record.type = kRdpdrTypeFileSystem;
        record.name = "share";
        record.path = share;
        DeviceServiceEntryPoints points;
        points.manager = &manager;
        points.device = &record;
        REQUIRE(DriveServiceEntry(points) == 0);
        // One plain folder makes exactly one device. Its key is the id that request() writes at
        // the front of each header.
        REQUIRE(manager.devices.size() == 1);
        deviceId = manager.devices.keys().front();
    }
    // Members are destroyed in reverse order, so the manager would go after the lock, the
    // condition and the list. Dropping the devices here, while those still exist, keeps a late
    // reply from reaching a dead mutex.
    ~ChannelRoad() override { manager.devices.clear(); }
    Reply request(uint32_t major, uint32_t minor, uint32_t fileId, const Bytes& body) override {
        // The header is five 4-byte fields, 20 bytes in all: device, file, completion, major and
        // minor. The body follows directly.
        auto stream = std::make_unique<ChannelStream>(20 + body.size());
        stream->u32(deviceId).u32(fileId).u32(++completion).u32(major).u32(minor).bytes(body.data(), body.size());
        stream->sealForReading();
        uint32_t error = 0;
        rdpdr_irp* irp = irp_new(&manager, std::move(stream), &error);
        REQUIRE(irp);
        // Zero says only that the device took the request. Its outcome comes later through
        // manager.send.
        REQUIRE(irp->device->IRPRequest(irp) == 0);
        std::unique_lock<std::mutex> guard(lock);
        // A discarded request is never answered: a short wait tells it apart.
        arrived.wait_for(guard, std::chrono::milliseconds(major == kDirectory && minor == 2 ? 300 : 10000),
                         [&] { return !replies.empty(); });
        if (replies.empty()) return Reply();
        Reply reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    }
    const char* name() const override { return "channel road"; }

    devman manager;
    ChannelDeviceRecord record;
    uint32_t deviceId = 0;
    uint32_t completion = 0;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Reply> replies;
};

// Stands in for the sending step of a completed request. It puts the final status at offset 12,
// where Split reads it, and leaves the output with the request so that request() can still look at
// it.
uint32_t KeepOutput(rdpdr_irp* irp) {
    irp->output->u32At(12, irp->IoStatus);
    return 0;
}

// No waiting is needed here: the request lives on the stack and is complete or dropped when
// IRPRequest returns.
class TunnelRoad : public Road {
public:
    explicit TunnelRoad(const std::string& share) { REQUIRE(rdpdr_make_tunnel_drive("kvlhare", share, 3)); }
    // The tunnelled drives are kept outside this object, so they have to be emptied here or the
    // next road would find drive 3 still there.
    ~TunnelRoad() override { ResetTunnelDrives(); }
    Reply request(uint32_t major, uint32_t minor, uint32_t fileId, const Bytes& body) override {
        rdpdr_irp irp;
        irp.device = TunnelDriveAt(3);
        irp.devman = &manager;
        // The seed grows with each request, from 101 on, so that two opens do not start from the
        // same number.
        manager.idSequence = ++seed;  // the server's file-id seed
        irp.FileId = fileId;
        irp.CompletionId = seed;
        irp.MajorFunction = major;
        irp.MinorFunction = minor;
        irp.input = std::make_unique<ChannelStream>(body.data(), body.size());
        irp.output = std::make_unique<ChannelStream>(256);
        // The header goes in first with status 0. KeepOutput overwrites that status once the
        // request completes.
        WriteIoCompletionHeader(*irp.output, 3, seed, 0);
        irp.Complete = KeepOutput;
        irp.device->IRPRequest(&irp);
        // A request dropped without an answer has lost its output, which gives the same unanswered
        // Reply as a timeout on the channel road.
        return irp.output ? Split(*irp.output) : Reply();
    }
    const char* name() const override { return "tunnelled road"; }

    devman manager;
    uint32_t seed = 100;
};

// Temporary folders on the host: the share and a folder beside it that must stay untouched.
struct Folders {
    Folders() {
        WCHAR temp[MAX_PATH];
        REQUIRE(GetTempPathW(MAX_PATH, temp));
        // GetTempPathW ends its path with a backslash, so the name can follow at once. The process
        // id and the tick count keep runs apart, and an existing folder of that name would fail
        // the REQUIRE below.
        root = WideToUtf8(reinterpret_cast<const char16_t*>(temp), size_t(lstrlenW(temp))) + "kvlc-drive-" +
               std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
        share = root + "\\share";
        outside = root + "\\outside";
        REQUIRE(Utf8CreateDirectory(root.c_str()));
        REQUIRE(Utf8CreateDirectory(share.c_str()));
        REQUIRE(Utf8CreateDirectory(outside.c_str()));
        Write(outside + "\\secret.txt", "secret");
    }
    ~Folders() { Remove(root); }

    static std::u16string W(const std::string& path) { return Utf8ToWide(path); }
    static void Write(const std::string& path, const std::string& text) {
        // Share mode 0 asks for the file alone, so this fails while the drive holds the same file
        // open. Old contents are replaced.
        HANDLE file = CreateFileW(WideStr(W(path)), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        REQUIRE(file != INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
        CloseHandle(file);
    }
    static std::string Read(const std::string& path) {
        // All three kinds of sharing are granted because tests read files that the drive still has
        // open for writing, renaming or deletion.
        HANDLE file = CreateFileW(WideStr(W(path)), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        // A text that no test writes, so a missing file cannot pass for an empty one.
        if (file == INVALID_HANDLE_VALUE) return "<missing>";
        // Holds at most 256 bytes, enough for the few characters the tests write; longer files
        // would come back cut.
        char buffer[256];
        DWORD read = 0;
        ReadFile(file, buffer, sizeof buffer, &read, nullptr);
        CloseHandle(file);
        return std::string(buffer, read);
    }
    static bool Exists(const std::string& path) {
        return GetFileAttributesW(WideStr(W(path))) != INVALID_FILE_ATTRIBUTES;
    }
    static std::string Host(const std::string& path) {
        char* unix = wine_get_unix_file_name(WideStr(W(path)));
        REQUIRE(unix);
        std::string out = unix;
        // Wine allocates the returned name on the process heap and leaves it to the caller to
        // free.
        HeapFree(GetProcessHeap(), 0, unix);
        return out;
    }
    // A host link at `link` (inside the share) to `target`.
    static void Link(const std::string& target, const std::string& link) {
        // The link does not exist yet, so its host path is put together from the parent folder,
        // which does: the host name of the share, then "/out" for "\out". The target may be
        // missing, as the dangling link needs.
        const std::string host = Host(ParentOf(link)) + "/" + link.substr(link.rfind('\\') + 1);
        REQUIRE(symlink(Host(target).c_str(), host.c_str()) == 0);
    }
    static std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('\\')); }
    // Removes a tree without following links.
    static void Remove(const std::string& path) {
        // Links go first. Once this reports one removed, the function must stop, since the steps
        // below would otherwise work through the link on its target.
        if (RemoveHostLink(Host(path).c_str()) != 0) return;
        const DWORD attributes = GetFileAttributesW(WideStr(W(path)));
        // A read-only file such as ro.txt would refuse to be deleted, so its attributes are
        // cleared first.
        if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(WideStr(W(path)), FILE_ATTRIBUTE_NORMAL);
        // Succeeds for a file and fails for a folder, and that failure leads on to the listing.
        if (DeleteFileW(WideStr(W(path)))) return;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(WideStr(W(path + "\\*")), &data);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = WideToUtf8(reinterpret_cast<const char16_t*>(data.cFileName),
                                                    size_t(lstrlenW(data.cFileName)));
                // "." and ".." name this folder and its parent. Following them would recurse
                // without end or delete outside the tree.
                if (name != "." && name != "..") Remove(path + "\\" + name);
            } while (FindNextFileW(search, &data));
            FindClose(search);
        }
        // Works only on an empty folder, so the children are removed and the search is closed
        // before it.
        RemoveDirectoryW(WideStr(W(path)));
    }

    std::string root, share, outside;
};

// The fixed part is 32 bytes: access, a 64-bit size, attributes, sharing, disposition, options and
// the path length. The length counts bytes with the final zero: "\a.txt" has 6 characters and
// gives 14.
Bytes Create(const std::string& path, uint32_t disposition, uint32_t options = 0) {
    return Bytes()
        .u32(kAllAccess)
        .u64(0)
        .u32(0x80)
        .u32(kShareAll)
        .u32(disposition)
        .u32(options)
        .u32(uint32_t(path.size() * 2 + 2))
        .path(path);
}

// Class, data length and 24 zero bytes make 32 bytes, and the data follows. The length covers the
// data alone: 8 for one u64.
Bytes SetInfo(uint32_t infoClass, const Bytes& data) {
    Bytes b;
    b.u32(infoClass).u32(uint32_t(data.size())).zeros(24);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Two zero flag bytes, the path length and the path. "\b.txt" makes 2 + 4 + 14 = 20 bytes, the
// length SetInfo then declares.
Bytes Rename(const std::string& to) { return Bytes().u8(0).u8(0).u32(uint32_t(to.size() * 2 + 2)).path(to); }

// The path starts at offset 32: 4 for the class, 1 for the initial flag, 4 for the length and 23
// of padding. With initial false the request goes on with the search already begun.
Bytes QueryDirectory(uint32_t infoClass, bool initial, const std::string& path) {
    return Bytes().u32(infoClass).u8(initial).u32(uint32_t(path.size() * 2 + 2)).zeros(23).path(path);
}

// Opens a path; the file id, or 0 with the status in *status.
uint32_t Open(Road& road, const std::string& path, uint32_t disposition, uint32_t options = 0,
              uint32_t* status = nullptr, uint8_t* information = nullptr) {
    const Reply r = road.request(kCreate, 0, 0, Create(path, disposition, options));
    if (status) *status = r.status;
    // A reply too short to hold the byte leaves the caller's value alone, so a caller can preset
    // one that is not expected.
    if (information && r.body.size() >= 5) *information = r.body[4];
    return r.status == kSuccess ? At(r.body, 0) : 0;
}

// Takes a length in bytes and keeps the low byte of each UTF-16 unit, so 10 bytes give the 5
// characters of "x.txt". It stops early at the end of the body.
std::string Name(const std::vector<uint8_t>& body, size_t at, uint32_t bytes) {
    std::string name;
    for (size_t i = at; i + 1 < at + bytes && i + 1 < body.size(); i += 2) name += char(body[i]);
    return name;
}

// The steps build on each other: a.txt is written, cut to two bytes and renamed to b.txt, and dir
// becomes dir2 before it is listed. Moving or removing a step changes what later ones find.
void RunRequestTable(Road& road, Folders& f) {
    CAPTURE(road.name());
    // Dispositions: the information byte, a collision, a missing file.
    struct Case {
        const char* path;
        uint32_t disposition;
        uint32_t status;
        uint8_t information;
    };
    // The order matters: the first row makes a.txt on a fresh share and the next three rely on it.
    // Failed rows expect information 0, not the preset 0xFF, so a refusal must carry that byte
    // too.
    const Case cases[] = {
        {"\\a.txt", 5, kSuccess, 3},                                                 // FILE_OVERWRITE_IF: overwritten
        {"\\a.txt", 3, kSuccess, 1},                                                 // FILE_OPEN_IF: opened
        {"\\a.txt", 1, kSuccess, 0},                                                 // FILE_OPEN
        {"\\a.txt", 2, kCollision, 0},                                               // FILE_CREATE of an existing file
        {"\\missing.txt", 1, kNoSuchFile, 0}, {"\\a.txt", 9, kInvalidParameter, 0},  // no such disposition
    };
    for (const Case& c : cases) {
        CAPTURE(c.path, c.disposition);
        uint32_t status = 1;
        uint8_t information = 0xFF;
        const uint32_t id = Open(road, c.path, c.disposition, 0, &status, &information);
        CHECK(status == c.status);
        CHECK(information == c.information);
        if (id) CHECK(road.request(kClose, 0, id, Bytes()).status == kSuccess);
    }

    const uint32_t file = Open(road, "\\a.txt", 1);
    REQUIRE(file);
    // The data begins at offset 32, after length, 64-bit offset and 20 bytes of padding.
    Reply r = road.request(kWrite, 0, file, Bytes().u32(5).u64(0).zeros(20).text("hello"));
    CHECK(r.status == kSuccess);
    CHECK(At(r.body, 0) == 5);
    // Asks for 100 bytes from offset 1 of a 5-byte file, so 4 come back, preceded by their count.
    r = road.request(kRead, 0, file, Bytes().u32(100).u64(1));
    CHECK(r.status == kSuccess);
    CHECK(At(r.body, 0) == 4);
    CHECK(std::string(r.body.begin() + 4, r.body.end()) == "ello");
    r = road.request(kRead, 0, file, Bytes().u32(100).u64(1000));  // past the end
    CHECK(r.status == kSuccess);
    CHECK(At(r.body, 0) == 0);
    // With its top bit set the offset would be negative as a signed 64-bit number, so it is
    // refused before a seek.
    CHECK(road.request(kRead, 0, file, Bytes().u32(4).u64(1ull << 63)).status == kInvalidParameter);
    CHECK(road.request(kRead, 0, 999, Bytes().u32(4).u64(0)).status == kUnsuccessful);
    // Short requests are answered, not left waiting.
    CHECK(road.request(kRead, 0, file, Bytes().u32(4)).status == kInvalidParameter);
    CHECK(road.request(kWrite, 0, file, Bytes().u32(9).u64(0).zeros(20).text("short")).status == kInvalidParameter);

    // Information classes.
    struct InfoCase {
        uint32_t infoClass;
        uint32_t status;
        uint32_t length;
    };
    for (const InfoCase& c : {InfoCase{4, kSuccess, 36}, InfoCase{5, kSuccess, 22}, InfoCase{35, kSuccess, 8},
                              InfoCase{6, kNotSupported, 0}}) {
        CAPTURE(c.infoClass);
        r = road.request(kQueryInfo, 0, file, Bytes().u32(c.infoClass));
        CHECK(r.status == c.status);
        CHECK(At(r.body, 0) == c.length);
        // The body is the 4-byte length and then just that many bytes, so an unsupported class
        // still sends four bytes holding 0.
        CHECK(r.body.size() == 4 + c.length);
        // Offset 12 is the length field and 8 bytes of the entry before it. The value is the 5
        // bytes of "hello".
        if (c.infoClass == 5) CHECK(At(r.body, 12) == 5);  // EndOfFile
    }
    // Class 20 sets the end of the file: 2 cuts "hello" to "he".
    CHECK(road.request(kSetInfo, 0, file, SetInfo(20, Bytes().u64(2))).status == kSuccess);
    CHECK(Folders::Read(f.share + "\\a.txt") == "he");

    // A successful rename answers success, for a file and for a folder that holds one.
    CHECK(road.request(kSetInfo, 0, file, SetInfo(10, Rename("\\b.txt"))).status == kSuccess);
    CHECK(Folders::Read(f.share + "\\b.txt") == "he");
    CHECK_FALSE(Folders::Exists(f.share + "\\a.txt"));
    r = road.request(kRead, 0, file, Bytes().u32(10).u64(0));  // still open where it went
    CHECK(std::string(r.body.begin() + 4, r.body.end()) == "he");
    CHECK(road.request(kClose, 0, file, Bytes()).status == kSuccess);
    // The first close gives up the id, so a second close finds no file under it.
    CHECK(road.request(kClose, 0, file, Bytes()).status == kUnsuccessful);

    const uint32_t folder = Open(road, "\\dir", 2, 1);  // FILE_CREATE of a folder: made, no handle
    REQUIRE(folder);
    // Four times and the attributes make the same 36 bytes that the query of class 4 returned. The
    // status is the one for an invalid handle, since this folder was opened without one.
    CHECK(road.request(kSetInfo, 0, folder, SetInfo(4, Bytes().u64(0).u64(0).u64(0).u64(0).u32(0x10))).status ==
          0xC0000008);
    Folders::Write(f.share + "\\dir\\x.txt", "x");
    CHECK(road.request(kSetInfo, 0, folder, SetInfo(10, Rename("\\dir2"))).status == kSuccess);
    CHECK(Folders::Read(f.share + "\\dir2\\x.txt") == "x");
    // Marking for deletion is refused while x.txt is inside, with the status for a folder that is
    // not empty. The folder stays open for the listing below.
    CHECK(road.request(kSetInfo, 0, folder, SetInfo(13, Bytes().u8(1))).status == 0xC0000101);

    // The listing: one entry per request, then no more files with Length 0 and one zero byte.
    std::set<std::string> names;
    for (bool initial = true;; initial = false) {
        r = road.request(kDirectory, 1, folder, QueryDirectory(3, initial, "\\dir2\\*"));
        if (r.status != kSuccess) break;
        // Offsets count from the entry, which starts after the 4-byte length. The name's byte
        // count is at 60 and the name at 93, so "x.txt" has n = 10 and a length of 103.
        const uint32_t n = At(r.body, 4 + 60);
        CHECK(At(r.body, 0) == 93 + n);
        // A set, because the order in which the entries come back is not part of the check.
        names.insert(Name(r.body, 4 + 93, n));
    }
    CHECK(r.status == kNoMoreFiles);
    CHECK(r.body == std::vector<uint8_t>{0, 0, 0, 0, 0});
    CHECK(names == std::set<std::string>{".", "..", "x.txt"});
    // The initial flag starts a new search although the last one ran to its end. This class has
    // the name at 12, so the length is 12 + 10 = 22.
    r = road.request(kDirectory, 1, folder, QueryDirectory(12, true, "\\dir2\\x*"));
    CHECK(r.status == kSuccess);
    CHECK(At(r.body, 0) == 12 + 10);
    CHECK(Name(r.body, 4 + 12, 10) == "x.txt");
    CHECK(road.request(kDirectory, 1, folder, QueryDirectory(9, true, "\\dir2\\*")).status == kNotSupported);
    CHECK_FALSE(road.request(kDirectory, 2, folder, Bytes().zeros(32)).answered);  // change notification
    CHECK(road.request(kClose, 0, folder, Bytes()).status == kSuccess);

    // A read-only file is not deleted; an empty folder goes at its close.
    Folders::Write(f.share + "\\ro.txt", "ro");
    SetFileAttributesW(WideStr(Folders::W(f.share + "\\ro.txt")), FILE_ATTRIBUTE_READONLY);
    const uint32_t readOnly = Open(road, "\\ro.txt", 1);
    REQUIRE(readOnly);
    CHECK(road.request(kSetInfo, 0, readOnly, SetInfo(13, Bytes().u8(1))).status == kAccessDenied);
    CHECK(road.request(kClose, 0, readOnly, Bytes()).status == kSuccess);
    CHECK(Folders::Exists(f.share + "\\ro.txt"));
    const uint32_t empty = Open(road, "\\empty", 2, 1);
    REQUIRE(empty);
    CHECK(road.request(kSetInfo, 0, empty, SetInfo(13, Bytes().u8(1))).status == kSuccess);
    // Marking alone removes nothing; the folder has to be there until its id is closed.
    CHECK(Folders::Exists(f.share + "\\empty"));
    CHECK(road.request(kClose, 0, empty, Bytes()).status == kSuccess);
    CHECK_FALSE(Folders::Exists(f.share + "\\empty"));

    // The volume.
    r = road.request(kQueryVolume, 0, 0, Bytes().u32(1));
    CHECK(r.status == kSuccess);
    // 17 fixed bytes and a 16-byte label: 8 characters with the final zero, two bytes each. The
    // file system name below is 12 + 12 in the same way. Both strings are built with a length so
    // that the zero is compared as well.
    CHECK(At(r.body, 0) == 33);
    CHECK(Name(r.body, 4 + 17, 16) == std::string("FREERDP\0", 8));
    r = road.request(kQueryVolume, 0, 0, Bytes().u32(5));
    CHECK(At(r.body, 0) == 24);
    CHECK(Name(r.body, 4 + 12, 12) == std::string("FAT32\0", 6));
    for (uint32_t c : {3u, 4u, 7u}) CHECK(road.request(kQueryVolume, 0, 0, Bytes().u32(c)).status == kSuccess);
    CHECK(road.request(kQueryVolume, 0, 0, Bytes().u32(2)).status == kUnsuccessful);
    CHECK(road.request(11, 0, 0, Bytes()).status == kNotSupported);
}

void RunOutsideCases(Road& road, Folders& f) {
    CAPTURE(road.name());
    // The links are made on the host, behind the drive's back. Paths through them look harmless as
    // text, so they have to be refused by where they lead.
    Folders::Link(f.outside, f.share + "\\out");
    Folders::Link(f.outside + "\\secret.txt", f.share + "\\secret-link");
    Folders::Link(f.outside + "\\absent.txt", f.share + "\\dangling");
    struct Case {
        const char* path;
        uint32_t disposition;
        uint32_t options;
    };
    // Dispositions are those of the request table: 1 opens, 2 creates, 5 overwrites or creates.
    // Option 1 asks for a folder. Paths that climb out, links, other roots, streams and device
    // names must all get the same status.
    const Case refused[] = {
        {"\\..\\outside\\secret.txt", 1, 0},
        {"\\..\\outside\\new.txt", 2, 0},
        {"\\sub\\..\\..\\outside", 1, 1},
        {"\\out\\secret.txt", 1, 0},
        {"\\out\\new.txt", 2, 0},
        {"\\out\\newdir", 2, 1},
        {"\\secret-link", 5, 0},  // would truncate the target
        {"\\dangling", 5, 0},     // would make the target
        {"\\C:\\windows", 1, 1},
        {"\\\\server\\share\\x", 1, 0},
        {"\\a.txt:stream", 2, 0},
        {"\\NUL", 1, 0},
        {"\\com1.txt", 2, 0},
    };
    for (const Case& c : refused) {
        CAPTURE(c.path);
        uint32_t status = 0;
        CHECK(Open(road, c.path, c.disposition, c.options, &status) == 0);
        CHECK(status == kAccessDenied);
    }
    const uint32_t file = Open(road, "\\mine.txt", 2);
    REQUIRE(file);
    // A rename has a second path, inside its data, and that one needs the same checks as the path
    // of an open. Both refusals leave the file open for the close below.
    CHECK(road.request(kSetInfo, 0, file, SetInfo(10, Rename("\\..\\outside\\moved.txt"))).status == kAccessDenied);
    CHECK(road.request(kSetInfo, 0, file, SetInfo(10, Rename("\\out\\moved.txt"))).status == kAccessDenied);
    CHECK(road.request(kClose, 0, file, Bytes()).status == kSuccess);
    const uint32_t top = Open(road, "\\", 1, 1);
    REQUIRE(top);
    // The request brings its own path, so holding a permitted folder open must not be enough to
    // list another.
    CHECK(road.request(kDirectory, 1, top, QueryDirectory(12, true, "\\out\\*")).status == kAccessDenied);
    CHECK(road.request(kDirectory, 1, top, QueryDirectory(12, true, "\\..\\*")).status == kAccessDenied);
    CHECK(road.request(kClose, 0, top, Bytes()).status == kSuccess);

    // A folder deleted with a link in it loses the link, never what it leads to.
    const uint32_t doomed = Open(road, "\\doomed", 2, 1);
    REQUIRE(doomed);
    // The mark is set while the folder is still empty, because a filled one would be refused. The
    // links are added afterwards, so it is the close that meets them.
    CHECK(road.request(kSetInfo, 0, doomed, SetInfo(13, Bytes().u8(1))).status == kSuccess);
    Folders::Link(f.outside, f.share + "\\doomed\\out");
    Folders::Link(f.outside + "\\secret.txt", f.share + "\\doomed\\secret-link");
    CHECK(road.request(kClose, 0, doomed, Bytes()).status == kSuccess);
    CHECK_FALSE(Folders::Exists(f.share + "\\doomed"));

    // Looks at the result on disk as well as the statuses: the file the links lead to is
    // unchanged, and nothing new lies beside it.
    CHECK(Folders::Read(f.outside + "\\secret.txt") == "secret");
    for (const char* name : {"\\new.txt", "\\newdir", "\\absent.txt", "\\moved.txt"}) {
        CAPTURE(name);
        CHECK_FALSE(Folders::Exists(f.outside + name));
    }
}

struct Installed {
    Installed() { InstallChannelWin32Hooks(); }
};

}  // namespace

// Each road over fresh folders.
void OnBothRoads(void (*run)(Road& road, Folders& f)) {
    Installed installed;
    {
        Folders f;
        // Declared after the folders, so the road is destroyed first and lets go of its files
        // before the tree is removed.
        ChannelRoad road(f.share);
        run(road, f);
    }
    {
        Folders f;
        TunnelRoad road(f.share);
        run(road, f);
    }
}

TEST_CASE("drive requests are carried out on the file system, on both roads") { OnBothRoads(RunRequestTable); }

TEST_CASE("nothing outside the share is reached, on both roads") { OnBothRoads(RunOutsideCases); }

TEST_CASE("drive paths from the server that leave the drive are refused") {
    struct Case {
        const char16_t* path;
        bool pattern;
        bool allowed;
    };
    // Wildcards pass only in a pattern and only in its last part. Dots inside a name are fine,
    // while a ".." part is refused with either slash. Device names are caught in either case and
    // with an extension, but "console" merely begins like one.
    const Case cases[] = {
        {u"", false, true},
        {u"\\", false, true},
        {u"\\dir\\file.txt", false, true},
        {u"\\dir\\..x\\a..b", false, true},
        {u"\\dir\\*.txt", true, true},
        {u"\\dir\\*.txt", false, false},
        {u"\\d*r\\x", true, false},
        {u"\\..", false, false},
        {u"/dir/../..", false, false},
        {u"\\\\server\\share", false, false},
        {u"//server/share", false, false},
        {u"\\C:\\x", false, false},
        {u"\\x:stream", false, false},
        {u"\\aux", false, false},
        {u"\\Con.txt", false, false},
        {u"\\lpt9", false, false},
        {u"\\console", false, true},
        {u"\\a\x01", false, false},
    };
    for (const Case& c : cases) {
        CAPTURE(WideToUtf8(c.path));
        CHECK(DrivePathAllowed(c.path, c.pattern) == c.allowed);
    }
}

TEST_CASE("a drive record names its devices and shares the profile folder or every drive") {
    Installed installed;
    devman manager;
    ChannelDeviceRecord record;
    record.type = kRdpdrTypeFileSystem;
    record.name = "A:B \"x\"";
    record.path = "%";
    DeviceServiceEntryPoints points;
    points.manager = &manager;
    points.device = &record;
    REQUIRE(DriveServiceEntry(points) == 0);
    // The same record is changed and used again. The first device must keep its own name and path,
    // as the checks below show.
    record.name = "X";
    record.path = "*";
    REQUIRE(DriveServiceEntry(points) == 0);
    std::vector<std::string> names;
    for (uint32_t id : manager.devices.keys()) names.push_back(manager.devices.find(id)->name);
    // The second call adds a device for each drive found, so the total depends on the machine and
    // only a minimum is required.
    REQUIRE(names.size() >= 2);
    // The colon, the space and both quotes each turn into one underscore, so the length stays the
    // same.
    CHECK(names[0] == "A_B__x_");
    CHECK(names[1] == "X_C");  // Wine's C: is the first drive after A and B
    const std::u16string home = manager.devices.find(manager.devices.keys()[0])->path;
    CHECK(!home.empty());
    CHECK(home.back() == u'\\');
    manager.devices.clear();
}

namespace {

// In place of the hot-plug threads' own "DRIVE_HOTPLUG" class (theirs is registered again once this
// one goes), a class whose windows are never made.
LRESULT CALLBACK RefuseCreation(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Refusing WM_NCCREATE makes the window's creation fail and give a null handle, which is the
    // failure the test needs.
    if (message == WM_NCCREATE) return FALSE;
    return DefWindowProcW(window, message, wParam, lParam);
}

struct RefusedHotplugWindows {
    RefusedHotplugWindows() {
        // Registering a name that is already taken fails, so a class left over in this module has
        // to go first.
        UnregisterClassW(L"DRIVE_HOTPLUG", GetModuleHandleW(nullptr));  // an earlier thread's
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RefuseCreation;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"DRIVE_HOTPLUG";
        registered = RegisterClassExW(&wc) != 0;
    }
    ~RefusedHotplugWindows() { UnregisterClassW(L"DRIVE_HOTPLUG", GetModuleHandleW(nullptr)); }
    bool registered = false;
};

size_t ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    REQUIRE(snapshot != INVALID_HANDLE_VALUE);
    size_t count = 0;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    // The snapshot holds the threads of the whole system, so those of other processes are left out
    // by their owner id.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

uint32_t SendNothing(ChannelStream&) { return 0; }

}  // namespace

TEST_CASE("a drive hot-plug thread runs until its owner ends it; one without its window leaves nothing behind") {
    Installed installed;
    const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    REQUIRE((hooks.startHotplug && hooks.stopHotplug));
    // The baseline for the counts below. They hold only if nothing else in the process starts or
    // ends a thread meanwhile.
    const size_t threads = ThreadCount();
    {
        HotplugContext context;
        context.tunnel = true;
        context.clientIndex = 3;
        void* window = nullptr;
        REQUIRE(hooks.startHotplug(&context, &window));
        const HWND hwnd = static_cast<HWND>(window);
        CHECK(IsWindow(hwnd));
        CHECK(GetWindowLongPtrW(hwnd, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(&context));
        CHECK(ThreadCount() == threads + 1);
        // Has to return after the thread is gone, since the count is taken right away and the
        // context on the stack ends with this block.
        hooks.stopHotplug(window);
        CHECK_FALSE(IsWindow(hwnd));
        CHECK(ThreadCount() == threads);
    }

    // Made after the block above, which needs the real class, and once its window is gone, because
    // a class with live windows cannot be unregistered.
    RefusedHotplugWindows refused;
    REQUIRE(refused.registered);
    {
        // The context stays the caller's (on the stack here: freeing it would crash).
        HotplugContext context;
        void* window = nullptr;
        CHECK_FALSE(hooks.startHotplug(&context, &window));
        CHECK(window == nullptr);
    }
    // Each caller's set-up fails without its thread.
    virtual_channel_config config;
    config.usbDrives = 1;
    CHECK_FALSE(rdpdr_channel_setup(config, SendNothing));
    CHECK(rdpdr_current_plugin() == nullptr);
    const std::string keyword = "usb_hotplug";
    // The seventh byte is the keyword's length, 11, and the keyword is appended after these ten
    // bytes, 21 in all.
    std::vector<uint8_t> setup = {1, 0, 0, 0, 8, 0, uint8_t(keyword.size()), 0, 0, 0};
    setup.insert(setup.end(), keyword.begin(), keyword.end());
    CHECK(TunnelChannelSetup(setup.data(), uint32_t(setup.size()), nullptr) == 0);
    CHECK(ThreadCount() == threads);
    // The tunnel's state outlives the test, so it is cleared for those that follow.
    ResetChannelTunnel();
}
