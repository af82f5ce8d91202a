/*
 * Formats log texts and passes them to the sink, or appends them to a client log file. LogPrint
 * and LogPrintRaw build each text on the heap in Deliver, while DiagReport uses one shared buffer
 * under its own lock. LogToClientFile goes past both sink and level and opens and closes its file
 * for each line.
 */
#include "foundation/util/Log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "foundation/util/FileOpen.h"
#include "foundation/util/bstrlib.h"

std::atomic<int32_t> LogLevel{2};
std::atomic<LogSinkFn> LogSink{nullptr};

namespace {

// Indexed by level; the padding gives each prefix seven characters, so the texts line up.
const char* const kPrefixes[6] = {"Error: ", "Warn:  ", "Info:  ", "Debug: ", "Trace: ", "Trace: "};

// Builds prefix + formatted text; the sink gets a null text when nothing could be made and the
// prefix alone when only the formatting failed.
void Deliver(const char* prefix, const char* fmt, va_list args) {
    size_t plen = strlen(prefix);
    bstring line = BstrFromBlock(prefix, int(plen));
    if (line) {
        bstring msg = BstrFormatRoomV(16, fmt, args);
        if (msg) {
            BstrConcat(line, msg);
            BstrDestroy(msg);
        }
    }
    LogSinkFn sink = LogSink.load(std::memory_order_acquire);
    if (sink) {
        if (line)
            sink(reinterpret_cast<const char*>(line->data), line->slen);
        else
            sink(nullptr, 0);
    }
    BstrDestroy(line);
}

// Recursive, like the critical section it stands for: a sink that reports again on the same
// thread does not deadlock.
std::recursive_mutex& DiagLock() {
    // Built on first use, so a report made during static initialisation still finds a ready lock.
    static std::recursive_mutex lock;
    return lock;
}
char g_diagBuffer[1024];

std::mutex g_pathLock;
char* g_clientLogPath = nullptr;

}  // namespace

const char* LogLevelPrefix(int32_t level) { return (level >= 0 && level <= 5) ? kPrefixes[level] : ""; }

void LogPrint(int32_t level, const char* fmt, ...) {
    // With the level at 2, a LOG_DEBUG (3) text stops here before any formatting. A negative level
    // passes and gets an empty prefix.
    if (level > LogLevel.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, fmt);
    Deliver(LogLevelPrefix(level), fmt, args);
    va_end(args);
}

int LogPrintRaw(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Deliver("", fmt, args);
    va_end(args);
    return 0;
}

void DiagReport(const char* fmt, ...) {
    // Held until the sink returns, because the text it reads lies in the shared buffer.
    std::lock_guard<std::recursive_mutex> guard(DiagLock());
    va_list args;
    va_start(args, fmt);
    vsnprintf(g_diagBuffer, sizeof g_diagBuffer, fmt, args);
    va_end(args);
    g_diagBuffer[sizeof g_diagBuffer - 1] = 0;
    LogSinkFn sink = LogSink.load(std::memory_order_acquire);
    if (sink) sink(g_diagBuffer, int64_t(strlen(g_diagBuffer)));
}

void SetClientLogFilePath(const char* path) {
    // Copied before the lock is taken. Null and empty both end as a null pointer, which
    // LogToClientFile takes as switched off.
    char* copy = (path && *path) ? strdup(path) : nullptr;
    std::lock_guard<std::mutex> guard(g_pathLock);
    free(g_clientLogPath);
    g_clientLogPath = copy;
}

std::string ClientLogFilePath() {
    std::lock_guard<std::mutex> guard(g_pathLock);
    return g_clientLogPath ? g_clientLogPath : "";
}

void LogToClientFile(const char* fmt, ...) {
    std::string path;
    {
        // The path is copied under the lock, so the file work runs without it and a path change
        // meanwhile cannot free the text in use.
        std::lock_guard<std::mutex> guard(g_pathLock);
        if (!g_clientLogPath || !*g_clientLogPath) return;
        path = g_clientLogPath;
    }
    FILE* f = FileOpenUtf8(path.c_str(), "a");
    if (!f) return;
    char message[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);
    // The stamp takes 26 characters, the message at most 1023 and the newline one: 1050 in all for
    // a four-digit year.
    char line[2048];
    int n = snprintf(line, sizeof line, "[%04u:%02u:%02u %02u:%02u:%02u.%03u] %s\n", unsigned(local.tm_year + 1900),
                     unsigned(local.tm_mon + 1), unsigned(local.tm_mday), unsigned(local.tm_hour),
                     unsigned(local.tm_min), unsigned(local.tm_sec), unsigned(tv.tv_usec / 1000), message);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it stored, so the count is limited before
    // fwrite reads that many bytes.
    if (size_t(n) >= sizeof line) n = int(sizeof line - 1);
    fwrite(line, 1, size_t(n), f);
    fclose(f);
}
