// Stands at the sound server's executable path in tests: runs Debian's pulseaudio with the
// arguments the client gives, its paths turned into host paths and the configuration's Windows
// output module swapped for a null sink, and lives exactly as long as it. Ending this process
// (as the client ends its daemon) ends pulseaudio. Win32 world.
#include <windows.h>

#include "PulseSpawn.h"
#include "foundation/util/ProcessEnd.h"

int main(int argc, char** argv) { EndProcess(RunHostPulseAudio(argc, argv)); }
