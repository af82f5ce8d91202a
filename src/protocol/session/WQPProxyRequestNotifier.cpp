// Win32: the notifier's hidden window and its thread.
#define NOMINMAX
#include <windows.h>

#include "protocol/session/WQPProxyRequestNotifier.h"

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"

namespace {

// The one name serves as both window class and title, so registration and creation in run() have
// to keep using the same string.
const wchar_t* PumpName() { return L"Thread Message Pump"; }

// Handles what playback and the bell post to the hidden window. An exception must not travel out
// into the system code that called this procedure, so whatever a handler throws is dropped and the
// message counts as handled.
LRESULT CALLBACK PumpWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        switch (message) {
            case WM_CREATE: return 0;
            case 1037:  // the bell finished
                BellFinished();
                return 0;
            // The finished block is released before the map is asked for more. The map then plays
            // all it has queued in sequence order, outside its own lock, and clears its playing
            // mark once it is empty.
            case 1088:  // audio playback finished a block: free it, then play what the datagram channel queued
                AudioBlockFinished();
                WQPMapPlaybackFinished(
                    TheWQPMap(), [](const WQPAudioBlock& block, void*) { PlayAudioBlock(block.bytes, block.length); });
                return 0;
            default: break;
        }
    } catch (...) {
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// Wires the pipeline without starting it: Read fills firstQueue, Decompress moves batches to
// secondQueue, Real Time moves them to notifierQueue, and run() pops them there. The threads keep
// raw pointers to the queues and the input stream, so those have to outlive the threads.
WQPProxyRequestNotifier::WQPProxyRequestNotifier(WQPTransport* socket, ZelDispatcher* dispatcher)
    : dispatcher(dispatcher), input(new ZelDataInputStream(socket->input(), false)),
      notifierQueue(new WQPReadQueue(true)), firstQueue(new WQPReadQueue()), secondQueue(new WQPReadQueue()) {
    threadName = "Request Notifier";
    readThread.reset(new WQPReadThread(socket, input.get(), firstQueue.get(), this, dispatcher));
    decompressThread.reset(new WQPDecompressThread(firstQueue.get(), secondQueue.get()));
    realTimeThread.reset(new WQPRealTimeThread(secondQueue.get(), notifierQueue.get(), dispatcher));
    // Takes the output pointer out of the Real Time thread, so that thread must exist already, and
    // Decompress must not be running yet.
    decompressThread->passBy(realTimeThread.get());
    // Decided once, here: a datagram socket given to the dispatcher after construction gets no
    // thread.
    if (dispatcher && dispatcher->udpSocket)
        udpThread.reset(new WQPReadThreadUDP(dispatcher->udpSocket, &TheWQPMap(), this, dispatcher));
    flushWhenIdle = SettingsGetInt("FlushWhenIdle", 1) != 0;
}

// The threads go explicitly, ahead of the members. Left to declaration order, readThread would be
// destroyed after firstQueue, although its destructor calls stop(), which can still close that
// queue.
WQPProxyRequestNotifier::~WQPProxyRequestNotifier() {
    stop();
    readThread.reset();
    udpThread.reset();
    decompressThread.reset();
    realTimeThread.reset();
}

// Closing all three queues first lets a stage that waits on a neighbour wake up before anyone
// waits for it; only then are the threads joined one after another.
void WQPProxyRequestNotifier::stop() {
    const ULONGLONG begin = GetTickCount64();
    firstQueue->close();
    secondQueue->close();
    notifierQueue->close();
    readThread->stop();
    // This call returns without waiting, unlike the other three; the thread is waited for when
    // udpThread is destroyed.
    if (udpThread) udpThread->stop();
    decompressThread->stop();
    realTimeThread->stop();
    if (started()) {
        {
            // The lock is released before waitFinished(), because run() takes the same lock to
            // read stopFlag and could otherwise never reach its end.
            std::lock_guard<std::recursive_mutex> guard(lock_);
            stopFlag = 1;
        }
        waitFinished();
    }
    const ULONGLONG took = GetTickCount64() - begin;
    if (took > kStopBoundMs)
        LogPrint(LOG_WARN, "The receive threads took %llu ms to stop (bound %u ms)\n", (unsigned long long)took,
                 unsigned(kStopBoundMs));
}

// The window is created and destroyed on this thread, since Windows ties a window to the thread
// that made it. Playback and the map learn its handle before the receive threads start, so the
// first audio block already has a window to report to.
void WQPProxyRequestNotifier::run() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PumpWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = PumpName();
    RegisterClassW(&wc);  // fails harmlessly when a previous session registered it
    HWND window = CreateWindowExW(0, PumpName(), PumpName(), 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    hiddenWindow = window;
    SetAudioWindow(window);
    TheWQPMap().setWindow(window);

    readThread->start();
    decompressThread->start();
    realTimeThread->start();
    if (udpThread) udpThread->start();
    openTraceStampFile();

    for (;;) {
        // While the dispatcher's inputHeld is set, gives up the rest of the time slice before each
        // batch.
        if (dispatcher && dispatcher->inputHeld.load()) Sleep(0);
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (stopFlag) break;
        }
        // Runs just before a pop that may block, so what has been drawn is refreshed before the
        // thread goes idle. The start and end trace events share one number taken from the
        // incremented counter.
        if (flushWhenIdle && notifierQueue->empty()) {
            // The drawing flush when the batches run out ("FlushDraw").
            ProfileCounter* counter = ProfileGet(PROFILE_FlushDraw);
            const uint32_t flush = ++flushes;
            ProfileTraceEvent("FlushDraw", flush, true);
            ProfileStart(counter);
            RefreshFrame();
            ProfileStop(counter, GetMicroseconds());
            ProfileTraceEvent("FlushDraw", flush, false);
        }
        Morvobatch* batch = notifierQueue->pop();  // null once the queue is closed
        if (!batch) break;
        // Without a dispatcher the batches are still taken and destroyed, which keeps the queue
        // draining.
        if (!dispatcher) {
            DestroyBatch(batch);
            continue;
        }
        bool endLoop = false;
        try {
            dispatcher->notifyNextRequestAvailable(batch, notifierQueue->empty());
        } catch (const ZelException& e) {
            clientLogf("%s", e.message());
        } catch (LibraryException* e) {
            endLoop = e->code() == LibraryException::SocketIo;
            delete e;
            if (endLoop) dispatcher->endSession(false, false, false);
        } catch (...) {
            LogPrint(LOG_ERROR, "Unexpected failure while executing a batch\n");
        }
        if (endLoop) break;
        // The text is swapped out under the lock and shown after it is released, so a receive
        // thread calling ioError() is not held up while the box is open. With three batches
        // waiting when an error arrives, the box comes after the third, provided no more have been
        // queued.
        std::string shown;
        {
            std::lock_guard<std::mutex> guard(errorLock);
            if (errorKept && notifierQueue->empty()) {
                shown.swap(pendingError);
                errorKept = false;
            }
        }
        if (!shown.empty() && dispatcher->desktopOwner) showError(shown.c_str());
    }
    closeTraceStampFile();
    // Playback and the map forget the handle before the window is destroyed, so neither is left
    // with a dead one.
    SetAudioWindow(nullptr);
    TheWQPMap().setWindow(nullptr);
    if (window) DestroyWindow(window);
    hiddenWindow = nullptr;
}

void WQPProxyRequestNotifier::showError(const char* text) { messageBoxUtf8(text, MESSAGE_BOX_ICON_WARNING); }

void WQPProxyRequestNotifier::ioError(const char* text) {
    std::lock_guard<std::mutex> guard(errorLock);
    // A kept error blocks later ones until run() has taken it, so the first cause is the one
    // reported.
    if (!dispatcher || errorKept) return;
    if (!notifierQueue->empty()) {
        pendingError = text ? text : "";
        errorKept = true;
        return;
    }
    if (!dispatcher->desktopOwner) return;
    if (!text) {
        showError("Exception in ioError");
        ExitProcess(1);
    }
    showError(text);
}

void WQPProxyRequestNotifier::writeConnectionFailed(LibraryException* e) {
    HandleWriteConnectionFailure(e, dispatcher);
}

// Input that arrives without a dispatcher is dropped.
void WQPProxyRequestNotifier::inputPressed(int32_t code, int32_t x, int32_t y) {
    if (dispatcher) dispatcher->inputPressed(code, x, y);
}

void WQPProxyRequestNotifier::inputReleased(int32_t code, int32_t x, int32_t y) {
    if (dispatcher) dispatcher->inputReleased(code, x, y);
}
