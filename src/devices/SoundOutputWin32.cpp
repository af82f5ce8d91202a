// Win32: the waveOut playback backend of the sound output channel ("winmm").
#define NOMINMAX
#include <windows.h>
#include <mmsystem.h>

#include <cstring>
#include <memory>

#include "devices/SoundOutput.h"
#include "foundation/util/Log.h"

namespace {

WAVEFORMATEX PcmFormat(const AudioFormat& f) {
    WAVEFORMATEX wf = {};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = f.nChannels;
    wf.nSamplesPerSec = f.nSamplesPerSec;
    wf.wBitsPerSample = f.wBitsPerSample;
    // Block size and byte rate are worked out again rather than copied from f, so they agree with
    // the other fields: 2 channels of 16 bits give 4 bytes, and 44100 Hz then gives 176400 per
    // second.
    wf.nBlockAlign = WORD(f.nChannels * f.wBitsPerSample / 8);
    wf.nAvgBytesPerSec = f.nSamplesPerSec * wf.nBlockAlign;
    return wf;
}

// Each chunk is copied into its own heap block, queued with waveOutWrite and freed by a helper
// thread when the device reports it done. That thread lives from Open to Close. The lock keeps the
// header calls of the two threads apart.
class WaveOutBackend : public SoundBackend {
public:
    WaveOutBackend() { InitializeCriticalSection(&lock_); }
    ~WaveOutBackend() override {
        // The helper thread uses the lock, so it must have ended before the lock is deleted.
        Close();
        DeleteCriticalSection(&lock_);
    }
    bool FormatSupported(const AudioFormat& f) override {
        if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
        WAVEFORMATEX wf = PcmFormat(f);
        // The query flag only asks whether the format would open; no device is opened, so this
        // also works while one is playing.
        return waveOutOpen(nullptr, WAVE_MAPPER, &wf, 0, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
    }
    bool Open(const AudioFormat& f, int32_t latency) override {
        // The new format is not looked at when a device is open, so a change of format needs Close
        // first, as SelectFormat does.
        if (device_) return true;
        latency_ = latency;
        if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
        format_ = PcmFormat(f);
        // The thread comes before the device because waveOutOpen needs its id as the target of the
        // done messages.
        thread_ = CreateThread(nullptr, 0, DoneThread, this, 0, &threadId_);
        if (!thread_) {
            LogPrint(LOG_ERROR, "CreateThread failed: %u\n", unsigned(GetLastError()));
            return false;
        }
        // The thread's message queue exists before the device posts to it.
        while (!PostThreadMessageW(threadId_, WM_NULL, 0, 0)) Sleep(1);
        const MMRESULT rc = waveOutOpen(&device_, WAVE_MAPPER, &format_, DWORD_PTR(threadId_), 0, CALLBACK_THREAD);
        if (rc != MMSYSERR_NOERROR) {
            LogPrint(LOG_ERROR, "waveOutOpen failed: %u\n", unsigned(rc));
            device_ = nullptr;
            // A device that did not open sends no close message, so one is posted by hand;
            // otherwise the wait below would not end.
            PostThreadMessageW(threadId_, MM_WOM_CLOSE, 0, 0);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
            return false;
        }
        // Applies the volume last asked for, which may have been set while no device was open.
        const MMRESULT volume = waveOutSetVolume(device_, volume_);
        if (volume != MMSYSERR_NOERROR) {
            LogPrint(LOG_ERROR, "waveOutSetVolume failed: %u\n", unsigned(volume));
            return false;
        }
        return true;
    }
    uint32_t GetVolume() override {
        if (!device_) return 0xFFFFFFFF;
        DWORD volume = 0;
        const MMRESULT rc = waveOutGetVolume(device_, &volume);
        if (rc != MMSYSERR_NOERROR) {
            LogPrint(LOG_ERROR, "waveOutGetVolume failure: %u\n", unsigned(rc));
            return 0xFFFFFFFF;
        }
        return volume;
    }
    bool SetVolume(uint32_t volume) override {
        // Stored before the device test, so that a volume set early is not lost.
        volume_ = volume;
        if (!device_) return true;
        const MMRESULT rc = waveOutSetVolume(device_, volume);
        if (rc != MMSYSERR_NOERROR) {
            LogPrint(LOG_ERROR, "waveOutSetVolume failed: %u\n", unsigned(rc));
            return false;
        }
        return true;
    }
    int32_t Play(const uint8_t* data, size_t length) override {
        if (!device_ || length > 0xFFFFFFFFu) return 0;
        // Header and audio share one block, so one free releases both. The audio is copied because
        // the caller's buffer may be gone before the device has played it, and the zeroed header
        // gives waveOutPrepareHeader the clear flags it needs.
        auto* header = static_cast<WAVEHDR*>(calloc(1, sizeof(WAVEHDR) + length));
        if (!header) return 0;
        header->lpData = reinterpret_cast<LPSTR>(header + 1);
        header->dwBufferLength = DWORD(length);
        memcpy(header->lpData, data, length);
        EnterCriticalSection(&lock_);
        MMRESULT rc = waveOutPrepareHeader(device_, header, sizeof(WAVEHDR));
        if (rc != MMSYSERR_NOERROR) {
            LeaveCriticalSection(&lock_);
            LogPrint(LOG_ERROR, "waveOutPrepareHeader failure: %u\n", unsigned(rc));
            free(header);
            return 0;
        }
        // Once this succeeds the block belongs to the helper thread, which may free it at any
        // moment, so the header must not be touched afterwards.
        rc = waveOutWrite(device_, header, sizeof(WAVEHDR));
        if (rc != MMSYSERR_NOERROR) {
            waveOutUnprepareHeader(device_, header, sizeof(WAVEHDR));
            LeaveCriticalSection(&lock_);
            LogPrint(LOG_ERROR, "waveOutWrite failure: %u\n", unsigned(rc));
            free(header);
            return 0;
        }
        LeaveCriticalSection(&lock_);
        return latency_;
    }
    void Close() override {
        if (device_) {
            EnterCriticalSection(&lock_);
            // Reset hands back the queued buffers as done; waveOutClose refuses while any are
            // still playing. Closing then posts the message that ends the helper thread.
            MMRESULT rc = waveOutReset(device_);
            if (rc != MMSYSERR_NOERROR) LogPrint(LOG_ERROR, "waveOutReset failure: %u\n", unsigned(rc));
            rc = waveOutClose(device_);
            if (rc != MMSYSERR_NOERROR) LogPrint(LOG_ERROR, "waveOutClose failure: %u\n", unsigned(rc));
            LeaveCriticalSection(&lock_);
            device_ = nullptr;
        }
        if (thread_) {
            // Waited for outside the lock: the thread needs it to unprepare the remaining headers,
            // and holding it here would deadlock.
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }

private:
    // Frees finished headers until the device is closed.
    static DWORD WINAPI DoneThread(LPVOID argument) {
        auto* self = static_cast<WaveOutBackend*>(argument);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Messages arrive in order, so done messages posted before the close have been handled
            // and their blocks freed by now.
            if (message.message == MM_WOM_CLOSE) break;
            if (message.message != MM_WOM_DONE) continue;
            auto* header = reinterpret_cast<WAVEHDR*>(message.lParam);
            EnterCriticalSection(&self->lock_);
            // The device handle comes from the message, so the thread does not read device_, which
            // the other thread changes.
            waveOutUnprepareHeader(reinterpret_cast<HWAVEOUT>(message.wParam), header, sizeof(WAVEHDR));
            LeaveCriticalSection(&self->lock_);
            free(header);
        }
        return 0;
    }

    CRITICAL_SECTION lock_;
    HWAVEOUT device_ = nullptr;
    WAVEFORMATEX format_ = {};
    // Full volume on both channels, one in each 16-bit half.
    uint32_t volume_ = 0xFFFFFFFF;
    int32_t latency_ = -1;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
};

uint32_t rdpsnd_waveout_entry(std::unique_ptr<SoundBackend>* backend) {
    // Without a device *backend stays untouched, and rdpsnd_start passes the error on.
    if (waveOutGetNumDevs() == 0) {
        LogPrint(LOG_ERROR, "No sound playback device available!\n");
        return 4319;
    }
    backend->reset(new WaveOutBackend);
    return 0;
}

}  // namespace

void InstallSoundOutputWin32() {
    // The entry is set before the channel hooks, so a start arriving through them finds a backend
    // to make.
    SetSoundBackendEntry(rdpsnd_waveout_entry);
    InstallSoundOutputChannel();
}
