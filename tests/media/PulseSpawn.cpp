/*
 * Turns a pulseaudio command line written with Windows paths into one for the host, runs it as a
 * child process and hands back its exit status. A configuration file is rewritten into a host copy
 * beside it, and the cookie path inside a module's arguments is translated in place. Both go
 * through the same path conversion before the fork, so the child only sets its environment and
 * executes.
 */
#include "PulseSpawn.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// "Z:\a\b" as "/a/b"; other texts unchanged.
std::string HostPath(std::string path) {
    // Only a Z: prefix is dropped, while backslashes turn in any text: "C:\a" gives "C:/a".
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The configuration with the Windows output module replaced by a null sink, as a host file.
std::string HostConfig(const std::string& windowsPath) {
    const std::string path = HostPath(windowsPath);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), out, line;
    for (char c : text) {
        if (c == '\0' || c == '\r') continue;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line.find("module-waveout") != std::string::npos) line = "load-module module-null-sink sink_name=output";
        out += line + "\n";
        line.clear();
    }
    out += line + "\n";
    const std::string host = path + ".host.pa";
    std::ofstream(host, std::ios::binary) << out;
    return host;
}

// The module arguments with the cookie path (quoted, backslashes escaped) as a host path.
std::string HostModule(const std::string& load) {
    const std::string key = "auth-cookie='";
    const size_t at = load.find(key);
    if (at == std::string::npos) return load;
    std::string windows;
    size_t i = at + key.size();
    for (; i < load.size() && load[i] != '\''; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value, and 'Z:\\a\\c' is read as Z:\a\c and becomes /a/c.
        if (load[i] == '\\' && i + 1 < load.size()) ++i;
        windows.push_back(load[i]);
    }
    return load.substr(0, at) + key + HostPath(windows) + load.substr(i);
}

}  // namespace

int RunHostPulseAudio(int argc, char** argv) {
    std::vector<std::string> args = {"pulseaudio"};
    std::string home;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-F" && i + 1 < argc) {
            const std::string config = HostConfig(argv[++i]);
            home = config.substr(0, config.rfind('/')) + "/pulse-home";
            args.push_back("-F");
            args.push_back(config);
        } else if (a.rfind("--load=", 0) == 0) {
            args.push_back("--load=" + HostModule(a.substr(7)));
        } else {
            args.push_back(a);
        }
    }
    args.push_back("--exit-idle-time=-1");
    if (home.empty()) home = "/tmp";
    mkdir(home.c_str(), 0700);
    std::vector<char*> argvOut;
    // These pointers refer to the strings in args, which must stay unchanged until execvp.
    for (auto& a : args) argvOut.push_back(a.data());
    argvOut.push_back(nullptr);
    fprintf(stderr, "launcher:");
    for (const auto& a : args) fprintf(stderr, " [%s]", a.c_str());
    fprintf(stderr, "\n");
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; a changed parent pid shows
        // that it died earlier, so the child quits.
        if (getppid() != parent) _exit(127);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        execvp("pulseaudio", argvOut.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // Death by a signal is reported as 128 plus its number, so SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
