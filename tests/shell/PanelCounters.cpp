/*
 * Turns a JSON object of counters into plain records and looks one up by key. ReadPanelCounters
 * empties the caller's vector, parses the text and makes one record per member, passing the four
 * history arrays through Series. The records hold copies, so the cJSON tree can be freed before
 * returning. FindShownCounter answers with a pointer into the vector, which a later read into that
 * vector can invalidate.
 */
#include "PanelCounters.h"

#include <cJSON.h>

#include <cmath>
#include <cstring>

namespace {

std::vector<double> Series(const cJSON* array) {
    std::vector<double> values;
    if (!cJSON_IsArray(array)) return values;
    // A non-number becomes NaN instead of being dropped, so later samples keep their positions:
    // [1,null,3] gives 1, NaN, 3.
    for (const cJSON* e = array->child; e; e = e->next) values.push_back(cJSON_IsNumber(e) ? e->valuedouble : NAN);
    return values;
}

}  // namespace

bool ReadPanelCounters(const std::string& json, std::vector<ShownCounter>* counters) {
    counters->clear();
    cJSON* status = cJSON_Parse(json.c_str());
    if (!cJSON_IsObject(status)) {
        cJSON_Delete(status);
        return false;
    }
    for (const cJSON* c = status->child; c; c = c->next) {
        ShownCounter shown;
        shown.key = c->string ? c->string : "";
        shown.second = Series(cJSON_GetObjectItemCaseSensitive(c, "second"));
        shown.minute = Series(cJSON_GetObjectItemCaseSensitive(c, "minute"));
        shown.hour = Series(cJSON_GetObjectItemCaseSensitive(c, "hour"));
        shown.day = Series(cJSON_GetObjectItemCaseSensitive(c, "day"));
        const cJSON* value = cJSON_GetObjectItemCaseSensitive(c, "value");
        // A member that is present but null sets hasValue and leaves NaN; a missing one gives
        // false, also with NaN.
        shown.hasValue = value != nullptr;
        shown.value = cJSON_IsNumber(value) ? value->valuedouble : NAN;
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(c, "name");
        shown.hasName = cJSON_IsString(name);
        if (shown.hasName) shown.name = name->valuestring;
        const cJSON* max = cJSON_GetObjectItemCaseSensitive(c, "max");
        shown.hasMax = max != nullptr;
        shown.max = cJSON_IsNumber(max) ? max->valuedouble : NAN;
        counters->push_back(std::move(shown));
    }
    cJSON_Delete(status);
    return true;
}

const ShownCounter* FindShownCounter(const std::vector<ShownCounter>& counters, const char* key) {
    for (const ShownCounter& c : counters)
        if (c.key == key) return &c;
    return nullptr;
}
