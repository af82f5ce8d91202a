/*
 * Keeps the counter records of each set in a growable pointer array and moves them through time.
 * Producers change a record's current value through a handle; tick then files that value in the
 * ring of seconds and, on minute, hour and day boundaries, averages the finer ring into the
 * coarser one. No ring has a write position of its own: every slot is derived from the set's
 * tickCount, so series can be read or loaded only against the right tick. The JSON writer unrolls
 * the rings oldest first, and the two loaders rebuild or extend a server set from the same layout.
 */
#include "foundation/util/Statistics.h"

#include <cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int kSlots = CounterRecord::kSlots;

// Each unit of time has its own ring position, computed from the tick alone. Tick 7265, for
// example, is second slot 5, minute slot 1 (121 % 60), hour slot 2 and day slot 0.
int SecondSlot(uint64_t tick) { return int(tick % kSlots); }
int MinuteSlot(uint64_t tick) { return int(tick / 60 % kSlots); }
int HourSlot(uint64_t tick) { return int(tick / 3600 % kSlots); }
int DaySlot(uint64_t tick) { return int(tick / 86400 % kSlots); }

void FillNaN(double* slots) {
    for (int i = 0; i < kSlots; ++i) slots[i] = NAN;
}

// The mean of the non-NaN values, or NaN when fewer than a tenth of `n` have data.
double MeanOfValid(const double* values, int n) {
    double sum = 0;
    int valid = 0;
    for (int i = 0; i < n; ++i)
        if (!std::isnan(values[i])) sum += values[i], ++valid;
    // The integer test avoids rounding: 60 slots need 6 values and 24 need 3. As n is above zero
    // at every call, passing the test also means valid is not 0 in the division.
    return valid * 10 >= n ? sum / valid : NAN;
}

// The copy comes from malloc because FreeRecord and SetAlternativeName release it with free. Null
// when memory runs out, which the record treats as having no alternative name.
char* CopyText(const char* text) {
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// The old name goes first, so a null item, a non-string or an empty text removes the name instead
// of keeping the previous one.
void SetAlternativeName(CounterRecord* c, const cJSON* item) {
    free(c->alternativeName);
    c->alternativeName = nullptr;
    if (cJSON_IsString(item) && item->valuestring && item->valuestring[0])
        c->alternativeName = CopyText(item->valuestring);
}

// The record and its name share one malloc block, so one free releases both; only the alternative
// name is separate.
void FreeRecord(CounterRecord* c) {
    free(c->alternativeName);
    free(c);
}

// A series oldest first: the slot after the current one up to the current one.
cJSON* SeriesJson(const double* slots, int current) {
    cJSON* array = cJSON_CreateArray();
    for (int k = 1; k <= kSlots; ++k) {
        // With current = 5, k = 1 reads slot 6, the oldest, and k = 60 wraps round to slot 5, the
        // newest.
        const double v = slots[(current + k) % kSlots];
        cJSON_AddItemToArray(array, std::isnan(v) ? cJSON_CreateNull() : cJSON_CreateNumber(v));
    }
    return array;
}

// A server series: an array of at most 60 elements fills the slots after the current one, the
// first element the oldest; anything else leaves the series NaN.
void LoadSeries(double* slots, int current, const cJSON* array) {
    // Returning without a write relies on addCounter having filled the slots with NaN.
    if (!cJSON_IsArray(array) || cJSON_GetArraySize(array) > kSlots) return;
    int k = 0;
    // An element that is not a number still uses up its position, so a null in the middle leaves a
    // gap. A short array leaves the newest slots empty: 58 elements with current = 5 fill slots 6
    // to 3, and 4 and 5 stay NaN.
    for (const cJSON* e = array->child; e; e = e->next, ++k)
        if (cJSON_IsNumber(e)) slots[(current + 1 + k) % kSlots] = e->valuedouble;
}

// A JSON number as a tick count: negative, NaN or too large values give 0.
uint64_t TickFromJson(const cJSON* item) {
    const double v = cJSON_IsNumber(item) ? item->valuedouble : 0;
    // The bound is 2 to the power 64. Converting a double at or above it to uint64_t is undefined,
    // so it is tested before the cast; NaN already fails v >= 0.
    return v >= 0 && v < 18446744073709551616.0 ? uint64_t(v) : 0;
}

// Compares addresses, so it is the one client object that is refused, whatever its contents.
bool LoadableFromServer(const StatisticsSet& set) { return &set != &ClientStatistics(); }

}  // namespace

