/*
 * Runs worker threads through a replaceable table of functions. start() asks the current platform
 * for an opaque handle, the new thread passes through Entry to run(), and waiting and closing hand
 * the same handle back to the platform. The default platform uses a detached std::thread and a
 * shared "done" state. The launch language kept here has its own lock and can be read from any
 * thread.
 */
#include "foundation/util/ZelThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// The plain-thread platform of the portable world.
struct PlainThread {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
// The handle and the running thread share the state, so closing the handle early leaves the thread
// a valid mutex to finish with.
struct PlainHandle {
    std::shared_ptr<PlainThread> state;
};
std::atomic<uint32_t> g_nextId{1};

void* PlainCreate(ZelThread* thread, uint32_t* threadId) {
    auto* h = new PlainHandle{std::make_shared<PlainThread>()};
    *threadId = g_nextId++;
    try {
        std::thread([thread, state = h->state] {
            ZelThread::Entry(thread);
            std::lock_guard<std::mutex> g(state->m);
            state->done = true;
            state->cv.notify_all();
        }).detach();
    } catch (...) {
        // std::thread throws when no thread can be made; null then lets a later start() try again.
        delete h;
        return nullptr;
    }
    return h;
}

bool PlainWait(void* handle, uint32_t timeoutMs) {
    auto* h = static_cast<PlainHandle*>(handle);
    std::unique_lock<std::mutex> g(h->state->m);
    if (timeoutMs == UINT32_MAX) {
        h->state->cv.wait(g, [&] { return h->state->done; });
        return true;
    }
    return h->state->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return h->state->done; });
}

void PlainClose(void* handle) { delete static_cast<PlainHandle*>(handle); }

const ZelThreadPlatform kPlain = {PlainCreate, PlainWait, PlainClose, nullptr};
std::atomic<const ZelThreadPlatform*> g_platform{&kPlain};

std::mutex g_langLock;
char g_launchLanguage[8];

}  // namespace

// Null restores the plain platform. Handles do not record who made them, so switch only while no
// ZelThread holds one.
void SetZelThreadPlatform(const ZelThreadPlatform* platform) { g_platform.store(platform ? platform : &kPlain); }

ZelThread::~ZelThread() {
    if (handle_) g_platform.load()->close(handle_);
}

void ZelThread::start() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (handle_) return;
    uint32_t id = 0;
    // The new thread may already be in run() before threadId is stored; taking lock() there waits
    // until start() has finished.
    handle_ = g_platform.load()->create(this, &id);
    if (handle_) threadId = id;
}

bool ZelThread::waitFinished(uint32_t timeoutMs) {
    void* h;
    {
        // The lock covers only the read of the handle. Holding it through the wait would block a
        // worker that needs lock() to finish.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        h = handle_;
    }
    return h ? g_platform.load()->wait(h, timeoutMs) : true;
}

uint32_t ZelThread::Entry(ZelThread* thread) {
    const ZelThreadPlatform* platform = g_platform.load();
    if (platform->prepare) platform->prepare(thread);
    thread->run();
    return 0;
}

void SetLaunchLanguage(const char* code) {
    std::lock_guard<std::mutex> g(g_langLock);
    memset(g_launchLanguage, 0, sizeof g_launchLanguage);
    // The buffer was just cleared and its last byte is never written, so a longer code is cut to 7
    // characters and stays terminated.
    if (code) strncpy(g_launchLanguage, code, sizeof g_launchLanguage - 1);
}

void GetLaunchLanguage(char out[8]) {
    std::lock_guard<std::mutex> g(g_langLock);
    memcpy(out, g_launchLanguage, 8);
}

// The match is exact and case-sensitive: "eng" gives 1033, "ENG" and "en" give 0.
uint16_t LanguageIdFromLang(const char* code) {
    if (!code || strlen(code) != 3) return 0;
    static const struct {
        const char* code;
        uint16_t id;
    } table[] = {{"deu", 1031}, {"eng", 1033}, {"esp", 1034}, {"fra", 1036}, {"ita", 1040},
                 {"kor", 1042}, {"jpn", 1041}, {"twi", 1028}, {"chi", 2052}};
    for (auto& e : table)
        if (strcmp(code, e.code) == 0) return e.id;
    return 0;
}
