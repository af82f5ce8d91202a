/*
 * Takes the server's audio PDUs one at a time, answers them through the request writer and hands
 * the audio to a playback backend. rdpsnd_start makes the backend; the format PDU then fills
 * clientFormats, into which later wave PDUs index. A wave comes either whole or split over two
 * PDUs, and both ways lead through SelectFormat to PlayWave, which may drop or decode the audio
 * before it is played. The state sits in one Sound object without a lock, so calls must not
 * overlap.
 */
#include "devices/SoundOutput.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "devices/ChannelTunnel.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "protocol/WQPRequestWriter.h"

namespace {

constexpr uint8_t kClose = 1, kWaveInfo = 2, kVolume = 3, kWaveConfirm = 5, kTraining = 6, kFormats = 7,
                  kQualityMode = 12, kWave2 = 13;

// While this is null, rdpsnd_start fails with 1359.
std::atomic<SoundBackendEntry> g_entry{nullptr};
Seam<SoundClockHooks> g_clock;

uint64_t SteadyMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Sound {
    // Null before a start and after rdpsnd_close. Format and training PDUs are still answered
    // then, while waves fail in SelectFormat.
    std::unique_ptr<SoundBackend> backend;
    bool loaded = false;
    // clientFormats is the part of serverFormats announced in the reply. A wave's format number is
    // an index into it, so its order must stay as it was sent.
    std::vector<AudioFormat> serverFormats, clientFormats;
    AudioCodec decoder{false};
    bool open = false;
    uint32_t formatIndex = 0;
    uint16_t wTimeStamp = 0;
    uint8_t cBlockNo = 0;
    // Length of a split wave's audio, counting the four bytes held in waveData.
    uint16_t expectedSize = 0;
    uint8_t waveData[4] = {};
    bool expectingWave = false;
    uint64_t arrival = 0;
    // When the current run of queued audio began, by NowMs; 0 means there is no run and the next
    // chunk starts one.
    uint32_t startTime = 0;
    // Bytes accepted since startTime, including those already played: QueueCheck takes off the
    // elapsed time instead of lowering this.
    uint64_t pending = 0;
    int32_t latency = -1;
    uint16_t qualityMode = 2;
    bool attached = true;
};

Sound& S() {
    static Sound sound;
    return sound;
}

uint64_t TickMs() {
    // The hooks are copied first, so the pointer tested is the pointer called even if they are
    // replaced meanwhile.
    const SoundClockHooks c = g_clock.get();
    return c.tickMs ? c.tickMs() : SteadyMs();
}

uint32_t NowMs() {
    const SoundClockHooks c = g_clock.get();
    // A counter of 30000000 at a frequency of 10000000 gives 3000 ms. The result is cut to 32
    // bits, which is enough because QueueCheck uses only unsigned differences.
    if (c.counter && c.frequency) return uint32_t(c.counter() * 1000 / c.frequency());
    return uint32_t(SteadyMs());
}

uint32_t Send(ChannelStream& pdu) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || ConnectionLost.load()) return 0;
    // The stream's position is taken as the PDU's length, so a caller that moves back to patch a
    // field must return to the end before sending.
    const uint32_t n = uint32_t(pdu.position());
    writer->sendProxyGetRdpdrData(TunnelSoundClientIndex.load(), pdu.data(), n, n, 0, 12, 0);
    return 0;
}

ChannelStream Pdu(uint8_t type, uint16_t bodySize) {
    ChannelStream pdu(4 + bodySize);
    pdu.u8(type).u8(0).u16(bodySize);
    return pdu;
}

uint32_t SendWaveConfirm(uint16_t timeStamp, uint8_t block) {
    ChannelStream pdu = Pdu(kWaveConfirm, 4);
    pdu.u16(timeStamp).u8(block).u8(0);
    return Send(pdu);
}

