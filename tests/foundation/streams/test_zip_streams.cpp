/*
 * Runs the two archive streams against each other and against outside tools. Extraction cases take
 * archives from shell commands or build them by hand, feed them in chosen pieces to a
 * ZipToDirStream over a MemoryZipFiles, and compare the map of extracted files with the expected
 * one. Folder cases pull an archive out of a DirToZipStream or ZelDirZipStream and then extract
 * it, compare it, parse its headers or pipe it to bsdtar. Tree is the common fixture, and Expected
 * adds the folders its names imply. The cases with outside tools need a POSIX shell with zip,
 * Python and bsdtar.
 */
#include <catch2/catch.hpp>

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MemoryZipFiles.h"
#include "TempFolder.h"
#include "foundation/streams/ZelDirZipStream.h"
#include "foundation/streams/ZipStreams.h"
#include "foundation/util/LibraryException.h"

namespace {

// Writes a file below a temporary folder, making its folders.
void WriteFile(const TempFolder& folder, const std::string& name, const std::string& data) {
    const std::string full = folder.file(name);
    (void)system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a later command reads it.
    std::ofstream(full, std::ios::binary) << data;
}

// The standard output of a shell command.
std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    REQUIRE(pipe);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The output is read to its end before this, since closing the pipe early could stop a command
    // that is still writing.
    REQUIRE(pclose(pipe) == 0);
    return out;
}

// Makes repeatable data: the same seed gives the same bytes. About one byte in seven is arbitrary
// and the rest are 'a', 'b' or 'c', so the data shrinks, but far less than a run of one letter
// would.
std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(random() % 7 == 0 ? random() : 'a' + random() % 3);
    return s;
}

// The source tree of the fixtures: nested folders, an empty file, text and less compressible data.
const std::map<std::string, std::string>& Tree() {
    // Only files are named here; tests that need the folders derive them from the slashes.
    static const std::map<std::string, std::string> tree = {
        {"a.txt", std::string(5000, 'x') + "end"},
        {"docs/empty", ""},
        {"docs/deep/b.bin", Bytes(300000, 1)},
        {"docs/deep/c.txt", "café ✓"},
    };
    return tree;
}

// Feeds an archive in pieces of the given sizes (cycled); the last result.
int32_t Feed(ZipToDirStream& stream, const std::string& archive, const std::vector<size_t>& pieces) {
    // The position moves by the size of the piece offered, not by the result, so a write that does
    // not fail is taken to have used its whole piece. `pieces` must not be empty, nor hold only
    // zeros, or the loop could not advance.
    int32_t result = 0;
    size_t at = 0, i = 0;
    while (at < archive.size() && !stream.ended()) {
        const size_t n = std::min(pieces[i++ % pieces.size()], archive.size() - at);
        result = stream.write(archive.data() + at, int64_t(n));
        if (result < 0) return result;
        at += n;
    }
    return result;
}

// Files and folders extracted below "root/out", compared with the tree (folders as "<folder>").
std::map<std::string, std::string> Expected(const std::map<std::string, std::string>& tree) {
    // Each slash in a name yields one folder: "docs/deep/b.bin" adds "docs" and "docs/deep". Names
    // that share a folder simply set the same key again.
    std::map<std::string, std::string> out = tree;
    for (const auto& [name, data] : tree)
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            out[name.substr(0, slash)] = "<folder>";
    return out;
}

// Low byte first, as zip stores its numbers: 0x04034B50 comes out as "PK" followed by the bytes 3
// and 4.
void Le16(std::string& s, uint16_t v) { s += char(v), s += char(v >> 8); }
void Le32(std::string& s, uint32_t v) { Le16(s, uint16_t(v)), Le16(s, uint16_t(v >> 16)); }

