// The local sound server's process and shared record on Windows: a named mutex and a paging-file
// mapping per port, the daemon started from the program's folder and ended by its last user.
// Win32 world.
#define NOMINMAX
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "media/SoundServer.h"

namespace {

void SoundServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Cuts the message at 1,023 characters before the prefix is added. The hooks are fetched on each
// call, so a hook installed later takes effect at once.
void SoundServerLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const SoundServerHooks hooks = GetSoundServerHooks();
    const std::string line = std::string("Sound Server: ") + text;
    // The hook gets the line without a line end, while the general log needs one added.
    if (hooks.log)
        hooks.log(line.c_str());
    else
        LogPrint(LOG_INFO, "%s\n", line.c_str());
}

// The start directory as a prefix that ends with a separator.
std::string WorkingPrefix() {
    const SoundServerHooks hooks = GetSoundServerHooks();
    std::string dir = hooks.startDirectory ? hooks.startDirectory() : std::string();
    if (dir.empty()) dir = ".";
    // Either kind of separator is accepted as an ending, so "C:\run" gains a backslash and
    // "C:/run/" stays as it is.
    if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
    return dir;
}

std::string ProgramFolder() {
    char16_t path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path), MAX_PATH);
    // A name that does not fit is cut and reported with the full buffer size, so a length of
    // MAX_PATH means an incomplete path and is refused.
    if (n == 0 || n >= MAX_PATH) return std::string();
    std::string text = WideToUtf8(path, n);
    const size_t slash = text.rfind('\\');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// launch() starts this path and stop() compares the running process with it, so both must keep
// using this one function. It is empty when the program folder is unknown.
std::string ExecutablePath() {
    const std::string folder = ProgramFolder();
    return folder.empty() ? folder : folder + "\\3rdParty\\PulseAudio\\pulseaudio.exe";
}

HANDLE CreateFileUtf8(const std::string& path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                      DWORD disposition) {
    // The wide copy is a named local so that its characters outlive the CreateFileW call.
    std::u16string wide = Utf8ToWide(path);
    return CreateFileW(WideStr(wide), access, share, security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A security descriptor that gives the current user alone access; null when it cannot be made
// (free with LocalFree).
PSECURITY_DESCRIPTOR UserOnlyDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    // GetTokenInformation puts the TOKEN_USER structure and the SID it points to in the same
    // buffer. The structure holds a pointer, hence the alignment, and a SID takes at most 68
    // bytes, so 256 leave room.
    alignas(8) BYTE buffer[256];
    DWORD size = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            // "D:P" makes a protected access list that inherits nothing from the folder, and its
            // single entry grants full file access to this user's SID.
            std::u16string sddl = u"D:P(A;;FA;;;" + std::u16string(reinterpret_cast<const char16_t*>(sid)) + u")";
            // On failure the descriptor stays null, which is what the caller tests for.
            ConvertStringSecurityDescriptorToSecurityDescriptorW(WideStr(sddl), SDDL_REVISION_1, &descriptor, nullptr);
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return descriptor;
}

// The cookie file beside the configuration, made with 256 random bytes that only the user can
// read when it is missing. Empty when it cannot be made.
std::string EnsureSoundServerCookie() {
    const std::string path = WorkingPrefix() + "PulseAudio.cookie";
    std::u16string wide = Utf8ToWide(path);
    // An existing cookie is returned unchanged, so clients that start later share the bytes the
    // running daemon was given.
    if (GetFileAttributesW(WideStr(wide)) != INVALID_FILE_ATTRIBUTES) return path;
    SECURITY_ATTRIBUTES security = {sizeof security, UserOnlyDescriptor(), FALSE};
    if (!security.lpSecurityDescriptor) {
        SoundServerLog("cookie protection failure [0x%x]", unsigned(GetLastError()));
        return std::string();
    }
    // CREATE_NEW fails if another process made the file since the test above, so its cookie is not
    // overwritten. Share mode 0 keeps others from opening the file while it is still being filled.
    HANDLE file = CreateFileUtf8(path, GENERIC_WRITE, 0, &security, CREATE_NEW);
    LocalFree(security.lpSecurityDescriptor);
    if (file == INVALID_HANDLE_VALUE) {
        SoundServerLog("cookie creation error '%s' [0x%x]", path.c_str(), unsigned(GetLastError()));
        return std::string();
    }
    BYTE cookie[256];
    DWORD written = 0;
    // BCryptGenRandom returns 0 on success. The chain stops at the first failure, so nothing is
    // written without random bytes, and a short write counts as a failure.
    const bool ok = BCryptGenRandom(nullptr, cookie, sizeof cookie, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 &&
                    WriteFile(file, cookie, sizeof cookie, &written, nullptr) && written == sizeof cookie;
    // Unlike a plain memset on a buffer that is no longer read, this wipe cannot be optimised
    // away.
    SecureZeroMemory(cookie, sizeof cookie);
    CloseHandle(file);
    if (!ok) {
        SoundServerLog("cookie write error '%s' [0x%x]", path.c_str(), unsigned(GetLastError()));
        // A partial file must go, or the existence test would accept it on the next call. Deletion
        // works here because the handle, opened without sharing, is already closed.
        DeleteFileW(WideStr(wide));
        return std::string();
    }
    return path;
}

// The program file of a process, empty when it cannot be read.
std::string ProcessImage(HANDLE process) {
    char16_t path[MAX_PATH + 1] = {};
    // On entry n is the room in the buffer; on return it is the length without the terminator.
    DWORD n = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, reinterpret_cast<wchar_t*>(path), &n)) return std::string();
    return WideToUtf8(path, n);
}

}  // namespace

