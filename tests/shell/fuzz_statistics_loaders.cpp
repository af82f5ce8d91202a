// Server counters from outside: either message form into one server set that lives across
// inputs (so compact messages meet counters of earlier full ones), then the panel's JSON of it.
#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "foundation/util/Statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StatisticsSet server;
    cJSON* json = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    if (!json) return 0;
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    if (cJSON_GetObjectItemCaseSensitive(json, "_Tick"))
        StatisticsSet::loadJson(server, json);
    else
        StatisticsSet::loadCompactJson(server, json);
    StatisticsSet::tick(server);
    cJSON* shown = cJSON_CreateObject();
    StatisticsSet* const sets[] = {&server};
    StatisticsSet::toJson(1, sets, shown);
    char* text = cJSON_PrintUnformatted(shown);
    free(text);
    cJSON_Delete(shown);
    cJSON_Delete(json);
    return 0;
}
