/*
 * Pins the byte-level rules of file and selection transfer with fixed inputs and expected numbers,
 * without touching a real clipboard. File lists are encoded, cut into blocks and decoded again,
 * with single bytes altered to see them refused. Other cases cover size limits, the piecewise
 * reading of remote files, image signatures and byte-order marks. The read plan and the gather
 * buffer keep state between calls, so the order of the calls in those two cases is part of what is
 * tested.
 */
#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "transfer/ClipboardFiles.h"
#include "transfer/SelectionData.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The flags say that attributes and size are both filled in. A folder is made from this by
// replacing the attributes afterwards.
FileDescriptor File(const std::u16string& name, uint64_t size) {
    FileDescriptor d;
    d.flags = kFdAttributes | kFdFileSize;
    d.attributes = 0x80;
    d.size = size;
    d.name = name;
    return d;
}

}  // namespace

TEST_CASE("file lists go in blocks of 130816 bytes, the last one shorter") {
    const std::vector<FileDescriptor> files(300, File(u"a.txt", 1));
    // The encoding is a four-byte count followed by 592 bytes per descriptor, so 300 files give 4
    // + 300 * 592 = 177604. The second block holds 177604 - 130816 = 46788.
    const std::vector<uint8_t> list = EncodeFileList(files);
    CHECK(list.size() == 177604);
    CHECK(FileListBlocks(list.size()) == std::vector<std::pair<size_t, size_t>>{{0, 130816}, {130816, 46788}});
    // A list that fills one block exactly must not be followed by an empty second block, and an
    // empty list, which is just its count, still makes one block.
    CHECK(FileListBlocks(130816).size() == 1);
    CHECK(FileListBlocks(4).size() == 1);
}

TEST_CASE("a server's file list is read only when its count, names and ends hold") {
    FileDescriptor folder = File(u"dir", 0);
    folder.attributes = kAttributeDirectory;
    const std::vector<FileDescriptor> good = {folder, File(u"dir\\ünï.txt", 5000000000ull)};
    std::vector<uint8_t> list = EncodeFileList(good);
    std::vector<FileDescriptor> got;
    std::string why;
    REQUIRE(DecodeFileList(list.data(), list.size(), &got, &why));
    REQUIRE(got.size() == 2);
    CHECK(got[0].folder());
    CHECK(got[1].name == u"dir\\ünï.txt");
    CHECK(got[1].size == 5000000000ull);

    // A count that promises more descriptors than the bytes hold, or fewer.
    list[0] = 3;
    // Byte 0 is the low byte of the count. The bytes hold two descriptors, so 3 promises too many;
    // a refusal also leaves the output vector empty, whatever an earlier call put there.
    CHECK_FALSE(DecodeFileList(list.data(), list.size(), &got, &why));
    CHECK(got.empty());
    list[0] = 1;
    CHECK_FALSE(DecodeFileList(list.data(), list.size(), &got, &why));
    list[0] = 2;
    // Three bytes cannot even hold the four-byte count.
    CHECK_FALSE(DecodeFileList(list.data(), 3, &got, &why));
    // A name that fills its 260 units without a NUL.
    std::vector<uint8_t> unended = EncodeFileList({File(u"x", 1)});
    // The name starts after the 4-byte count and 72 bytes of other fields. Filling 520 bytes makes
    // 260 nonzero units.
    for (size_t i = 0; i < 520; ++i) unended[4 + 72 + i] = 'a';
    CHECK_FALSE(DecodeFileList(unended.data(), unended.size(), &got, &why));

    const struct {
        std::u16string name;
        bool safe;
    } names[] = {{u"a.txt", true},         {u"dir\\sub\\b", true}, {u"d/e", true},       {u"..", false},
                 {u"..\\x", false},        {u"a\\..\\b", false},   {u"a\\\\b", false},   {u"\\abs", false},
                 {u"/abs", false},         {u"C:x", false},        {u"a:stream", false}, {u"CON", false},
                 {u"dir\\nul.txt", false}, {u"com1", false},       {u"lpt9.log", false}, {u"console", true},
                 {u"tab\tname", false},    {u".", false},          {u"", false}};
    for (const auto& row : names) {
        // Narrowing the units is good enough here, as the text only labels a failing row.
        INFO(std::string(row.name.begin(), row.name.end()));
        CHECK(SafeRelativeName(row.name) == row.safe);
        // The same name goes through the decoder too, because one bad name must refuse the whole
        // list and not just its own entry.
        const std::vector<uint8_t> one = EncodeFileList({File(row.name, 1)});
        CHECK(DecodeFileList(one.data(), one.size(), &got, &why) == row.safe);
    }
}

TEST_CASE("local files refused for their size or the size limit") {
    // An empty text means the file may go. The limit counts megabytes and 0 means no limit; a file
    // of exactly the limit passes, and folders are refused only while a limit is set.
    const struct {
        uint64_t size;
        bool folder;
        int64_t limit;
        std::u16string text;
    } table[] = {
        {(1ull << 31) - 1, false, 0, u""},
        {1ull << 31, false, 0, u"KVL Client cannot copy file larger than 2 GB."},
        {2 << 20, false, 1, u"File transfer size exceeds limit of 1 MB. Cannot transfer file: C:\\f"},
        {1 << 20, false, 1, u""},
        {0, true, 1, u"File transfer size limited. Cannot transfer folder: C:\\f"},
        {0, true, 0, u""},
        {(1ull << 31) - 1, false, 4096, u""},  // the limit's bytes do not overflow
    };
    for (const auto& row : table) CHECK(LocalFileRefusal(row.size, row.folder, row.limit, u"C:\\f") == row.text);
}

