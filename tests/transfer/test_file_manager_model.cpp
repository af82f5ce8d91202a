/*
 * Checks the file manager's logic against tables of inputs and expected results: joining and
 * trimming paths, size texts and limits, popup menu states, row order, initial directories and the
 * history of remote paths. The functions work on plain values, so no window or server takes part,
 * and nothing is shared between cases. In the last two cases the order of statements matters,
 * because the path context and the history keep what earlier lines put into them.
 */
#include <catch2/catch.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/FileManagerModel.h"

TEST_CASE("paths are joined with the directory's separator; typed remote paths lose trailing ones") {
    // The separator comes from the directory's own style, and one already at its end is not
    // doubled.
    CHECK(joinPath("/home/user", "a.txt") == "/home/user/a.txt");
    CHECK(joinPath("C:\\data\\", "a.txt") == "C:\\data\\a.txt");
    CHECK(joinPath("C:\\data", "a.txt") == "C:\\data\\a.txt");
    // An empty directory gives the bare name, but an empty name gives an empty path, not the
    // directory.
    CHECK(joinPath("", "a.txt") == "a.txt");
    CHECK(joinPath("/x", "").empty());
    // Repeated separators at the end all go: "C:\dir\\" becomes "C:\dir". The slash root survives,
    // so "//" shrinks to "/", while a lone backslash leaves nothing.
    const struct {
        std::string typed, trimmed;
    } table[] = {{"/home/u/", "/home/u"}, {"/", "/"}, {"//", "/"}, {"C:\\dir\\\\", "C:\\dir"}, {"\\", ""}, {"a", "a"}};
    for (const auto& row : table) CHECK(TrimRemotePath(row.typed) == row.trimmed);
}

TEST_CASE("sizes in KB: local rounded down, remote up from one byte") {
    const struct {
        // Local sizes are bytes / 1024. Remote sizes are one more than that for anything above
        // zero bytes, so this is not a plain rounding up: 1024 bytes give 2, and 1048576 give
        // 1025.
        uint64_t bytes, local, remote;
    } table[] = {{0, 0, 0}, {1, 0, 1}, {1023, 0, 1}, {1024, 1, 2}, {1048576, 1024, 1025}};
    for (const auto& row : table) {
        CHECK(LocalSizeKb(row.bytes) == row.local);
        CHECK(RemoteSizeKb(row.bytes) == row.remote);
    }
    // Grouping commas and the unit are skipped. A blank text, as directory rows carry, counts as
    // 0.
    CHECK(sizeTextValue("1,234 KB") == 1234);
    CHECK(sizeTextValue(" ") == 0);
    // Nineteen digits is the longest run that fits 64 bits whatever the digits are, so stopping
    // there avoids overflow.
    CHECK(sizeTextValue("99999999999999999999999") == 9999999999999999999ull);  // digits beyond 19 ignored
}

TEST_CASE("parents, drive descriptions and the size limit") {
    // A parent at the root keeps its separator: "/home" gives "/" and "\x" gives "\". A bare drive
    // and an empty path have no parent.
    const struct {
        std::string directory;
        bool found;
        std::string parent;
    } parents[] = {{"/home/u", true, "/home"}, {"/home", true, "/"}, {"C:\\data\\x", true, "C:\\data"},
                   {"\\x", true, "\\"},        {"C:", false, ""},    {"", false, ""}};
    for (const auto& row : parents) {
        INFO(row.directory);
        std::string parent;
        CHECK(RemoteParentPath(row.directory, &parent) == row.found);
        // The output is compared only on success, so the test leaves open what it holds after a
        // failure.
        if (row.found) CHECK(parent == row.parent);
    }
    // The last parenthesised part is taken, so a label with its own parentheses still yields the
    // drive. A missing or unclosed one gives an empty text.
    CHECK(DriveOfDescription("System (C:)") == "C:");
    CHECK(DriveOfDescription("a (b) (D:)") == "D:");
    CHECK(DriveOfDescription("no drive").empty());
    CHECK(DriveOfDescription("cut (").empty());
    // A limit of 1 MB: 1,024 KB passes, 1,025 KB (a remote file of 1,048,576 bytes) does not.
    const struct {
        // The limit is in MB and is checked against the size text as displayed. With a positive
        // limit a folder is refused, its blank size not passing as 0 KB; with 0 or -1 a folder is
        // allowed.
        int32_t limit;
        std::string size;
        bool folder, allowed;
    } limits[] = {{0, "9,999 KB", true, true},
                  {1, "1,024 KB", false, true},
                  {1, "1,025 KB", false, false},
                  {1, " ", true, false},
                  {-1, "5 KB", true, true}};
    for (const auto& row : limits) CHECK(TransferSizeAllowed(row.limit, row.size, row.folder) == row.allowed);
}

