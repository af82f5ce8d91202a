#include "NetTestPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void run(const std::string& command) {
    if (system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A file that does not exist yet reads as empty, so polling may begin before the peer has created
// its log. The time counts sleeps only: 5000 ms means 250 tries.
bool waitForText(const std::string& path, const char* text, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        sleepMs(20);
    }
    return false;
}

}  // namespace

// Port 0 lets the system choose, and getsockname then reports the number through boundPort. A TCP
// socket is already listening on return, so clients can connect before anyone calls accept. The
// caller closes the descriptor.
int LoopbackSocket(bool udp, int port, int* boundPort) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    int one = 1;
    if (!udp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (!udp) listen(fd, 8);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    if (boundPort) *boundPort = ntohs(sin.sin_port);
    return fd;
}

int FreePort(bool udp) {
    int port = 0;
    // The socket is closed before the number is returned, so that the peer can bind the port
    // itself.
    close(LoopbackSocket(udp, 0, &port));
    return port;
}

// Binds the port but never listens on it: connections are refused, and while fd_ stays open the
// system gives the number to nobody else.
RefusedPort::RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        throw std::runtime_error("cannot reserve a loopback port");
    port = ntohs(sin.sin_port);
}

RefusedPort::~RefusedPort() { close(fd_); }

bool WaitTcpPort(int port, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        // Each try needs a new socket, since one whose connect failed cannot be relied on for
        // another. The successful probe is closed at once, and the server sees it as a short,
        // empty connection.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        close(fd);
        if (ok) return true;
        sleepMs(20);
    }
    return false;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logPath, bool keepStdinOpen) {
    int pipeFds[2] = {-1, -1};
    if (keepStdinOpen && pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        // Ends the peer when the test program dies without running destructors. Linux ties this to
        // the thread that forked, so start a peer on a thread that outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = keepStdinOpen ? pipeFds[0] : open("/dev/null", O_RDONLY);
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // If the child kept a copy of the write end, its stdin would never reach end of file after
        // the parent closes its own.
        if (keepStdinOpen) close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and the buffered output
        // copied from the parent; 127 is the shell's code for a command not found.
        _exit(127);
    }
    // Both sides set the group, so it exists whichever runs first: stop signals the group and must
    // not come before it is made.
    setpgid(pid_, pid_);
    if (keepStdinOpen) {
        close(pipeFds[0]);
        stdinPipe_ = pipeFds[1];
    }
}

PeerProcess::~PeerProcess() { stop(); }

