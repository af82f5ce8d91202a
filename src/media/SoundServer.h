// The local sound server: a PulseAudio daemon started from the program's folder, shared by the
// clients of one machine per port through a named mutex and an 8-byte shared record (the user
// count in the low 32 bits, the daemon's process id in the high 32 bits). Its native protocol
// listens on 127.0.0.1 only and admits only clients holding the cookie next to its configuration.
// Neutral header; the class is implemented in the Win32 world (its text helpers are portable).
// Thread: the GUI thread only. Failures are "Sound Server: " lines in the session log, which the
// session hands in with its start directory through SoundServerHooks.
#pragma once

#include <cstdint>
#include <string>

// What the session gives the sound server (a run-time seam, foundation/util/Seam.h): the start
// directory that holds its configuration, cookie and log ("." without it), and the session log
// (the general log without it).
struct SoundServerHooks {
    std::string (*startDirectory)() = nullptr;
    void (*log)(const char* line) = nullptr;
};
void SetSoundServerHooks(const SoundServerHooks& hooks);
SoundServerHooks GetSoundServerHooks();

class SoundServerDaemon {
public:
    SoundServerDaemon() = default;
    ~SoundServerDaemon();
    SoundServerDaemon(const SoundServerDaemon&) = delete;
    SoundServerDaemon& operator=(const SoundServerDaemon&) = delete;
    // True when ready to start a daemon on the port.
    bool open(bool verbose, int32_t port);
    // True when a daemon runs and this client is counted among its users.
    bool start();
    // True when this client's use was dropped (and the daemon ended when it was the last user).
    bool stop();
    void close();

    // The shared record: the daemon's process id (0 when the mutex is not had in 10 ms), its
    // replacement, and the user count changed by delta (the new count, -1 without the mutex).
    uint32_t daemonPid();
    bool setDaemonPid(uint32_t pid);
    int32_t addUsers(int32_t delta);

private:
    bool launch(uint32_t* pid);

    bool opened_ = false;
    bool started_ = false;
    bool existing_ = false;
    std::string mutexName_, sharedName_, logPath_;
    void* mutex_ = nullptr;
    void* mapping_ = nullptr;
    volatile uint64_t* record_ = nullptr;
    int32_t level_ = 1;
    int32_t port_ = 4713;
};

// The path of "PulseAudio.ini" in the start directory, written when missing; empty on failure.
// Win32 implementation.
std::string EnsureSoundServerConfig();

// --- portable text helpers -------------------------------------------------------------------

// The port, or 4713 when it lies outside 1..65535.
int32_t SoundServerPort(int32_t port);
// The text written to "PulseAudio.ini" when it is missing (lines ended by CR LF, then a zero byte).
std::string SoundServerConfigText();
// The daemon's arguments (beginning with a blank): the configuration file, the log level and the
// native protocol on 127.0.0.1:port with the cookie file.
std::string SoundServerArguments(const std::string& configPath, int32_t level, int32_t port,
                                 const std::string& cookiePath);
// Formats into at most 1,023 characters.
std::string FormatDup(const char* format, ...) __attribute__((format(printf, 1, 2)));