TEST_CASE("the popup menu's items by pane and selection") {
    // The contexts are filled by position: running, remote, the ".." row, a second row selected,
    // file class, downloads enabled, printing enabled. Nearly all are bools, so reordering the
    // struct could change what the rows mean without a compile error.
    const struct {
        PopupMenuContext context;
        bool open, print, rename, remove;
    } table[] = {
        // running: all greyed
        {{true, false, false, false, 0, true, true}, false, false, false, false},
        // remote "..": Open by EnableDownload only
        {{false, true, true, false, 0, true, true}, true, false, false, false},
        {{false, true, true, false, 0, false, true}, false, false, false, false},
        // remote file: Print needs a class above 1 other than 'b', downloads and printing
        {{false, true, false, false, 't', true, true}, true, true, true, true},
        {{false, true, false, false, 'b', true, true}, true, false, true, true},
        {{false, true, false, false, 1, true, true}, true, false, true, true},
        {{false, true, false, false, 't', true, false}, true, false, true, true},
        {{false, true, false, false, 't', false, true}, false, false, true, true},
        // local
        {{false, false, true, false, 0, false, false}, true, false, false, false},
        {{false, false, false, false, 0, false, false}, true, true, true, true},
        // a second row: only Delete keeps its state
        {{false, false, false, true, 0, true, true}, false, false, false, true},
        {{false, true, false, true, 't', true, true}, false, false, false, true},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        INFO("row " << i);
        // The download and printing flags bind remote rows only: the local file row has both off
        // and still expects Open and Print.
        const PopupMenuState s = PopupMenuStates(table[i].context);
        CHECK(s.open == table[i].open);
        CHECK(s.print == table[i].print);
        CHECK(s.rename == table[i].rename);
        CHECK(s.remove == table[i].remove);
    }
}

TEST_CASE("rows sort with .. first and directories grouped by direction") {
    // The second value is 0 for a file, 1 for a directory and 2 for "..", and the third is what
    // column 1 sorts by. The rows start out of order in every column.
    const std::vector<PaneRow> rows = {
        {"b.txt", 0, 30, "10 KB"}, {"..", 2, 0, " "}, {"A", 1, 20, " "}, {"a.txt", 0, 10, "2 KB"}, {"zdir", 1, 5, " "}};
    auto order = [&](int column, bool ascending) {
        std::vector<PaneRow> sorted = rows;
        // The three-way result becomes a "comes before" test. The stable sort keeps rows that
        // compare equal in their input order, which makes the expected lists exact.
        std::stable_sort(sorted.begin(), sorted.end(), [&](const PaneRow& a, const PaneRow& b) {
            return compareEntries(a, b, column, ascending) < 0;
        });
        std::vector<std::string> names;
        for (const PaneRow& r : sorted) names.push_back(r.name);
        return names;
    };
    CHECK(order(0, true) == std::vector<std::string>{"..", "A", "zdir", "a.txt", "b.txt"});
    // Descending order turns the groups round as well, files before directories, yet ".." stays
    // first.
    CHECK(order(0, false) == std::vector<std::string>{"..", "b.txt", "a.txt", "zdir", "A"});
    CHECK(order(1, true) == std::vector<std::string>{"..", "zdir", "A", "a.txt", "b.txt"});
    CHECK(order(1, false) == std::vector<std::string>{"..", "b.txt", "a.txt", "A", "zdir"});
    // Sizes compare as numbers, not texts, with no grouping.
    CHECK(order(2, true) == std::vector<std::string>{"..", "A", "zdir", "a.txt", "b.txt"});
    // Compared as texts, "2 KB" would come before "10 KB" here; as numbers, 10 leads.
    CHECK(order(2, false) == std::vector<std::string>{"..", "b.txt", "a.txt", "A", "zdir"});
    // An unknown column makes two different files compare equal.
    CHECK(compareEntries(rows[0], rows[3], 7, true) == 0);
}

