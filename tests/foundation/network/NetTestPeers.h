// Real peers for the network tests: temporary folders, free ports, child processes that are
// always stopped, and a set of generated certificates.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "TempFolder.h"

// A socket bound to 127.0.0.1:port (0 picks one), listening when it is TCP; *boundPort gets
// the port.
int LoopbackSocket(bool udp, int port, int* boundPort);
// A port that is free on loopback right now (TCP or UDP).
int FreePort(bool udp = false);
// A loopback TCP port that refuses every connection for this object's life: bound without
// listening, so no other process or test can take it meanwhile.
struct RefusedPort {
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port = 0;

private:
    int fd_ = -1;
};
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitTcpPort(int port, int timeoutMs);
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// A child process with stdin from /dev/null (or a pipe kept open) and output into a log file;
// stopped (SIGTERM, then SIGKILL) when destroyed.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& logPath, bool keepStdinOpen = false);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    void stop();
    bool running();
    // Writes to the child's standard input (when it was kept open).
    void writeStdin(const std::string& text);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdinPipe_ = -1;
};

// Certificates made with the openssl tool: the service root (CN KvlMgrRoot), two server
// certificates for localhost/127.0.0.1 signed by it, and a self-signed stranger.
struct TestCerts {
    explicit TestCerts(const TempFolder& dir);
    std::string rootCert, rootKey;
    std::string serverCert, serverKey;      // signed by the root
    std::string otherCert, otherKey;        // signed by the root, another key
    std::string strangerCert, strangerKey;  // self-signed
    // Hex SHA-256 fingerprint of a certificate file.
    static std::string Fingerprint(const std::string& certPath);
};

// openssl s_server on 127.0.0.1 (TLS, or DTLS with udp) that reverses the lines it gets.
class TlsServer {
public:
    TlsServer(const TempFolder& dir, const std::string& cert, const std::string& key, const std::string& chain,
              const std::vector<std::string>& extra, bool udp = false, int port = 0);
    int port;
    std::unique_ptr<PeerProcess> process;
};

// dante as a SOCKS 4 server on 127.0.0.1:port.
class SocksServer {
public:
    explicit SocksServer(const TempFolder& dir);
    int port;
    std::unique_ptr<PeerProcess> process;
};

// tinyproxy as an HTTP CONNECT proxy on 127.0.0.1:port, with Basic authentication when a user
// is given.
class HttpProxy {
public:
    HttpProxy(const TempFolder& dir, const std::string& user, const std::string& password);
    int port;
    std::unique_ptr<PeerProcess> process;
};

// squid as an HTTP CONNECT proxy on 127.0.0.1:port that asks for one authentication scheme and
// lets only the user "alice" (password "wonder") through; anyone else gets 407. Started without
// waiting: waitReady() waits for the port (about a second), so several start side by side.
class AuthProxy {
public:
    enum Scheme { Basic, Digest, Ntlm };
    AuthProxy(const TempFolder& dir, Scheme scheme);
    ~AuthProxy();  // killed outright: a graceful squid stop takes seconds
    void waitReady();
    static const char* name(Scheme scheme);
    int port;
    std::unique_ptr<PeerProcess> process;

private:
    std::string serviceName() const;
    std::string log_;
};

// A TCP listener on 127.0.0.1 that echoes what it receives (one connection at a time) on its
// own thread.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    int port;

private:
    int listener_;
    struct Impl;
    Impl* impl_;
};
