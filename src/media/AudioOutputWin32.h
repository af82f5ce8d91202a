// The Win32 pieces of audio playback that tests reach besides the session's calls
// (media/AudioServices.h). Win32 world; any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// A registry text (REG_SZ, REG_MULTI_SZ, or REG_EXPAND_SZ expanded to at most 259 characters);
// `valueName` null reads the key's default value. Empty when missing or of another type.
std::string ReadRegistryString(HKEY root, const char* key, const char* valueName);
// Reads a RIFF WAVE file: the format (WAVEFORMATEX with its extra bytes) and the sample bytes.
// False (both empty) when the file is missing, not a WAVE file, or damaged.
bool LoadWaveFile(const char* path, std::vector<uint8_t>& format, std::vector<uint8_t>& samples);

// The system beep of a bell that does not use the audio device. The program's member queues Beep
// on the system's worker pool; a test sets its own (and sets the defaults back).
struct BellBeepHooks {
    void (*beep)(uint32_t pitch, uint32_t duration) = nullptr;
};
void SetBellBeepHooks(const BellBeepHooks& hooks);
BellBeepHooks GetBellBeepHooks();
