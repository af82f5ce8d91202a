// Statistics counters: named time series of performance figures (one value per second, minute,
// hour and day over the last 60 of each) in two sets, the client's own and the server's, with
// their JSON forms for the performance panel and from the server.
//
// Portable. One process-wide lock, StatisticsLock(), always taken exclusively, guards both sets,
// every record and every handle. Functions marked "lock held" expect the caller to hold it; the
// others take it themselves. No other lock is taken while it is held. Values are doubles in which
// NaN means "no data".
#pragma once

#include <cstdint>
#include <shared_mutex>

struct cJSON;
class StatisticsSet;

// Counter flags.
enum : int32_t {
    CounterCumulative = 1,       // producers add running totals; a second records the increase
    CounterUnknownWhenIdle = 2,  // starts as NaN and returns to NaN after each second
    CounterGauge = 4,            // a level: the current value is kept across seconds
};

// One counter, owned by its set: a single heap block that also holds the name.
struct CounterRecord {
    static constexpr int kSlots = 60;

    double current;   // accumulating during the running second
    double previous;  // current at the last tick (cumulative counters)
    double second[kSlots], minute[kSlots], hour[kSlots], day[kSlots];
    double max;             // scale maximum from the server, NaN when none
    int32_t flags;          // Counter* flags
    char* alternativeName;  // display name from the server (owned), or null
    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

// A producer's handle: the set and the index of its counter; {null, 0} while not registered.
class StatCounter {
public:
    StatisticsSet* set = nullptr;
    int32_t index = 0;

    bool registered() const { return set != nullptr; }
    // Adds `value` to the current second. 0 returns at once; an unregistered handle, or one whose
    // index its set no longer holds, is ignored; a NaN current value counts as 0 first.
    static void add(StatCounter& handle, double value);
    // Stores `value` as the current value (levels: buffer sizes, CPU use, ping time).
    static void store(StatCounter& handle, double value);
    // The second stored by the latest tick; NaN when the handle is not registered.
    static double lastSecond(const StatCounter& handle);
};

class StatisticsSet {
public:
    // Most counters a server message can create in one set.
    static constexpr int32_t kMaxServerCounters = 1024;

    StatisticsSet() = default;
    ~StatisticsSet();
    StatisticsSet(const StatisticsSet&) = delete;
    StatisticsSet& operator=(const StatisticsSet&) = delete;

    // Lock held. Appends a counter (current and previous 0, or NaN with CounterUnknownWhenIdle;
    // every series slot and max NaN) and fills `handle`; when memory runs out the set is unchanged
    // and the handle is {null, 0}. Names are not checked for duplicates.
    static void addCounter(StatisticsSet& set, StatCounter& handle, const char* name, int32_t flags);
    // Lock held. Closes one second; returns the new tick.
    static uint64_t tick(StatisticsSet& set);
    // Lock held. Frees every counter; tick and count become 0.
    static void clear(StatisticsSet& set);
    // Lock held. Appends one member per counter of each set, in order (a null entry stands for
    // the client set): {"second", "minute", "hour", "day": 60 values oldest first (null for
    // NaN), "value" (cumulative only), "name" (alternative name), "max" (when not NaN)}.
    static void toJson(int setCount, StatisticsSet* const* sets, cJSON* target);
    // Lock held. The server's full form (the object has "_Tick"): the set is cleared and loaded.
    // The client set is never loaded from outside: both loaders leave it unchanged.
    static void loadJson(StatisticsSet& set, const cJSON* object);
    // Lock held. The server's per-second form: new names, alternative names, maxima and the
    // current second; a "_Second" member closes the second with tick.
    static void loadCompactJson(StatisticsSet& set, const cJSON* object);

    // Lock held. The first counter of that name, or null.
    CounterRecord* find(const char* name) const;
    // Lock held. The counter of a handle of this set, or null when its index is out of range.
    CounterRecord* record(const StatCounter& handle) const;

    uint64_t tickCount = 0;  // seconds closed (the server set: the server's own count)
    CounterRecord** counters = nullptr;
    int32_t count = 0;

private:
    int32_t capacity = 0;
};

// The process-wide client set (exists from start-up) and the statistics lock.
StatisticsSet& ClientStatistics();
std::shared_mutex& StatisticsLock();
// The server set: created by the display layer when it initialises, null before. Lock held.
extern StatisticsSet* ServerStatisticsSet;
// Receives the server's counters while the display layer has made no server set.
StatisticsSet& DefaultServerStatistics();

// Registers a producer's counter in the client set once: an empty `handle` takes the client set's
// counter of that name, which is added (with `flags`) when there is none yet.
void RegisterClientCounter(StatCounter& handle, const char* name, int32_t flags = 0);