bool SelectFormat(Sound& s, uint32_t index) {
    // The device is kept open between waves of one format; reopening it would also restart the
    // queue count. The index is not checked here, so the caller must have compared it with
    // clientFormats.
    if (s.open && s.formatIndex == index) return true;
    if (s.backend) s.backend->Close();
    const AudioFormat& wanted = s.clientFormats[index];
    AudioFormat device;
    const bool direct = s.backend && s.backend->FormatSupported(wanted);
    if (direct) {
        device = wanted;
    } else if (!s.backend || !s.backend->DefaultFormat(wanted, &device)) {
        // With no direct support and no default from the backend, the fallback is 16-bit PCM at
        // the same rate and channel count: 2 channels at 44100 Hz give a block of 4 bytes and
        // 176400 bytes per second.
        device = wanted;
        device.wFormatTag = kWaveFormatPcm;
        device.wBitsPerSample = 16;
        device.nBlockAlign = uint16_t(device.nChannels * 2);
        device.nAvgBytesPerSec = device.nSamplesPerSec * device.nBlockAlign;
        device.data.clear();
    }
    LogPrint(LOG_DEBUG, "%s Opening device with format %s [backend %s]\n", "[static]",
             AudioFormatName(wanted.wFormatTag), AudioFormatName(device.wFormatTag));
    if (!s.backend || !s.backend->Open(device, s.latency)) return false;
    // PlayWave decodes only when the backend refuses the format, so the decoder is prepared in
    // just that case.
    if (!direct) s.decoder.Reset(wanted);
    s.open = true;
    s.formatIndex = index;
    // A newly opened device has an empty queue, and bytes counted at the old format's rate would
    // give wrong times.
    s.startTime = 0;
    s.pending = 0;
    return true;
}

// False when the chunk is dropped.
bool QueueCheck(Sound& s, uint32_t size, uint32_t bytesPerSecond) {
    // d is the chunk's playing time and p that of the whole run so far, both in milliseconds. The
    // caller must not pass a rate of 0.
    const uint32_t d = uint32_t(uint64_t(size) * 1000 / bytesPerSecond);
    const uint32_t p = uint32_t(s.pending * 1000 / bytesPerSecond);
    const uint32_t now = NowMs();
    if (s.startTime == 0) {
        s.startTime = now;
        s.pending = size;
        return true;
    }
    // Unsigned subtraction keeps the difference right when the 32-bit clock wraps. More than 10 ms
    // past the end of the run counts as an underrun, and a new run begins with this chunk.
    const uint32_t elapsed = now - s.startTime;
    if (elapsed > p + 10) {
        LogPrint(LOG_DEBUG, "%s Buffer underrun by %u ms\n", "[static]", elapsed - p);
        s.startTime = now;
        s.pending = size;
        return true;
    }
    // Still queued; none when the queue ran dry less than 10 ms ago.
    const uint32_t r = elapsed < p ? p - elapsed : 0;
    // With latency -1 this drops a chunk once the audio still queued lasts at least as long as the
    // chunk itself. For 100 ms chunks, one arriving at 5 ms finds r = 95, and 195 > 199 fails, so
    // it is kept; the next at 10 ms finds r = 190, and 290 > 199 drops it. A dropped chunk is not
    // added to pending.
    if (int64_t(r) + d > 2 * int64_t(d) + s.latency) {
        LogPrint(LOG_DEBUG, "%s Buffer overrun pending %u ms dropping %u ms\n", "[static]", r, d);
        return false;
    }
    s.pending += size;
    return true;
}

uint32_t PlayWave(Sound& s, const uint8_t* data, size_t available, uint32_t size) {
    if (available < size) return 24;
    if (s.formatIndex >= s.clientFormats.size()) return 1359;
    // The first confirm carries the server's own time stamp and goes out before the queue check,
    // so a dropped wave is confirmed too.
    const uint32_t error = SendWaveConfirm(s.wTimeStamp, s.cBlockNo);
    if (error) return error;
    LogPrint(LOG_DEBUG, "%s Wave: cBlockNo: %hhu wTimeStamp: %hu, size: %zd\n", "[static]", s.cBlockNo, s.wTimeStamp,
             size_t(size));
    const AudioFormat& format = s.clientFormats[s.formatIndex];
    bool play = true;
    const uint16_t tag = format.wFormatTag;
    if (s.backend && s.attached && (tag == 1 || tag == 2 || tag == 6 || tag == 7 || tag == 17)) {
        const uint32_t b = uint32_t(uint64_t(format.nChannels) * format.wBitsPerSample * format.nSamplesPerSec / 8);
        // A rate of 0 would divide by zero in QueueCheck, so such a format is played without the
        // check.
        if (b) play = QueueCheck(s, size, b);
    }
    int32_t latencyValue = 0;
    if (play && s.backend) {
        if (s.backend->FormatSupported(format)) {
            latencyValue = s.backend->Play(data, size);
        } else {
            std::vector<uint8_t> pcm;
            pcm.reserve(4096);
            const bool known = tag == kWaveFormatPcm || tag == kWaveFormatAdpcm || tag == kWaveFormatDviAdpcm;
            if (!known || !s.decoder.Decode(data, size, &pcm)) return 1359;
            latencyValue = s.backend->Play(pcm.data(), pcm.size());
        }
    }
    // Signed: the latency value -1 takes a millisecond off (a time before 0 wraps below 65535).
    const int64_t stamp = int64_t(TickMs() - s.arrival) + s.wTimeStamp + latencyValue;
    // The second confirm adds the time since arrival. For stamp 65530, 20 ms elapsed and latency
    // -1 the sum is 65549, sent as 14; a sum of -1 becomes 65534, because the inner remainder can
    // be negative.
    return SendWaveConfirm(uint16_t((stamp % 65535 + 65535) % 65535), s.cBlockNo);
}

