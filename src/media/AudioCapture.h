// Microphone capture for an audio input stream the server opened: `WQPRecordAudio` cuts the
// recorded samples into 20-ms blocks and sends each Opus-coded or as raw PCM; the device and the
// capture thread that feeds it are an `AudioCaptureDevice` (waveIn in the program).
// Neutral header. Threads: the real-time thread creates, starts, stops and deletes a recorder;
// AddSamples runs on the capture thread only. Failures are logged and the block dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OpusEncoder;
class WQPRecordAudio;

// Capture format: 48 kHz, 1 channel, 16 bits; blocks of 960 samples (20 ms).
constexpr uint32_t kCaptureBlockSamples = 960;
constexpr uint32_t kCaptureOpusBytes = 1500;

// Sends one block of the stream; on success the callee owns the block (malloc'd) and sets it to
// null. False when there is no request writer (the block stays the caller's).
using AudioBlockSender = bool (*)(uint32_t streamId, uint32_t length, uint8_t*& block);

// The device side of a recording: a capture thread that records and hands the samples to
// `WQPRecordAudio::AddSamples` on that thread.
class AudioCaptureDevice {
public:
    virtual ~AudioCaptureDevice() = default;
    // Starts the capture thread for the recorder; false when it cannot be started.
    virtual bool start(WQPRecordAudio& recorder) = 0;
    // Ends the recording and joins the capture thread (refused, false, on the capture thread).
    virtual bool stop() = 0;
};

// Whether the settings let the microphone be recorded: "DevicesAudioRecord" reads as 0 only when
// set to 0 (false, the number or a text that reads as 0); absent or of another type it allows.
// Any thread.
bool MicrophoneRecordingAllowed();

class WQPRecordAudio {
public:
    // A new recorder, or null when the settings turn recording off ("DevicesAudioRecord" 0).
    static std::unique_ptr<WQPRecordAudio> Create(uint32_t streamId, bool opus,
                                                  std::unique_ptr<AudioCaptureDevice> device, AudioBlockSender send);
    ~WQPRecordAudio();
    WQPRecordAudio(const WQPRecordAudio&) = delete;
    WQPRecordAudio& operator=(const WQPRecordAudio&) = delete;

    bool Start();
    void Stop();
    bool running() const { return running_; }

    // Appends recorded samples; sends every whole block of 960.
    void AddSamples(const int16_t* samples, size_t count);

private:
    WQPRecordAudio(uint32_t streamId, bool opus, std::unique_ptr<AudioCaptureDevice> device, AudioBlockSender send);
    void OpusEncodeAndSend(const int16_t* samples);
    void SendRaw(const int16_t* samples);

    uint32_t streamId_;
    bool opus_;
    std::unique_ptr<AudioCaptureDevice> device_;
    AudioBlockSender send_;
    bool running_ = false;
    OpusEncoder* encoder_ = nullptr;
    uint8_t* output_ = nullptr;  // the next Opus block (kCaptureOpusBytes)
    std::vector<int16_t> accumulator_;
};

// The waveIn device whose product name contains `part` (case-sensitive) among `names` (in device
// order): its index, or -1 (the default device) when `part` is empty or matches none.
int CaptureDeviceByPartialName(const std::vector<std::string>& names, const std::string& part);
