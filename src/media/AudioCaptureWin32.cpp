// Microphone capture on the waveIn device: the capture thread opens the device and does all the
// work; the device's callback only hands recorded buffers to it. Win32 world.
#define NOMINMAX
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "media/AudioCapture.h"
#include "media/AudioServices.h"

namespace {

// Two full buffers make up one 960-sample block of the recorder, so a block goes out with every
// second buffer.
constexpr DWORD kBufferBytes = 960;  // 480 samples, 10 ms

// A device buffer: its header, the next recorded one, the bytes.
struct CaptureBuffer {
    // Must stay the first member: the callback gets a WAVEHDR pointer and casts it back to the
    // CaptureBuffer around it.
    WAVEHDR header;
    CaptureBuffer* next;
    int16_t samples[kBufferBytes / 2];
};

int GetDeviceIdFromPartialDeviceName(const std::string& text) {
    if (!text.empty()) {
        std::vector<std::string> names;
        const UINT count = waveInGetNumDevs();
        for (UINT i = 0; i < count; ++i) {
            WAVEINCAPSW caps = {};
            const MMRESULT r = waveInGetDevCapsW(i, &caps, sizeof caps);
            if (r != MMSYSERR_NOERROR) {
                LogPrint(0, "%s Failed to retrieve capabilities for device %d err:%d",
                         "GetDeviceIdFromPartialDeviceName", int(i), int(r));
                // The empty entry keeps list positions equal to device ids. It can never match,
                // because the text searched for is not empty here.
                names.emplace_back();
                continue;
            }
            names.push_back(WideToUtf8(caps.szPname, WideLen(caps.szPname)));
        }
        const int device = CaptureDeviceByPartialName(names, text);
        if (device >= 0) {
            LogPrint(2, "%s Audio capture device selected:", "GetDeviceIdFromPartialDeviceName");
            return device;
        }
    }
    LogPrint(2, "%s Audio capture will use the default device", "GetDeviceIdFromPartialDeviceName");
    // WAVE_MAPPER is the unsigned form of -1; run() casts the value back to UINT for waveInOpen.
    return int(WAVE_MAPPER);
}

class WaveInCapture : public AudioCaptureDevice {
public:
    ~WaveInCapture() override {
        // The capture thread waits on both events, so it has to be joined before their handles are
        // closed.
        stop();
        if (dataEvent_) CloseHandle(dataEvent_);
        if (stopEvent_) CloseHandle(stopEvent_);
    }

    bool start(WQPRecordAudio& recorder) override {
        if (thread_) return true;
        recorder_ = &recorder;
        // The data event resets itself when it wakes the thread; the stop event is manual-reset
        // and stays set until the next start.
        if (!dataEvent_) dataEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!stopEvent_) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!dataEvent_ || !stopEvent_) return false;
        // A previous stop leaves this event set; without the reset a restarted thread would leave
        // its loop at the first wait.
        ResetEvent(stopEvent_);
        thread_ = CreateThread(nullptr, 0, &ThreadEntry, this, 0, &threadId_);
        return thread_ != nullptr;
    }

    bool stop() override {
        if (!thread_) return true;
        // A thread that waited for its own handle would never wake up.
        if (GetCurrentThreadId() == threadId_) {
            LogPrint(0, "%s cannot stop the capture from its own thread", "WQPRecordAudio::Stop");
            return false;
        }
        SetEvent(stopEvent_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
        threadId_ = 0;
        return true;
    }

    // The device callback: hands a recorded buffer to the capture thread, nothing else.
    void recorded(CaptureBuffer* buffer) {
        // Lock-free push onto a stack. When another push or a take gets in between,
        // compare_exchange_weak reloads head and the link is set again before the next try.
        CaptureBuffer* head = recorded_.load();
        do {
            buffer->next = head;
        } while (!recorded_.compare_exchange_weak(head, buffer));
        // Signalled after the push, so the woken thread finds the buffer in the list.
        SetEvent(dataEvent_);
    }
    void closed() {
        closes_.fetch_add(1);
        SetEvent(dataEvent_);
    }

private:
    static DWORD WINAPI ThreadEntry(void* self) {
        try {
            static_cast<WaveInCapture*>(self)->run();
        } catch (...) {
        }
        return 0;
    }

    // The recorded buffers in the order they were recorded.
    std::vector<CaptureBuffer*> takeRecorded() {
        std::vector<CaptureBuffer*> out;
        // The exchange takes the whole stack at once, newest first, and inserting at the front
        // turns it round: after A and then B were recorded the stack reads B, A, and out becomes
        // B, then A, B.
        for (CaptureBuffer* b = recorded_.exchange(nullptr); b; b = b->next) out.insert(out.begin(), b);
        return out;
    }

    void run();

    WQPRecordAudio* recorder_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE dataEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    // Logs each close message of the device not logged yet; true when there was one.
    bool logCloses() {
        bool any = false;
        for (; closesLogged_ < closes_.load(); ++closesLogged_) {
            LogPrint(0, "%s audio device was closed, possibly disconnected.", "waveInProc");
            any = true;
        }
        return any;
    }

    std::atomic<CaptureBuffer*> recorded_{nullptr};
    std::atomic<int> closes_{0};  // the device's close messages (WIM_CLOSE)
    int closesLogged_ = 0;        // capture thread
};