// Does nothing for a peer started without a pipe; a short write counts as a failure.
void PeerProcess::writeStdin(const std::string& text) {
    if (stdinPipe_ >= 0 && write(stdinPipe_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to peer");
}

bool PeerProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    // Zero means the child still runs. A child that has ended is reaped by this very call, and
    // later calls get -1, which also reads as not running.
    return waitpid(pid_, &status, WNOHANG) == 0;
}

void PeerProcess::stop() {
    if (pid_ <= 0) return;
    // The negative number addresses the whole process group. The peer then has 100 checks of 20
    // ms, about two seconds, to leave before it is killed.
    kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
        // Nonzero covers both a child reaped now and the -1 for one that running() had already
        // reaped.
        if (waitpid(pid_, &status, WNOHANG) != 0) break;
        sleepMs(20);
        if (i == 99) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    kill(-pid_, SIGKILL);  // whatever the peer forked
    // Makes a second stop, such as the destructor's after an explicit one, return at once.
    pid_ = -1;
    if (stdinPipe_ >= 0) close(stdinPipe_);
    stdinPipe_ = -1;
}

TestCerts::TestCerts(const TempFolder& dir) {
    rootCert = dir.file("root.pem");
    rootKey = dir.file("root.key");
    serverCert = dir.file("server.pem");
    serverKey = dir.file("server.key");
    otherCert = dir.file("other.pem");
    otherKey = dir.file("other.key");
    strangerCert = dir.file("stranger.pem");
    strangerKey = dir.file("stranger.key");
    // -nodes leaves the keys without a passphrase, so no tool stops to ask for one.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + rootKey + " -out " + rootCert +
        " -days 3650 -subj /CN=KvlMgrRoot -addext basicConstraints=critical,CA:true");
    WriteFile(dir.file("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Both certificates are signed by the root for the same names but have different keys.
    // Comparing the pointers picks the key file that belongs to each.
    for (auto* pair : {&serverCert, &otherCert}) {
        std::string key = pair == &serverCert ? serverKey : otherKey;
        std::string csr = *pair + ".csr";
        run("openssl req " + ec + " -keyout " + key + " -out " + csr + " -subj /CN=localhost");
        run("openssl x509 -req -in " + csr + " -CA " + rootCert + " -CAkey " + rootKey + " -CAcreateserial -out " +
            *pair + " -days 3650 -extfile " + dir.file("ext.cnf"));
    }
    // Carries the same names as the server certificate but signs itself, so a client that trusts
    // only the root can refuse it for its issuer and not for its name.
    run("openssl req -x509 " + ec + " -keyout " + strangerKey + " -out " + strangerCert +
        " -days 3650 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
}

std::string TestCerts::Fingerprint(const std::string& certPath) {
    FILE* p = popen(("openssl x509 -noout -fingerprint -sha256 -in " + certPath).c_str(), "r");
    std::string text;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) text += buf;
    if (p) pclose(p);
    std::string hex;
    size_t eq = text.find('=');
    // Starts after the equals sign because the label before it contains hex letters too. The
    // colons drop out, so "AB:CD" becomes "ABCD". Without an equals sign, as when openssl fails,
    // the result is empty.
    for (size_t i = eq == std::string::npos ? text.size() : eq + 1; i < text.size(); ++i)
        if (isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
    return hex;
}

TlsServer::TlsServer(const TempFolder& dir, const std::string& cert, const std::string& key, const std::string& chain,
                     const std::vector<std::string>& extra, bool udp, int fixedPort) {
    port = fixedPort ? fixedPort : FreePort(udp);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   cert,       "-key",    key};
    if (!chain.empty()) argv.insert(argv.end(), {"-cert_chain", chain});
    if (udp)
        argv.push_back("-dtls");
    else
        argv.push_back("-rev");
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string log = dir.file("s_server" + std::to_string(port) + ".log");
    // The last argument keeps stdin open for DTLS, where the test supplies the replies through
    // writeStdin; with -rev the server answers by itself, sending each line back reversed.
    process.reset(new PeerProcess(argv, log, udp));
    // Reads the log instead of connecting: a UDP port cannot be probed by a connect, and a probe
    // over TCP would reach the server as a client.
    if (!waitForText(log, "ACCEPT", 5000)) throw std::runtime_error("s_server did not start: " + ReadFile(log));
}

SocksServer::SocksServer(const TempFolder& dir) {
    port = FreePort();
    std::string conf = dir.file("danted" + std::to_string(port) + ".conf");
    std::string text = "internal: 127.0.0.1 port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n";
    // The user settings are added for root alone, which can switch to another user.
    if (geteuid() == 0) text += "user.privileged: root\nuser.unprivileged: nobody\n";
    text +=
        "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  protocol: tcp\n  command: connect\n}\n";
    WriteFile(conf, text);
    process.reset(
        new PeerProcess({"danted", "-f", conf, "-p", dir.file("danted" + std::to_string(port) + ".pid"), "-N", "1"},
                        dir.file("danted" + std::to_string(port) + ".log")));
    if (!WaitTcpPort(port, 30000)) throw std::runtime_error("danted did not start");
}

HttpProxy::HttpProxy(const TempFolder& dir, const std::string& user, const std::string& password) {
    port = FreePort();
    std::string conf = dir.file("tinyproxy" + std::to_string(port) + ".conf");
    std::string text = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
    WriteFile(conf, text);
    // -d keeps tinyproxy in the foreground, so the process that PeerProcess watches is the proxy
    // itself.
    process.reset(
        new PeerProcess({"tinyproxy", "-d", "-c", conf}, dir.file("tinyproxy" + std::to_string(port) + ".log")));
    if (!WaitTcpPort(port, 30000)) throw std::runtime_error("tinyproxy did not start");
}

const char* AuthProxy::name(Scheme scheme) { return scheme == Basic ? "Basic" : scheme == Digest ? "Digest" : "NTLM"; }

AuthProxy::AuthProxy(const TempFolder& dir, Scheme scheme) {
    port = FreePort();
    std::string base = dir.file("squid" + std::to_string(port));
    // squid drops root for the proxy user: its folder must be that user's.
    mkdir(base.c_str(), 0755);
    if (geteuid() == 0) run("chown proxy:proxy '" + base + "'");
    std::string text = "http_port 127.0.0.1:" + std::to_string(port) +
                       "\n"
                       "pid_filename " +
                       base + "/squid.pid\ncache_log " + base +
                       "/cache.log\n"
                       "access_log none\ncache_store_log none\ncoredump_dir " +
                       base +
                       "\n"
                       "visible_hostname kvlc-test\npinger_enable off\nshutdown_lifetime 0 seconds\ncache_mem 8 MB\n";
    if (geteuid() == 0) text += "cache_effective_user proxy\n";
    switch (scheme) {
        case Basic:
            WriteFile(base + ".users", "alice:$1$4sLAgVsS$07pO2Z68kibWdRTt0ASmd1\n");  // MD5-crypt of "wonder"
            text += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + base +
                    ".users\nauth_param basic realm kvlc\n";
            break;
        case Digest:
            WriteFile(base + ".users", "alice:wonder\n");
            text += "auth_param digest program /usr/lib/squid/digest_file_auth " + base +
                    ".users\nauth_param digest realm kvlc\n";
            break;
        case Ntlm:
            // The fake helper takes any password: only the user name is checked, by the rule below.
            text += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n";
            break;
    }
    // An authentication rule last on a refusing line makes squid answer 407.
    text += "acl alice proxy_auth_regex -i alice\nhttp_access deny !alice\nhttp_access allow all\n";
    WriteFile(base + ".conf", text);
    log_ = base + ".log";
    // Squids of one service name share their shared-memory segments: two starting at once race
    // for them and one fails to open its socket. Each gets its own name.
    process.reset(new PeerProcess({"squid", "-N", "-n", serviceName(), "-f", base + ".conf"}, log_));
}

// Built from the port, so proxies running side by side differ, and the destructor can work out the
// same name again to find the segments.
std::string AuthProxy::serviceName() const { return "kvlcsquid" + std::to_string(port); }

// Kills at once instead of going through the grace period in stop. The process member is destroyed
// after this body and reaps the child.
AuthProxy::~AuthProxy() {
    if (process && process->pid() > 0) kill(-process->pid(), SIGKILL);
    // A killed squid leaves its segments behind.
    for (const char* segment : {"metadata", "queues", "readers"})
        unlink(("/dev/shm/" + serviceName() + "-cf__" + segment + ".shm").c_str());
}

// The constructor returns while squid is still starting, so call this before the first request.
// Several proxies can be started first and then waited for in turn.
void AuthProxy::waitReady() {
    if (!WaitTcpPort(port, 30000)) throw std::runtime_error("squid did not start: " + ReadFile(log_));
}

struct EchoServer::Impl {
    std::thread thread;
    std::atomic<bool> stop{false};
};

EchoServer::EchoServer() : impl_(new Impl) {
    listener_ = LoopbackSocket(false, 0, &port);
    int fd = listener_;
    Impl* impl = impl_;
    // The thread gets copies of the descriptor and the pointer and does not touch the EchoServer
    // object. It serves one connection at a time; a second client waits in the backlog until the
    // first one closes.
    impl_->thread = std::thread([fd, impl] {
        while (!impl->stop) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) break;
            char buf[4096];
            for (;;) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise
                // SIGPIPE could end the test program.
                send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
            close(c);
        }
    });
}

EchoServer::~EchoServer() {
    impl_->stop = true;
    // Wakes the thread from a blocked accept, which closing the descriptor alone does not do on
    // Linux. A thread still serving a client returns only when that client closes, so close
    // clients first.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    impl_->thread.join();
    // Only after the join, because the thread reads the stop flag in this object.
    delete impl_;
}
