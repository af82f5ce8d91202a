/*
 * Checks the destination rules with tables of plain strings and numbers: the root taken from a
 * path, the drive types refused, the folder whose free space counts, and the files kept for a
 * chosen folder. The last takes its file lookup and its question as callbacks, so the test
 * supplies a list of existing paths and scripted answers and records what was asked.
 */
#include <catch2/catch.hpp>

#include <algorithm>

#include "transfer/DestinationChecks.h"

// A path can be neither network nor rooted, as with a relative one or two bare backslashes. "C:"
// gains a backslash, while "d:/x" keeps its own slash and letter case.
TEST_CASE("the drive check tests the path's root, and network paths not at all") {
    const struct {
        std::string path;
        bool network, hasRoot;
        std::string root;
    } table[] = {
        {"\\\\server\\share\\folder", true, false, ""},
        {"//host/share", true, false, ""},
        {"\\\\?\\C:\\x", false, false, ""},  // tested as the current directory's drive
        {"C:", false, true, "C:\\"},
        {"C:\\data\\out", false, true, "C:\\"},
        {"d:/x", false, true, "d:/"},
        {"relative\\x", false, false, ""},
        {"\\\\", false, false, ""},
    };
    for (const auto& row : table) {
        INFO(row.path);
        const DestinationRoot root = DestinationRootOf(row.path);
        CHECK(root.network == row.network);
        CHECK(root.hasRoot == row.hasRoot);
        CHECK(root.root == row.root);
    }
}

TEST_CASE("drive types that refuse files, by their message") {
    // These are the values of Win32's GetDriveType, restated because this file does not include
    // windows.h itself.
    enum : uint32_t { kUnknown = 0, kNoRoot = 1, kRemovable = 2, kFixed = 3, kRemote = 4, kCdrom = 5, kRamDisk = 6 };
    const struct {
        // A refusal is a message number, and 0 means accepted. Serial 0 matters for a removable
        // drive (254) but not for a fixed one.
        uint32_t type, serial, refusal;
    } table[] = {{kUnknown, 7, 173},    {kNoRoot, 7, 173}, {kRemovable, 0, 254}, {kRemovable, 0x1234, 0},
                 {kCdrom, 0x1234, 179}, {kFixed, 0, 0},    {kRemote, 0, 0},      {kRamDisk, 0, 0}};
    for (const auto& row : table) {
        INFO(row.type << " " << row.serial);
        CHECK(DestinationDriveRefusal(row.type, row.serial) == row.refusal);
    }
}

TEST_CASE("free space is asked of the folder that would hold the path") {
    // The path is cut after its last backslash, so "C:\out" gives "C:\" even if out is a folder.
    // Without a backslash, one is appended.
    const struct {
        std::u16string full, folder;
    } table[] = {{u"C:\\out\\file.bin", u"C:\\out\\"},
                 {u"C:\\out", u"C:\\"},
                 {u"C:\\out\\", u"C:\\out\\"},
                 {u"\\\\srv\\share\\f", u"\\\\srv\\share\\"},
                 {u"name", u"name\\"}};
    for (const auto& row : table) CHECK(FreeSpaceFolderOf(row.full) == row.folder);
}

TEST_CASE("files for a chosen folder: those already there are asked about, in order") {
    // Existing files are marked with '*'; the answers are given in the order they are asked.
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::vector<int32_t> answers;
        std::vector<bool> taken;
        size_t asked;
    } table[] = {
        {"none exists: all taken unasked", {"a", "b"}, {}, {true, true}, 0},
        {"yes and no", {"*a", "b", "*c"}, {kReplaceYes, kReplaceNo}, {true, true, false}, 2},
        {"yes to all stops the questions", {"*a", "*b", "c", "*d"}, {kReplaceAll}, {true, true, true, true}, 1},
        {"cancel skips every later existing file unasked",
         {"*a", "b", "*c"},
         {kReplaceCancel},
         {false, true, false},
         1},
        {"no, then yes to all", {"*a", "*b", "*c"}, {kReplaceNo, kReplaceAll}, {false, true, true}, 2},
    };
    for (const auto& row : table) {
        INFO(row.what);
        std::vector<std::string> names, existing, asked;
        for (const std::string& name : row.names) {
            names.push_back(name[0] == '*' ? name.substr(1) : name);
            // Stored as the full path, so the lookup matches only if folder and name are joined
            // with exactly one backslash.
            if (name[0] == '*') existing.push_back("D:\\out\\" + names.back());
        }
        const std::vector<bool> taken = ChooseFolderFiles(
            "D:\\out", names,
            [&](const std::string& path) {
                return std::find(existing.begin(), existing.end(), path) != existing.end();
            },
            [&](const std::string& path) {
                asked.push_back(path);
                // The path is recorded first, so question 1 reads answers[0]. Questions beyond the
                // script get No, and the count check below then fails instead of the index running
                // past the end.
                return asked.size() <= row.answers.size() ? row.answers[asked.size() - 1] : kReplaceNo;
            });
        CHECK(taken == row.taken);
        CHECK(asked.size() == row.asked);
    }
    // A drive root already ends in a backslash and must not get a second.
    CHECK(FolderFilePath("C:\\", "a.ps") == "C:\\a.ps");
    CHECK(FolderFilePath("C:\\out", "a.ps") == "C:\\out\\a.ps");
}
