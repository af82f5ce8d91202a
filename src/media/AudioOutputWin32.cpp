// Audio playback and the bell on the waveOut device. The stream and the bell each open their own
// device handle: each has its own format and its own completion callback. Win32 world.
#define NOMINMAX
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "media/AudioOutput.h"
#include "media/AudioOutputWin32.h"
#include "media/AudioServices.h"

namespace {

// The notifier's hidden window: messages 1088 (a block played) and 1037 (the bell finished).
std::atomic<HWND> AudioWindow{nullptr};

// One queued block: the header, then the PCM bytes.
struct WaveBlock {
    // Must stay the first member: the callback gets a WAVEHDR pointer and casts it to the
    // WaveBlock that starts at the same address.
    WAVEHDR header;
    WaveBlock* nextDone;
    // Start of the PCM bytes; the real length comes from the size given to malloc, not from this
    // array bound.
    alignas(16) uint8_t data[1];
};

// Inverse of allocate: steps back from the PCM bytes to the block's start. It holds only for
// pointers that allocate returned.
WaveBlock* BlockOf(uint8_t* data) { return reinterpret_cast<WaveBlock*>(data - offsetof(WaveBlock, data)); }

// Played blocks, pushed by the device's callback (which may call no waveOut function) and
// unprepared and freed under the output's lock.
std::atomic<WaveBlock*> DoneBlocks{nullptr};

void PostToAudioWindow(UINT message) {
    // With no window set nothing is posted; played blocks then stay listed until the sink's next
    // open() reaps them.
    if (HWND window = AudioWindow.load()) PostMessageW(window, message, 0, 0);
}

void CALLBACK AudioBlockDone(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    if (message != WOM_DONE) return;
    WaveBlock* block = reinterpret_cast<WaveBlock*>(reinterpret_cast<WAVEHDR*>(param1));
    // Lock-free push: a failed compare_exchange_weak reloads head, and the loop links the block to
    // it again. The message is posted afterwards, so its receiver finds the block in the list.
    WaveBlock* head = DoneBlocks.load();
    do {
        block->nextDone = head;
    } while (!DoneBlocks.compare_exchange_weak(head, block));
    PostToAudioWindow(1088);
}

// A block's life runs from allocate through write to the device, then by way of the callback into
// DoneBlocks, and ends in reap, which unprepares and frees it. The device is opened on first use
// and kept open. DoneBlocks is shared with the callback and is atomic; device_ is plain and relies
// on the output's lock.
class WaveOutSink : public AudioSink {
public:
    bool open() override {
        // Every played block comes through here first, so finished blocks are freed even when
        // nobody handles the posted message.
        reap();
        if (device_) return true;
        // Two 16-bit channels make 4 bytes per frame, and 48,000 frames make 192,000 bytes per
        // second.
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        HWAVEOUT device = nullptr;
        if (waveOutOpen(&device, WAVE_MAPPER, &format, DWORD_PTR(&AudioBlockDone), 0, CALLBACK_FUNCTION) !=
            MMSYSERR_NOERROR)
            return false;
        device_ = device;
        return true;
    }
    uint8_t* allocate(uint32_t capacity) override {
        // Room for everything up to the data member plus the PCM. The memory is not zeroed, so
        // write clears the header before it fills it in.
        WaveBlock* block = static_cast<WaveBlock*>(malloc(offsetof(WaveBlock, data) + capacity));
        return block ? block->data : nullptr;
    }
    void write(uint8_t* data, uint32_t length) override {
        WaveBlock* block = BlockOf(data);
        memset(&block->header, 0, sizeof block->header);
        block->header.lpData = reinterpret_cast<LPSTR>(data);
        block->header.dwBufferLength = length;
        if (waveOutPrepareHeader(device_, &block->header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
            free(block);
            return;
        }
        if (waveOutWrite(device_, &block->header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
            // The header is still prepared after a failed write and has to be unprepared before
            // its memory goes away. No completion message will come for it, so reap would never
            // see it.
            waveOutUnprepareHeader(device_, &block->header, sizeof(WAVEHDR));
            free(block);
        }
    }
    void discard(uint8_t* data) override { free(BlockOf(data)); }

    // Unprepares and frees the played blocks.
    void reap() {
        // The exchange takes the whole list in one step; a block pushed after that waits for the
        // next reap.
        for (WaveBlock* block = DoneBlocks.exchange(nullptr); block;) {
            // Read before the free, because the link lies inside the block.
            WaveBlock* next = block->nextDone;
            waveOutUnprepareHeader(device_, &block->header, sizeof(WAVEHDR));
            free(block);
            block = next;
        }
    }

private:
    HWAVEOUT device_ = nullptr;
};

WaveOutSink& Sink() {
    static WaveOutSink sink;
    return sink;
}

AudioOutput& Output() {
    // Sink() finishes its construction before output does, so at exit the output is destroyed
    // first and its sink reference stays valid until then.
    static AudioOutput output(Sink());
    return output;
}

// --- the bell --------------------------------------------------------------------------------

struct BellState {
    std::vector<uint8_t> format;  // WAVEFORMATEX with its extra bytes
    // The queued header points straight into these bytes, so they must not be resized or replaced
    // while the bell is prepared.
    std::vector<uint8_t> samples;
    bool loaded = false;
    uint32_t durationMs = 0;
    bool stereoVolume = false;
    HWAVEOUT device = nullptr;
    WAVEHDR header = {};
    bool prepared = false;
    DWORD savedPitch = 0;
    DWORD savedVolume = 0;
    int32_t applied = 0;  // the bits 0x4 and 0x8 the sounding bell applied
};

BellState& Bell() {
    static BellState bell;
    return bell;
}

void CALLBACK BellSoundDone(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    // The device reports WOM_DONE once, after the last loop. The clean-up needs waveOut calls,
    // which are not allowed in this callback, so it is left to the receiver of the message.
    if (message == WOM_DONE) PostToAudioWindow(1037);
}

DWORD WINAPI BeepTask(void* context) {
    // Pitch sits in the high 32 bits and duration in the low ones: 800 Hz for 100 ms arrives as
    // 0x32000000064. This packing relies on 64-bit pointers.
    const uintptr_t packed = reinterpret_cast<uintptr_t>(context);
    Beep(DWORD(packed >> 32), DWORD(packed & 0xFFFFFFFF));
    return 0;
}

// Beep blocks for the whole duration: it runs on the worker pool, never on the caller's thread.
void QueueBeep(uint32_t pitch, uint32_t duration) {
    const uintptr_t packed = (uintptr_t(pitch) << 32) | duration;
    // The flag tells the pool that the task may block for long, so other work items are not held
    // up behind it.
    QueueUserWorkItem(&BeepTask, reinterpret_cast<void*>(packed), WT_EXECUTELONGFUNCTION);
}

Seam<BellBeepHooks> BeepSeam(BellBeepHooks{&QueueBeep});

}  // namespace

void SetBellBeepHooks(const BellBeepHooks& hooks) { BeepSeam.set(hooks); }
BellBeepHooks GetBellBeepHooks() { return BeepSeam.get(); }

// Reads a text value as UTF-8; a null valueName means the key's default value. A missing key, a
// failed read and a value of another type all give an empty string, so callers cannot tell these
// from an empty value.
std::string ReadRegistryString(HKEY root, const char* key, const char* valueName) {
    std::u16string wkey = Utf8ToWide(std::string(key));
    std::u16string wname = valueName ? Utf8ToWide(std::string(valueName)) : std::u16string();
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, WideStr(wkey), 0, KEY_READ, &handle) != ERROR_SUCCESS) return std::string();
    DWORD type = 0, size = 0;
    const wchar_t* name = valueName ? WideStr(wname) : nullptr;
    std::string result;
    // The first query fetches only the type and the size in bytes; the second reads the data.
    if (RegQueryValueExW(handle, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_MULTI_SZ || type == REG_EXPAND_SZ)) {
        // The size is in bytes and usually counts the terminator: "abc" takes 8 bytes, so 5 units
        // are allocated, the resize leaves 4, and stripping the trailing zeros leaves 3.
        std::u16string value(size / 2 + 1, u'\0');
        if (RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS) {
            value.resize(size / 2);
            while (!value.empty() && value.back() == u'\0') value.pop_back();
            if (type == REG_EXPAND_SZ) {
                char16_t expanded[260] = {};
                const DWORD n = ExpandEnvironmentStringsW(WideStr(value), reinterpret_cast<wchar_t*>(expanded), 260);
                // The returned count includes the terminator, and a count above 260 means the text
                // did not fit; the result is then empty, not cut short.
                value = n > 0 && n <= 260 ? std::u16string(expanded) : std::u16string();
            }
            result = WideToUtf8(value);
        }
    }
    RegCloseKey(handle);
    return result;
}

