// The transfer file system under Wine, over a tree whose links the test's set-up made on the host
// (ln -s): a link is never read, written, removed or walked through.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <map>
#include <string>
#include <vector>

#include "foundation/streams/ZelDirZipStream.h"
#include "foundation/streams/ZipStreams.h"
#include "protocol/session/FileTransfer.h"

namespace {

// Wine maps drive Z: to the root of the host by default, so the absolute host path of the tree
// turns into a Windows path by putting the drive in front.
const std::string kTree = std::string("Z:") + KVLC_LINK_TREE;

std::string Content(ZipFileSystem& files, const std::string& path) {
    std::unique_ptr<ZipFile> file = files.openRead(path);
    if (!file) return "<none>";
    char buffer[256];
    const int64_t n = file->read(buffer, sizeof buffer);
    return n < 0 ? "<error>" : std::string(buffer, size_t(n));
}

// A folder read as an archive through the Win32 file system.
std::string Archive(ZipFileSystem& files, const std::string& folder) {
    ZelDirZipStream reader(&files, folder);
    std::string archive;
    char buffer[4096];
    // The loop ends on zero as well as on a negative result, so the error check after it is what
    // tells a finished archive from one broken off.
    for (int32_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) archive.append(buffer, size_t(n));
    CHECK(reader.error() == 0);
    return archive;
}

}  // namespace

TEST_CASE("links in the transfer file system are Other and never followed") {
    ZipFileSystem& files = TransferFileSystem();
    const std::string real = kTree + "/real";
    CHECK(files.kind(real + "/plain") == ZipEntryKind::File);
    CHECK(files.kind(real) == ZipEntryKind::Folder);
    for (const char* link : {"dirlink", "filelink", "dangling"}) {
        INFO(link);
        CHECK(files.kind(real + "/" + link) == ZipEntryKind::Other);
        CHECK(files.create(real + "/" + link) == nullptr);
        CHECK(files.openRead(real + "/" + link) == nullptr);
        // The refused removal must leave the link in place: the listing further down still expects
        // "dirlink" and "filelink".
        CHECK_FALSE(files.remove(real + "/" + link));
        CHECK(files.size(real + "/" + link) == 0);
    }
    // A link to a folder must not pass for a folder that already exists, or an unpacking writer
    // could carry on through it.
    CHECK_FALSE(files.makeFolder(real + "/dirlink"));
    // Read after the attempts to create and remove, so a file emptied or deleted through a link
    // would show up here.
    CHECK(Content(files, kTree + "/outside/secret") == "secret\n");

    std::vector<ZipDirEntry> entries;
    REQUIRE(files.list(real, &entries));
    std::map<std::string, ZipEntryKind> kinds;
    for (const ZipDirEntry& e : entries) {
        // Keyed by name, so the comparison does not depend on the order of the listing.
        kinds[e.name] = e.kind;
        // The times an archive entry carries.
        if (e.name == "plain") CHECK((e.writeTime && e.accessTime && e.creationTime));
    }
    // Wine lists no dangling link; the others are there, and nothing but "plain" is a file.
    kinds.erase("dangling");
    CHECK(kinds == std::map<std::string, ZipEntryKind>{{"plain", ZipEntryKind::File},
                                                       {"dirlink", ZipEntryKind::Other},
                                                       {"filelink", ZipEntryKind::Other}});
}

TEST_CASE("a folder travels through the Win32 file system without its links") {
    ZipFileSystem& files = TransferFileSystem();
    const std::string archive = Archive(files, kTree + "/real");

    const std::string out = kTree + "/out";
    REQUIRE(files.makeFolder(out));
    ZipToDirStream writer(&files);
    REQUIRE(writer.open(out) == 0);
    CHECK(writer.write(archive.data(), int64_t(archive.size())) >= 0);
    CHECK(writer.close() == 0);
    std::vector<ZipDirEntry> entries;
    REQUIRE(files.list(out, &entries));
    // Required before entries[0] is touched; a link that had travelled along would raise the count
    // above one.
    REQUIRE(entries.size() == 1);
    CHECK(entries[0].name == "plain");
    CHECK(Content(files, out + "/plain") == "plain\n");
}

TEST_CASE("an archive whose entries lead through links of the target writes nothing there") {
    ZipFileSystem& files = TransferFileSystem();
    // "src" holds a real folder "dirlink" with a file, and a real file "filelink".
    const std::string archive = Archive(files, kTree + "/src");
    ZipToDirStream writer(&files);
    REQUIRE(writer.open(kTree + "/real") == 0);
    CHECK(writer.write(archive.data(), int64_t(archive.size())) == kZipRefusedName);
    // The result is not checked, because the write has already reported the refusal.
    writer.close();
    // A path with nothing behind it also has the kind Other, so this check alone could not tell a
    // link from a missing file; exists() settles it.
    CHECK(files.kind(kTree + "/outside/x") == ZipEntryKind::Other);
    CHECK_FALSE(files.exists(kTree + "/outside/x"));
    CHECK(Content(files, kTree + "/outside/secret") == "secret\n");
}

TEST_CASE("a reparse point is a link when it names another file, else the file or folder it holds") {
    // Windows marks tags that name another file with bit 0x20000000: 0xA000000C has it, 0x9000001A
    // does not. The bit alone does not decide, since tag 0 lacks it and must still give Other. The
    // folder flag matters only for tags that are not links, where it chooses between File and
    // Folder.
    const struct {
        const char* what;
        uint32_t tag;
        bool folder;
        ZipEntryKind kind;
    } table[] = {
        {"symbolic link", 0xA000000C, false, ZipEntryKind::Other},
        {"symbolic link to a folder", 0xA000000C, true, ZipEntryKind::Other},
        {"junction or mount point", 0xA0000003, true, ZipEntryKind::Other},
        {"a tag the system did not give", 0, true, ZipEntryKind::Other},
        {"cloud file placeholder", 0x9000001A, false, ZipEntryKind::File},
        {"cloud folder placeholder", 0x9000101A, true, ZipEntryKind::Folder},
        {"deduplicated file", 0x80000013, false, ZipEntryKind::File},
        {"compressed file (WOF)", 0x80000017, false, ZipEntryKind::File},
    };
    for (const auto& row : table) {
        INFO(row.what);
        CHECK(ReparsePointKind(row.tag, row.folder) == row.kind);
    }
}
