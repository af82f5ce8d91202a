// Win32: the waveIn capture backend of the audio input channel ("winmm").
#define NOMINMAX
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/AudioInput.h"
#include "devices/FreeRdpBridge.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"

namespace {

constexpr DWORD kDefaultCommunication = 0x0010;  // WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE

// The byte rate is computed, not copied: a block of 2 at 44100 Hz gives 88200. cbSize stays 0,
// which suits PCM.
WAVEFORMATEX ToWave(const AudioFormat& f) {
    WAVEFORMATEX wf = {};
    wf.wFormatTag = f.wFormatTag;
    wf.nChannels = f.nChannels;
    wf.nSamplesPerSec = f.nSamplesPerSec;
    wf.wBitsPerSample = f.wBitsPerSample;
    wf.nBlockAlign = f.nBlockAlign;
    wf.nAvgBytesPerSec = f.nBlockAlign * f.nSamplesPerSec;
    return wf;
}

bool CanCapture(const WAVEFORMATEX& wf) {
    WAVEINCAPSW caps = {};
    if (waveInGetDevCapsW(WAVE_MAPPER, &caps, sizeof caps) != MMSYSERR_NOERROR) return false;
    // In dwFormats the mono flags are even bits and the stereo flags odd ones, so each mask asks
    // whether the device lists at least one such format with that channel count.
    if (wf.nChannels == 1 && !(caps.dwFormats & 0x00050555)) return false;
    if (wf.nChannels == 2 && !(caps.dwFormats & 0x000A0AAA)) return false;
    if (wf.nChannels != 1 && wf.nChannels != 2) return false;
    // A query only: no device is opened, which is why the handle pointer may be null.
    return waveInOpen(nullptr, WAVE_MAPPER, &wf, 0, 0, WAVE_FORMAT_QUERY | kDefaultCommunication) == MMSYSERR_NOERROR;
}

// Captures PCM through waveIn. FormatSupported collects usable formats, SetFormat selects one of
// them, and Open starts a thread that owns the device until Close signals it. Buffers reach the
// receiver through WaveInProc.
class WaveInBackend : public CaptureBackend {
public:
    explicit WaveInBackend(void* context) : context_(context) {}
    // The thread uses this object, so it has to end before the members go.
    ~WaveInBackend() override { Close(); }
    // Besides answering, this adds the format to the list SetFormat searches, so a format must be
    // asked about here before it can be set.
    bool FormatSupported(const AudioFormat& f) override {
        if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
        const WAVEFORMATEX wf = ToWave(f);
        if (!CanCapture(wf)) return false;
        // Listed once: the channel asks again for every Formats and every capture start.
        const bool listed = std::any_of(formats_.begin(), formats_.end(), [&wf](const WAVEFORMATEX& known) {
            return known.wFormatTag == wf.wFormatTag && known.nChannels == wf.nChannels &&
                   known.nSamplesPerSec == wf.nSamplesPerSec && known.wBitsPerSample == wf.wBitsPerSample &&
                   known.nBlockAlign == wf.nBlockAlign;
        });
        if (!listed) formats_.push_back(wf);
        return true;
    }
    uint32_t SetFormat(const AudioFormat& f, uint32_t framesPerPacket) override {
        framesPerPacket_ = framesPerPacket;
        for (WAVEFORMATEX& wf : formats_) {
            if (wf.wFormatTag != f.wFormatTag || wf.nChannels != f.nChannels || wf.wBitsPerSample != f.wBitsPerSample ||
                wf.nSamplesPerSec != f.nSamplesPerSec)
                continue;
            // Capture is mono with 2-byte blocks whatever was asked: stereo at 48000 Hz goes from
            // a block of 4 and 192000 bytes per second to 2 and 96000. The listed entry itself
            // changes, so a stereo request matches again only after another FormatSupported call,
            // which the channel makes before each SetFormat.
            wf.nChannels = 1;
            if (wf.nBlockAlign != 2) {
                wf.nBlockAlign = 2;
                wf.nAvgBytesPerSec = 2 * wf.nSamplesPerSec;
            }
            // Asked again because the mono form may differ from the one already checked.
            if (!CanCapture(wf)) return 87;
            selected_ = wf;
            return 0;
        }
        return 87;
    }
    // Returns 0 once the thread exists. Opening the device happens on that thread, so its failure
    // shows up in the channel context and not in this result.
    uint32_t Open(AudioCaptured receive, void* user) override {
        // Stored before the thread starts, since the wave callback reads them.
        receive_ = receive;
        user_ = user;
        // Manual reset: the event stays set, so both the waiting thread and later wave callbacks
        // see it.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!stop_) {
            LogPrint(LOG_ERROR, "CreateEvent failed!\n");
            return 1359;
        }
        thread_ = CreateThread(nullptr, 0, CaptureThread, this, 0, nullptr);
        if (!thread_) {
            LogPrint(LOG_ERROR, "CreateThread failed!\n");
            CloseHandle(stop_);
            stop_ = nullptr;
            return 1359;
        }
        return 0;
    }
    uint32_t Close() override {
        // No thread means nothing is open, so repeated calls and the destructor's call are
        // harmless.
        if (!thread_) return 0;
        SetEvent(stop_);
        uint32_t error = 0;
        // Waits for the thread to release the device, which includes its half-second pause, so
        // stopping a running capture is not immediate. The handles and the receiver are cleared
        // only afterwards.
        if (WaitForSingleObject(thread_, INFINITE) == WAIT_FAILED) {
            error = GetLastError();
            LogPrint(LOG_ERROR, "WaitForSingleObject failed with error %u!\n", error);
        }
        CloseHandle(thread_);
        CloseHandle(stop_);
        thread_ = stop_ = nullptr;
        receive_ = nullptr;
        return error;
    }

private:
    // A wave call that failed: logged and recorded in the channel context.
    void Report(const char* call, MMRESULT rc) {
        WCHAR text[MAXERRORLENGTH] = {};
        waveInGetErrorTextW(rc, text, MAXERRORLENGTH);
        char message[400];
        snprintf(message, sizeof message, "%s failed. %u [%s]", call, unsigned(rc),
                 WideToUtf8(text, WideLen(text)).c_str());
        LogPrint(LOG_DEBUG, "%s\n", message);
        const std::string recorded = std::string("audin_winmm_thread_func reported an error '") + message + "'";
        FreeRdpSetChannelError(context_, 1359, recorded.c_str());
    }