StatisticsSet* ServerStatisticsSet = nullptr;

// Constructed on the first call, so it is ready even for a producer that registers during static
// initialisation.
StatisticsSet& ClientStatistics() {
    static StatisticsSet set;
    return set;
}

StatisticsSet& DefaultServerStatistics() {
    static StatisticsSet set;
    return set;
}

// The mutex is not recursive: a thread that already holds it must not call add, store, lastSecond
// or RegisterClientCounter, which lock it themselves.
std::shared_mutex& StatisticsLock() {
    static std::shared_mutex lock;
    return lock;
}

StatisticsSet::~StatisticsSet() { clear(*this); }

void StatisticsSet::addCounter(StatisticsSet& set, StatCounter& handle, const char* name, int32_t flags) {
    // Reset before anything can fail, so each early return leaves the handle unregistered.
    handle = StatCounter();
    if (!name) name = "";
    if (set.count == set.capacity) {
        const int32_t grown = set.capacity ? set.capacity * 2 : 16;
        // The result goes to a local first: when realloc fails, the old array is still valid and
        // still owned by the set.
        auto* array = static_cast<CounterRecord**>(realloc(set.counters, sizeof(CounterRecord*) * size_t(grown)));
        if (!array) return;
        set.counters = array;
        set.capacity = grown;
    }
    const size_t nameBytes = strlen(name) + 1;
    // The extra bytes hold the name directly behind the record, where CounterRecord::name() looks
    // for it.
    void* block = malloc(sizeof(CounterRecord) + nameBytes);
    if (!block) return;
    auto* c = new (block) CounterRecord;
    const double start = (flags & CounterUnknownWhenIdle) ? NAN : 0.0;
    c->current = c->previous = start;
    FillNaN(c->second), FillNaN(c->minute), FillNaN(c->hour), FillNaN(c->day);
    c->max = NAN;
    c->flags = flags;
    c->alternativeName = nullptr;
    memcpy(c + 1, name, nameBytes);
    set.counters[set.count] = c;
    handle.set = &set;
    // The index is taken before count grows, so it is the position just filled.
    handle.index = set.count++;
}

uint64_t StatisticsSet::tick(StatisticsSet& set) {
    // The tick advances first, so the closing second is stored in the slot of the new tick, the
    // one lastSecond and toJson then read.
    const uint64_t t = ++set.tickCount;
    const int s = SecondSlot(t);
    for (int32_t i = 0; i < set.count; ++i) {
        CounterRecord* c = set.counters[i];
        if (c->flags & CounterCumulative) {
            // A running total that went from 100 to 130 records 30. The total itself is not reset.
            c->second[s] = c->current - c->previous;
            c->previous = c->current;
        } else {
            c->second[s] = c->current;
            // A gauge carries its level into the next second; other counters start afresh at 0 or
            // NaN.
            if (!(c->flags & CounterGauge)) c->current = (c->flags & CounterUnknownWhenIdle) ? NAN : 0.0;
        }
    }
    // On a multiple of 60 the ring of seconds holds exactly the minute just ended. The steps must
    // run from fine to coarse: at tick 3600 the hour's mean needs the minute written here a moment
    // earlier.
    if (t % 60 == 0)
        for (int32_t i = 0; i < set.count; ++i)
            set.counters[i]->minute[MinuteSlot(t)] = MeanOfValid(set.counters[i]->second, kSlots);
    if (t % 3600 == 0)
        for (int32_t i = 0; i < set.count; ++i)
            set.counters[i]->hour[HourSlot(t)] = MeanOfValid(set.counters[i]->minute, kSlots);
    if (t % 86400 == 0)
        for (int32_t i = 0; i < set.count; ++i) {
            double recent[24];
            // The hour ring spans 60 hours, so the day picks out its last 24. At tick 86400 the
            // hour number is 24, and k from 0 to 23 reads slots 24 down to 1.
            for (int k = 0; k < 24; ++k) recent[k] = set.counters[i]->hour[(t / 3600 - uint64_t(k)) % kSlots];
            set.counters[i]->day[DaySlot(t)] = MeanOfValid(recent, 24);
        }
    return t;
}

