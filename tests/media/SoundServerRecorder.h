// The test command's sound server seen from a native test: whether it runs, a recording of its
// null sink's monitor (parec) and a Win32 helper run under Wine while it records. Portable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace audiotest {

// True when the test command's sound server is there; by hand without one the test skips.
inline bool SoundServerPresent() { return getenv("PULSE_SERVER") != nullptr; }
inline bool UnderTestCommand() { return getenv("KVLC_TEST_COMMAND") != nullptr; }

// Runs argv with standard output and error into `output`; returns the child's pid.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records the null sink's monitor (48 kHz, 2 channels, 16 bits) while `run` runs. `run` runs once
// the recording has begun: the monitor gives samples (silence too) once the recorder is connected,
// and parec makes its file before that. A recording that has not begun within 60 s leaves `run`
// unrun and `*began` false (parec's output is in folder/parec.log).
template <typename Run>
std::vector<int16_t> RecordMonitor(const std::string& folder, Run run, bool* began) {
    *began = false;
    const std::string raw = folder + "/monitor.raw";
    const pid_t parec = Spawn({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                               "--device=kvlc.monitor", "--file-format=raw", raw},
                              folder + "/parec.log");
    if (parec < 0) return {};
    struct stat st = {};
    for (int i = 0; i < 1200 && !*began; ++i) {
        *began = stat(raw.c_str(), &st) == 0 && st.st_size >= 9600;
        if (!*began) usleep(50 * 1000);
    }
    if (!*began) {
        kill(parec, SIGTERM);
        Wait(parec);
        return {};
    }
    run();
    usleep(500 * 1000);
    kill(parec, SIGTERM);
    Wait(parec);
    const std::string bytes = ReadText(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::copy(bytes.data(), bytes.data() + samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
}

// Runs the Win32 helper under Wine (its output through a file, never a pipe); its exit status.
inline int RunWine(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> all = {KVLC_WINE_LOADER};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = Spawn(all, log);
    return pid < 0 ? -1 : Wait(pid);
}

}  // namespace audiotest
