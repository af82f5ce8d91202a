// What the session road needs of neighbouring subsystems, declared under their own names and
// defined once by the subsystem that owns each; src/pending holds the least forms of owners not
// built yet (the program links it), tests link doubles from tests/doubles. Neutral header.
#pragma once

#include <cstdint>
#include <string>

struct cJSON;

#include "media/Video.h"  // the capability word and the configuration step of connection set-up

// Display layer: the 3D-mouse device object (null when there is none) and its release.
void* SpaceballCreate();
void SpaceballRelease(void* spaceball);

// Display layer: set from bit 1 of the QueryDesktop reply flags, never cleared by the handshake.
extern int32_t WindowsDesktopFlag;

// Desktop object: the join id of the session ("OwnerID" of the settings when empty).
extern std::string DesktopJoinId;

// Display layer: executes an image packet whose pixels the decompress thread decoded; status byte.
uint8_t PutDecodedImage(const uint8_t* payload, uint32_t length, const uint8_t* pixels);

// Application shell: the request-trace stamp file, opened by the notifier thread when its reader
// threads run and closed when its loop ends; whether it is open, and a stamp (nothing while closed).
void openTraceStampFile();
void closeTraceStampFile();
bool TraceStampsOn();
void writeTraceStamp(uint32_t id);

// Audio (playback and microphone capture): what the real-time thread calls.
void PlayAudioBlock(const uint8_t* data, uint32_t length);
void StartAudioCapture(uint32_t streamId, bool opus);
void StopAudioCapture();

// Audio playback: the notifier's hidden window that playback reports to (null when it is gone),
// and the window's handling of the completion messages of the bell and of a played block.
void SetAudioWindow(void* window);
void BellFinished();
void AudioBlockFinished();

// Rendering extensions: appends the description of every Xv adaptor to `array` (flags 0); the
// request writer's input capabilities carry the array unless XVideoOff is set.
void XvAdaptorsToJson(cJSON* array, int flags);

// Presenter: presents one frame of pending window damage now.
void RefreshFrame();

// Audio playback: stores the bell flags ("UseAudioDevice") and the Opus flag ("EnableOPUS") and
// prepares decoding; false only when the bell sound had to be loaded and could not be.
bool InitAudioOutput(int32_t bellFlags, int32_t opusFlag);

// The local sound server shared by the clients of one machine per port.
class SoundServerDaemon {
public:
    SoundServerDaemon() = default;
    ~SoundServerDaemon();
    SoundServerDaemon(const SoundServerDaemon&) = delete;
    SoundServerDaemon& operator=(const SoundServerDaemon&) = delete;
    // True when ready to start a daemon on the port.
    bool open(bool verbose, int32_t port);
    // True when a daemon runs and this client is counted among its users.
    bool start();
    // True when this client's use was dropped.
    bool stop();
    void close();
};

// Launcher: the launch option "-NetworkDisconnectedReason" (0 when absent).
extern int32_t LaunchDisconnectReason;

// Input state: the middle-button emulation interval in ms (0 when "MidBtnEmul" is off, else
// "MidBtnInt", default 100).
int32_t getMiddleButtonEmulationInterval();

// Settings applier (application shell).
// Applies the whole store. Does nothing while there is no store.
void ApplySessionSettings();

// Display layer: the handshake hands over the session screen size of the set-up reply; it becomes
// the handshake's root size of the full-screen state, and the full-screen root size is read anew.
void SetSessionScreenSize(int32_t width, int32_t height);
