// Base of every long-lived worker thread: a name, a lock, a stop flag and a handle. start()
// creates the thread once; the thread entry prepares it for windows and COM (single-threaded
// apartment, thread name, UI language of the launch) and calls run().
//
// Neutral header. In the program, threads are created through the Win32 API by the Win32
// foundation library, which installs its starter when it is linked in; without it (portable
// tests) a plain thread runs the same entry.
#pragma once

#include <cstdint>
#include <mutex>

class ZelThread {
public:
    ZelThread() = default;
    ZelThread(const ZelThread&) = delete;
    ZelThread& operator=(const ZelThread&) = delete;
    // Closes the handle; does not wait for the thread (a subclass stops it first).
    virtual ~ZelThread();

    // Starts the thread once; later calls do nothing, also after the thread ended. When the
    // thread cannot be created the handle stays empty and a later call tries again.
    virtual void start();
    virtual void run() = 0;
    // Asks the body to end and waits for it.
    virtual void stop() = 0;

    bool started() const { return handle_ != nullptr; }
    // Waits until the thread has ended: true when it has (or never started), false on time-out.
    // A timeout of UINT32_MAX waits forever.
    bool waitFinished(uint32_t timeoutMs = UINT32_MAX);

    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }

    uint32_t threadId = 0;
    uint32_t stopFlag = 0;             // guarded by lock()
    const char* threadName = nullptr;  // not owned; set before start()

    // The thread entry: prepares the thread and calls run(). Called on the new thread.
    static uint32_t Entry(ZelThread* thread);

protected:
    std::recursive_mutex lock_;

private:
    void* handle_ = nullptr;
};

// How threads are made, waited for and released; the Win32 library installs its own.
struct ZelThreadPlatform {
    // Creates a running thread that calls ZelThread::Entry(thread); stores the id; null on failure.
    void* (*create)(ZelThread* thread, uint32_t* threadId);
    bool (*wait)(void* handle, uint32_t timeoutMs);
    void (*close)(void* handle);
    // Runs on the new thread before run(): COM apartment, name, UI language.
    void (*prepare)(ZelThread* thread);
};
void SetZelThreadPlatform(const ZelThreadPlatform* platform);

// The launch language (a three-letter code; set by the command-line parser at start-up).
void SetLaunchLanguage(const char* code);
// A copy of the launch language ("" when none).
void GetLaunchLanguage(char out[8]);
// Win32 only: sets the calling thread's UI language from the launch language.
void SetThreadUILanguageFromLang();
// The language id of a launch language code: 0 for unknown codes or other lengths.
uint16_t LanguageIdFromLang(const char* code);