std::string EnsureSoundServerConfig() {
    const std::string path = WorkingPrefix() + "PulseAudio.ini";
    std::u16string wide = Utf8ToWide(path);
    // A configuration already present is kept, so the user's own edits survive.
    if (GetFileAttributesW(WideStr(wide)) != INVALID_FILE_ATTRIBUTES) return path;
    HANDLE file = CreateFileUtf8(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        SoundServerLog("Config creation error '%s' [0x%x]", path.c_str(), unsigned(GetLastError()));
        return std::string();
    }
    const std::string text = SoundServerConfigText();
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    if (!ok) {
        SoundServerLog("Config write error '%s' [0x%x]", path.c_str(), unsigned(GetLastError()));
        return std::string();
    }
    return path;
}

// Releases the handles but leaves the shared user count alone; a started client has to call stop()
// first to give up its use.
SoundServerDaemon::~SoundServerDaemon() { close(); }

// Prepares the names, the mutex and the shared record, then decides whether a live daemon already
// serves the port. start() relies on that decision in existing_.
bool SoundServerDaemon::open(bool verbose, int32_t port) {
    existing_ = false;
    // The level goes to the daemon's command line, and a value above 2 also turns on the extra
    // launch and shutdown lines here.
    level_ = verbose ? 4 : 1;
    port_ = SoundServerPort(port);
    if (port_ != port) SoundServerLog("invalid port, reset to %d.", port_);
    // The port is part of both names, so daemons on different ports have separate records.
    // "Local\" limits the objects to the current logon session.
    mutexName_ = FormatDup("Local\\Brevanta_OrvaneAtwill_SoundServer_mutex_%d", port_);
    sharedName_ = FormatDup("Local\\Brevanta_OrvaneAtwill_SoundServer_shm_%d", port_);
    logPath_ = WorkingPrefix() + FormatDup("Log\\SoundServer.%d.log", port_);
    std::u16string mutexName = Utf8ToWide(mutexName_), sharedName = Utf8ToWide(sharedName_);
    // The mutex, mapping and view are each made only when still null, so a call after a partial
    // failure resumes at the step that failed.
    if (!mutex_) {
        mutex_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, WideStr(mutexName));
        if (!mutex_) mutex_ = CreateMutexW(nullptr, FALSE, WideStr(mutexName));
        if (!mutex_) {
            SoundServerLog("mutex failure [0x%x].", unsigned(GetLastError()));
            return false;
        }
    }
    if (!mapping_) {
        // A paging-file mapping lives only while something holds it, so a successful open means
        // another holder exists and its record may name a running daemon.
        mapping_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, WideStr(sharedName));
        if (mapping_) {
            existing_ = true;
        } else {
            // Windows zero-fills new paging-file pages, so a fresh record starts with process id 0
            // and no users.
            mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, WideStr(sharedName));
            if (!mapping_) {
                SoundServerLog("shared memory failure: %s [0x%x].", sharedName_.c_str(), unsigned(GetLastError()));
                return false;
            }
        }
    }
    if (!record_) {
        record_ = static_cast<volatile uint64_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 8));
        if (!record_) {
            SoundServerLog("map shared memory failure: %s [0x%x].", sharedName_.c_str(), unsigned(GetLastError()));
            return false;
        }
    }
    if (existing_) {
        // A handle proves that the recorded id still belongs to some process. OpenProcess fails
        // for id 0, so an empty record takes the same branch as an ended daemon.
        HANDLE daemon = OpenProcess(SYNCHRONIZE, FALSE, daemonPid());
        if (daemon) {
            CloseHandle(daemon);
        } else {
            // A record whose daemon is gone: nobody uses it any more.
            existing_ = false;
            if (WaitForSingleObject(mutex_, 10) == WAIT_OBJECT_0) {
                *record_ = 0;
                ReleaseMutex(mutex_);
            }
        }
    }
    opened_ = true;
    return true;
}

