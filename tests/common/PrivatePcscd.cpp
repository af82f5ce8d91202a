/*
 * Runs pcscd and a card emulator as child processes for one test. The PrivatePcscd constructor
 * makes the folder and reader configuration, forks the daemon and waits for its socket.
 * VirtualCard hands the port chosen there to the emulator, so it needs a daemon built with a
 * virtual reader. Both destructors end their child through Stop.
 */
#include "PrivatePcscd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace {

// A port no one listens on now (the daemon's driver takes it a moment later), below the
// system's ephemeral range: no outgoing connection of another test takes it in that moment.
int FreePort() {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(20000, 31999);
    for (;;) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(ports(pick)));
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free) return ntohs(a.sin_port);
    }
}

void Stop(pid_t pid) {
    // A failed fork leaves -1 here, and kill would take that as every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

PrivatePcscd::PrivatePcscd(bool virtualReader) {
    char pattern[] = "/tmp/kvlc-pcscd-XXXXXX";
    folder = mkdtemp(pattern);
    socket = folder + "/pcscd.comm";
    const std::string config = folder + "/readers";
    mkdir(config.c_str(), 0700);
    if (virtualReader) {
        port = FreePort();
        std::ofstream out(config + "/vpcd");
        out << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << port
            << "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " << port << "\n";
    }
    pid = fork();
    if (pid == 0) {
        const std::string script = "mkdir -p /run/pcscd && mount --bind '" + folder +
                                   "' /run/pcscd && exec pcscd -f -c '" + config + "' >/dev/null 2>&1";
        // unshare, sh and pcscd replace one another by exec, so the forked pid ends up as the
        // daemon's own and Stop's SIGTERM reaches it.
        execlp("unshare", "unshare", "-m", "sh", "-c", script.c_str(), (char*)nullptr);
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    struct stat st;
    // Waits at most 250 times 20 ms, about 5 seconds, and stops as soon as the socket exists; up
    // tells which it was.
    for (int i = 0; i < 250 && stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = stat(socket.c_str(), &st) == 0;
    setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
}

PrivatePcscd::~PrivatePcscd() {
    unsetenv("PCSCLITE_CSOCK_NAME");
    Stop(pid);
    // The files go before their folders, since rmdir removes only empty ones. Files that were
    // never made just fail to unlink.
    unlink(socket.c_str());
    unlink((folder + "/pcscd.pid").c_str());
    unlink((folder + "/readers/vpcd").c_str());
    rmdir((folder + "/readers").c_str());
    rmdir(folder.c_str());
}

VirtualCard::VirtualCard(const PrivatePcscd& daemon) {
    const std::string port = std::to_string(daemon.port);
    pid = fork();
    if (pid == 0) {
        // Debian installs the emulator's library outside python3's path.
        const std::string path = std::string("/usr/lib/python3/site-packages/virtualsmartcard:") +
                                 KVLC_TEST_COMMON_DATA + "/vicc";
        setenv("PYTHONPATH", path.c_str(), 1);
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, 1), dup2(quiet, 2);
        execl("/usr/bin/python3", "python3", "/usr/bin/vicc", "-t", "iso7816", "-P", port.c_str(), (char*)nullptr);
        _exit(127);
    }
}

VirtualCard::~VirtualCard() { Stop(pid); }
