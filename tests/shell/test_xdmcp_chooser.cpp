// The XDMCP chooser's host lines and lists.
#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/util/SettingsStore.h"
#include "shell/XdmcpChooser.h"

// Checks the chooser's logic on its own, with no window or session: splitting a host line into its
// parts and joining it again, finding a row for typed text, sorting by a coded column and
// direction, and keeping the remembered host lists. Most checks use literal rows and lists. The
// last test also fills the settings store, and resets it before and after so that its entries
// reach no other test.
TEST_CASE("host lines split into name, address and status, short lines into empty parts") {
    struct Case {
        const char* line;
        const char* name;
        const char* address;
        const char* status;
    } cases[] = {
        {"alpha  (10.0.0.5)  (Willing to manage)", "alpha", "10.0.0.5", "Willing to manage"},
        {"", "", "", ""},
        {"no parenthesis", "", "", ""},
        {"(", "", "", ""},
        {"a(", "", "", ""},
        {"ab(x", "", "", ""},
        {"abc(10.0.0.1", "a", "", ""},
        {"h  ()  ()", "h", "", ""},
        {"h  (()", "h", "", ""},
        {"h  (a)(", "h", "", ""},
        {"h  (1.2.3.4)  (", "h", "1.2.3.4", ""},
        {"h  (1.2.3.4)  (x", "h", "1.2.3.4", ""},
        {"h  (1.2.3.4)  (ok)", "h", "1.2.3.4", "ok"},
    };
    for (const Case& c : cases) {
        INFO(c.line);
        // Exactly as long as the text: nothing after it may be read.
        std::vector<char> exact(c.line, c.line + strlen(c.line));
        const XdmcpHost host = ParseXdmcpHostLine(exact.data(), exact.size());
        CHECK(host.name == c.name);
        CHECK(host.address == c.address);
        CHECK(host.status == c.status);
    }
    // A zero byte ends the text; a null text is empty.
    const char padded[] = "beta  (10.0.0.6)  (Busy)\0\0\0";
    // The size counts the three written zeros and the literal's own terminator, so four zero bytes
    // follow the text.
    CHECK(ParseXdmcpHostLine(padded, sizeof padded).status == "Busy");
    // The length of 10 must not lead to a read through the null pointer.
    CHECK(ParseXdmcpHostLine(nullptr, 10).name.empty());
    CHECK(XdmcpHostLine({"alpha", "10.0.0.5", "Willing to manage"}) == "alpha  (10.0.0.5)  (Willing to manage)");
}

TEST_CASE("a typed host is found by its name, its domain's first label or its address") {
    // The order matters: "alpha.example" stands before "alphabet", so the prefix "Al" gives 1,
    // while the full name "alphabet" must pass over row 1 and give 2.
    const std::vector<XdmcpHost> rows = {
        {"gamma", "10.0.0.7", "Busy"},
        {"alpha.example", "10.0.0.5", "Willing to manage"},
        {"alphabet", "10.0.0.9", "Willing to manage"},
    };
    CHECK(FindXdmcpHost(rows, "alpha") == 1);
    CHECK(FindXdmcpHost(rows, "ALPHA.example") == 1);
    CHECK(FindXdmcpHost(rows, "alphabet") == 2);
    CHECK(FindXdmcpHost(rows, "10.0.0.7") == 0);
    // "alph" begins two names but is neither a whole name nor a first label, so only the prefix
    // search would take it.
    CHECK(FindXdmcpHost(rows, "alph") == -1);
    CHECK(FindXdmcpHost(rows, "10.0.0") == -1);
    // Typing selects the first row whose name or address starts with the text.
    CHECK(FindXdmcpHostPrefix(rows, "Al") == 1);
    CHECK(FindXdmcpHostPrefix(rows, "10.0.0.9") == 2);
    // An empty text begins every name, yet it must select nothing.
    CHECK(FindXdmcpHostPrefix(rows, "") == -1);
    CHECK(FindXdmcpHostPrefix(rows, "delta") == -1);
}

TEST_CASE("sort orders: column and direction, values outside 0..5 ignored") {
    std::vector<XdmcpHost> rows = {{"b", "10.0.0.2", "busy"}, {"A", "10.0.0.3", "Willing"}, {"c", "10.0.0.1", "Down"}};
    int column = -1;
    bool descending = false;
    // The code is column * 2, plus 1 for descending: 5 is column 2, descending.
    REQUIRE(DecodeXdmcpSortOrder(5, &column, &descending));
    CHECK(column == 2);
    CHECK(descending);
    SortXdmcpHosts(rows, column, descending);
    CHECK(rows[0].status == "Willing");
    CHECK(rows[1].status == "Down");
    // Case is ignored: by byte value the lower-case "busy" would lead a descending order, not end
    // it.
    CHECK(rows[2].status == "busy");
    SortXdmcpHosts(rows, 0, false);
    CHECK(rows[0].name == "A");
    SortXdmcpHosts(rows, 1, false);
    CHECK(rows[0].name == "c");
    for (int32_t bad : {6, -1, 100}) {
        // 9 is no column, so it shows that a refused code leaves the output as it was.
        column = 9;
        CHECK_FALSE(DecodeXdmcpSortOrder(bad, &column, &descending));
        CHECK(column == 9);
    }
    CHECK(EncodeXdmcpSortOrder(2, true) == 5);
    CHECK(EncodeXdmcpSortOrder(1, false) == 2);
}

TEST_CASE("typed hosts and the remembered host lists") {
    CHECK(XdmcpTypedHost("   beta  more") == "beta");
    CHECK(XdmcpTypedHost(" \t ").empty());
    CHECK(XdmcpTypedHost("").empty());

    std::vector<std::string> entries = {"one", "beta.example", "beta", "two"};
    // With false only an equal entry is removed, so "beta.example" stays.
    MoveXdmcpEntryToTop(entries, "beta", false, 10);
    CHECK(entries == std::vector<std::string>{"beta", "one", "beta.example", "two"});
    // The query dialog removes the first entry that begins with the name and keeps ten.
    entries = {"e0", "e1", "beta.example", "e3", "e4", "e5", "e6", "e7", "e8", "e9"};
    MoveXdmcpEntryToTop(entries, "beta", true, 10);
    CHECK(entries == std::vector<std::string>{"beta", "e0", "e1", "e3", "e4", "e5", "e6", "e7", "e8", "e9"});
    entries = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"};
    // Nothing matches "new", so the list would grow to eleven and the last entry, "e9", drops off.
    MoveXdmcpEntryToTop(entries, "new", true, 10);
    CHECK(entries.size() == 10);
    CHECK(entries.front() == "new");
    CHECK(entries.back() == "e8");

    SettingsResetForTest();
    CHECK(XdmcpSettingsHosts("XDMCPhost").empty());
    // The key differs in case from the name asked for and is still found. The empty string and the
    // number are left out of the list, and a value that is no list reads as empty.
    const char json[] = R"({"xdmcphost": ["a", "", 7, "b"], "XDMCPQueryHost": "not a list"})";
    REQUIRE(SettingsStoreReplaceJson(json, strlen(json)));
    CHECK(XdmcpSettingsHosts("XDMCPhost") == std::vector<std::string>{"a", "b"});
    CHECK(XdmcpSettingsHosts("XDMCPQueryHost").empty());
    SettingsResetForTest();
}
