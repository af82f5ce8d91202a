#include "render/XvAdaptors.h"

std::atomic<bool> XVideoOff{false};

// No adaptor is registered yet: the array stays as it is.
void XvAdaptorsToJson(cJSON* array, int flags) {}
