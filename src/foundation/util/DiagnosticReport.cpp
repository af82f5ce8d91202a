/*
 * Turns a LibraryException into the user's message and a log line, and passes reports to whichever
 * reporter is installed. A message is chosen by the exception's code, loaded through the string
 * loader or taken from the English table, then filled with host and detail. Loader, reporter and
 * services start out unset and may be installed at run time, so they sit behind atomics or a seam;
 * the help address has its own lock. Until a reporter is installed, a report goes to the log sink
 * alone.
 */
#include <strings.h>

#include <cstdio>
#include <mutex>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"

std::atomic<bool> ErrorReportingEnabled{true};
std::atomic<bool> LaunchWithoutConnectionParams{false};

namespace {

std::atomic<LoadStringUtf8Fn> g_loader{nullptr};
std::atomic<LibraryExceptionReporter> g_reporter{nullptr};
Seam<LibraryExceptionReportServices> g_services;
std::mutex g_helpLock;
std::string g_helpBaseUrl;

// Ids without a case, such as the 232 used for unknown exception codes, get the default text. The
// conversions here must match those Checked asks for, as this text is the last resort and is not
// checked again.
const char* EnglishText(uint32_t id) {
    switch (id) {
        case 298: return "Failed to start Windows sockets.\nOrvane Kolvix Client will now close.";
        case 307: return "Connection to the server has been lost.";
        case 237: return "Connection could not be established. \nFailed to initialize SSL/TLS connection to %s (%d).";
        case 191: return "Failed to connect to host  %s (%d).";
        case 289: return "A server reset will terminate all X clients.  Reset anyway?";
        case 294: return "Connection to the server has been lost.  ";
        case 295: return "Failed to open or read SOCKS configuration file.";
        case 186: return "Connection will be terminated.\nFailed to connect to SOCKS server at %s.";
        case 296: return "Connection could not be established.\nSOCKS server at %s rejected connection.";
        case 195: return "Connection to the server has been lost.";
        case 271: return "Protocol error.  Connection to the server will be terminated.";
        case 343: return "You are not authorized to perform this operation.";
        case 227: return "An error occurred while reading from or writing to a file.";
        case 559:
            return "User %s is logged in to this node with exclusive access.  You may not connect to this node with "
                   "exclusive access unless user %s terminates their session.";
        case 560: return "Cannot login to the system. Please use a valid username and password.";
        case 558: return "Failed to negotiate with Proxy Manager  %s (%d).";
        default: return "An unrecognized error has occurred.";
    }
}

// Both a missing loader and an empty answer lead to the English text, so the result is not empty.
std::string LoadText(uint32_t id) {
    LoadStringUtf8Fn loader = g_loader.load();
    std::string text = loader ? loader(id) : std::string();
    return text.empty() ? std::string(EnglishText(id)) : text;
}

// Formats a string-table text that takes host and detail, or host twice, into a bounded buffer;
// the text's own conversions must match what the code passes.
std::string FormatHostDetail(const std::string& fmt, const char* host, int detail, size_t room) {
    std::string out(room, '\0');
    int n = snprintf(&out[0], room, fmt.c_str(), host, detail);
    // snprintf returns the length the full text would need. With room for 512 bytes, a result of
    // 600 is cut to 511 characters; a negative one gives an empty string.
    out.resize(n < 0 ? 0 : std::min(size_t(n), room - 1));
    return out;
}
std::string FormatHost(const std::string& fmt, const char* host, size_t room) {
    std::string out(room, '\0');
    // Passes the host twice to serve texts with one or two "%s"; printf ignores surplus arguments.
    int n = snprintf(&out[0], room, fmt.c_str(), host, host);
    out.resize(n < 0 ? 0 : std::min(size_t(n), room - 1));
    return out;
}

// Only texts whose conversions are what the code passes are used as formats: a translated text
// with other conversions falls back to English.
bool ConversionsAre(const std::string& fmt, const char* expected) {
    // Collects the character right after each "%", skipping "%%": "%s (%d)" yields "sd". A width
    // or a position, as in "%5d" or "%1$s", yields a digit and so does not match, even if the
    // argument types would.
    std::string found;
    for (size_t i = 0; i + 1 < fmt.size(); ++i) {
        if (fmt[i] != '%') continue;
        char c = fmt[i + 1];
        if (c == '%') {
            ++i;
            continue;
        }
        found += c;
        ++i;
    }
    return found == expected;
}

std::string Checked(uint32_t id, const char* conversions) {
    std::string text = LoadText(id);
    if (!ConversionsAre(text, conversions)) text = EnglishText(id);
    return text;
}

// Deletes `e` whether or not it was logged, as any installed reporter must.
void FallbackReport(LibraryException* e, void*) {
    if (ErrorReportingEnabled.load()) LogPrint(LOG_ERROR, "%s", LibraryExceptionLogText(e).c_str());
    delete e;
}

}  // namespace