// Walks the RIFF chunks of a wave file, taking the format first and then the sample bytes. Each
// failed step breaks out to the shared end, which closes the file and empties both vectors, so a
// caller gets either a complete sound or none.
bool LoadWaveFile(const char* path, std::vector<uint8_t>& format, std::vector<uint8_t>& samples) {
    format.clear();
    samples.clear();
    std::u16string wpath = Utf8ToWide(std::string(path));
    HMMIO file = mmioOpenW(WideStr(wpath), nullptr, MMIO_READ | MMIO_ALLOCBUF);
    if (!file) return false;
    bool ok = false;
    MMCKINFO riff = {}, chunk = {};
    PCMWAVEFORMAT pcm = {};
    WORD extra = 0;
    do {
        if (mmioDescend(file, &riff, nullptr, 0) != MMSYSERR_NOERROR) break;
        if (riff.ckid != FOURCC_RIFF || riff.fccType != mmioFOURCC('W', 'A', 'V', 'E')) break;
        chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
        if (mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR || chunk.cksize < 16) break;
        if (mmioRead(file, reinterpret_cast<HPSTR>(&pcm), 16) != 16) break;
        // Plain PCM ends after the 16 bytes read above, and extra stays 0. Other formats carry a
        // 2-byte count of the extra bytes that follow.
        if (pcm.wf.wFormatTag != WAVE_FORMAT_PCM &&
            mmioRead(file, reinterpret_cast<HPSTR>(&extra), sizeof extra) != LONG(sizeof extra))
            break;
        // With 32 extra bytes this is 18 + 32 = 50 bytes: the fixed structure and, right behind
        // it, the format's own data.
        format.resize(sizeof(WAVEFORMATEX) + extra);
        WAVEFORMATEX* wf = reinterpret_cast<WAVEFORMATEX*>(format.data());
        memcpy(wf, &pcm, 16);
        wf->cbSize = extra;
        if (extra && mmioRead(file, reinterpret_cast<HPSTR>(wf + 1), extra) != LONG(extra)) break;
        // A format that plays no bytes per second gives no duration.
        if (wf->nAvgBytesPerSec == 0 || wf->nBlockAlign == 0) break;
        if (mmioAscend(file, &chunk, 0) != MMSYSERR_NOERROR) break;
        // The RIFF data starts with the 4-byte form type, so this goes back to the first chunk.
        // The search then finds the data chunk even when it stands before the format chunk.
        if (mmioSeek(file, LONG(riff.dwDataOffset + 4), SEEK_SET) == -1) break;
        chunk = {};
        chunk.ckid = mmioFOURCC('d', 'a', 't', 'a');
        if (mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR || chunk.cksize == 0) break;
        samples.resize(chunk.cksize);
        if (mmioRead(file, reinterpret_cast<HPSTR>(samples.data()), LONG(chunk.cksize)) != LONG(chunk.cksize)) break;
        ok = true;
    } while (false);
    mmioClose(file, 0);
    if (!ok) {
        format.clear();
        samples.clear();
    }
    return ok;
}

