// Least form of the local sound server until it is built: no daemon is started (open succeeds,
// start reports that none runs).
#include "protocol/session/SessionServices.h"

SoundServerDaemon::~SoundServerDaemon() { close(); }

bool SoundServerDaemon::open(bool, int32_t) { return true; }

bool SoundServerDaemon::start() { return false; }

bool SoundServerDaemon::stop() { return true; }

void SoundServerDaemon::close() {}
