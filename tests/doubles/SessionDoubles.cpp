#include "SessionDoubles.h"

#include "shell/KeyboardHook.h"
#include "shell/WindowGeometry.h"

DisplayDoubleAnswers DisplayDoubles;

// Weak, as the layer's own services below.
__attribute__((weak)) void UpdateMonitorLayout() {
    if (DisplayDoubles.updateMonitorLayout) DisplayDoubles.updateMonitorLayout();
}

// Weak: a test that links the display layer gets its video modes.
__attribute__((weak)) int32_t GetDisplayProperties(DesktopDisplayProperties* record) {
    return DisplayDoubles.displayProperties && record ? DisplayDoubles.displayProperties(record) : -1;
}

// Weak: the system's sizes and monitors stay unless the test links the display layer.
__attribute__((weak)) void FillDesktopScreens(DesktopMachine*) {}

bool KeyboardHookIsClientWindow(void* window) {
    return DisplayDoubles.isClientWindow && DisplayDoubles.isClientWindow(window);
}

// The display layer's: weak, so that a test that links the display layer gets the real ones.
__attribute__((weak)) uint8_t PutDecodedImage(const uint8_t*, uint32_t, const uint8_t*) { return 0; }
__attribute__((weak)) void RefreshFrame() {}

AudioStandInRecord& AudioStandIn() {
    static AudioStandInRecord record;
    return record;
}

bool InitAudioOutput(int32_t bellFlags, int32_t opusFlag) {
    AudioStandInRecord& r = AudioStandIn();
    ++r.initCalls;
    r.bellFlags = bellFlags;
    r.opusFlag = opusFlag;
    return true;
}

SoundServerDaemon::~SoundServerDaemon() { close(); }

bool SoundServerDaemon::open(bool verbose, int32_t port) {
    AudioStandInRecord& r = AudioStandIn();
    ++r.opens;
    r.verbose = verbose;
    r.port = port;
    return true;
}

bool SoundServerDaemon::start() {
    ++AudioStandIn().starts;
    return AudioStandIn().startResult;
}

bool SoundServerDaemon::stop() {
    ++AudioStandIn().stops;
    return true;
}

void SoundServerDaemon::close() { ++AudioStandIn().closes; }
