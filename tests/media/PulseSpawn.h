// Runs the host's pulseaudio for the test launcher of the sound server. Neutral header; portable.
#pragma once

// Translates the daemon's arguments, starts pulseaudio (ended by SIGTERM when this process dies)
// and waits for it; its exit status, or 127 when it could not be started.
int RunHostPulseAudio(int argc, char** argv);