// One local entry written by hand: header, data, and a descriptor when flag bit 3 is set.
std::string Entry(const std::string& name, uint16_t method, const std::string& data, const std::string& content,
                  uint16_t flag = 0, uint32_t size = UINT32_MAX, bool signature = true) {
    // The checksum and the plain size come from `content`, the compressed size from `data`. The
    // caller has to pass a matching pair, and for a stored entry both are the same text.
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    const bool descriptor = flag & 8;
    std::string s;
    Le32(s, 0x04034B50);
    // Version 2.0 needed, flags, method, and then the DOS time and date together as one zero.
    Le16(s, 20), Le16(s, flag), Le16(s, method), Le32(s, 0);
    // With bit 3 set the header leaves the checksum and both sizes at zero, because a streaming
    // writer knows them only after the data.
    Le32(s, descriptor ? 0 : crc);
    Le32(s, descriptor ? 0 : uint32_t(data.size()));
    // The default of UINT32_MAX stands for the true content size; any other value lets a test put
    // a wrong one in the header.
    Le32(s, descriptor ? 0 : size == UINT32_MAX ? uint32_t(content.size()) : size);
    Le16(s, uint16_t(name.size())), Le16(s, 0);
    s += name + data;
    if (descriptor) {
        // The format lets writers leave this signature out, so a test can ask for a descriptor
        // without it.
        if (signature) Le32(s, 0x08074B50);
        Le32(s, crc), Le32(s, uint32_t(data.size())), Le32(s, uint32_t(content.size()));
    }
    return s;
}

