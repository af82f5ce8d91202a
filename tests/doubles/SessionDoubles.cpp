#include "SessionDoubles.h"

#include "foundation/util/SettingsStore.h"
#include "shell/KeyboardHook.h"
#include "shell/WindowGeometry.h"

DisplayDoubleAnswers DisplayDoubles;

void UpdateMonitorLayout() {
    if (DisplayDoubles.updateMonitorLayout) DisplayDoubles.updateMonitorLayout();
}

int32_t GetDisplayProperties(DesktopDisplayProperties* record) {
    return DisplayDoubles.displayProperties && record ? DisplayDoubles.displayProperties(record) : -1;
}

bool KeyboardHookIsClientWindow(void* window) {
    return DisplayDoubles.isClientWindow && DisplayDoubles.isClientWindow(window);
}

int32_t WindowsDesktopFlag = 0;
std::string DesktopJoinId;

void* SpaceballCreate() { return nullptr; }
void SpaceballRelease(void*) {}
uint8_t PutDecodedImage(const uint8_t*, uint32_t, const uint8_t*) { return 0; }
bool TraceStampsOn() { return false; }
void writeTraceStamp(uint32_t) {}
void PlayAudioBlock(const uint8_t*, uint32_t) {}
void StartAudioCapture(uint32_t, bool) {}
void StopAudioCapture() {}
void SetAudioWindow(void*) {}
void BellFinished() {}
void AudioBlockFinished() {}
void RefreshFrame() {}

int32_t getMiddleButtonEmulationInterval() {
    return SettingsGetInt("MidBtnEmul", 0) ? SettingsGetInt("MidBtnInt", 100) : 0;
}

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
