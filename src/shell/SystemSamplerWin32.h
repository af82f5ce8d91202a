// Win32: the performance-counter calls of the system sampler (the system's own by default; tests
// put doubles in place before a sampler opens and restore them after it is closed). No lock: set
// only while no sampler is in use.
#pragma once

#define NOMINMAX
#include <windows.h>
#include <pdh.h>

struct SamplerPdhCalls {
    decltype(&PdhEnumObjectItemsW) enumObjectItems = PdhEnumObjectItemsW;
    decltype(&PdhAddEnglishCounterW) addEnglishCounter = PdhAddEnglishCounterW;
    decltype(&PdhCollectQueryData) collectQueryData = PdhCollectQueryData;
    decltype(&PdhGetFormattedCounterValue) formattedCounterValue = PdhGetFormattedCounterValue;
};

SamplerPdhCalls& SamplerPdh();
