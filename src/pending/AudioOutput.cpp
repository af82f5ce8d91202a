// Least forms of audio playback and the local sound server until they are built: output opens,
// and no sound-server daemon is started (open succeeds, start reports that none runs).
#include "protocol/session/SessionServices.h"

bool InitAudioOutput(int32_t, int32_t) { return true; }

SoundServerDaemon::~SoundServerDaemon() { close(); }

bool SoundServerDaemon::open(bool, int32_t) { return true; }

bool SoundServerDaemon::start() { return false; }

bool SoundServerDaemon::stop() { return true; }

void SoundServerDaemon::close() {}
void PlayBell(uint32_t, uint32_t, uint32_t) {}