// Joins the daemon found by open() or launches one, then adds this client to the count. The new id
// is recorded before the user is added; each update preserves the other half of the record.
bool SoundServerDaemon::start() {
    if (!opened_ || started_) return false;
    if (existing_) {
        SoundServerLog("using existing daemon PID %u", daemonPid());
    } else {
        uint32_t pid = 0;
        if (!launch(&pid)) {
            SoundServerLog("daemon start-up failure.");
            return false;
        }
        setDaemonPid(pid);
    }
    addUsers(1);
    started_ = true;
    return true;
}

bool SoundServerDaemon::stop() {
    if (!opened_ || !started_) return false;
    // With two users the count falls to 1 and the daemon keeps running; the last user brings it to
    // 0 and goes on to end it.
    if (addUsers(-1) < 1) {
        const uint32_t pid = daemonPid();
        HANDLE daemon = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!daemon) {
            SoundServerLog("failed to open Sound Server pid %u, [0x%x]", pid, unsigned(GetLastError()));
            SoundServerLog("daemon shutdown failure.");
            return false;
        }
        // Only the program launched as the daemon is ended, never another that took its id.
        const std::string image = ProcessImage(daemon), expected = ExecutablePath();
        // The comparison ignores case, as Windows paths do. An unreadable image name counts as a
        // mismatch, so the process is left running.
        if (image.empty() || lstrcmpiW(WideStr(Utf8ToWide(image)), WideStr(Utf8ToWide(expected))) != 0) {
            SoundServerLog("pid %u is not the daemon ('%s'), left running", pid, image.c_str());
            CloseHandle(daemon);
            SoundServerLog("daemon shutdown failure.");
            return false;
        }
        if (!TerminateProcess(daemon, 0)) {
            SoundServerLog("failed to terminate pid %u, [0x%x]", pid, unsigned(GetLastError()));
            CloseHandle(daemon);
            SoundServerLog("daemon shutdown failure.");
            return false;
        }
        CloseHandle(daemon);
        if (level_ > 2) SoundServerLog("terminated PID %u", pid);
    }
    started_ = false;
    return true;
}

// Can be called repeatedly, since each pointer is cleared after its release. When the last holder
// closes the mapping, the record vanishes with it and the next open() creates a zeroed one.
void SoundServerDaemon::close() {
    if (record_) UnmapViewOfFile(const_cast<uint64_t*>(record_));
    record_ = nullptr;
    if (mapping_) CloseHandle(mapping_);
    mapping_ = nullptr;
    if (mutex_) CloseHandle(mutex_);
    mutex_ = nullptr;
    mutexName_.clear();
    sharedName_.clear();
    logPath_.clear();
    opened_ = false;
}

