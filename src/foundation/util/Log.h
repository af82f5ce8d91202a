// Leveled logging: every finished text goes to the one process-wide sink.
// Portable; safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Levels: 0 error, 1 warning, 2 information, 3 debugging, 4 trace, 5 detailed trace.
enum : int32_t { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3, LOG_TRACE = 4, LOG_TRACE_DETAIL = 5 };

// The current log level: 2 until the settings are first applied. Messages above it are dropped.
extern std::atomic<int32_t> LogLevel;

// Receives every finished text (NUL-terminated; the length does not count the NUL). The text is
// valid only during the call. Called on the caller's thread, possibly from several at once.
typedef void (*LogSinkFn)(const char* text, int64_t length);
extern std::atomic<LogSinkFn> LogSink;

// Formats behind the level's seven-character prefix and hands the text to the sink, unless the
// level is above the current log level.
void LogPrint(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Like LogPrint without level test and prefix.
int LogPrintRaw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into one shared 1024-byte buffer under a lock and hands it to the sink.
void DiagReport(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one time-stamped line to the client log file, when one is set.
void LogToClientFile(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The client log file path (UTF-8): a copy is kept; null or empty turns the file off.
void SetClientLogFilePath(const char* path);
// A copy of the current path (empty when none).
std::string ClientLogFilePath();

// The prefix of a level ("Error: " .. "Trace: "), empty for other values.
const char* LogLevelPrefix(int32_t level);
