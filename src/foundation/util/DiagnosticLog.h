// Diagnostic log and exception reports: a failure of the network, stream and file layer is
// written to a small local log under the user's profile folder (with a backtrace on request) and
// shown to the user with a message chosen by its code.
//
// Neutral header. The log file, the backtrace and the message box are Win32 (installed by the
// Win32 foundation library when it is linked in); portable code may report through it, and
// without the Win32 library a report goes to the log sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/util/bstrlib.h"

class LibraryException;

// The desktop's error-reporting switch: set while the session is meant to run, cleared when the
// user ends it. Reports that arrive while it is clear are neither logged nor shown.
extern std::atomic<bool> ErrorReportingEnabled;
// Set by the session start-up when every connection field of the launch is empty.
extern std::atomic<bool> LaunchWithoutConnectionParams;

// Message boxes' icon flags.
enum : uint32_t { REPORT_ICON_ERROR = 0x10, REPORT_ICON_WARNING = 0x30 };

// The user's message for an exception; *iconFlags gets 0x10 (error icon) for some codes, else 0.
std::string LibraryExceptionMessage(const LibraryException* e, uint32_t* iconFlags);
// The whole report: log, relaunch for resume, message box (one report at a time); deletes e.
void ReportLibraryException(LibraryException* e, void* ownerWindow);
// The line "Exception: Type: %d Code: %d %s:%d %s\n" (without the time-stamp prefix).
std::string LibraryExceptionLogText(const LibraryException* e);

// Win32 only (the Win32 foundation library):
// Path of the diagnostic log, null when logging is disabled or there is no profile folder.
bstring GetDiagnosticLogPath();
// Appends "[yyyy:mm:dd hh:mm:ss.mmm] [pid:tid] ".
void AppendLogTimestamp(bstring text);
bool HasBacktraceMarker();
// Writes the calling thread's stack to an open file handle.
void WriteBacktrace(void* fileHandle);
void LogLibraryException(const LibraryException* e);
// Opens an http or https address with the shell's "open" verb; anything else is refused with a
// log line. True when the address went to the shell.
bool OpenWebAddress(const char* url);
// Opens the help base URL followed by the topic (through OpenWebAddress).
bool OpenHelpTopic(const char* topic);

// Portable:
// Whether `url` is an http or https address (scheme without regard to case, then a host part;
// no blanks, control characters or double quotes anywhere).
bool IsWebAddress(const char* url);
// The help base URL that OpenHelpTopic puts before a topic (set by BuildHelpUrls).
void SetHelpBaseUrl(const char* url);
std::string HelpBaseUrl();

// Text of a string-table id as UTF-8 (empty when missing); the Win32 library installs the
// resource loader. The English texts serve when a text is missing.
typedef std::string (*LoadStringUtf8Fn)(uint32_t id);
void SetExceptionStringLoader(LoadStringUtf8Fn loader);

// What the report needs of the shell and the display layer, installed by them: a run-time seam
// (foundation/util/Seam.h).
struct LibraryExceptionReportServices {
    void (*removeTrayIcons)();            // the display layer's RemoveTrayIcons on its main window
    void (*relaunchForResume)(int flag);  // starts a resuming client when the session allows it
    void* (*mainWindow)();                // the main window while a desktop exists, else null
    // Shows text (UTF-8) with the flags of the system's message box; the application title is
    // the caption.
    int (*messageBox)(void* owner, const char* text, uint32_t flags);
};
void SetLibraryExceptionReportServices(const LibraryExceptionReportServices& services);
LibraryExceptionReportServices GetLibraryExceptionReportServices();

// The report itself (the Win32 library installs the full one).
typedef void (*LibraryExceptionReporter)(LibraryException* e, void* ownerWindow);
void SetLibraryExceptionReporter(LibraryExceptionReporter reporter);
