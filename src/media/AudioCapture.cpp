/*
 * Turns recorded samples that arrive in chunks of any size into fixed 960-sample blocks and passes
 * them to the sender callback. The device calls AddSamples from its own thread; that buffers the
 * samples, cuts off whole blocks and routes each through the Opus or the raw path. The encoder and
 * its output buffer are made at the first Opus block and stay in use on the capture thread, so the
 * device has to be stopped before they are freed.
 */
#include "media/AudioCapture.h"

#include <opus/opus.h>

#include <cstdlib>
#include <cstring>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

bool MicrophoneRecordingAllowed() { return SettingsGetInt("DevicesAudioRecord", 1) != 0; }

std::unique_ptr<WQPRecordAudio> WQPRecordAudio::Create(uint32_t streamId, bool opus,
                                                       std::unique_ptr<AudioCaptureDevice> device,
                                                       AudioBlockSender send) {
    if (!MicrophoneRecordingAllowed()) return nullptr;
    return std::unique_ptr<WQPRecordAudio>(new WQPRecordAudio(streamId, opus, std::move(device), send));
}

WQPRecordAudio::WQPRecordAudio(uint32_t streamId, bool opus, std::unique_ptr<AudioCaptureDevice> device,
                               AudioBlockSender send)
    : streamId_(streamId), opus_(opus), device_(std::move(device)), send_(send) {}

WQPRecordAudio::~WQPRecordAudio() {
    // Stopping joins the capture thread, so no AddSamples call is using the encoder or the output
    // buffer when they are freed below.
    if (running_) Stop();
    if (encoder_) opus_encoder_destroy(encoder_);
    free(output_);
}

bool WQPRecordAudio::Start() {
    if (running_) return true;
    running_ = device_ && device_->start(*this);
    return running_;
}

void WQPRecordAudio::Stop() {
    running_ = false;
    if (device_) device_->stop();
}

void WQPRecordAudio::AddSamples(const int16_t* samples, size_t count) {
    accumulator_.insert(accumulator_.end(), samples, samples + count);
    size_t at = 0;
    // Chunks need not match the block size: from an empty accumulator, 480 samples send nothing
    // and the next 480 complete one block; a single call with 2,000 sends two blocks and leaves 80
    // for later.
    for (; accumulator_.size() - at >= kCaptureBlockSamples; at += kCaptureBlockSamples) {
        if (opus_)
            OpusEncodeAndSend(accumulator_.data() + at);
        else
            SendRaw(accumulator_.data() + at);
    }
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + long(at));
}

void WQPRecordAudio::SendRaw(const int16_t* samples) {
    uint8_t* block = static_cast<uint8_t*>(malloc(kCaptureBlockSamples * 2));
    if (!block) {
        LogPrint(0, "%s Failed to allocate memory for recording audio stream data.", "SendRaw");
        return;
    }
    memcpy(block, samples, kCaptureBlockSamples * 2);
    if (!send_(streamId_, kCaptureBlockSamples * 2, block)) {
        LogPrint(0, "%s Recording audio does not have a valid event notifier, cannot send audio stream.", "SendRaw");
        free(block);
    }
}

void WQPRecordAudio::OpusEncodeAndSend(const int16_t* samples) {
    if (!output_) output_ = static_cast<uint8_t*>(calloc(1, kCaptureOpusBytes));
    if (!output_) return;
    if (!encoder_) {
        const int32_t bitrate = SettingsGetInt("OpusBitrate", 64000);
        int error = 0;
        encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
        if (error != OPUS_OK || !encoder_) {
            LogPrint(0, "Opus encoder create err:%d\n", error);
            if (encoder_) opus_encoder_destroy(encoder_);
            encoder_ = nullptr;
            return;  // dropped; the next block tries again
        }
        // A refused bitrate is only logged; the encoder stays in use with the rate it already has.
        const int ctl = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate));
        if (ctl != OPUS_OK) LogPrint(0, "Opus encoder ctl err:%d\n", ctl);
    }
    const int n = opus_encode(encoder_, samples, int(kCaptureBlockSamples), output_, int(kCaptureOpusBytes));
    // After a failed encode or a failed send output_ stays allocated, and the next block
    // overwrites it; the destructor frees the last one.
    if (n <= 0) {
        LogPrint(0, "%s Failed to encode audio stream data.", "OpusEncodeAndSend");
        return;
    }
    // Taken by the writer on success; the next block gets a new buffer.
    send_(streamId_, uint32_t(n), output_);
}

int CaptureDeviceByPartialName(const std::vector<std::string>& names, const std::string& part) {
    if (part.empty()) return -1;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].find(part) != std::string::npos) return int(i);
    return -1;
}
