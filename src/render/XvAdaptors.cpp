#include "protocol/session/SessionServices.h"

// No adaptor is registered yet: the array stays as it is.
void XvAdaptorsToJson(cJSON* array, int flags) {}
