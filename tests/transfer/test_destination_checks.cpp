#include <catch2/catch.hpp>

#include "transfer/DestinationChecks.h"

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
    enum : uint32_t { kUnknown = 0, kNoRoot = 1, kRemovable = 2, kFixed = 3, kRemote = 4, kCdrom = 5, kRamDisk = 6 };
    const struct {
        uint32_t type, serial, refusal;
    } table[] = {{kUnknown, 7, 173},    {kNoRoot, 7, 173}, {kRemovable, 0, 254}, {kRemovable, 0x1234, 0},
                 {kCdrom, 0x1234, 179}, {kFixed, 0, 0},    {kRemote, 0, 0},      {kRamDisk, 0, 0}};
    for (const auto& row : table) {
        INFO(row.type << " " << row.serial);
        CHECK(DestinationDriveRefusal(row.type, row.serial) == row.refusal);
    }
}

TEST_CASE("free space is asked of the folder that would hold the path") {
    const struct {
        std::u16string full, folder;
    } table[] = {{u"C:\\out\\file.bin", u"C:\\out\\"},
                 {u"C:\\out", u"C:\\"},
                 {u"C:\\out\\", u"C:\\out\\"},
                 {u"\\\\srv\\share\\f", u"\\\\srv\\share\\"},
                 {u"name", u"name\\"}};
    for (const auto& row : table) CHECK(FreeSpaceFolderOf(row.full) == row.folder);
}
