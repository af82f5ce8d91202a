// The session's audio: playback of the server's blocks and the bell, and microphone capture, under
// the names the session layer calls. Neutral header; Win32 implementation (winmm). Playback and
// capture run on the real-time thread; the audio window's handlers on the notifier thread.
#pragma once

#include <cstdint>

#include "media/AudioCapture.h"

// Plays one audio block of the server (Opus or raw PCM).
void PlayAudioBlock(const uint8_t* data, uint32_t length);
// Starts recording the stream (Opus-coded or raw), its blocks handed to `send`; nothing while a
// recording runs. Stops it.
void StartAudioCapture(uint32_t streamId, bool opus, AudioBlockSender send);
void StopAudioCapture();

// The notifier's hidden window that playback reports to (null when it is gone), and the window's
// handling of the completion messages of the bell and of a played block.
void SetAudioWindow(void* window);
void BellFinished();
void AudioBlockFinished();

// Stores the bell flags ("UseAudioDevice") and the Opus flag ("EnableOPUS") and prepares decoding;
// false only when the bell sound had to be loaded and could not be.
bool InitAudioOutput(int32_t bellFlags, int32_t opusFlag);
// The bell (pitch in Hz, duration in ms, volume in percent).
void PlayBell(uint32_t pitch, uint32_t duration, uint32_t volume);
