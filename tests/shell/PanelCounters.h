// The performance panel's counter JSON read back into plain records, for tests of both worlds.
// Neutral header; the implementation is portable (cJSON).
#pragma once

#include <string>
#include <vector>

struct ShownCounter {
    std::string key;                                // the member's name
    std::vector<double> second, minute, hour, day;  // as shown: oldest first, NaN for null
    bool hasValue = false, hasName = false, hasMax = false;
    double value = 0, max = 0;
    std::string name;  // the alternative name
};

// The counters of a status text in member order; false when it is not a JSON object.
bool ReadPanelCounters(const std::string& json, std::vector<ShownCounter>* counters);
// The first counter shown under `key`, or null.
const ShownCounter* FindShownCounter(const std::vector<ShownCounter>& counters, const char* key);