TEST_CASE("initial paths from their tokens") {
    PathContext c;
    c.documents = "C:\\Users\\me\\Documents";
    c.userProfile = "C:\\Users\\me";
    c.userName = "me";
    c.loginName = "login";
    const struct {
        // In a local path @S becomes the user name and @u the login name, and a comma ends the
        // path: "@w D:\@u,rest" gives "D:\login". Unknown tokens are passed over, and with no
        // usable path left the documents folder is the result.
        std::string setting;
        bool local;
        // Remote paths take this user instead. Without one, "@x /home/@S" keeps its mark as it
        // stands, while "@w /home/@s" gives an empty path.
        std::string serverUser;
        // In the Windows host row the comma belongs to the path, so "C:\a,b" stays whole, whereas
        // "/home/@s,x" loses its ",x".
        bool windowsHost;
        std::string path;
    } table[] = {
        {"@w C:\\Users\\@S\\Work", true, "", false, "C:\\Users\\me\\Work"},
        {"@w %USERPROFILE%\\Docs", true, "", false, "C:\\Users\\me"},
        {"@w D:\\@u,rest", true, "", false, "D:\\login"},
        {"@c", true, "", false, "C:\\Users\\me\\Documents"},
        {"@q,@w D:\\in", true, "", false, "D:\\in"},
        {"@x /ignored", true, "", false, "C:\\Users\\me\\Documents"},
        {"", true, "", false, "C:\\Users\\me\\Documents"},
        {"@x /home/@S", false, "alice", false, "/home/alice"},
        {"@x /home/@S", false, "", false, "/home/@S"},
        {"@w /home/@s,x", false, "bob", false, "/home/bob"},
        {"@w /home/@s", false, "", false, ""},
        {"@W C:\\a,b", false, "", true, "C:\\a,b"},
        {"nothing", false, "", false, ""},
    };
    for (const auto& row : table) {
        INFO(row.setting);
        c.serverUser = row.serverUser;
        c.windowsHost = row.windowsHost;
        CHECK(initialPath(row.setting, row.local, c) == row.path);
    }
    // Set only after the loop, so that the rows above run with no last directory and fall back to
    // the documents folder.
    c.lastLocal = "E:\\last";
    CHECK(initialPath("@C", true, c) == "E:\\last");
    CHECK(HistoryWanted("x,@C"));
    CHECK_FALSE(HistoryWanted("@w c"));
}

TEST_CASE("the history keeps 100 pairs, the same pair in any case moving to the front") {
    TransferHistory history;
    // One pair more than the history holds: user0, the oldest, falls out and user1 stays.
    for (int i = 0; i < 101; ++i) history.add("user" + std::to_string(i), "host", "/d" + std::to_string(i));
    CHECK(history.users().size() == 100);
    CHECK(history.find("user0", "host").empty());
    CHECK(history.find("USER1", "HOST") == "/d1");
    // Adding a known pair replaces its path and takes over the new spelling, without using up
    // another place.
    history.add("User1", "Host", "/new");
    CHECK(history.users().size() == 100);
    CHECK(history.users().front() == "User1");
    CHECK(history.find("user1", "host") == "/new");
    // Lists of unequal length are refused as a whole, and the 100 pairs held before are gone too.
    history.load({"a", "b"}, {"h"}, {"/x", "/y"});
    CHECK(history.users().empty());
    history.load({"a"}, {"h"}, {"/x"});
    CHECK(history.find("A", "H") == "/x");
}
