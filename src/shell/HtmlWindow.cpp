/*
 * Turns the page's comma-separated text into typed requests and builds the JSON texts that answer
 * it. ParsePanelRequest splits the text and accepts it only when both the first part and the part
 * count fit; the numbers are converted on the way. In the other direction a payload is built first
 * and PanelUpdateJson then wraps it with its type. Statistics are read under their shared lock,
 * while building the settings text can also write to the settings store.
 */
#include "shell/HtmlWindow.h"

#include <cJSON.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"

// The field names type and payload must match those PanelUpdateJson writes, because the listener
// unpacks each message into host2vue(type, payload). Text given to vue2host arrives in
// webMessageReceived.
const char kPanelInjectedScript[] =
    "window.vue2host = arg => { window.chrome.webview.postMessage(arg) };"
    "window.chrome.webview.addEventListener('message', arg => { window.host2vue(arg.data.type, arg.data.payload) });"
    "window.KVL_sends_settings = 1;";

const char kPanelUnsupportedPage[] =
    "<html><body><h1 style=\"font-family: sans-serif\">Unsupported Platform</h1></body></html>";

namespace {

// Empty parts are kept, since the part count decides whether a request is accepted: "a,,b" gives
// three parts and an empty text gives one empty part.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// Base 10 after leading blanks, up to the first non-digit; no digits: 0. Held in 32 bits.
int32_t ParseInteger(const std::string& text) { return int32_t(strtol(text.c_str(), nullptr, 10)); }

std::string Print(cJSON* object) {
    char* printed = object ? cJSON_PrintUnformatted(object) : nullptr;
    std::string text = printed ? printed : "{}";
    cJSON_free(printed);
    return text;
}

}  // namespace

PanelRequest ParsePanelRequest(const std::string& text) {
    const std::vector<std::string> parts = SplitCommas(text);
    PanelRequest request;
    if (parts.size() == 1 && parts[0] == "RequestStatus") {
        request.kind = PanelRequest::RequestStatus;
    } else if (parts.size() == 2 && parts[0] == "setExperience") {
        request.kind = PanelRequest::SetExperience;
        request.value = ParseInteger(parts[1]);
    } else if (parts.size() == 2 && parts[0] == "setBandwidth") {
        request.kind = PanelRequest::SetBandwidth;
        // "12.5" becomes 125 and "0.19" becomes 1. The range is tested before the cast because
        // converting an out-of-range double is undefined; NaN fails both comparisons and gives 0.
        const double scaled = strtod(parts[1].c_str(), nullptr) * 10;
        // Out of range of 32 bits counts as no number.
        request.value = scaled > -2147483648.0 && scaled < 2147483648.0 ? int32_t(scaled) : 0;
    } else if (parts.size() == 3 && parts[0] == "setWindowSize") {
        request.kind = PanelRequest::SetWindowSize;
        request.width = ParseInteger(parts[1]);
        request.height = ParseInteger(parts[2]);
    }
    return request;
}

std::string PanelUpdateJson(const std::string& type, const std::string& payload) {
    return "{ \"type\":\"" + type + "\",\"payload\":" + payload + "}";
}

const char* PanelModePayload(bool compact) { return compact ? "{\"mode\": \"compact\"}" : "{\"mode\": \"full\"}"; }

std::string PanelStatusJson() {
    // Held until the text is printed, so the test of ServerStatisticsSet and its use see the same
    // set.
    std::lock_guard<std::shared_mutex> guard(StatisticsLock());
    cJSON* object = cJSON_CreateObject();
    StatisticsSet* sets[2] = {&ClientStatistics(), ServerStatisticsSet};
    StatisticsSet::toJson(ServerStatisticsSet ? 2 : 1, sets, object);
    std::string text = Print(object);
    cJSON_Delete(object);
    return text;
}

std::string PanelSettingsJson(const std::string& language) {
    SettingsDocument store = SettingsStore();
    if (!store) return std::string();
    const cJSON* lang = cJSON_GetObjectItem(store.get(), "lang");
    if (!(cJSON_IsString(lang) && lang->valuestring && *lang->valuestring)) {
        SettingsStoreUpdate([&language](cJSON* changed) {
            SettingsReplaceItem(changed, "lang", cJSON_CreateString(language.c_str()));
        });
        // Read again so that the printed text includes the language just stored.
        store = SettingsStore();
    }
    return Print(const_cast<cJSON*>(store.get()));
}