namespace {

// The scheme's default sound: false when any value is missing or the file cannot be read.
bool LoadBellSound(BellState& bell) {
    // The user's hive is tried first and the machine's hive second. The sound file is then looked
    // up under the same root that gave the scheme name.
    HKEY root = HKEY_CURRENT_USER;
    std::string scheme = ReadRegistryString(root, "AppEvents\\Schemes", nullptr);
    if (scheme.empty()) {
        root = HKEY_LOCAL_MACHINE;
        scheme = ReadRegistryString(root, "AppEvents\\Schemes", nullptr);
    }
    if (scheme.empty()) return false;
    std::string file = ReadRegistryString(root, ("AppEvents\\Schemes\\Apps\\.Default\\.Default\\" + scheme).c_str(),
                                          nullptr);
    if (file.empty()) return false;
    // A bare name such as ding.wav is taken from the Media folder under the system root; a value
    // with a backslash is used as a path unchanged.
    if (file.find('\\') == std::string::npos) {
        const std::string systemRoot = ReadRegistryString(
            HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot");
        if (systemRoot.empty()) return false;
        file = systemRoot + "\\Media\\" + file;
    }
    if (!LoadWaveFile(file.c_str(), bell.format, bell.samples)) return false;
    const WAVEFORMATEX* wf = reinterpret_cast<const WAVEFORMATEX*>(bell.format.data());
    // 88,200 bytes at 176,400 bytes per second give 500 ms. LoadWaveFile has refused a rate of
    // zero, so the division is defined; a sound shorter than 1 ms gives 0, which BellLoopCount
    // answers with one play.
    bell.durationMs = uint32_t(uint64_t(bell.samples.size()) * 1000 / wf->nAvgBytesPerSec);
    bell.loaded = true;
    return true;
}

}  // namespace

bool InitAudioOutput(int32_t bellFlags, int32_t opusFlag) {
    AudioOutput& output = Output();
    std::lock_guard<std::recursive_mutex> guard(output.lock());
    // configure takes the same lock again, which works because the mutex is recursive.
    output.configure(bellFlags, opusFlag);
    BellState& bell = Bell();
    if (bellFlags == 0 || bell.loaded) return true;
    // Without a device or a sound the bell flags become 0, and PlayBell stops at them. loaded
    // stays false, so a later call tries the load again.
    if (waveOutGetNumDevs() == 0 || !LoadBellSound(bell)) {
        output.setBellFlags(0);
        return false;
    }
    WAVEOUTCAPSW caps = {};
    if (waveOutGetDevCapsW(WAVE_MAPPER, &caps, sizeof caps) == MMSYSERR_NOERROR) {
        int32_t flags = output.bellFlags();
        if (!(caps.dwSupport & WAVECAPS_VOLUME)) flags &= ~kBellVolume;
        if (!(caps.dwSupport & WAVECAPS_PITCH)) flags &= ~kBellPitch;
        output.setBellFlags(flags);
        // Tells BellVolume whether to fill the right channel's half of the volume word.
        bell.stereoVolume = caps.wChannels > 1;
    }
    return true;
}

void PlayAudioBlock(const uint8_t* data, uint32_t length) { Output().play(data, length); }

void PlayBell(uint32_t pitch, uint32_t duration, uint32_t volume) {
    const int32_t useDevice = SettingsGetInt("UseAudioDevice", 0);
    if (useDevice == 0) {
        const BellBeepHooks hooks = BeepSeam.get();
        // The beep has no loudness, so the volume decides only whether it sounds: zero means
        // silence.
        if (volume != 0 && duration != 0 && hooks.beep) hooks.beep(pitch, duration);
        return;
    }
    InitAudioOutput(useDevice, SettingsGetInt("EnableOPUS", 1));
    AudioOutput& output = Output();
    std::lock_guard<std::recursive_mutex> guard(output.lock());
    BellState& bell = Bell();
    const int32_t flags = output.bellFlags();
    // takeBellReady stands last because it clears the mark; a bell that is turned off or has no
    // sound leaves the mark as it was.
    if (flags == 0 || !bell.loaded || !output.takeBellReady()) return;
    if (!bell.device) {
        HWAVEOUT device = nullptr;
        if (waveOutOpen(&device, WAVE_MAPPER, reinterpret_cast<WAVEFORMATEX*>(bell.format.data()),
                        DWORD_PTR(&BellSoundDone), 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
            return;
        // Opened with the sound's own format and kept for later bells; it is closed only when
        // preparing the header fails.
        bell.device = device;
    }
    bell.header = {};
    bell.header.lpData = reinterpret_cast<LPSTR>(bell.samples.data());
    bell.header.dwBufferLength = DWORD(bell.samples.size());
    // Both loop flags on one header make the device repeat this whole block, and dwLoops is the
    // total number of plays, not of extra repeats.
    bell.header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    bell.header.dwLoops = BellLoopCount(duration, bell.durationMs, flags);
    if (waveOutPrepareHeader(bell.device, &bell.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
        waveOutClose(bell.device);
        bell.device = nullptr;
        return;
    }
    // From here on BellFinished has something to undo; it does nothing while this is false.
    bell.prepared = true;
    bell.applied = 0;
    if ((flags & kBellPitch) && waveOutGetPitch(bell.device, &bell.savedPitch) == MMSYSERR_NOERROR) {
        // The multiplier has 16 fraction bits: 440 Hz gives 440 * 163 = 71,720, about 1.09 times
        // the normal rate, and about 402 Hz leaves the sound unchanged.
        waveOutSetPitch(bell.device, BellPitch(pitch));
        // Set only after the old value was read, so BellFinished never restores a value that was
        // not saved for this bell.
        bell.applied |= kBellPitch;
    }
    if ((flags & kBellVolume) && waveOutGetVolume(bell.device, &bell.savedVolume) == MMSYSERR_NOERROR) {
        waveOutSetVolume(bell.device, BellVolume(volume, bell.savedVolume, bell.stereoVolume));
        bell.applied |= kBellVolume;
    }
    // A refused write brings no completion message, so the clean-up runs right here, with the
    // recursive lock taken a second time.
    if (waveOutWrite(bell.device, &bell.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) BellFinished();
}

// Undoes what PlayBell set up: puts back the saved volume and pitch, releases the header and marks
// the bell as ready. The device stays open for the next bell. A second call for the same bell
// finds prepared false and changes nothing.
void BellFinished() {
    AudioOutput& output = Output();
    std::lock_guard<std::recursive_mutex> guard(output.lock());
    BellState& bell = Bell();
    if (!bell.prepared) return;
    if (bell.applied & kBellVolume) waveOutSetVolume(bell.device, bell.savedVolume);
    if (bell.applied & kBellPitch) waveOutSetPitch(bell.device, bell.savedPitch);
    bell.applied = 0;
    waveOutUnprepareHeader(bell.device, &bell.header, sizeof(WAVEHDR));
    bell.prepared = false;
    output.setBellReady();
}

void SetAudioWindow(void* window) { AudioWindow.store(static_cast<HWND>(window)); }

void AudioBlockFinished() {
    std::lock_guard<std::recursive_mutex> guard(Output().lock());
    // One call frees every block finished so far, so a later call for one of those blocks may find
    // the list empty and does nothing.
    Sink().reap();
}
