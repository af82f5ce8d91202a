/*
 * Connects the "audin" plug-in to a capture backend and runs the microphone side of the
 * AUDIO_INPUT channel. Server messages arrive in AudinChannel::OnDataReceived, which settles the
 * formats, then stops, sets up and restarts capture when the server opens the stream or changes
 * its format. Captured packets take another path: the backend calls audin_on_captured, which
 * forwards them as they are or encodes them, then sends them. The two paths share the plug-in's
 * current format, encoder and pass-through flag under sendLock. A backend entry and the add-in
 * table entries have to be installed before the plug-in can load a backend.
 */
#include "devices/AudioInput.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "devices/FreeRdpBridge.h"
#include "foundation/util/Log.h"
#include "media/AudioCapture.h"

namespace {

constexpr uint8_t kVersion = 1, kFormats = 2, kOpen = 3, kOpenReply = 4, kIncomingData = 5, kData = 6,
                  kFormatChange = 7;
constexpr uint32_t kClientVersion = 2;

// Null until SetCaptureBackendEntry stores an entry; LoadBackend fails with 1 while it is null.
std::atomic<CaptureBackendEntry> g_entry{nullptr};

struct AudinPlugin;

// One server connection. It points to the plug-in and the channel without owning them.
struct AudinChannel : DvcChannelCallback {
    AudinPlugin* plugin = nullptr;
    dvcman_channel* channel = nullptr;
    // The accepted formats in the order they were sent back. The server's format indexes count in
    // this list, not in the longer one it offered, so the order must match the reply.
    std::vector<AudioFormat> formats;
    uint32_t OnDataReceived(ChannelStream& data) override;
    void OnClose() override;
};

struct AudinPlugin : DvcPlugin, DvcListenerCallback {
    ~AudinPlugin() override {
        // Members are destroyed after the destructor's body, so without this explicit reset the
        // backend would still be alive when the context is freed.
        backend.reset();  // its capture thread reports to the context
        FreeRdpChannelContextFree(context);
    }
    bool initialised = false;
    // Limits from the add-in arguments, filled by ParseArgs. A zero field sets no limit.
    AudioFormat fixed;
    void* context = FreeRdpChannelContextNew();  // the backend's capture errors
    std::unique_ptr<CaptureBackend> backend;
    std::string subsystem, device;
    // The outgoing data packet, reused for each captured buffer and touched under sendLock.
    ChannelStream data{4096};
    std::atomic<bool> attached{true};
    // `format`, `passThrough` and `encoder` change only while capture is stopped, under sendLock,
    // which the capture callback holds while it reads them.
    bool hasFormat = false;
    AudioFormat format;
    bool passThrough = false;  // the backend captures `format` itself, decided at capture start
    AudioCodec encoder{true};  // set to `format` while capture runs
    // Kept from the Open message because a later format change carries only an index, yet capture
    // restarts with this packet size.
    uint32_t framesPerPacket = 0;
    uint32_t serverVersion = 0;
    std::mutex sendLock;

    uint32_t Initialize(dvcman* manager) override {
        if (initialised) {
            LogPrint(LOG_ERROR, "[%s] channel initialized twice, aborting\n", "AUDIO_INPUT");
            return 13;
        }
        const uint32_t error = manager->createListener("AUDIO_INPUT", 0, this, nullptr);
        // Set only once the listener exists, so a failed attempt can be repeated while a second
        // successful one cannot.
        if (!error) initialised = true;
        return error;
    }
    uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t*, bool*,
                                    std::unique_ptr<DvcChannelCallback>* callback) override {
        auto made = std::make_unique<AudinChannel>();
        made->plugin = this;
        made->channel = channel;
        *callback = std::move(made);
        return 0;
    }
    uint32_t Terminated() override {
        if (backend) backend->Close();
        return 0;
    }
};

// Sends the bytes before the stream's position, so the position must stand at the end of the
// message.
uint32_t Write(AudinChannel* c, const ChannelStream& s) { return c->channel->Write(uint32_t(s.position()), s.data()); }