void SetExceptionStringLoader(LoadStringUtf8Fn loader) { g_loader.store(loader); }

std::string LibraryExceptionLogText(const LibraryException* e) {
    char line[1024];
    // code() is printed as "Type" and detail() as "Code". The line is cut at 1023 characters.
    snprintf(line, sizeof line, "Exception: Type: %d Code: %d %s:%d %s\n", e->code(), e->detail(), e->sourceFile(),
             e->line(), e->message());
    return line;
}

// `e` must not be null and stays with the caller. Texts without conversions come from LoadText
// directly and are not used as formats; the others go through Checked first.
std::string LibraryExceptionMessage(const LibraryException* e, uint32_t* iconFlags) {
    uint32_t flags = 0;
    std::string text;
    // For most codes that use it this is the host; for code 14 with detail '+' it is inserted
    // where the text names a user.
    const char* host = e->message();
    switch (e->code()) {
        case 1: text = LoadText(298); break;
        case 2:
            text = LoadText(307);
            flags = REPORT_ICON_ERROR;
            break;
        case 3: text = FormatHostDetail(Checked(237, "sd"), host, e->detail(), 512); break;
        case 4:
            if (LaunchWithoutConnectionParams.load())
                text = LoadText(289);
            else
                text = FormatHostDetail(Checked(191, "sd"), host, e->detail(), 512);
            break;
        case 5:
            text = LoadText(294);
            flags = REPORT_ICON_ERROR;
            break;
        case 6: text = LoadText(295); break;
        case 7: text = FormatHost(Checked(186, "s"), host, 256); break;
        case 8: text = FormatHost(Checked(296, "s"), host, 256); break;
        case 9: text = LoadText(195); break;
        case 10:
        case 11:
            text = LoadText(271);
            flags = REPORT_ICON_ERROR;
            break;
        case 12: text = LoadText(343); break;
        case 13: text = LoadText(227); break;
        case 14:
            // For code 14 the details '+' (43) and ',' (44) select fixed meanings, a node in
            // exclusive use and a refused login; other values are shown as a number.
            if (e->detail() == '+')
                text = FormatHost(Checked(559, "ss"), host, 512);
            else if (e->detail() == ',')
                text = LoadText(560);
            else
                text = FormatHostDetail(Checked(558, "sd"), host, e->detail(), 512);
            break;
        default: text = LoadText(232); break;
    }
    if (iconFlags) *iconFlags = flags;
    return text;
}

void SetLibraryExceptionReportServices(const LibraryExceptionReportServices& services) { g_services.set(services); }

LibraryExceptionReportServices GetLibraryExceptionReportServices() { return g_services.get(); }

void SetLibraryExceptionReporter(LibraryExceptionReporter reporter) { g_reporter.store(reporter); }

// Takes ownership of `e`: the reporter deletes it, so the caller must not touch it afterwards. The
// pointer is loaded once, so the test and the call see the same reporter.
void ReportLibraryException(LibraryException* e, void* ownerWindow) {
    if (!e) return;
    LibraryExceptionReporter reporter = g_reporter.load();
    (reporter ? reporter : FallbackReport)(e, ownerWindow);
}

bool IsWebAddress(const char* url) {
    if (!url) return false;
    size_t scheme;
    if (strncasecmp(url, "http://", 7) == 0)
        scheme = 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        scheme = 8;
    else
        return false;
    const char* host = url + scheme;
    if (*host == 0 || *host == '/') return false;
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and be
    // refused as control characters.
    for (const char* c = url; *c; ++c)
        if (uint8_t(*c) <= 0x20 || *c == 0x7f || *c == '"') return false;
    return true;
}

void SetHelpBaseUrl(const char* url) {
    std::lock_guard<std::mutex> g(g_helpLock);
    g_helpBaseUrl = url ? url : "";
}

// Returns a copy made under the lock, so a later SetHelpBaseUrl cannot change it.
std::string HelpBaseUrl() {
    std::lock_guard<std::mutex> g(g_helpLock);
    return g_helpBaseUrl;
}