uint32_t ServerFormats(Sound& s, WireReader& in) {
    s.serverFormats.clear();
    if (in.left() < 30) return 24;
    in.skip(14);
    const uint16_t count = in.u16();
    s.cBlockNo = in.u8();
    const uint16_t version = in.u16();
    in.skip(1);
    // Tested before the vector is sized, so a large count in a short PDU fails instead of
    // allocating: 100 bytes left allow at most 7 formats.
    if (count > in.left() / 14) return 24;
    std::vector<AudioFormat> formats(count);
    for (AudioFormat& f : formats)
        if (!ReadAudioFormat(in, &f)) return 24;
    s.serverFormats = formats;
    s.clientFormats.clear();
    // PCM is kept even if the backend refuses it, since SelectFormat and the decoder can convert
    // it.
    for (const AudioFormat& f : s.serverFormats)
        if (f.wFormatTag == kWaveFormatPcm || (s.backend && s.backend->FormatSupported(f)))
            s.clientFormats.push_back(f);
    LogPrint(LOG_DEBUG, "%s Server Audio Formats\n", "[static]");
    // The body size is not known yet, so 0 is written and patched below. Without formats the body
    // is 20 bytes and the position ends at 24.
    ChannelStream pdu = Pdu(kFormats, 0);
    const uint32_t volume = s.backend && s.backend->HasGetVolume() ? s.backend->GetVolume() : 0;
    pdu.u32(3).u32(volume).u32(0).u16(0).u16(uint16_t(s.clientFormats.size())).u8(0).u16(8).u8(0);
    for (const AudioFormat& f : s.clientFormats) WriteAudioFormat(pdu, f);
    const size_t body = pdu.position() - 4;
    pdu.setPosition(2);
    pdu.u16(uint16_t(body));
    // Back to the end, because Send would otherwise transmit only the first 4 bytes.
    pdu.setPosition(body + 4);
    LogPrint(LOG_DEBUG, "%s Client Audio Formats\n", "[static]");
    const uint32_t error = Send(pdu);
    if (error) return error;
    if (version >= 6) {
        ChannelStream quality = Pdu(kQualityMode, 4);
        quality.u16(s.qualityMode).u16(0);
        LogPrint(LOG_DEBUG, "%s QualityMode: %hu\n", "[static]", s.qualityMode);
        return Send(quality);
    }
    return 0;
}

}  // namespace

void SetSoundBackendEntry(SoundBackendEntry entry) { g_entry.store(entry); }
void SetSoundClockHooks(const SoundClockHooks& hooks) { g_clock.set(hooks); }

std::vector<AudioFormat> RdpsndClientFormats() { return S().clientFormats; }

uint32_t rdpsnd_start(const char*) {
    Sound& s = S();
    // A second start without a close first releases the old backend, so two never hold the device
    // together.
    if (s.loaded) rdpsnd_close();
    s.latency = -1;
    s.qualityMode = 2;
    s.attached = true;
    const SoundBackendEntry entry = g_entry.load();
    std::unique_ptr<SoundBackend> backend;
    const uint32_t error = entry ? entry(&backend) : 1359;
    if (error) {
        LogPrint(LOG_ERROR, "%s %s entry returns error %u\n", "[static]", "winmm", error);
        LogPrint(LOG_ERROR, "unable to load the %s subsystem plugin because of error %lu\n", "winmm",
                 (unsigned long)error);
        return error;
    }
    LogPrint(LOG_INFO, "%s Loaded %s backend for rdpsnd\n", "[static]", "winmm");
    if (!backend) {
        LogPrint(LOG_ERROR, "no sound device.\n");
        return 20;
    }
    s.backend = std::move(backend);
    s.loaded = true;
    return 0;
}