uint32_t SendFormatChange(AudinChannel* c, uint32_t index) {
    ChannelStream s(5);
    s.u8(kFormatChange).u32(index);
    return Write(c, s);
}

uint32_t SendIncomingData(AudinChannel* c) {
    ChannelStream s(1);
    s.u8(kIncomingData);
    return Write(c, s);
}

// Zero fields in `fixed` match everything: with only nChannels fixed at 1, mono at 44100 Hz passes
// in whatever tag, and stereo is refused.
bool Matches(const AudioFormat& fixed, const AudioFormat& f) {
    return (!fixed.wFormatTag || fixed.wFormatTag == f.wFormatTag) &&
           (!fixed.nChannels || fixed.nChannels == f.nChannels) &&
           (!fixed.nSamplesPerSec || fixed.nSamplesPerSec == f.nSamplesPerSec);
}

uint32_t audin_on_captured(const AudioFormat& captured, const uint8_t* bytes, size_t size, void* user) {
    auto* c = static_cast<AudinChannel*>(user);
    if (!c || !c->plugin) return 7;
    AudinPlugin* p = c->plugin;
    if (!p->attached.load()) return 0;
    // Held until the packet is written, because the shared packet buffer and the current format
    // must not change halfway through.
    std::lock_guard<std::mutex> guard(p->sendLock);
    ChannelStream& s = p->data;
    s.clear();
    s.u8(kData);
    const AudioFormat& current = p->format;
    // A field the backend leaves at zero counts as equal. Pass-through needs this match as well as
    // the flag: a backend may deliver mono for a stereo format, and such a packet has to go
    // through the encoder.
    const bool same = (!captured.wFormatTag || captured.wFormatTag == current.wFormatTag) &&
                      (!captured.nChannels || captured.nChannels == current.nChannels) &&
                      (!captured.nSamplesPerSec || captured.nSamplesPerSec == current.nSamplesPerSec) &&
                      (!captured.wBitsPerSample || captured.wBitsPerSample == current.wBitsPerSample);
    if (same && p->passThrough) {
        s.bytes(bytes, size);
    } else {
        std::vector<uint8_t> encoded;
        if (!p->encoder.Encode(captured, bytes, size, &encoded)) return 1359;
        s.bytes(encoded.data(), encoded.size());
    }
    // Only the message id is in the packet, as when the encoder produced no bytes; nothing is sent
    // and the call succeeds.
    if (s.position() <= 1) return 0;
    // The level is tested first so that the format text is not built for each packet when tracing
    // is off.
    if (LogLevel.load() >= LOG_TRACE)
        LogPrint(LOG_TRACE, "%s [%zd/%zd]\n", AudioFormatText(current).c_str(), size, s.position() - 1);
    // The one-byte announcement goes before the data, and if it fails the data is not sent.
    if (SendIncomingData(c) || Write(c, s)) {
        LogPrint(LOG_ERROR, "audin_send_incoming_data_pdu failed!\n");
        return 1359;
    }
    return 0;
}

// Capture is stopped: makes formats[index] the current format.
void SetCurrentFormat(AudinChannel* c, uint32_t index) {
    AudinPlugin* p = c->plugin;
    std::lock_guard<std::mutex> guard(p->sendLock);
    // The index is not checked here; both callers compare it with formats.size() first.
    p->format = c->formats[index];
    p->hasFormat = true;
}

