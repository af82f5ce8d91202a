// Sound output PDUs and audio input messages from the network, against a backend that plays
// and captures nothing. Each message is a flag byte (odd: sound output), a one-byte length and
// the bytes.
#include <cJSON.h>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devices/AudioInput.h"
#include "devices/SoundOutput.h"
#include "foundation/util/SettingsStore.h"

namespace {
// Feeds one input to two handlers: messages with an odd flag go straight to rdpsnd_dispatch_pdu,
// the others arrive as data on channel 1 of a dvcman that has the audio input plug-in loaded.
// Setup registers both backends and starts the sound side once per process, while the plug-in,
// manager and channel are built anew for each input. Sound state can therefore carry over from one
// input to the next.
struct Player : SoundBackend {
    bool FormatSupported(const AudioFormat& f) override { return f.wFormatTag == 1 && f.wBitsPerSample == 16; }
    bool Open(const AudioFormat&, int32_t) override { return true; }
    uint32_t GetVolume() override { return 0; }
    bool SetVolume(uint32_t) override { return true; }
    int32_t Play(const uint8_t*, size_t) override { return 0; }
    void Close() override {}
};
struct Recorder : CaptureBackend {
    bool FormatSupported(const AudioFormat& f) override { return f.wFormatTag == 1; }
    uint32_t SetFormat(const AudioFormat&, uint32_t) override { return 0; }
    uint32_t Open(AudioCaptured, void*) override { return 0; }
    uint32_t Close() override { return 0; }
};
bool Setup() {
    SetSoundBackendEntry([](std::unique_ptr<SoundBackend>* b) {
        b->reset(new Player);
        return 0u;
    });
    SetCaptureBackendEntry([](const std::string&, void*, std::unique_ptr<CaptureBackend>* b) {
        b->reset(new Recorder);
        return 0u;
    });
    InstallAudioInputChannel();
    SettingsStoreLoad(cJSON_Parse(R"({"DevicesAudioRecord": 1})"));
    return rdpsnd_start("") == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs Setup on the first call only; a failure is remembered, and later inputs then return at
    // once.
    static const bool ready = Setup();
    if (!ready) return 0;
    drdynvc_plugin plugin;
    dvcman manager(&plugin);
    plugin.manager = &manager;
    plugin.send = [](ChannelStream&) { return 0u; };
    manager.load(addin_argv_from_list("audin;"));
    manager.init();
    // The channel must exist before the loop, which addresses it by the same id 1.
    manager.channelNew(1, "AUDIO_INPUT");
    for (size_t at = 0; at + 2 <= size;) {
        const bool sound = data[at] & 1;
        const size_t n = data[at + 1];
        at += 2;
        // A length beyond the end is cut to what is left: for 5 bytes with length byte 10, take is
        // 3 and the loop ends.
        const size_t take = n < size - at ? n : size - at;
        ChannelStream pdu(data + at, take);
        if (sound)
            rdpsnd_dispatch_pdu(pdu);
        else
            manager.receiveChannelData(1, pdu);
        at += take;
    }
    return 0;
}
