// Statistics counters: the one-second step per counter kind, the minute/hour/day means, the
// panel's JSON and the server's two forms, and handles that outlive their counters.
#include <catch2/catch.hpp>
#include <cJSON.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/util/Statistics.h"

namespace {

// Holds the exclusive side of the statistics lock for its own lifetime. A std::shared_mutex must
// not be locked again by the thread that owns it, so the tests below close the scope of a Locked
// before they call add, store or lastSecond on a handle.
struct Locked {
    std::unique_lock<std::shared_mutex> guard{StatisticsLock()};
};

// A value as the panel shows it: NaN as null.
std::string Show(double v) {
    // NaN is caught first because printf's spelling of it varies between platforms.
    if (std::isnan(v)) return "null";
    char text[32];
    // "%g" drops trailing zeros, so 5.0 becomes "5" and matches the expected strings in the table.
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// Reads the ring of 60 second slots, in which the newest closed second sits at tickCount % 60. The
// caller must hold the lock.
std::string Seconds(const CounterRecord* c, const StatisticsSet& set, int n) {
    // The last n closed seconds, oldest first.
    std::string out;
    for (int k = n - 1; k >= 0; --k) {
        if (!out.empty()) out += ",";
        // Adding 60 first keeps the unsigned subtraction from wrapping when k exceeds tickCount.
        // With tickCount 1 and k 2 the slot is 59; a wrapped value would give another slot, since
        // 2^64 is no multiple of 60. With tickCount 3 and n 3 the slots are 1, 2, 3.
        out += Show(c->second[(set.tickCount + 60 - uint64_t(k)) % 60]);
    }
    return out;
}

// The caller owns the returned tree and has to pass it to cJSON_Delete. Invalid text ends the test
// here through REQUIRE.
cJSON* Parse(const char* text) {
    cJSON* json = cJSON_Parse(text);
    REQUIRE(json);
    return json;
}

}  // namespace

TEST_CASE("each counter kind records its second", "[stats]") {
    // Per second: an action on the counter ("a" adds, "s" stores, "-" nothing), then a tick.
    struct Case {
        const char* what;
        int32_t flags;
        std::vector<std::pair<char, double>> seconds;
        const char* recorded;
    };
    // The cumulative row shows that its first second counts from 0: storing 10, 10, 15 records 10,
    // then 10 - 10 = 0, then 15 - 10 = 5.
    const Case cases[] = {
        {"a rate restarts from 0", 0, {{'a', 5}, {'-', 0}, {'a', 2}}, "5,0,2"},
        {"adding 0 keeps an idle counter unknown",
         CounterUnknownWhenIdle,
         {{'a', 0}, {'a', 3}, {'-', 0}},
         "null,3,null"},
        {"a cumulative counter records the increase", CounterCumulative, {{'s', 10}, {'s', 10}, {'s', 15}}, "10,0,5"},
        {"a gauge set once repeats", CounterGauge, {{'s', 7}, {'-', 0}, {'-', 0}}, "7,7,7"},
        {"a NaN value makes the second unknown", 0, {{'a', 4}, {'a', NAN}, {'a', 1}}, "4,null,1"},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        StatisticsSet set;
        StatCounter handle;
        {
            // The inner block releases the lock before the loop below starts using the handle.
            Locked l;
            StatisticsSet::addCounter(set, handle, "counter", c.flags);
        }
        REQUIRE(handle.registered());
        for (const auto& [action, value] : c.seconds) {
            if (action == 'a') {
                if (std::isnan(value)) {
                    // A real amount goes in before the NaN, so the row proves that NaN spoils a
                    // sum already begun. The following second records 1, which shows that the NaN
                    // does not carry over.
                    StatCounter::add(handle, 1);
                    StatCounter::add(handle, value);
                } else {
                    StatCounter::add(handle, value);
                }
            }
            if (action == 's') StatCounter::store(handle, value);
            // Lives until the end of this iteration, so the next action on the handle runs with
            // the lock free again.
            Locked l;
            StatisticsSet::tick(set);
        }
        Locked l;
        CHECK(Seconds(set.record(handle), set, 3) == c.recorded);
    }
}

// A ring of 60 slots needs six known values for a mean. Values are written straight to the records
// because the lock is held for the whole test.
TEST_CASE("minute, hour and day means need a tenth of their slots", "[stats]") {
    StatisticsSet set;
    StatCounter sparse, busy;
    Locked l;
    StatisticsSet::addCounter(set, sparse, "sparse", CounterUnknownWhenIdle);
    StatisticsSet::addCounter(set, busy, "busy", CounterGauge);
    CounterRecord* s = set.record(sparse);
    CounterRecord* b = set.record(busy);
    // Set once only: a gauge repeats its value, so this counter has data in each second that
    // follows.
    b->current = 2;
    for (int t = 1; t <= 59; ++t) {
        if (t <= 5) s->current = 10;  // five seconds of data: below the tenth
        StatisticsSet::tick(set);
    }
    for (double v : b->minute) CHECK(std::isnan(v));
    // Tick 60 closes minute 60 / 60 = 1, hence slot 1 and not slot 0. The sparse counter has five
    // known seconds at this point, one too few, and stays NaN.
    StatisticsSet::tick(set);  // the 60th second fills one minute slot
    int filled = 0;
    for (double v : b->minute) filled += !std::isnan(v);
    CHECK(filled == 1);
    CHECK(b->minute[1] == 2);
    CHECK(std::isnan(s->minute[1]));

    // Six seconds of data in the next minute are enough; their mean ignores the idle seconds.
    for (int t = 61; t <= 120; ++t) {
        // Ticks 61 to 66 record 1 to 6, so the mean is 21 / 6 = 3.5. Counting the 54 idle seconds
        // as zeros would give 0.35.
        if (t <= 66) s->current = t - 60;
        StatisticsSet::tick(set);
    }
    CHECK(s->minute[2] == Approx(3.5));

    // The 3600th second's minute is part of its hour; a day averages the last 24 hours.
    b->current = 4;
    while (set.tickCount < 3600) StatisticsSet::tick(set);
    // Tick 3600 closes minute 60, which wraps to slot 0.
    CHECK(b->minute[0] == 4);
    // Minutes 1 and 2 closed with the gauge at 2 and the other 58 with it at 4, giving 236 / 60.
    // The sum only comes out if the tick stores minute 60 before it averages the hour.
    CHECK(b->hour[1] == Approx((2.0 * 2 + 4 * 58) / 60));
    while (set.tickCount < 86400) StatisticsSet::tick(set);
    // Tick 86400 closes hour 24 and, in the same tick, day 1.
    CHECK(b->hour[24] == 4);
    CHECK(!std::isnan(b->day[1]));
    CHECK(std::isnan(s->day[1]));  // the sparse counter had data in one hour only
}

TEST_CASE("the panel's JSON lists every series oldest first", "[stats]") {
    StatisticsSet client, server;
    StatCounter sent, rtt, serverRtt;
    Locked l;
    StatisticsSet::addCounter(client, sent, "bytes sent", CounterCumulative);
    StatisticsSet::addCounter(client, rtt, "icmprtt", CounterUnknownWhenIdle);
    StatisticsSet::addCounter(server, serverRtt, "icmprtt", 0);
    client.record(rtt)->current = 1.5;  // closed at tick 1: 61 seconds old at the end
    // The ring has 60 slots, so tick 61 lands on slot 1 again and replaces the 1.5 with an unknown
    // second.
    for (int i = 0; i < 61; ++i) StatisticsSet::tick(client);
    client.record(rtt)->current = 0.25;
    StatisticsSet::tick(client);
    // No tick follows, so the 130 can reach the JSON only through "value", which shows the current
    // total and not a closed second.
    client.record(sent)->current = 130;
    server.record(serverRtt)->alternativeName = strdup("Ping");
    server.record(serverRtt)->max = 400;

    cJSON* target = cJSON_CreateObject();
    StatisticsSet* const list[] = {&client, &server};
    StatisticsSet::toJson(2, list, target);
    const cJSON* bytes = target->child;
    REQUIRE(bytes);
    CHECK(std::string(bytes->string) == "bytes sent");
    const char* members[] = {"second", "minute", "hour", "day", "value"};
    int k = 0;
    // Walking the linked children checks the order of the members as well as their presence, which
    // a lookup by name would not.
    for (const cJSON* m = bytes->child; m; m = m->next, ++k) {
        REQUIRE(k < 5);
        CHECK(std::string(m->string) == members[k]);
        if (k < 4) CHECK(cJSON_GetArraySize(m) == 60);
    }
    CHECK(k == 5);
    CHECK(cJSON_GetObjectItem(bytes, "value")->valuedouble == 130);

    // Reached through next because two members share the name "icmprtt", and cJSON_GetObjectItem
    // returns only the first match.
    const cJSON* clientRtt = bytes->next;
    REQUIRE(clientRtt);
    const cJSON* seconds = cJSON_GetObjectItem(clientRtt, "second");
    CHECK(cJSON_GetArrayItem(seconds, 59)->valuedouble == 0.25);  // the latest closed second
    for (int i = 0; i < 59; ++i) CHECK(cJSON_IsNull(cJSON_GetArrayItem(seconds, i)));
    CHECK(!cJSON_GetObjectItem(clientRtt, "value"));
    CHECK(!cJSON_GetObjectItem(clientRtt, "name"));
    CHECK(!cJSON_GetObjectItem(clientRtt, "max"));

    // Equal names in both sets appear twice, the client's first.
    const cJSON* fromServer = clientRtt->next;
    REQUIRE(fromServer);
    CHECK(std::string(fromServer->string) == "icmprtt");
    CHECK(std::string(cJSON_GetObjectItem(fromServer, "name")->valuestring) == "Ping");
    CHECK(cJSON_GetObjectItem(fromServer, "max")->valuedouble == 400);
    char* text = cJSON_PrintUnformatted(target);
    CHECK(std::string(text).find("nan") == std::string::npos);
    cJSON_free(text);
    cJSON_Delete(target);

    // A null entry stands for the client set.
    cJSON* fromNull = cJSON_CreateObject();
    StatisticsSet* const none[] = {nullptr};
    StatisticsSet::toJson(1, none, fromNull);
    CHECK(cJSON_GetArraySize(fromNull) == ClientStatistics().count);
    cJSON_Delete(fromNull);
}

TEST_CASE("the server's full form replaces the set", "[stats]") {
    StatisticsSet set;
    {
        Locked l;
        StatCounter old;
        StatisticsSet::addCounter(set, old, "gone", 0);
    }
    // Ten elements leave most of the ring untouched, while 61 are one more than a series can hold.
    std::string ten = "[1,2,3,4,5,6,7,8,9,10]";
    std::string sixtyOne = "[";
    for (int i = 0; i < 61; ++i) sixtyOne += std::string(i ? "," : "") + "1";
    sixtyOne += "]";
    const std::string doc = R"({"_Tick": 125, "_other": {"second": [1]},
        "cpu": {"second": )" +
                            ten + R"(, "minute": )" + sixtyOne + R"(, "hour": [1, "x", null, 4],
                "Day": [9], "NAME": "Processor", "Max": 200},
        "mem": {"second": {"not": "an array"}, "name": "", "max": "high"},
        "flat": 5})";
    cJSON* json = Parse(doc.c_str());
    Locked l;
    StatisticsSet::loadJson(set, json);
    // The tree is freed before any check, so the names read below must be the set's own copies.
    cJSON_Delete(json);
    // "cpu", "mem" and "flat" count, the last although its value is no object. "_Tick" and
    // "_other" do not become counters.
    REQUIRE(set.count == 3);
    CHECK(set.tickCount == 125);
    CHECK(!set.find("gone"));
    CounterRecord* cpu = set.find("cpu");
    REQUIRE(cpu);
    // Ten numbers fill the ten slots after the current one (125 mod 60 = 5): the panel shows them
    // as the oldest ten seconds.
    for (int k = 0; k < 10; ++k) CHECK(cpu->second[6 + k] == k + 1);
    CHECK(std::isnan(cpu->second[5]));
    for (double v : cpu->minute) CHECK(std::isnan(v));  // 61 elements: ignored entirely
    // At 125 seconds no hour has closed, so the current slot is 0 and the four elements go to
    // slots 1 to 4. "x" and null use up their places, which is why the 4 lands in slot 4.
    CHECK(cpu->hour[1] == 1);                           // current hour slot 0
    CHECK(std::isnan(cpu->hour[2]));
    CHECK(cpu->hour[4] == 4);
    for (double v : cpu->day) CHECK(std::isnan(v));  // member names of series are case-sensitive
    // "NAME" and "Max" are accepted in any case, unlike the series name "Day".
    CHECK(std::string(cpu->alternativeName) == "Processor");
    CHECK(cpu->max == 200);
    CounterRecord* mem = set.find("mem");
    CHECK(mem->alternativeName == nullptr);
    CHECK(std::isnan(mem->max));
    CHECK(set.find("flat"));

    cJSON* shown = cJSON_CreateObject();
    StatisticsSet* list[] = {&set};
    StatisticsSet::toJson(1, list, shown);
    const cJSON* seconds = cJSON_GetObjectItem(cJSON_GetObjectItem(shown, "cpu"), "second");
    // The panel starts with the slot after the current one, here slot 6, so the loaded values come
    // back at positions 0 to 9.
    CHECK(cJSON_GetArrayItem(seconds, 0)->valuedouble == 1);
    CHECK(cJSON_GetArrayItem(seconds, 9)->valuedouble == 10);
    CHECK(cJSON_IsNull(cJSON_GetArrayItem(seconds, 10)));
    cJSON_Delete(shown);
}

