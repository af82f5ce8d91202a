#include "foundation/util/Statistics.h"

#include <cmath>
#include <mutex>

namespace {

int Slot(uint32_t tick) { return int(tick % StatCounter::kSlots); }

}  // namespace

StatisticsSet& ClientStatistics() {
    static StatisticsSet set;
    return set;
}

std::shared_mutex& StatisticsLock() {
    static std::shared_mutex lock;
    return lock;
}

void StatisticsSet::addCounter(StatisticsSet& set, StatCounter*& handle, const char* name, uint32_t flags) {
    auto counter = std::make_unique<StatCounter>();
    counter->name = name ? name : "";
    counter->flags = flags;
    if (flags & StartsNaN)
        for (double& v : counter->values) v = NAN;
    handle = counter.get();
    set.counters.push_back(std::move(counter));
}

void StatisticsSet::tick(StatisticsSet& set) {
    const int from = Slot(set.currentTick);
    ++set.currentTick;
    const int to = Slot(set.currentTick);
    for (auto& c : set.counters) {
        // A cumulative counter or a gauge carries its value into the new second; a rate restarts.
        if (c->flags & (Cumulative | Gauge))
            c->values[to] = c->values[from];
        else
            c->values[to] = (c->flags & StartsNaN) ? NAN : 0.0;
    }
}

StatCounter* StatisticsSet::find(const char* name) const {
    for (const auto& c : counters)
        if (c->name == name) return c.get();
    return nullptr;
}

void StatCounter::add(StatCounter* counter, double value) {
    if (!counter) return;
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    double& slot = counter->values[Slot(ClientStatistics().currentTick)];
    slot = std::isnan(slot) ? value : slot + value;
}

double StatCounter::lastSecond(const StatCounter* counter) {
    if (!counter) return NAN;
    std::shared_lock<std::shared_mutex> guard(StatisticsLock());
    return counter->values[Slot(ClientStatistics().currentTick + StatCounter::kSlots - 1)];
}

void RegisterClientCounter(StatCounter*& handle, const char* name) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    if (handle) return;
    handle = ClientStatistics().find(name);
    if (!handle) StatisticsSet::addCounter(ClientStatistics(), handle, name, 0);
}