TEST_CASE("reads of a remote file ask in 65280-byte pieces and end at its size") {
    int32_t index = -1;
    // Index, offset and size are the caller's state, kept between reads; -1 means that no file is
    // being read.
    uint64_t offset = 0, size = 0;
    // 100,000 bytes read with cb = 65,536; the session side advances the offset by each read.
    RemoteRead read = PlanRemoteRead(&index, &offset, &size, 0, 100000, 65536);
    CHECK_FALSE(read.finished);
    CHECK(read.first == 65280);
    CHECK(read.readLength == 65536);
    offset += read.readLength;
    // The read at the file's end asks for a whole piece and expects what is left.
    read = PlanRemoteRead(&index, &offset, &size, 0, 100000, 65536);
    CHECK(read.first == 65280);
    CHECK(read.readLength == 34464);
    offset += read.readLength;
    // At offset 100,000 nothing is left, so the plan reports the end and resets the state. The
    // next read then starts the file over.
    read = PlanRemoteRead(&index, &offset, &size, 0, 100000, 65536);
    CHECK(read.finished);
    CHECK(index == -1);
    CHECK(offset == 0);

    // Another file starts from its beginning, whichever index it has.
    read = PlanRemoteRead(&index, &offset, &size, 2, 10, 4);
    offset += read.readLength;
    read = PlanRemoteRead(&index, &offset, &size, 1, 10, 4);
    CHECK(read.readLength == 4);
    CHECK(offset == 0);

    // The length is what remains after the offset, capped by the request: 10 - 8 = 2, nothing past
    // the end, and a full piece when sizes and offsets exceed 32 bits.
    CHECK(LocalContentsLength(10, 8, 5) == 2);
    CHECK(LocalContentsLength(10, 12, 5) == 0);
    CHECK(LocalContentsLength(5ull << 30, 4ull << 30, 65280) == 65280);
}

TEST_CASE("server images are decoded only when their bytes are of a known format") {
    // Signatures that contain a NUL are built with an explicit length, since a plain literal would
    // end at it. "BM" alone is too short to count as a bitmap.
    const struct {
        std::string bytes;
        ImageFormat format;
    } table[] = {{"\x89PNG\r\n\x1a\n....", ImageFormat::Png},
                 {"BM" + std::string(30, '\0'), ImageFormat::Bmp},
                 {"BM", ImageFormat::None},
                 {"\xff\xd8\xff\xe0", ImageFormat::Jpeg},
                 {"GIF89a..", ImageFormat::Gif},
                 {"GIF87a..", ImageFormat::Gif},
                 {std::string("II*\0", 4), ImageFormat::Tiff},
                 {std::string("MM\0*", 4), ImageFormat::Tiff},
                 {"<svg xmlns=", ImageFormat::None},
                 {std::string("\xd7\xcd\xc6\x9a", 4), ImageFormat::None},  // a metafile
                 {"", ImageFormat::None}};
    for (const auto& row : table) {
        const std::vector<uint8_t> b = Bytes(row.bytes);
        CHECK(SniffImage(b.data(), b.size()) == row.format);
    }
    CHECK(ImagePasteKind("image/png") == 4);
    CHECK(ImagePasteKind("image/tiff") == 8);
    // The MIME type has to match exactly: another case or a trailing space gives 0, the value for
    // a type that is not handled.
    CHECK(ImagePasteKind("image/PNG") == 0);
    CHECK(ImagePasteKind("image/png ") == 0);
}

TEST_CASE("a pasted file's text by its byte-order mark") {
    // Offset skips the mark and length counts the bytes after it. In the seven-byte UTF-16 row, 7
    // - 2 leaves five bytes, of which the odd last one is dropped to give 4. A lone FE is no mark,
    // so it counts as text.
    const struct {
        std::string bytes;
        PasteFileText::Source source;
        size_t offset, length;
    } table[] = {
        {"\xEF\xBB\xBFhi\0junk", PasteFileText::Utf8, 3, 2},
        {"\xEF\xBB\xBF", PasteFileText::Utf8, 3, 0},
        {std::string("\xFE\xFF\0A\0B", 6), PasteFileText::Utf16Be, 2, 4},
        {std::string("\xFF\xFE"
                     "A\0B\0x",
                     7),
         PasteFileText::Utf16Le, 2, 4},
        {"plain", PasteFileText::Plain, 0, 5},
        {"\xFE", PasteFileText::Plain, 0, 1},
    };
    for (const auto& row : table) {
        const std::vector<uint8_t> b = Bytes(row.bytes);
        const PasteFileText got = ClassifyPasteFile(b.data(), b.size());
        CHECK(got.source == row.source);
        CHECK(got.offset == row.offset);
        CHECK(got.length == row.length);
    }
    // Only a CR directly before an LF is removed; a CR on its own stays.
    CHECK(TextModeBytes("a\r\nb\r\n\rc\r") == "a\nb\n\rc\r");
}

TEST_CASE("gathered blocks stop at the bound and drop the whole selection") {
    BoundedGather gather;
    const uint8_t abc[] = {'a', 'b', 'c'};
    CHECK(gather.append(abc, 3));
    // A block that would pass the bound is refused before a byte of it is read.
    CHECK_FALSE(gather.append(abc, kSelectionLimit));
    CHECK(gather.overflowed());
    CHECK(gather.bytes().empty());
    // Once overflowed, even a small block is refused until clear(), so a selection with a hole in
    // it is never delivered.
    CHECK_FALSE(gather.append(abc, 3));
    gather.clear();
    CHECK(gather.append(abc, 3));
    CHECK(gather.bytes().size() == 3);
}
