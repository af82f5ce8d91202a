/*
 * Checks how the client's print spool reads the server's file list and decides what to print and
 * fetch. A record's name field is split into name and time, automatic printing then marks entries
 * by setting their state to 1, and the fetch walks the marked ones in list order. The pending
 * count, held by the caller, is the only memory between two fetches. No window or server is
 * involved.
 */
#include <catch2/catch.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/PrintSpool.h"

namespace {

// Sets only name and state, the two fields the fetch test depends on.
std::vector<SpoolEntry> Entries(const std::vector<std::pair<std::string, uint8_t>>& names) {
    std::vector<SpoolEntry> entries;
    for (const auto& [name, state] : names) {
        SpoolEntry e;
        e.name = name;
        e.state = state;
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

TEST_CASE("A list record's name field gives the name and the time") {
    struct Case {
        std::string field;
        std::string name;
        int64_t time;
    };
    // The lengths are given because a plain literal would end at its first null. An octal escape
    // takes three digits at most, so \0001700000000 is a null and ten digits: 6 + 1 + 10 = 17
    // characters. In the last row the time ends at the second null, giving 4.
    const Case cases[] = {
        {std::string("job.ps\0001700000000", 17), "job.ps", 1700000000},
        {std::string("job.ps\0-5", 9), "job.ps", -5},
        {std::string("job.ps\0+12x", 11), "job.ps", 12},
        {std::string("job.ps\0soon", 11), "job.ps", 0},
        {std::string("job.ps\0", 7), "job.ps", 0},
        {"job.ps", "job.ps", 0},
        {std::string("a\0004\0009", 5), "a", 4},
    };
    for (const Case& c : cases) {
        const SpoolEntry e = ParseSpoolEntry(42, c.field, 'p');
        CHECK(e.name == c.name);
        CHECK(e.time == c.time);
        CHECK(e.size == 42);
        CHECK(e.kind == 'p');
        CHECK(e.state == 0);
    }
}

TEST_CASE("Automatic printing takes printable files under 20 MiB, once per name") {
    std::vector<SpoolEntry> entries;
    auto add = [&](const char* name, uint32_t size, char kind) {
        SpoolEntry e;
        e.name = name;
        e.size = size;
        e.kind = kind;
        entries.push_back(e);
    };
    // One byte below the limit is still taken; the next entry, exactly at the limit, is not.
    add("a.ps", kAutoPrintLimit - 1, 'p');
    add("big.ps", kAutoPrintLimit, 'p');
    add("notes.txt", 10, 't');
    add("raw.bin", 10, 'a');    // prints with a warning: never automatically
    add("sheet.ods", 10, 'x');  // a local application opens it
    add("a.ps", 20, 'p');       // the same name again: the first entry is chosen
    const size_t chosen = ChooseAutomaticPrints(
        entries, [](const SpoolEntry& e) { return SpoolPrintKind(e.kind, e.name == "sheet.ods"); });
    CHECK(chosen == 2);
    std::string states;
    for (const SpoolEntry& e : entries) states += char('0' + e.state);
    // One digit per entry in the order added: only a.ps and notes.txt are chosen, matching the
    // count of 2.
    CHECK(states == "101000");
    CHECK(SpoolPrintKind('x', false) == 1);
    CHECK(SpoolPrintKind('x', true) == 2);
}

TEST_CASE("Each fetch takes the next chosen file until none is left") {
    const std::vector<SpoolEntry> entries = Entries({{"a", 0}, {"b", 1}, {"c", 0}, {"d", 1}, {"e", 1}});
    int32_t pending = 0;
    std::vector<std::string> fetched;
    // With pending at 0 a new round starts: three files are chosen, b is returned and 2 remain,
    // then d leaves 1 and e leaves 0.
    while (const SpoolEntry* e = NextSpoolFetch(entries, &pending)) {
        fetched.push_back(e->name);
        // Another call with 0 would begin again at b, so the loop has to end here.
        if (pending == 0) break;  // the fetch is done: its last file is delivered
    }
    CHECK(fetched == std::vector<std::string>{"b", "d", "e"});
    CHECK(pending == 0);

    // A list whose chosen count equals the pending count starts from its first chosen file.
    pending = 3;
    REQUIRE(NextSpoolFetch(entries, &pending));
    CHECK(pending == 2);
    pending = 1;
    // Three chosen less one pending means two are done, so the third, e, is next.
    const SpoolEntry* last = NextSpoolFetch(entries, &pending);
    REQUIRE(last);
    CHECK(last->name == "e");

    // Nothing chosen, or more pending than chosen: nothing is fetched and the count stays.
    const std::vector<SpoolEntry> none = Entries({{"a", 0}});
    pending = 0;
    CHECK(NextSpoolFetch(none, &pending) == nullptr);
    CHECK(pending == 0);
    pending = 4;
    CHECK(NextSpoolFetch(entries, &pending) == nullptr);
    CHECK(pending == 4);
}

TEST_CASE("The Date column is the English local time; no date for a negative time") {
    setenv("TZ", "UTC", 1);
    // The C library takes over the changed TZ here, so the expected texts do not depend on the
    // machine's time zone.
    tzset();
    CHECK(SpoolDateText(0) == "Thu Jan  1 00:00:00 1970");
    CHECK(SpoolDateText(1700000000) == "Tue Nov 14 22:13:20 2023");
    CHECK(SpoolDateText(-1).empty());
}
