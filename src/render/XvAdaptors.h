// Xv adaptors as the session describes them to the server (switched off by XVideoOff of the
// settings applier).
// Portable.
#pragma once

struct cJSON;

// Appends the description of every Xv adaptor to `array`.
void XvAdaptorsToJson(cJSON* array, int flags);