// Handles are not told. One made earlier still names this set, and record gives null for it only
// until the set again holds more counters than its index.
void StatisticsSet::clear(StatisticsSet& set) {
    for (int32_t i = 0; i < set.count; ++i) FreeRecord(set.counters[i]);
    free(set.counters);
    set.counters = nullptr;
    set.count = set.capacity = 0;
    set.tickCount = 0;
}

CounterRecord* StatisticsSet::find(const char* name) const {
    for (int32_t i = 0; i < count; ++i)
        if (strcmp(counters[i]->name(), name) == 0) return counters[i];
    return nullptr;
}

CounterRecord* StatisticsSet::record(const StatCounter& handle) const {
    // The index is checked at every use, so a handle that outlived a clear does not reach past the
    // array.
    if (handle.set != this || handle.index < 0 || handle.index >= count) return nullptr;
    return counters[handle.index];
}

void StatisticsSet::toJson(int setCount, StatisticsSet* const* sets, cJSON* target) {
    for (int n = 0; n < setCount; ++n) {
        // Slots come from this set's own tick, as the client's and the server's counts are
        // independent.
        const StatisticsSet& set = sets[n] ? *sets[n] : ClientStatistics();
        const uint64_t t = set.tickCount;
        for (int32_t i = 0; i < set.count; ++i) {
            const CounterRecord* c = set.counters[i];
            cJSON* item = cJSON_CreateObject();
            cJSON_AddItemToObject(item, "second", SeriesJson(c->second, SecondSlot(t)));
            cJSON_AddItemToObject(item, "minute", SeriesJson(c->minute, MinuteSlot(t)));
            cJSON_AddItemToObject(item, "hour", SeriesJson(c->hour, HourSlot(t)));
            cJSON_AddItemToObject(item, "day", SeriesJson(c->day, DaySlot(t)));
            if (c->flags & CounterCumulative)
                cJSON_AddItemToObject(item, "value",
                                      std::isnan(c->current) ? cJSON_CreateNull() : cJSON_CreateNumber(c->current));
            if (c->alternativeName) cJSON_AddStringToObject(item, "name", c->alternativeName);
            if (!std::isnan(c->max)) cJSON_AddNumberToObject(item, "max", c->max);
            cJSON_AddItemToObject(target, c->name(), item);
        }
    }
}

void StatisticsSet::loadJson(StatisticsSet& set, const cJSON* object) {
    if (!LoadableFromServer(set) || !cJSON_IsObject(object)) return;
    clear(set);
    // Must follow clear, which zeroes the tick, and precede the series, whose slots depend on it.
    set.tickCount = TickFromJson(cJSON_GetObjectItemCaseSensitive(object, "_Tick"));
    const uint64_t t = set.tickCount;
    for (const cJSON* member = object->child; member; member = member->next) {
        // Names beginning with an underscore, such as "_Tick", are not counters.
        if (!member->string || member->string[0] == '_') continue;
        if (set.count >= kMaxServerCounters) break;
        StatCounter handle;
        addCounter(set, handle, member->string, 0);
        CounterRecord* c = set.record(handle);
        if (!c) break;
        // The counter stays registered with empty series, so it still takes up its position.
        if (!cJSON_IsObject(member)) continue;
        LoadSeries(c->second, SecondSlot(t), cJSON_GetObjectItemCaseSensitive(member, "second"));
        LoadSeries(c->minute, MinuteSlot(t), cJSON_GetObjectItemCaseSensitive(member, "minute"));
        LoadSeries(c->hour, HourSlot(t), cJSON_GetObjectItemCaseSensitive(member, "hour"));
        LoadSeries(c->day, DaySlot(t), cJSON_GetObjectItemCaseSensitive(member, "day"));
        SetAlternativeName(c, cJSON_GetObjectItem(member, "name"));
        const cJSON* max = cJSON_GetObjectItem(member, "max");
        if (cJSON_IsNumber(max)) c->max = max->valuedouble;
    }
}

