// Doubles of what the session road and the application shell need of subsystems a test program
// does not link: they do as little as the program's stand-ins, answer as a test sets and record
// what the audio services were asked (the no-op rest comes from src/pending). Portable; a test sets
// answers before the calls it expects.
#pragma once

#include <cstdint>

#include "protocol/session/DesktopDescription.h"
#include "protocol/session/SessionServices.h"

// Answers of the display layer's doubles that a test may set (null: the least form's answer).
struct DisplayDoubleAnswers {
    void (*updateMonitorLayout)() = nullptr;                                   // UpdateMonitorLayout
    int32_t (*displayProperties)(DesktopDisplayProperties* record) = nullptr;  // GetDisplayProperties
    bool (*isClientWindow)(void* window) = nullptr;                            // KeyboardHookIsClientWindow
};
extern DisplayDoubleAnswers DisplayDoubles;

struct AudioStandInRecord {
    int initCalls = 0;
    int32_t bellFlags = -1, opusFlag = -1;
    int opens = 0;
    bool verbose = false;
    int32_t port = 0;
    int starts = 0, stops = 0, closes = 0;
    bool startResult = false;  // what SoundServerDaemon::start answers
};
AudioStandInRecord& AudioStandIn();