// The instance value is the this pointer that run() gave to waveInOpen. Messages other than
// WIM_DATA and WIM_CLOSE, such as the one for opening, are ignored.
void CALLBACK waveInProc(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    WaveInCapture* capture = reinterpret_cast<WaveInCapture*>(instance);
    if (message == WIM_DATA)
        capture->recorded(reinterpret_cast<CaptureBuffer*>(reinterpret_cast<WAVEHDR*>(param1)));
    else if (message == WIM_CLOSE)
        capture->closed();
}

void WaveInCapture::run() {
    const int device = GetDeviceIdFromPartialDeviceName(SettingsGetString("DevicesAudioRecordName", ""));
    // The rates must agree with each other: 1 channel of 16 bits is 2 bytes per sample frame, and
    // 48,000 frames make 96,000 bytes per second.
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
    HWAVEIN wave = nullptr;
    // Both counters restart before the open, so close messages of an earlier run are not taken for
    // a disconnect in this one.
    closes_ = 0;
    closesLogged_ = 0;
    if (waveInOpen(&wave, UINT(device), &format, DWORD_PTR(&waveInProc), DWORD_PTR(this), CALLBACK_FUNCTION) !=
        MMSYSERR_NOERROR) {
        LogPrint(0, "%s Failed to open wave.", "Run");
        return;
    }
    // The trailing parentheses zero the headers, whose flags must be clear before they are
    // prepared.
    std::unique_ptr<CaptureBuffer[]> buffers(new CaptureBuffer[2]());
    int prepared = 0;
    for (; prepared < 2; ++prepared) {
        CaptureBuffer& b = buffers[prepared];
        b.header.lpData = reinterpret_cast<LPSTR>(b.samples);
        b.header.dwBufferLength = kBufferBytes;
        MMRESULT r = waveInPrepareHeader(wave, &b.header, sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) {
            LogPrint(0, "%s Failed to prepare header: %d", "WQPRecordAudio::InitializeBuffers", int(r));
            break;
        }
        r = waveInAddBuffer(wave, &b.header, sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) {
            LogPrint(0, "%s Failed to add buffer: %d", "WQPRecordAudio::InitializeBuffers", int(r));
            // This header was prepared although it was not queued, so it is counted in for the
            // unprepare loop at the end.
            ++prepared;
            break;
        }
    }
    waveInStart(wave);
    const HANDLE events[2] = {stopEvent_, dataEvent_};
    // The lowest signalled index wins, so a stop goes ahead of waiting data. A failed wait ends
    // the loop too.
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // Two buffers that finish close together may set the event only once, so each wake-up
        // handles the whole list.
        for (CaptureBuffer* b : takeRecorded()) {
            if (b->header.dwBytesRecorded > 1) recorder_->AddSamples(b->samples, b->header.dwBytesRecorded / 2);
            // Only two buffers exist, and the device can record on only while it gets them back.
            if (waveInAddBuffer(wave, &b->header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
                LogPrint(0, "%s Error re-adding buffer.", "waveInProc");
        }
        if (logCloses()) break;  // the device went away while recording
    }
    // The device gives every buffer back before any is unprepared.
    waveInReset(wave);
    waveInStop(wave);
    // Buffers returned by the reset are dropped unsent. The list must be emptied, because its
    // pointers lead into memory that is freed when this function returns.
    takeRecorded();
    for (int i = 0; i < prepared; ++i)
        if (waveInUnprepareHeader(wave, &buffers[i].header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
            LogPrint(0, "%s Error unpreparing audio header", "WQPRecordAudio::ClearUpBuffer");
    // Taken before the close, so the wait below looks for a new message and not for one that a
    // disconnect has already counted.
    const int before = closes_.load();
    ResetEvent(dataEvent_);
    waveInClose(wave);
    // The close's own message comes through the callback, within moments.
    for (int waited = 0; closes_.load() == before && waited < 1000; waited += 50) WaitForSingleObject(dataEvent_, 50);
    logCloses();
}

// Guards the Recorder pointer, which holds at most one recorder for the whole process.
std::mutex RecorderLock;
std::unique_ptr<WQPRecordAudio> Recorder;

}  // namespace

void StartAudioCapture(uint32_t streamId, bool opus, AudioBlockSender send) {
    std::lock_guard<std::mutex> guard(RecorderLock);
    if (Recorder && Recorder->running()) return;
    // The old recorder is destroyed before the new one is created, so two of them never exist side
    // by side.
    Recorder.reset();
    Recorder = WQPRecordAudio::Create(streamId, opus, std::make_unique<WaveInCapture>(), send);
    if (Recorder) Recorder->Start();
}

void StopAudioCapture() {
    std::unique_ptr<WQPRecordAudio> recorder;
    {
        std::lock_guard<std::mutex> guard(RecorderLock);
        // Moved out under the lock but stopped after its release: Stop waits for the capture
        // thread, and other callers need not wait for that join to get the lock.
        recorder = std::move(Recorder);
    }
    if (recorder) recorder->Stop();
}
