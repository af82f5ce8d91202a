// The client's named statistics counters: each keeps one value per second for the last minute.
// Portable.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class StatCounter {
public:
    static constexpr int kSlots = 60;

    // Adds `value` to the counter's current second under the statistics lock; a null handle
    // (counter not registered) is ignored.
    static void add(StatCounter* counter, double value);
    // The value of the last complete second; not a number for a null handle.
    static double lastSecond(const StatCounter* counter);

    std::string name;
    uint32_t flags = 0;  // 1 cumulative, 2 starts as not-a-number, 4 gauge
    double values[kSlots] = {};
};

class StatisticsSet {
public:
    enum : uint32_t { Cumulative = 1, StartsNaN = 2, Gauge = 4 };

    // Registers a counter under `name` and fills `handle`; callers hold the lock exclusively.
    static void addCounter(StatisticsSet& set, StatCounter*& handle, const char* name, uint32_t flags);
    // The one-second step of every counter; callers hold the lock exclusively.
    static void tick(StatisticsSet& set);
    // The counter with that name, or null; callers hold the lock.
    StatCounter* find(const char* name) const;

    uint32_t currentTick = 0;
    std::vector<std::unique_ptr<StatCounter>> counters;
};

// The process-wide client set and the statistics lock that guards it.
StatisticsSet& ClientStatistics();
std::shared_mutex& StatisticsLock();

// Fills an empty `handle` with the client set's counter `name`, registering it (flags 0) when
// the set has none yet.
void RegisterClientCounter(StatCounter*& handle, const char* name);