uint32_t SoundServerDaemon::daemonPid() {
    if (!record_ || WaitForSingleObject(mutex_, 10) != WAIT_OBJECT_0) return 0;
    // A record of 0x00001A2C00000002 gives process id 0x1A2C, which is 6700, with 2 users in the
    // low half.
    const uint32_t pid = uint32_t(*record_ >> 32);
    ReleaseMutex(mutex_);
    return pid;
}

bool SoundServerDaemon::setDaemonPid(uint32_t pid) {
    // The id and the count share one 64-bit word, so changing either is a read and a write that
    // must both happen under the mutex.
    if (!record_ || WaitForSingleObject(mutex_, 10) != WAIT_OBJECT_0) return false;
    *record_ = (uint64_t(pid) << 32) | (*record_ & 0xFFFFFFFFu);
    ReleaseMutex(mutex_);
    return true;
}

int32_t SoundServerDaemon::addUsers(int32_t delta) {
    if (!record_ || WaitForSingleObject(mutex_, 10) != WAIT_OBJECT_0) return -1;
    // The count is changed as a signed number but stored back through uint32_t, so a negative
    // value could not spread its sign bits into the process id.
    const int32_t count = int32_t(uint32_t(*record_)) + delta;
    *record_ = (*record_ & 0xFFFFFFFF00000000ull) | uint32_t(count);
    ReleaseMutex(mutex_);
    return count;
}

bool SoundServerDaemon::launch(uint32_t* pid) {
    // The handles must be inheritable, because the daemon receives them as its standard streams.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        SoundServerLog("stdin failure. [0x%x]", unsigned(GetLastError()));
        return false;
    }
    // CREATE_ALWAYS empties the log of the previous run, and the sharing flags let others read it
    // while the daemon writes.
    HANDLE log = CreateFileUtf8(logPath_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS);
    if (log == INVALID_HANDLE_VALUE) {
        SoundServerLog("log open failure '%s' [0x%x]", logPath_.c_str(), unsigned(GetLastError()));
        CloseHandle(input);
        return false;
    }
    bool ok = false;
    const std::string executable = ExecutablePath();
    const std::string config = EnsureSoundServerConfig();
    // The cookie is not created when the configuration failed, since the launch is refused anyway.
    const std::string cookie = config.empty() ? std::string() : EnsureSoundServerCookie();
    if (executable.empty()) {
        SoundServerLog("failed to get PulseAudio.exe path");
    } else if (config.empty() || cookie.empty()) {
        SoundServerLog("failed to get PulseAudio.exe args");
    } else {
        const std::string arguments = SoundServerArguments(config, level_, port_, cookie);
        if (level_ > 2) SoundServerLog("Launching '%s %s'\n", executable.c_str(), arguments.c_str());
        // CreateProcessW may write into the command line, so it gets a modifiable local string.
        // The program is passed separately, and the leading blank of the arguments leaves the
        // program-name position empty, so the first option is not taken for it.
        std::u16string wideExe = Utf8ToWide(executable), wideArgs = Utf8ToWide(arguments);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = log;
        startup.hStdError = log;
        PROCESS_INFORMATION process = {};
        // TRUE passes the inheritable handles on, and DETACHED_PROCESS keeps the daemon off this
        // program's console. Success means the process was created, not that it is listening yet.
        if (CreateProcessW(WideStr(wideExe), WideStr(wideArgs), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                           nullptr, &startup, &process)) {
            *pid = process.dwProcessId;
            if (level_ > 2) {
                SoundServerLog("launched PID %u", unsigned(process.dwProcessId));
                SoundServerLog("daemon log file '%s'", logPath_.c_str());
            }
            // Closing these handles does not end the daemon; stop() finds it again by the recorded
            // id.
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            ok = true;
        } else {
            SoundServerLog("CreateProcess failure [0x%x]", unsigned(GetLastError()));
        }
    }
    // The daemon has its own inherited copies by now, so ours are closed whether or not the launch
    // worked.
    CloseHandle(input);
    CloseHandle(log);
    return ok;
}