void rdpsnd_close() {
    Sound& s = S();
    if (s.backend) s.backend->Close();
    s.backend.reset();
    s.open = false;
    s.loaded = false;
}

uint32_t rdpsnd_dispatch_pdu(ChannelStream& pdu) {
    Sound& s = S();
    if (s.expectingWave) {
        // Cleared before the length test, so a short PDU ends the pair and the next one is read as
        // a header again.
        s.expectingWave = false;
        if (pdu.remaining() < 4) return 13;
        std::vector<uint8_t> wave(pdu.pointer(), pdu.pointer() + pdu.remaining());
        // The first four bytes of this PDU are filler; the real ones came in the WaveInfo PDU.
        memcpy(wave.data(), s.waveData, 4);
        return PlayWave(s, wave.data(), wave.size(), s.expectedSize);
    }
    WireReader in = pdu.reader();
    if (in.left() < 4) return 24;
    const uint8_t type = in.u8();
    in.skip(1);
    const uint16_t bodySize = in.u16();
    switch (type) {
        case kClose:
            LogPrint(LOG_DEBUG, s.open ? "%s Closing device\n" : "%s Device already closed\n", "[static]");
            return 0;
        case kWaveInfo:
        case kWave2: {
            if (in.left() < 12) return 24;
            s.wTimeStamp = in.u16();
            const uint16_t formatNo = in.u16();
            s.cBlockNo = in.u8();
            in.skip(3);
            if (formatNo >= s.clientFormats.size()) return 13;
            // Taken at the first PDU of a split wave, so the second confirm also counts the wait
            // for its audio.
            s.arrival = TickMs();
            const AudioFormat& f = s.clientFormats[formatNo];
            if (type == kWaveInfo) {
                memcpy(s.waveData, in.bytes(4), 4);
                // The 8 bytes before the audio do not count: a body size of 1032 means 1024 bytes
                // of audio, 4 here and 1020 after the filler.
                s.expectedSize = uint16_t(bodySize >= 8 ? bodySize - 8 : 0);
                LogPrint(LOG_DEBUG, "%s WaveInfo: cBlockNo: %hhu wFormatNo: %hu [%s]\n", "[static]", s.cBlockNo,
                         formatNo, AudioFormatName(f.wFormatTag));
                if (!SelectFormat(s, formatNo)) return 1359;
                // The next PDU is then taken as audio without looking at its type.
                s.expectingWave = true;
                return 0;
            }
            in.skip(4);
            LogPrint(LOG_DEBUG, "%s Wave2PDU: cBlockNo: %hhu wFormatNo: %hu [%s] , align=%hu\n", "[static]", s.cBlockNo,
                     formatNo, AudioFormatName(f.wFormatTag), f.nBlockAlign);
            if (!SelectFormat(s, formatNo)) return 1359;
            size_t left = 0;
            const uint8_t* rest = in.rest(&left);
            return PlayWave(s, rest, left, bodySize >= 12 ? uint32_t(bodySize - 12) : 0);
        }
        case kVolume: {
            const uint32_t volume = in.u32();
            if (!in.ok()) return 24;
            LogPrint(LOG_DEBUG, "%s Volume: 0x%08X\n", "[static]", volume);
            if (!s.backend || !s.backend->SetVolume(volume)) {
                LogPrint(LOG_ERROR, "%s error setting volume\n", "[static]");
                return 20;
            }
            return 0;
        }
        case kTraining: {
            const uint16_t stamp = in.u16();
            const uint16_t packSize = in.u16();
            if (!in.ok()) return 24;
            LogPrint(LOG_DEBUG, "%s Training Request: wTimeStamp: %hu wPackSize: %hu\n", "[static]", stamp, packSize);
            ChannelStream answer = Pdu(kTraining, 4);
            answer.u16(stamp).u16(packSize);
            const uint32_t error = Send(answer);
            LogPrint(LOG_DEBUG, "%s Training Response: wTimeStamp: %hu wPackSize: %hu\n", "[static]", stamp, packSize);
            return error;
        }
        case kFormats: return ServerFormats(s, in);
        default: LogPrint(LOG_ERROR, "%s unknown msgType %hhu\n", "[static]", type); return 0;
    }
}

void InstallSoundOutputChannel() {
    TunnelSoundHooks hooks;
    hooks.start = rdpsnd_start;
    hooks.dispatch = rdpsnd_dispatch_pdu;
    hooks.close = rdpsnd_close;
    SetTunnelSoundHooks(hooks);
}