// Picks the device format, prepares the encoder and opens the backend. The device captures the
// negotiated format itself if it can, otherwise 16-bit PCM that the encoder converts. Capture must
// already be stopped, and the callers turn false into error 1359.
bool StartCapture(AudinChannel* c) {
    AudinPlugin* p = c->plugin;
    if (!p->backend) return false;
    // The microphone is not recorded when the settings turn recording off.
    if (!MicrophoneRecordingAllowed()) {
        LogPrint(LOG_WARN, "audin: recording is not allowed\n");
        return false;
    }
    AudioFormat device = p->format;
    const bool passThrough = p->backend->FormatSupported(device);
    if (!passThrough) {
        AudioFormat pcm = device;
        pcm.wFormatTag = kWaveFormatPcm;
        pcm.wBitsPerSample = 16;
        // Two bytes per sample, so stereo gives a block of 4. The negotiated codec's block size
        // and extra bytes do not apply to PCM.
        pcm.nBlockAlign = uint16_t(pcm.nChannels * 2);
        pcm.data.clear();
        bool found = false;
        // Zero stands for the negotiated rate, which is tried first; the others follow from high
        // to low. For an 8000 Hz mono codec the tries are PCM at 8000, then 96000 and so on until
        // the backend accepts one.
        for (uint32_t rate : {0u, 96000u, 48000u, 44100u, 22050u}) {
            AudioFormat tried = pcm;
            if (rate) tried.nSamplesPerSec = rate;
            // Recomputed for each try: 48000 Hz with a block of 2 gives 96000 bytes per second.
            tried.nAvgBytesPerSec = tried.nSamplesPerSec * tried.nBlockAlign;
            if (p->backend->FormatSupported(tried)) {
                device = tried;
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    LogPrint(LOG_DEBUG, "microphone uses %s codec\n", AudioFormatName(device.wFormatTag));
    uint32_t error = p->backend->SetFormat(device, p->framesPerPacket);
    if (error) {
        LogPrint(LOG_ERROR, "SetFormat failed with errorcode %u\n", error);
        return false;
    }
    {
        // Done before Open, since the callback can run as soon as capture starts and reads both.
        std::lock_guard<std::mutex> guard(p->sendLock);
        p->passThrough = passThrough;
        // The encoder is set up even for pass-through, because a packet that differs from the
        // negotiated format still goes through it.
        p->encoder.Reset(p->format);
    }
    // The backend keeps the channel as a bare pointer for its callback, so capture has to stop
    // before the channel goes away.
    error = p->backend->Open(audin_on_captured, c);
    if (error) {
        LogPrint(LOG_ERROR, "Open failed with errorcode %u\n", error);
        return false;
    }
    return true;
}

// Filters the server's list and sends back the accepted part. A list cut short, or a failed send,
// leaves no formats, so later indexes are refused.
uint32_t ReceiveFormats(AudinChannel* c, WireReader& in) {
    AudinPlugin* p = c->plugin;
    const uint32_t count = in.u32();
    in.skip(4);
    if (!in.ok()) return 13;
    LogPrint(LOG_DEBUG, "NumFormats %u\n", count);
    // The count comes from the server and drives the loop below, so it is bounded before use.
    if (count < 1 || count > 1000) {
        LogPrint(LOG_ERROR, "bad NumFormats %u\n", count);
        return 13;
    }
    c->formats.clear();
    ChannelStream reply(256);
    // Count and size are written as zeros here and filled in once the list is complete.
    reply.u8(kFormats).u32(0).u32(0);
    for (uint32_t i = 0; i < count; ++i) {
        AudioFormat f;
        if (!ReadAudioFormat(in, &f)) {
            c->formats.clear();
            return 13;
        }
        LogPrint(LOG_DEBUG, "%s\n", AudioFormatText(f).c_str());
        if (!Matches(p->fixed, f)) continue;
        // PCM is accepted without asking the backend, as StartCapture can look for another capture
        // rate and convert. Other tags stay only if the backend captures them directly.
        if (f.wFormatTag != kWaveFormatPcm && !(p->backend && p->backend->FormatSupported(f))) continue;
        c->formats.push_back(f);
        WriteAudioFormat(reply, f);
    }
    if (SendIncomingData(c)) {
        LogPrint(LOG_ERROR, "audin_send_incoming_data_pdu failed!\n");
        c->formats.clear();
        return 1359;
    }
    const size_t end = reply.position();
    // Goes back to just after the id byte. The size covers the whole message: 9 bytes with no
    // formats, 27 with one that has no extra bytes.
    reply.setPosition(1);
    reply.u32(uint32_t(c->formats.size())).u32(uint32_t(end));
    // Back to the end, or Write would send only the first 9 bytes.
    reply.setPosition(end);
    const uint32_t error = Write(c, reply);
    if (error) c->formats.clear();
    return error;
}

// Handles one message, chosen by its first byte. Fields are read first and in.ok() tested after,
// so a message that is too short returns 13 before its values are used.
uint32_t AudinChannel::OnDataReceived(ChannelStream& stream) {
    if (!plugin) return 1359;
    WireReader in = stream.reader();
    if (in.left() == 0) return 232;
    const uint8_t id = in.u8();
    LogPrint(LOG_DEBUG, "MessageId=0x%02hhx\n", id);
    switch (id) {
        case kVersion: {
            const uint32_t version = in.u32();
            if (!in.ok()) return 13;
            LogPrint(LOG_DEBUG, "ServerVersion=%u, ClientVersion=%u\n", version, kClientVersion);
            // A server version above 2 gets no answer, though the call returns success; 2 or lower
            // is answered with 2.
            if (version > kClientVersion) {
                LogPrint(LOG_WARN, "Incompatible channel version server=%u, client supports version=%u\n", version,
                         kClientVersion);
                return 0;
            }
            plugin->serverVersion = version;
            ChannelStream s(5);
            s.u8(kVersion).u32(kClientVersion);
            return Write(this, s);
        }
        case kFormats: return ReceiveFormats(this, in);
        case kOpen: {
            const uint32_t frames = in.u32();
            const uint32_t index = in.u32();
            if (!in.ok()) return 13;
            LogPrint(LOG_DEBUG, "FramesPerPacket=%u initialFormat=%u\n", frames, index);
            plugin->framesPerPacket = frames;
            if (index >= formats.size()) {
                LogPrint(LOG_ERROR, "invalid format index %u (total %d)\n", index, int(formats.size()));
                return 13;
            }
            // A second Open restarts capture: the running one stops first.
            if (plugin->backend) plugin->backend->Close();
            SetCurrentFormat(this, index);
            if (!StartCapture(this)) return 1359;
            // The server hears of the format only once capture has started, and the open reply
            // follows last.
            if (SendFormatChange(this, index)) {
                LogPrint(LOG_ERROR, "audin_send_format_change_pdu failed!\n");
                return 1359;
            }
            ChannelStream reply(5);
            reply.u8(kOpenReply).u32(0);
            const uint32_t error = Write(this, reply);
            if (error) LogPrint(LOG_ERROR, "audin_send_open_reply_pdu failed!\n");
            return error;
        }
        case kFormatChange: {
            const uint32_t index = in.u32();
            if (!in.ok()) return 13;
            LogPrint(LOG_DEBUG, "NewFormat=%u\n", index);
            if (index >= formats.size()) {
                LogPrint(LOG_ERROR, "invalid format index %u (total %d)\n", index, int(formats.size()));
                return 13;
            }
            // Capture stops before the format it encodes to changes.
            if (plugin->backend) {
                const uint32_t error = plugin->backend->Close();
                if (error) {
                    LogPrint(LOG_ERROR, "Close failed with errorcode %u\n", error);
                    // The old format stays current when capture could not be stopped.
                    return error;
                }
            }
            SetCurrentFormat(this, index);
            if (!StartCapture(this)) return 1359;
            const uint32_t error = SendFormatChange(this, index);
            if (error) LogPrint(LOG_ERROR, "audin_send_format_change_pdu failed!\n");
            return error;
        }
        default: LogPrint(LOG_ERROR, "unknown MessageId=0x%02hhx\n", id); return 13;
    }
}

// Stops capture before the format list is emptied, as the callback works with this channel.
void AudinChannel::OnClose() {
    if (plugin && plugin->backend) {
        const uint32_t error = plugin->backend->Close();
        if (error) LogPrint(LOG_ERROR, "Close failed with errorcode %u\n", error);
    }
    if (plugin) plugin->hasFormat = false;
    formats.clear();
}

// name:value arguments after the add-in's name.
bool ParseArgs(AudinPlugin* p, const std::vector<std::string>& args) {
    // Each argument splits at its first colon: "rate:44100" gives "rate" and "44100", and further
    // colons stay in the value. Unknown names or a missing colon fail the whole load.
    for (size_t i = 1; i < args.size(); ++i) {
        const size_t colon = args[i].find(':');
        if (colon == std::string::npos) return false;
        const std::string name = args[i].substr(0, colon), value = args[i].substr(colon + 1);
        char* end = nullptr;
        if (name == "sys") {
            p->subsystem = value;
        } else if (name == "dev") {
            p->device = value;
        } else if (name == "format" || name == "channel") {
            // Base 0 accepts decimal and hexadecimal, so "0x11" and "17" give the same tag. Values
            // above 65535 would not fit the 16-bit fields.
            const unsigned long v = strtoul(value.c_str(), &end, 0);
            if (value.empty() || *end || v > 65535) return false;
            (name == "format" ? p->fixed.wFormatTag : p->fixed.nChannels) = uint16_t(v);
        } else if (name == "rate") {
            const long v = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end) return false;
            p->fixed.nSamplesPerSec = uint32_t(v);
        } else {
            return false;
        }
    }
    return true;
}

uint32_t LoadBackend(AudinPlugin* p, const std::string& subsystem) {
    const AddinEntry entry = LoadChannelAddinEntry("audin", subsystem, "", 0);
    const CaptureBackendEntry make = g_entry.load();
    // The table entry only shows that the subsystem is known; the backend itself comes from the
    // installed entry.
    if (!entry.subsystem || !make) {
        LogPrint(LOG_ERROR, "freerdp_load_channel_addin_entry did not return any function pointers for %s \n",
                 subsystem.c_str());
        return 1;
    }
    // The entry gives the plug-in its one backend.
    const uint32_t error = make(p->device.empty() ? "default" : p->device, p->context, &p->backend);
    if (p->backend) LogPrint(LOG_DEBUG, "device registered.\n");
    if (error) {
        LogPrint(LOG_ERROR, "%s entry returned error %u.\n", subsystem.c_str(), error);
        return error;
    }
    LogPrint(LOG_INFO, "Loaded %s backend for audin\n", subsystem.c_str());
    return 0;
}

// Gives "winmm" a non-null table entry. LoadBackend tests the pointer and does not call it.
uint32_t WinmmSubsystem(void*) { return 0; }

}  // namespace

void SetCaptureBackendEntry(CaptureBackendEntry entry) { g_entry.store(entry); }

// Loads the plug-in once. A subsystem named in the arguments must load or its error is returned,
// while a failure of the default "winmm" is only logged.
uint32_t audin_plugin_entry(DvcEntryPoints& points) {
    if (points.GetPlugin("audin")) return 1;
    auto plugin = std::make_unique<AudinPlugin>();
    if (!ParseArgs(plugin.get(), points.GetPluginData())) return 20;
    if (!plugin->subsystem.empty()) {
        const uint32_t error = LoadBackend(plugin.get(), plugin->subsystem);
        if (error) {
            LogPrint(LOG_ERROR, "Unable to load microphone redirection subsystem %s because of error %u\n",
                     plugin->subsystem.c_str(), error);
            return error;
        }
    } else {
        const uint32_t error = LoadBackend(plugin.get(), "winmm");
        if (error) LogPrint(LOG_ERROR, "audin_load_device_plugin %s failed with error %u!\n", "winmm", error);
    }
    // Without a backend nothing is registered, yet the result is 0, so a missing microphone does
    // not count as a load error.
    if (!plugin->backend) {
        LogPrint(LOG_ERROR, "No microphone device could be found.\n");
        return 0;
    }
    return points.RegisterPlugin("audin", std::move(plugin));
}

// The entry with the empty subsystem creates the plug-in; the "winmm" one answers the lookup in
// LoadBackend.
void InstallAudioInputChannel() {
    SetChannelAddinEntry("audin", "", AddinEntry{audin_plugin_entry, nullptr, nullptr});
    SetChannelAddinEntry("audin", "winmm", AddinEntry{nullptr, nullptr, WinmmSubsystem});
}