TEST_CASE("the server's compact form updates the positions it covers", "[stats]") {
    StatisticsSet set;
    Locked l;
    // Each call stands for one message from the server and frees its tree at once; the set keeps
    // its state from call to call.
    auto load = [&](const char* text) {
        cJSON* json = Parse(text);
        StatisticsSet::loadCompactJson(set, json);
        cJSON_Delete(json);
    };
    load(R"({"_Name": ["a", 7, "c"], "_AltName": ["A", "", 3], "_Max": [10, "x"], "_Second": [1, null, "x"]})");
    REQUIRE(set.count == 3);
    CHECK(std::string(set.counters[1]->name()) == "");  // a name that is not a text keeps its place
    CHECK(std::string(set.counters[0]->alternativeName) == "A");
    CHECK(set.counters[1]->alternativeName == nullptr);
    CHECK(set.counters[0]->max == 10);
    // A "_Max" element that is no number reads as 0, whereas position 2, which the array does not
    // reach, keeps NaN.
    CHECK(set.counters[1]->max == 0);
    CHECK(std::isnan(set.counters[2]->max));
    // One "_Second" array closes one second, so the values are found in slot 1.
    CHECK(set.tickCount == 1);
    CHECK(set.counters[0]->second[1] == 1);
    CHECK(std::isnan(set.counters[1]->second[1]));
    CHECK(set.counters[2]->second[1] == 0);  // "x" left the current value as it was

    // Fewer names add nothing and rename nothing; only covered positions change.
    load(R"({"_Name": ["z"], "_AltName": ["Z"], "_Second": [8]})");
    CHECK(set.count == 3);
    CHECK(std::string(set.counters[0]->name()) == "a");
    CHECK(std::string(set.counters[0]->alternativeName) == "Z");
    CHECK(set.counters[0]->second[2] == 8);
    CHECK(set.tickCount == 2);

    // Without "_Second" no second closes; member names are case-sensitive.
    load(R"({"_second": [5], "_name": ["x", "y", "z", "w"]})");
    CHECK(set.tickCount == 2);
    CHECK(set.count == 3);
}