std::string Deflated(const std::string& content) {
    // Negative window bits give raw deflate data without the zlib header and trailer, which is the
    // form a zip entry holds.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after the setup it depends on, and with that much room a single
    // Z_FINISH call completes the data. The unused rest is cut off below.
    std::string out(deflateBound(&z, content.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = uInt(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// The signature and 42 zeros make up the 46 bytes of a central directory header with an empty
// name, enough to mark the end of the entries.
std::string CentralStart() {
    std::string s;
    Le32(s, 0x02014B50);
    return s + std::string(42, '\0');
}

struct Target {
    Target() {
        files.folder("root/out");
        REQUIRE(stream.open("root/out") == 0);
    }
    // Declared before the stream, which holds its address, so it is built first and destroyed
    // last. Copying a Target would leave the new stream pointing at the old files.
    MemoryZipFiles files;
    ZipToDirStream stream{&files};
};

}  // namespace

// Steps above the top are dropped instead of refused, so "../../x" becomes "x". A name may also
// pass and resolve to nothing, as ".." does; refusing that as a file is left to the extractor,
// which the table of entries below covers with "sub/..".
TEST_CASE("entry names resolve inside the target; drives, streams and devices are refused") {
    const struct {
        const char* name;
        bool safe;
        const char* resolved;
    } table[] = {
        {"./a//b", true, "a/b"},
        {"a\\.\\b/", true, "a/b"},
        {"COM0.txt", true, "COM0.txt"},
        {"../../x", true, "x"},
        {"a/b/../c", true, "a/c"},
        {"a/../../b", true, "b"},
        {"/etc/passwd", true, "etc/passwd"},
        {"\\\\server\\s", true, "server/s"},
        {"..", true, ""},
        {"C:/x", false, ""},
        {"a/b:stream", false, ""},
        {"CON", false, ""},
        {"dir/con.txt", false, ""},
        {"LPT1 .log", false, ""},
        {"tab\there", false, ""},
        {"", false, ""},
    };
    for (const auto& row : table) {
        INFO(row.name);
        std::string resolved;
        CHECK(ZipEntryNameSafe(row.name, &resolved) == row.safe);
        // The resolved text is compared only for accepted names, so the empty strings in the
        // refused rows are not checked.
        if (row.safe) CHECK(resolved == row.resolved);
    }
}

TEST_CASE("archives from Info-ZIP and Python's zipfile through a pipe extract whole in any pieces") {
    TempFolder source;
    for (const auto& [name, data] : Tree()) WriteFile(source, "tree/" + name, data);
    const std::string infozip = Run("cd '" + source.path + "/tree' && zip -q -r - . | cat");
    // Python writes data descriptors into a pipe; zip64 forced on every entry.
    const std::string python = Run(
        "cd '" + source.path +
        "/tree' && /usr/bin/python3 -c \"\nimport os, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n"
        "for d, _, fs in sorted(os.walk('.')):\n"
        "    if d != '.': z.mkdir(d[2:])\n"
        "    for f in sorted(fs):\n"
        "        p = os.path.join(d, f)[2:]\n"
        "        with open(p, 'rb') as i, z.open(p, 'w', force_zip64=True) as o: o.write(i.read())\n"
        "z.close()\n\" | cat");
    // Without folder entries, as most writers leave them out: the folders are made on the way.
    const std::string bare = Run("cd '" + source.path +
                                 "/tree' && /usr/bin/python3 -c \"\nimport os, sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n"
                                 "for d, _, fs in sorted(os.walk('.')):\n"
                                 "    for f in sorted(fs):\n"
                                 "        p = os.path.join(d, f)[2:]\n"
                                 "        with open(p, 'rb') as i, z.open(p, 'w') as o: o.write(i.read())\n"
                                 "z.close()\n\" | cat");
    // Folder entries written as empty texts: deflated and followed by a descriptor in a pipe.
    const std::string written = Run("cd '" + source.path +
                                    "/tree' && /usr/bin/python3 -c \"\nimport os, sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n"
                                    "for d, _, fs in sorted(os.walk('.')):\n"
                                    "    if d != '.': z.writestr(d[2:] + '/', b'')\n"
                                    "    for f in sorted(fs):\n"
                                    "        p = os.path.join(d, f)[2:]\n"
                                    "        with open(p, 'rb') as i, z.open(p, 'w') as o: o.write(i.read())\n"
                                    "z.close()\n\" | cat");
    // The exit status that Run sees is that of cat, the last command in the pipe, so this makes
    // sure that the script really wrote its entries.
    REQUIRE(bare.find("docs/deep/b.bin") != std::string::npos);
    for (const auto& [label, archive] :
         {std::pair{"Info-ZIP", infozip}, std::pair{"zipfile", python}, std::pair{"zipfile, no folders", bare},
          std::pair{"zipfile, folders written", written}}) {
        // One piece for the whole archive, then single bytes, which cut every header, descriptor
        // and signature at every place, then a mix of small and large pieces.
        for (const std::vector<size_t>& pieces :
             {std::vector<size_t>{archive.size()}, std::vector<size_t>{1}, std::vector<size_t>{7, 4096, 3, 65536}}) {
            INFO(label << " in pieces of " << pieces[0]);
            // A new target for each round, so that files from an earlier one cannot hide a missing
            // file.
            Target t;
            CHECK(Feed(t.stream, archive, pieces) >= 0);
            CHECK(t.stream.ended());
            CHECK(t.stream.close() == 0);
            std::map<std::string, std::string> got = t.files.filesBelow("root/out");
            CHECK(got == Expected(Tree()));
        }
    }
    // A write after the central directory began is refused.
    Target t;
    Feed(t.stream, infozip, {infozip.size()});
    CHECK(t.stream.write("x", 1) == kZipEndOfStream);
}

TEST_CASE("entries by method, checksum and layout") {
    const std::string text = "zstd frames " + std::string(3000, 'q');
    std::string zstdFrame(ZSTD_compressBound(text.size()), '\0');
    // The buffer has the worst-case size; the returned length trims it to the real frame.
    zstdFrame.resize(ZSTD_compress(zstdFrame.data(), zstdFrame.size(), text.data(), text.size(), 3));
    const std::string deflated = Deflated(text);
    std::string badCrc = Entry("bad", 0, "data", "data");
    // Offset 14 is the first byte of the checksum in the local header: 4 bytes of signature, three
    // fields of 2 and 4 of time and date come before it. Flipping one bit there leaves the layout
    // intact.
    badCrc[14] ^= 1;
    // The files are compared in failing rows too, because data written before the error stays:
    // "bad" keeps its contents. In the row with the short deflate data the header claims 3022
    // bytes for a text of 3012, and the entry after it must not appear.
    const struct {
        const char* label;
        std::string archive;
        int32_t error;
        std::map<std::string, std::string> files;
    } table[] = {
        {"zstd with a descriptor", Entry("z.txt", 93, zstdFrame, text, 8) + CentralStart(), 0, {{"z.txt", text}}},
        {"zstd with sizes", Entry("z.txt", 93, zstdFrame, text) + CentralStart(), 0, {{"z.txt", text}}},
        {"stored then deflate",
         Entry("s", 0, "raw", "raw") + Entry("d", 8, deflated, text, 8) + CentralStart(),
         0,
         {{"s", "raw"}, {"d", text}}},
        {"an empty stored entry waits for no descriptor",
         Entry("e", 0, "", "") + Entry("f", 0, "x", "x"),
         0,
         {{"e", ""}, {"f", "x"}}},
        {"method 12", Entry("b", 12, "BZh", "x"), kZipUnsupportedMethod, {}},
        {"wrong checksum", badCrc, kZipCrcError, {{"bad", "data"}}},
        {"descriptor without its signature",
         Entry("d", 8, deflated, text, 8, UINT32_MAX, false) + CentralStart(),
         kZipFormatError,
         {{"d", text}}},
        {"deflate data ending short of its size",
         Entry("d", 8, deflated, text, 0, uint32_t(text.size() + 10)) + Entry("next", 0, "n", "n"),
         kZipFormatError,
         {{"d", text}}},
        {"a file in folders without their entries",
         Entry("missing/deep/f", 0, "x", "x"),
         0,
         {{"missing", "<folder>"}, {"missing/deep", "<folder>"}, {"missing/deep/f", "x"}}},
        {"a name above the target stays in it", Entry("../../evil", 0, "x", "x"), 0, {{"evil", "x"}}},
        {"a name with a leading separator", Entry("/abs/f", 0, "x", "x"), 0, {{"abs", "<folder>"}, {"abs/f", "x"}}},
        {"a name back inside a folder", Entry("a/b/../c", 0, "x", "x"), 0, {{"a", "<folder>"}, {"a/c", "x"}}},
        {"a file named as the target itself", Entry("sub/..", 0, "x", "x"), kZipOpenError, {}},
        {"a device name", Entry("x/NUL.txt", 0, "x", "x"), kZipRefusedName, {}},
    };
    for (const auto& row : table) {
        INFO(row.label);
        Target t;
        // The result is dropped because the error kept by the stream is what the rows compare.
        Feed(t.stream, row.archive, {row.archive.size()});
        CHECK(t.stream.error() == row.error);
        CHECK(t.files.filesBelow("root/out") == row.files);
        // Seen from "root", a file that stayed in the target is "out/evil"; a plain "evil" would
        // have landed beside the target.
        CHECK(t.files.filesBelow("root").count("evil") == 0);
    }
}

TEST_CASE("bytes after the end record wait no further than the end records can reach") {
    std::string end;
    Le32(end, 0x06054B50);
    // With the 4 bytes of signature before and the comment length after, these 16 zeros make the
    // 22 bytes of an end record. Together with its comment, 65557 bytes follow the entry.
    end += std::string(16, '\0');
    Le16(end, 65535);  // the longest comment
    const std::string archive = Entry("f", 0, "x", "x") + end + std::string(65535, 'c');
    Target t;
    Feed(t.stream, archive, {4096});
    CHECK(t.stream.error() == 0);
    CHECK_FALSE(t.stream.ended());
    CHECK(t.files.filesBelow("root/out") == std::map<std::string, std::string>{{"f", "x"}});
    // More than that is no archive: refused, and nothing more is kept.
    const std::string more(100, 'm');
    CHECK(t.stream.write(more.data(), int64_t(more.size())) == kZipFormatError);
    // The failure sticks: a second write and the close give the same code as the first refusal.
    CHECK(t.stream.write(more.data(), int64_t(more.size())) == kZipFormatError);
    CHECK(t.stream.close() == kZipFormatError);
}

TEST_CASE("nothing is written through a link in the target") {
    Target t;
    // The link stands where the entry needs a folder; in the second half it stands where the file
    // itself would go. Both have to be refused before anything is created.
    t.files.link("root/out/sub");
    const std::string into = Entry("sub/x", 0, "x", "x");
    CHECK(t.stream.write(into.data(), int64_t(into.size())) == kZipRefusedName);
    Target u;
    u.files.link("root/out/f");
    const std::string over = Entry("f", 0, "x", "x");
    CHECK(u.stream.write(over.data(), int64_t(over.size())) == kZipRefusedName);
    // Had the link been removed, the lookup would make a new node of kind File, so this fails for
    // a missing link as well as for a replaced one.
    CHECK(u.files.nodes["root/out/f"].kind == ZipEntryKind::Other);
}

namespace {

// Reads a whole archive from a folder stream in pieces of the given sizes (cycled).
std::string Produce(DirToZipStream& stream, const std::vector<int64_t>& pieces) {
    std::string out;
    // No piece size given to this function may be larger than this buffer.
    std::vector<char> buffer(1 << 20);
    for (size_t i = 0;; ++i) {
        const int64_t n = stream.read(buffer.data(), pieces[i % pieces.size()]);
        if (n == kZipEndOfStream) break;
        REQUIRE(n >= 0);
        out.append(buffer.data(), size_t(n));
        // A read shorter than asked for is taken as the last one, and the next must report the
        // end. For 25 bytes in pieces of 10 the reads give 10, 10 and 5; for 20 bytes there is no
        // short read, and the end shows up in the check above.
        if (n < pieces[i % pieces.size()]) {
            CHECK(stream.read(buffer.data(), 10) == kZipEndOfStream);
            break;
        }
    }
    return out;
}

}  // namespace

TEST_CASE("a folder tree read as an archive in any pieces extracts to the same tree, links left out") {
    MemoryZipFiles files;
    files.folder("root/src");
    for (const auto& [name, data] : Tree()) {
        std::string path = "root/src";
        // Adds each parent in turn, "docs" and then "docs/deep" for "docs/deep/b.bin", since
        // file() makes no folders.
        for (size_t at = 0, slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1)
            files.folder(path + "/" + name.substr(0, slash));
        files.file(path + "/" + name, data);
    }
    files.link("root/src/docs/linked");
    files.file("root/src/locked", "no");
    // The file is still listed with its size, but opening it fails.
    files.unreadable = "root/src/locked";
    for (const std::vector<int64_t>& pieces :
         {std::vector<int64_t>{10}, std::vector<int64_t>{1 << 20}, std::vector<int64_t>{1, 65536, 333}}) {
        INFO("pieces of " << pieces[0]);
        DirToZipStream reader(&files);
        REQUIRE(reader.open("root/src") == 0);
        const std::string archive = Produce(reader, pieces);
        // A file that cannot be opened is left out without an error, unlike one that fails halfway
        // through, which the next case covers.
        CHECK(reader.error() == 0);
        CHECK(reader.tell() == archive.size());
        files.folder("root/out");
        ZipToDirStream writer(&files);
        REQUIRE(writer.open("root/out") == 0);
        CHECK(Feed(writer, archive, {4099}) >= 0);
        CHECK(writer.close() == 0);
        CHECK(files.filesBelow("root/out") == Expected(Tree()));
        // Removes the target folder with all below it, so that the next piece size starts from the
        // source alone. Going on from the iterator that erase returns keeps the loop valid.
        for (auto it = files.nodes.begin(); it != files.nodes.end();)
            it = it->first.compare(0, 8, "root/out") == 0 ? files.nodes.erase(it) : std::next(it);
    }
}

TEST_CASE("a file that fails while read is recorded and the walk goes on") {
    MemoryZipFiles files;
    files.folder("root/src");
    files.file("root/src/a", std::string(200000, 'a'));
    // The first read still succeeds, so the entry has already begun when the failure comes.
    files.nodes["root/src/a"].failRead = true;
    files.file("root/src/b", "bee");
    DirToZipStream reader(&files);
    REQUIRE(reader.open("root/src") == 0);
    const std::string archive = Produce(reader, {4096});
    CHECK(reader.error() == kZipStreamError);
    files.folder("root/out");
    ZipToDirStream writer(&files);
    REQUIRE(writer.open("root/out") == 0);
    Feed(writer, archive, {archive.size()});
    // The archive stays well formed: the cut entry must carry a checksum that fits the bytes it
    // did get, or the extractor would report an error here.
    CHECK(writer.error() == 0);
    CHECK(files.filesBelow("root/out").at("b") == "bee");
    // Of the 200000 bytes only the piece read before the failure arrives.
    CHECK(files.filesBelow("root/out").at("a").size() == 65535);
}

TEST_CASE("a folder read as a stream: the same archive, 0 at its end, progress per read, code 13 for no folder") {
    MemoryZipFiles files;
    files.folder("root/src");
    files.folder("root/src/docs");
    files.folder("root/src/docs/deep");
    for (const auto& [name, data] : Tree()) files.file("root/src/" + name, data);
    DirToZipStream reference(&files);
    REQUIRE(reference.open("root/src") == 0);
    const std::string expected = Produce(reference, {65536});

    ZelDirZipStream stream(&files, "root/src/");
    std::vector<std::string> names;
    // Starts at a value other than the expected 1, so the check at the end also proves that the
    // callback ran.
    uint32_t lastStatus = 9;
    stream.setProgress([&](const std::string& name, uint64_t total, uint64_t done, uint32_t status) {
        // Progress can come several times for one file, so a name is noted only when it changes,
        // and calls without a name are passed over.
        if (!name.empty() && (names.empty() || names.back() != name)) names.push_back(name);
        CHECK(done <= total);
        lastStatus = status;
    });
    std::string archive;
    CHECK(stream.skip(7) == 7);
    // The skipped bytes are gone from the stream, so they are filled in from the reference to keep
    // both archives aligned.
    archive.append(expected, 0, 7);
    char buffer[1000];
    for (int32_t n; (n = stream.read(buffer, sizeof buffer)) != 0;) {
        REQUIRE(n > 0);
        archive.append(buffer, size_t(n));
    }
    // The end is lasting: further reads and skips go on giving 0, where DirToZipStream answers
    // with kZipEndOfStream.
    CHECK(stream.read(buffer, sizeof buffer) == 0);
    CHECK(stream.skip(100) == 0);
    CHECK(archive == expected);
    CHECK(lastStatus == 1);
    CHECK(std::find(names.begin(), names.end(), "docs/deep/b.bin") != names.end());
    CHECK(stream.error() == 0);

    // One path does not exist and the other is a file; both must fail in the constructor with the
    // path as the message.
    for (const char* missing : {"root/none", "root/src/a.txt"}) {
        INFO(missing);
        try {
            ZelDirZipStream none(&files, missing);
            // Catch leaves the test here by an exception of its own type, which the handler below
            // does not catch.
            FAIL("no exception");
        } catch (LibraryException* e) {
            CHECK(e->code() == LibraryException::FileUnreadable);
            CHECK(std::string(e->message()) == missing);
            // The exception is thrown as a pointer, so whoever catches it has to free it.
            delete e;
        }
    }
}

TEST_CASE("bsdtar reads the archive of a folder from a pipe") {
    MemoryZipFiles files;
    files.folder("root/src");
    files.folder("root/src/docs");
    files.folder("root/src/docs/deep");
    for (const auto& [name, data] : Tree()) files.file("root/src/" + name, data);
    DirToZipStream reader(&files);
    REQUIRE(reader.open("root/src") == 0);
    const std::string archive = Produce(reader, {65536});
    TempFolder out;
    // Reading from standard input, bsdtar cannot seek to the central directory first, so the local
    // headers and descriptors have to be enough.
    FILE* pipe = popen(("bsdtar -xf - -C '" + out.path + "'").c_str(), "w");
    REQUIRE(pipe);
    CHECK(fwrite(archive.data(), 1, archive.size(), pipe) == archive.size());
    // This waits for bsdtar to exit, so the files are complete before they are opened below.
    REQUIRE(pclose(pipe) == 0);
    for (const auto& [name, data] : Tree()) {
        INFO(name);
        std::ifstream in(out.path + "/" + name, std::ios::binary);
        REQUIRE(in);
        std::stringstream got;
        got << in.rdbuf();
        CHECK(got.str() == data);
    }
}

TEST_CASE("each entry carries its modification, access and creation times") {
    MemoryZipFiles files;
    files.folder("root/src");
    files.folder("root/src/docs");
    files.file("root/src/docs/a.txt", "alpha");
    DirToZipStream reader(&files);
    REQUIRE(reader.open("root/src") == 0);
    const std::string archive = Produce(reader, {65536});
    // The NTFS extra field of each local header: tag 1 with the three FILETIMEs.
    std::vector<std::string> seen;
    for (size_t at = 0; (at = archive.find("PK\x03\x04", at)) != std::string::npos; ++at) {
        // The casts to uint8_t keep bytes above 127 from turning negative before they are joined.
        const auto u16 = [&](size_t p) { return size_t(uint8_t(archive[p]) | uint8_t(archive[p + 1]) << 8); };
        const auto u64 = [&](size_t p) {
            uint64_t v = 0;
            // Runs from the last byte to the first, since the lowest byte is stored first.
            for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(archive[p + size_t(i)]);
            return v;
        };
        // The fixed part of a local header is 30 bytes; the name follows it, and the extra fields
        // follow the name.
        const size_t nameLength = u16(at + 26), extraLength = u16(at + 28);
        std::string line = archive.substr(at + 30, nameLength);
        // Each extra field has a 2-byte id and a 2-byte length before its data. In the NTFS field
        // 4 reserved bytes come next, then the tag at 8, its length at 10 and the times at 12, 20
        // and 28, which makes 4 + 4 + 24 = 32 bytes of data.
        for (size_t e = at + 30 + nameLength; e + 4 <= at + 30 + nameLength + extraLength; e += 4 + u16(e + 2))
            if (u16(e) == 0x000A && u16(e + 2) == 32 && u16(e + 8) == 1 && u16(e + 10) == 24)
                line += u64(e + 12) == MemoryZipFiles::kWriteTime && u64(e + 20) == MemoryZipFiles::kAccessTime &&
                                u64(e + 28) == MemoryZipFiles::kCreationTime
                            ? " times"
                            : " other times";
        seen.push_back(line);
    }
    // An entry without the field would show its bare name and fail the comparison, and the folder
    // needs the times as well as the file.
    CHECK(seen == std::vector<std::string>{"docs/ times", "docs/a.txt times"});
}

TEST_CASE("a file of 4 GiB and one byte travels with zip64 sizes") {
    // 4294967297 bytes, more than a 32-bit size field can hold.
    const uint64_t size = (uint64_t(1) << 32) + 1;
    MemoryZipFiles files;
    files.folder("root/src");
    files.nodes["root/src/big"] = MemoryZipFiles::Node{ZipEntryKind::File, "", size, 'z'};
    files.folder("root/out");
    // The extracted copy is only counted and checksummed, so neither side keeps 4 GiB in memory.
    files.countAbove = "root/out/big";
    DirToZipStream reader(&files);
    REQUIRE(reader.open("root/src") == 0);
    ZipToDirStream writer(&files);
    REQUIRE(writer.open("root/out") == 0);
    std::vector<char> buffer(1 << 20);
    std::string head;
    for (;;) {
        const int64_t n = reader.read(buffer.data(), int64_t(buffer.size()));
        if (n <= 0) break;
        // The folder holds a single file, so the archive begins with that file's local header, and
        // the checks below read its fields by offset.
        if (head.size() < 64) head.append(buffer.data(), size_t(std::min<int64_t>(n, 64)));
        // Each piece goes straight from the reader to the writer, so the archive is never held
        // whole.
        REQUIRE(writer.write(buffer.data(), n) == n);
        if (n < int64_t(buffer.size())) break;
    }
    CHECK(uint8_t(head[4]) == 45);                        // version needed: zip64
    CHECK(head.substr(18, 8) == std::string(8, '\xff'));  // sizes in the zip64 record
    CHECK(writer.close() == 0);
    // CRC-32 of the made bytes, combined from pieces.
    const std::string mib(1 << 20, 'z');
    const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), uInt(mib.size()));
    uLong crc = 0;
    // 4096 pieces of 1 MiB make the 4 GiB, and the line after adds the last byte. Combining the
    // checksum of one piece again and again avoids running over all the data once more.
    for (int i = 0; i < 4096; ++i) crc = crc32_combine(crc, pieceCrc, z_off_t(mib.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>("z"), 1);
    CHECK(files.nodes["root/out/big"].writtenSize == size);
    CHECK(files.nodes["root/out/big"].writtenCrc == uint32_t(crc));
}