void StatisticsSet::loadCompactJson(StatisticsSet& set, const cJSON* object) {
    if (!LoadableFromServer(set) || !cJSON_IsObject(object)) return;
    const cJSON* names = cJSON_GetObjectItemCaseSensitive(object, "_Name");
    if (cJSON_IsArray(names)) {
        int32_t k = 0;
        for (const cJSON* e = names->child; e && set.count < kMaxServerCounters; e = e->next, ++k) {
            // The list is matched by position, not by name. With 3 counters in the set and 5 names
            // sent, entries 0 to 2 are skipped and 3 and 4 are added. This runs before the other
            // arrays so that new counters can receive their values from the same message.
            if (k < set.count) continue;
            // A name that is not a text registers as "" so later positions stay aligned.
            StatCounter handle;
            addCounter(set, handle, cJSON_IsString(e) && e->valuestring ? e->valuestring : "", 0);
            if (!handle.registered()) break;
        }
    }
    const cJSON* alternative = cJSON_GetObjectItemCaseSensitive(object, "_AltName");
    if (cJSON_IsArray(alternative)) {
        int32_t k = 0;
        for (const cJSON* e = alternative->child; e && k < set.count; e = e->next, ++k)
            SetAlternativeName(set.counters[k], e);
    }
    const cJSON* max = cJSON_GetObjectItemCaseSensitive(object, "_Max");
    if (cJSON_IsArray(max)) {
        int32_t k = 0;
        // An entry that is not a number sets the maximum to 0, not to NaN as when it is absent.
        for (const cJSON* e = max->child; e && k < set.count; e = e->next, ++k)
            set.counters[k]->max = cJSON_IsNumber(e) ? e->valuedouble : 0;
    }
    const cJSON* second = cJSON_GetObjectItemCaseSensitive(object, "_Second");
    if (cJSON_IsArray(second)) {
        int32_t k = 0;
        for (const cJSON* e = second->child; e && k < set.count; e = e->next, ++k) {
            if (cJSON_IsNull(e))
                set.counters[k]->current = NAN;
            else if (cJSON_IsNumber(e))
                set.counters[k]->current = e->valuedouble;
        }
    }
    // Runs after the values are stored, so they land in the second being closed. It depends on the
    // member being present, even when that is not an array.
    if (second) tick(set);
}

void StatCounter::add(StatCounter& handle, double value) {
    // Tested before locking, which keeps idle calls cheap. It also means that adding 0 leaves an
    // unknown counter at NaN.
    if (value == 0) return;
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    if (!handle.set) return;
    CounterRecord* c = handle.set->record(handle);
    if (!c) return;
    if (std::isnan(c->current)) c->current = 0;
    c->current += value;
}

void StatCounter::store(StatCounter& handle, double value) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    if (!handle.set) return;
    // Overwrites, so the last value stored within a second is the one tick records.
    if (CounterRecord* c = handle.set->record(handle)) c->current = value;
}

double StatCounter::lastSecond(const StatCounter& handle) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    if (!handle.set) return NAN;
    const CounterRecord* c = handle.set->record(handle);
    // Before the first tick this reads slot 0, which is still NaN.
    return c ? c->second[SecondSlot(handle.set->tickCount)] : NAN;
}

void RegisterClientCounter(StatCounter& handle, const char* name, int32_t flags) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    // Makes repeated calls harmless; after a failed addCounter the handle is still empty, so a
    // later call tries again.
    if (handle.set) return;
    StatisticsSet& set = ClientStatistics();
    for (int32_t i = 0; i < set.count; ++i)
        if (strcmp(set.counters[i]->name(), name) == 0) {
            // Producers using the same name share one record, which keeps the flags of its first
            // registration.
            handle.set = &set;
            handle.index = i;
            return;
        }
    StatisticsSet::addCounter(set, handle, name, flags);
}