TEST_CASE("server data stays out of the client set and is bounded", "[stats]") {
    Locked l;
    StatisticsSet& client = ClientStatistics();
    // The client set is shared by the whole process and other tests add to it, so the checks
    // compare with its earlier state and not with fixed numbers.
    const int32_t before = client.count;
    cJSON* full = Parse(R"({"_Tick": 3, "injected": {"second": [1]}})");
    cJSON* compact = Parse(R"({"_Name": ["injected"], "_Second": [1]})");
    const uint64_t tick = client.tickCount;
    StatisticsSet::loadJson(client, full);
    StatisticsSet::loadCompactJson(client, compact);
    CHECK(client.count == before);
    CHECK(client.tickCount == tick);
    cJSON_Delete(full);
    cJSON_Delete(compact);

    std::string many = R"({"_Name": [)";
    // The names are all equal, so the count below also shows that duplicates are kept as separate
    // counters.
    for (int i = 0; i < StatisticsSet::kMaxServerCounters + 50; ++i) many += std::string(i ? "," : "") + "\"n\"";
    many += "]}";
    cJSON* names = Parse(many.c_str());
    StatisticsSet server;
    StatisticsSet::loadCompactJson(server, names);
    CHECK(server.count == StatisticsSet::kMaxServerCounters);
    cJSON_Delete(names);

    // Tick values that do not fit an unsigned 64-bit count read as 0.
    for (const char* text : {R"({"_Tick": -5})", R"({"_Tick": 1e300})", R"({"_Tick": "12"})"}) {
        cJSON* json = Parse(text);
        StatisticsSet::loadJson(server, json);
        CHECK(server.tickCount == 0);
        // The first pass starts with the full set from above, so a document without counters
        // empties it.
        CHECK(server.count == 0);
        cJSON_Delete(json);
    }
}

