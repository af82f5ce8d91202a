// Xv adaptors as the session describes them to the server.
// Portable.
#pragma once

#include <atomic>

struct cJSON;

// Switches Xv off (the inverse of the setting "XVideo").
extern std::atomic<bool> XVideoOff;

// Appends the description of every Xv adaptor to `array`.
void XvAdaptorsToJson(cJSON* array, int flags);
