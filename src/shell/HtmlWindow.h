// The message contract between the performance panel's page and the client: the page's
// comma-separated requests, the JSON envelopes sent back, the statistics it asks for and the
// script injected after each navigation. Portable; no state.
#pragma once

#include <cstdint>
#include <string>

// A request of the page. Any other text, first part or part count is ignored.
struct PanelRequest {
    enum Kind { Ignored, RequestStatus, SetExperience, SetBandwidth, SetWindowSize } kind = Ignored;
    int32_t value = 0;              // SetExperience: the integer; SetBandwidth: megabits per second × 10, truncated
    int32_t width = 0, height = 0;  // SetWindowSize
};
PanelRequest ParsePanelRequest(const std::string& text);

// "{ \"type\":\"<type>\",\"payload\":<payload>}" (the type is not escaped; the payload is JSON).
std::string PanelUpdateJson(const std::string& type, const std::string& payload);
// The payload of "updateMode".
const char* PanelModePayload(bool compact);
// The payload of "updateStatus": the client set's counters and, when it exists, the server set's,
// printed without formatting. Takes the statistics lock.
std::string PanelStatusJson();
// The settings store printed without formatting; when it holds no non-empty "lang" text, "lang"
// is first set to `language` in the store. Empty without a store.
std::string PanelSettingsJson(const std::string& language);

// Executed in the page after every completed navigation.
extern const char kPanelInjectedScript[];
// The page when its resource is missing.
extern const char kPanelUnsupportedPage[];