TEST_CASE("handles outlive the counters of a reloaded set", "[stats]") {
    StatisticsSet set;
    StatCounter first, last;
    {
        Locked l;
        StatisticsSet::addCounter(set, first, "first", CounterGauge);
        StatisticsSet::addCounter(set, last, "last", CounterGauge);
        StatisticsSet::clear(set);
        // The cleared set hands out index 0 again, and the old handle is bound anew. "last" still
        // carries index 1.
        StatisticsSet::addCounter(set, first, "again", CounterGauge);
    }
    StatCounter::add(last, 5);  // index 1 of a set that now holds one counter: ignored
    StatCounter::store(last, 5);
    CHECK(std::isnan(StatCounter::lastSecond(last)));
    StatCounter unregistered;
    StatCounter::add(unregistered, 3);
    CHECK(std::isnan(StatCounter::lastSecond(unregistered)));
    StatCounter::store(first, 2);
    {
        Locked l;
        StatisticsSet::tick(set);
    }
    // The value stored through the rebound handle arrives in the new counter, and the gauge
    // records it as 2 at the tick.
    CHECK(StatCounter::lastSecond(first) == 2);
}

TEST_CASE("client counters register once per name", "[stats]") {
    StatCounter a, b;
    RegisterClientCounter(a, "test counter", CounterUnknownWhenIdle);
    // The name already exists, so this handle is bound to the same record and no second counter
    // appears.
    RegisterClientCounter(b, "test counter");
    REQUIRE(a.registered());
    CHECK(a.set == b.set);
    CHECK(a.index == b.index);
    const int32_t index = a.index;
    RegisterClientCounter(a, "another name");  // a registered handle stays as it is
    CHECK(a.index == index);
}

TEST_CASE("adds from several threads meet under the lock", "[stats]") {
    StatisticsSet set;
    StatCounter total;
    {
        Locked l;
        StatisticsSet::addCounter(set, total, "total", 0);
    }
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            // Four threads with 20000 adds each make 80000; a lost update would lower the sum.
            for (int i = 0; i < 20000; ++i) StatCounter::add(total, 1);
        });
    // These 50 ticks and the final one make 51, fewer than the 60 slots, so no recorded second is
    // overwritten before the sum is taken.
    for (int i = 0; i < 50; ++i) {
        Locked l;
        StatisticsSet::tick(set);
    }
    for (auto& t : producers) t.join();
    Locked l;
    // Closes the second that holds whatever was added after the last tick of the loop. The join
    // has to come first, or late adds would be missing.
    StatisticsSet::tick(set);
    double sum = 0;
    for (double v : set.record(total)->second)
        if (!std::isnan(v)) sum += v;
    CHECK(sum == 80000);
}