    // Passes a filled buffer to the receiver and queues it again, so the four buffers keep
    // circulating while capture runs.
    static void CALLBACK WaveInProc(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
        auto* self = reinterpret_cast<WaveInBackend*>(instance);
        auto* header = reinterpret_cast<WAVEHDR*>(param1);
        // waveIn also calls this when the device opens and closes; only finished buffers with data
        // go on.
        if (message != WIM_DATA || !header || !(header->dwFlags & WHDR_DONE) || !header->dwBytesRecorded) return;
        // After the stop signal buffers are neither delivered nor queued again, which lets the
        // reset bring them all back.
        if (WaitForSingleObject(self->stop_, 0) == WAIT_OBJECT_0) return;
        AudioFormat f;
        f.wFormatTag = self->selected_.wFormatTag;
        f.nChannels = self->selected_.nChannels;
        f.nSamplesPerSec = self->selected_.nSamplesPerSec;
        f.nAvgBytesPerSec = self->selected_.nAvgBytesPerSec;
        f.nBlockAlign = self->selected_.nBlockAlign;
        f.wBitsPerSample = self->selected_.wBitsPerSample;
        AudioCaptured receive = self->receive_;
        // The buffer is reused right after this call, so the receiver must be finished with the
        // bytes when it returns.
        uint32_t error = receive ? receive(f, reinterpret_cast<const uint8_t*>(header->lpData),
                                           header->dwBytesRecorded, self->user_)
                                 : 0;
        // The buffer is queued again even if the receiver failed, and the receiver's error is the
        // one kept.
        if (waveInAddBuffer(device, header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR && !error) error = 1359;
        if (error) {
            LogPrint(LOG_ERROR, "waveInProc reported an error\n");
            FreeRdpSetChannelError(self->context_, error, "waveInProc reported an error");
        }
    }

    // Holds the device from open to close. The headers and buffers are locals of this function, so
    // it must not return while the device can still write to them.
    static DWORD WINAPI CaptureThread(LPVOID argument) {
        auto* self = static_cast<WaveInBackend*>(argument);
        HWAVEIN device = nullptr;
        MMRESULT rc = waveInOpen(&device, WAVE_MAPPER, &self->selected_, DWORD_PTR(WaveInProc), DWORD_PTR(self),
                                 CALLBACK_FUNCTION | kDefaultCommunication);
        if (rc != MMSYSERR_NOERROR) {
            self->Report("waveInOpen", rc);
            return 1359;
        }
        LogPrint(LOG_DEBUG, "waveInOpen() called.\n");
        // Bits rounded up to whole bytes: 16 bits, 1 channel and 480 frames make 7680 bits, so 960
        // bytes.
        const DWORD size = (self->selected_.wBitsPerSample * self->selected_.nChannels * self->framesPerPacket_ + 7) /
                           8;
        WAVEHDR headers[4] = {};
        // At least one byte is allocated so that the header has a real address even when the size
        // is 0.
        std::vector<std::vector<char>> buffers(4, std::vector<char>(size ? size : 1));
        for (int i = 0; i < 4; ++i) {
            headers[i].lpData = buffers[i].data();
            headers[i].dwBufferLength = size;
            if ((rc = waveInPrepareHeader(device, &headers[i], sizeof(WAVEHDR))) != MMSYSERR_NOERROR)
                self->Report("waveInPrepareHeader", rc);
            if ((rc = waveInAddBuffer(device, &headers[i], sizeof(WAVEHDR))) != MMSYSERR_NOERROR)
                self->Report("waveInAddBuffer", rc);
        }
        if ((rc = waveInStart(device)) != MMSYSERR_NOERROR) self->Report("waveInStart", rc);
        if (WaitForSingleObject(self->stop_, INFINITE) == WAIT_FAILED) {
            LogPrint(LOG_ERROR, "WaitForSingleObject failed.\n");
            FreeRdpSetChannelError(self->context_, 1359, "audin_winmm_thread_func reported an error");
        }
        // The device keeps running during this pause, but WaveInProc drops what arrives because
        // the stop event is set.
        Sleep(500);
        LogPrint(LOG_DEBUG, "calling waveInReset()\n");
        // The order matters: the reset returns the queued buffers, a header can be unprepared only
        // when it is no longer queued, and waveInClose refuses a device that still holds buffers.
        if ((rc = waveInReset(device)) != MMSYSERR_NOERROR) self->Report("waveInReset", rc);
        for (int i = 0; i < 4; ++i)
            if ((rc = waveInUnprepareHeader(device, &headers[i], sizeof(WAVEHDR))) != MMSYSERR_NOERROR)
                self->Report("waveInUnprepareHeader", rc);
        if ((rc = waveInClose(device)) != MMSYSERR_NOERROR) self->Report("waveInClose", rc);
        return 0;
    }

    void* context_;  // the channel context errors are recorded in (not owned)
    std::vector<WAVEFORMATEX> formats_;
    WAVEFORMATEX selected_ = {};
    uint32_t framesPerPacket_ = 0;
    AudioCaptured receive_ = nullptr;
    void* user_ = nullptr;
    HANDLE stop_ = nullptr;
    // Non-null from a successful Open until Close; Close uses it to tell whether there is anything
    // to stop.
    HANDLE thread_ = nullptr;
};

}  // namespace

// The device name is ignored, as the backend opens the default communication device. The caller
// owns the backend made here.
uint32_t audin_wavein_entry(const std::string&, void* channelContext, std::unique_ptr<CaptureBackend>* backend) {
    if (waveInGetNumDevs() == 0) {
        LogPrint(LOG_ERROR, "No microphone available!\n");
        return 4319;
    }
    backend->reset(new WaveInBackend(channelContext));
    return 0;
}

void InstallAudioInputWin32() {
    // Stored first, so the entry is there by the time the add-in table can lead to LoadBackend.
    SetCaptureBackendEntry(audin_wavein_entry);
    InstallAudioInputChannel();
}
