/*
 * Opens the client's connection to its server through any mix of SOCKS hops, an HTTP proxy chain,
 * a Proxy Manager negotiation and TLS. The constructor does all of it: buildRoute connects the
 * hops and negotiates, then startTls runs if the Proxy Manager's answer asked for it, and a
 * failure closes the socket and throws a LibraryException pointer. Data goes through the input and
 * output streams, which are replaced each time the connection changes between plain and TLS. The
 * proxy chain is global and is changed while connecting, so retries and the environment text see
 * the added destination and credentials. A separate locked record keeps what is needed to explain
 * a later network loss.
 */
#include "foundation/network/ZelSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/network/HttpProxyTunnel.h"
#include "foundation/network/NetPlatform.h"
#include "foundation/network/ZelSocksDB.h"
#include "foundation/network/ZelTls.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"

// Shared with the server probe. A firstProxyPort of 0 means that no HTTP proxy is configured.
ProxyChain g_proxyChain;

namespace {

std::mutex g_promptLock;
ProxyCredentialPrompt g_prompt;

// Facts noted at connect time and at keep-alive ticks, compared with the present state by
// GetNetworkDisconnectedReason. A lastTick of 0 means no tick yet. Guarded by g_lossLock.
struct NetworkLossRecord {
    uint32_t lastTick = 0;
    bool gap = false;
    uint32_t localIPv4 = 0;
    uint32_t adapterType = 0;
    int family = AF_INET;
};
std::mutex g_lossLock;
NetworkLossRecord g_loss;

std::string cut255(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

bool startsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The destination's name for the proxy and the certificate check. An address that did not
// resolve here (the HTTP proxy resolves it) still has the name it was given.
std::string destinationName(SocketAddress& destination, bool withPort) {
    std::string name = destination.toString(withPort);
    if (name.empty() && !destination.host.empty())
        name = withPort ? destination.host + ":" + std::to_string(destination.portNumber()) : destination.host;
    return name;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Connects a fresh socket to the address within the time-out, retrying every 250 ms while the
// connection is refused. Returns the socket, or -1 with errno set (-2: socket() failed).
int ConnectTcpWithRetry(const SocketAddress& to, int timeoutSeconds, ZelSocket* owner) {
    sockaddr_storage sa;
    socklen_t len = to.toSockaddr(&sa);
    // A time-out of zero or less still makes one attempt, but gives a pending connect no time to
    // complete.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0));
    for (;;) {
        // Each attempt gets a new socket, since one whose connect failed cannot be portably
        // reused.
        int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -2;
        // Must happen before connect: TCP agrees on its window scaling in the opening exchange, so
        // a larger receive buffer set later may not take full effect.
        if (owner) owner->applyBufferSizes(fd);
        // Non-blocking connect, so that a silent peer cannot outlast the time-out.
        SetSocketNonBlocking(fd, true);
        int err = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
                if (WaitSocket(fd, true, ms)) {
                    socklen_t el = sizeof err;
                    // Being writable only means that the connect has ended; SO_ERROR tells whether
                    // it succeeded.
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
                } else {
                    err = ETIMEDOUT;
                }
            }
        }
        if (err == 0 || err == EISCONN) {
            // Callers get a blocking socket; startTls switches it again when it needs to.
            SetSocketNonBlocking(fd, false);
            return fd;
        }
        ::close(fd);
        // Another try is made only if it can start before the deadline. With 1 second and
        // immediate refusals the attempts fall at about 0, 250, 500 and 750 ms at most.
        if (err == ECONNREFUSED && std::chrono::steady_clock::now() + std::chrono::milliseconds(250) < deadline) {
            sleepMs(250);
            continue;
        }
        // close may have changed errno, so the connect error is put back for the caller.
        errno = err;
        return -1;
    }
}

// Works on the descriptor passed in because the socket member is not set until the connection is
// adopted. A size of 0 keeps the system default.
void ZelSocket::applyBufferSizes(int fd) {
    if (receiveBufferSize) {
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize) != 0)
            warningCallback("Failed to set socket SO_RCVBUF size.");
        ReportSocketBufferSize(fd, receiveBufferSize, SO_RCVBUF, infoCallback, errorCallback);
    }
    if (sendBufferSize) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof sendBufferSize) != 0)
            warningCallback("Failed to set socket SO_SNDBUF size.");
        ReportSocketBufferSize(fd, sendBufferSize, SO_SNDBUF, infoCallback, errorCallback);
    }
}

void NetDefaultLogCallback(const std::string& text) { LogPrint(LOG_INFO, "%s\n", text.c_str()); }

ZelSocketCallbacks::ZelSocketCallbacks() : security(ShowSecurityWarning) {}

uint64_t NetTickCount64() {
    // The steady clock does not jump when the wall clock is set, so differences between ticks stay
    // meaningful.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// --- construction -------------------------------------------------------------------------

ZelSocket::ZelSocket(const SocketAddress& dest, const char* cs, int timeout, int sendBuf, int recvBuf,
                     const ZelSocketCallbacks& callbacks)
    : destination(dest), infoCallback(callbacks.info), errorCallback(callbacks.error),
      warningCallback(callbacks.warning), securityCallback(callbacks.security), connectString(cs ? cs : ""),
      sendBufferSize(sendBuf), receiveBufferSize(recvBuf), timeoutSeconds(timeout) {
    // Empty callbacks become functions that do nothing, so the connection code can call them
    // without a test.
    if (!infoCallback) infoCallback = [](const std::string&) {};
    if (!errorCallback) errorCallback = [](const std::string&) {};
    if (!warningCallback) warningCallback = [](const std::string&) {};
    // Has to precede the connection, which fills the record anew in adoptConnection.
    ResetNetworkLossRecord();
    // An unresolved destination is accepted when an HTTP proxy is configured, because the proxy
    // resolves the name itself.
    if (!destination.isValid() && g_proxyChain.firstProxyPort == 0)
        throw new LibraryException(4, destination.toString(true).c_str(), "ZelSocket", 926, 161);
    try {
        buildRoute();
    } catch (LibraryException* e) {
        // A constructor that throws does not get its destructor run, so each failing path closes
        // the socket by hand.
        closeSocket();
        if (e->code() == 5) {
            // Exceptions are thrown as pointers, so the one being replaced has to be deleted here.
            delete e;
            throw new LibraryException(4, destination.toString(true).c_str(), "ZelSocket", 987, 164);
        }
        throw;
    } catch (...) {
        closeSocket();
        throw;
    }
    // Set from the Proxy Manager's reply in negotiateProxyManager; 0 leaves the connection plain.
    if (tlsMode == 0) return;
    if (!TlsReady()) {
        closeSocket();
        throw new LibraryException(3, destination.toString(true).c_str(), "ZelSocket", 1003, 166);
    }
    try {
        startTls();
    } catch (...) {
        closeSocket();
        throw;
    }
    std::lock_guard<std::mutex> g(tls->lock);
    // Read-ahead is fine for the final session, as nothing but TLS follows on this socket. The
    // negotiation's own TLS phase turns it off.
    SSL_set_read_ahead(tls->ssl, 1);
}

void ZelSocket::buildRoute() {
    const ZelSocksList* rule = nullptr;
    if (g_socksDB) {
        // Picks up changed rules before the route is chosen; rule stays null when there is no
        // database or it has no rules.
        g_socksDB->reloadIfChanged();
        if (!g_socksDB->rules.empty()) rule = g_socksDB->route(destination.toString(false).c_str());
    }
    std::string line = "Connecting to " + destination.toNumericString(true) + " (" + destination.toString(true) +
                       ").  ";
    std::string path = rule ? rule->describe() : std::string();
    if (!path.empty()) line += "SOCKS path is: " + path;
    infoCallback(line);

    // Without SOCKS hops the HTTP tunnel makes the connection to the first proxy itself.
    bool tunnelConnects = g_proxyChain.firstProxyPort != 0 && !(rule && !rule->servers.empty());
    // The first connectHop opens the TCP connection because connected is false; the following ones
    // ask the hop reached so far to extend the route. Kept as a lambda because a 407 from a proxy
    // requires the whole route again.
    auto connectRoute = [&] {
        connected = false;
        if (rule)
            for (const SocketAddress& hop : rule->servers) connectHop(hop, timeoutSeconds);
        if (!tunnelConnects) connectHop(destination, timeoutSeconds);
    };
    connectRoute();
    if (g_proxyChain.firstProxyPort != 0) {
        // False means that credentials were just entered: the route is rebuilt from the start and
        // the tunnel is asked for again with them. Other failures throw, which ends the loop.
        while (!negotiate(timeoutSeconds, kModeHttpTunnel)) {
            closeSocket();
            connectRoute();
        }
    }
    // The plain exchange comes before the one inside TLS. Both do nothing when there is no connect
    // string.
    negotiate(timeoutSeconds, kModePlain);
    negotiate(timeoutSeconds, kModeTls);
}

ZelSocket::~ZelSocket() {
    if (trafficClass >= 0) infoCallback("Removed socket from QoS flow");
    closeSocket();
}

void ZelSocket::closeSocket() {
    // The streams use the socket and the TLS link, so they go first, then TLS, then the
    // descriptor. A second call finds nothing left to release, so the destructor may follow an
    // explicit close.
    input.reset();
    output.reset();
    if (tls) {
        SSL_free(tls->ssl);  // no shutdown exchange
        tls.reset();
    }
    if (socket >= 0) {
        ::shutdown(static_cast<int>(socket), SHUT_RDWR);
        ::close(static_cast<int>(socket));
        socket = -1;
    }
    connected = false;
}

void ZelSocket::plainStreams() {
    input.reset(new ZelSocketInputStream(socket));
    output.reset(new ZelSocketOutputStream(socket));
}

void ZelSocket::reportError(const std::string& text) {
    if (errorCallback) errorCallback(text);
}

void ZelSocket::updateLocalAddress() {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        localAddress = SocketAddress();
        return;
    }
    // Made without a host text, so no name resolution takes place.
    SocketAddress found;
    found.fromSockaddr(reinterpret_cast<sockaddr*>(&sa));
    if (found.family == localAddress.family &&
        memcmp(found.address, localAddress.address, found.family == AF_INET6 ? 16 : 4) == 0) {
        // An unchanged address keeps its cached host text; only the port is taken over.
        localAddress.port = found.port;
    } else {
        localAddress = found;
        localAddress.host.clear();
        localAddress.hostKnown = false;
    }
}

bool ReportSocketBufferSize(int64_t socket, int requested, int option, const NetTextCallback& info,
                            const NetTextCallback& error) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(static_cast<int>(socket), SOL_SOCKET, option, &value, &len);
#ifdef __linux__
    value /= 2;  // Linux reports twice the size it was asked for (room for its bookkeeping)
#endif
    std::string text = std::string("Requested ") + (option == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF") + " buffer size " +
                       std::to_string(requested / 1024) + "KB";
    // Asking for 65536 on Linux reads back 131072, halved to 65536, and counts as granted. If the
    // system limits it to 32768, 65536 is read back and the message says 32KB.
    if (value == requested) {
        if (info) info(text);
        return true;
    }
    text += " but got size " + std::to_string(value / 1024) + "KB!";
    if (error) error(text);
    return false;
}

bool ZelSocket::reportBufferSize(int requested, int option) {
    return ReportSocketBufferSize(socket, requested, option, infoCallback, errorCallback);
}

void ZelSocket::setTrafficClass(int cls) {
    // The DSCP value of each QoS traffic type: best effort, background, excellent effort,
    // audio/video, voice, control.
    static const int kDscp[6] = {0, 8, 40, 40, 56, 56};
    if (cls < 0 || cls > 5 || socket < 0) return;
    // DSCP fills the upper six bits of the type-of-service byte, so class 1 gives 8 << 2 = 32 and
    // class 4 gives 56 << 2 = 224.
    int tos = kDscp[cls] << 2;
    int r = localAddress.family == AF_INET6
                ? setsockopt(static_cast<int>(socket), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos)
                : setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    // Recorded even when the option could not be set; from then on the destructor reports the
    // removal from the flow.
    trafficClass = cls;
    infoCallback("QoS traffic class " + std::to_string(cls) + ": type of service " + std::to_string(tos) +
                 (r == 0 ? "" : " could not be set"));
}

// --- hops -------------------------------------------------------------------------------

void ZelSocket::connectTcp(const SocketAddress& hop, int timeout) {
    firstHop = hop;
    bool chain = g_proxyChain.firstProxyPort != 0;
    if (chain) {
        // With an HTTP proxy configured, the TCP connection goes to the first proxy whatever hop
        // was passed in.
        firstHop = SocketAddress(g_proxyChain.firstProxyHost.c_str(),
                                 static_cast<uint16_t>(g_proxyChain.firstProxyPort));
    } else if (!hop.isValid()) {
        throw new LibraryException(4, firstHop.toString(true).c_str(), "ZelSocket", 507, 161);
    }
    {
        std::lock_guard<std::mutex> g(g_lossLock);
        // Noted before the attempt, so LastConnectionFamily also answers after a failed
        // connection.
        g_loss.family = firstHop.family;
    }
    int fd = ConnectTcpWithRetry(firstHop, timeout, this);
    // -2 means that no socket could be created at all; it gets its own detail code, apart from a
    // connection that failed.
    if (fd == -2) throw new LibraryException(4, firstHop.toString(true).c_str(), "ZelSocket", 522, 162);
    if (fd < 0) {
        reportError("Socket connection to " + firstHop.toNumericString(true) + " failed");
        throw new LibraryException(4, firstHop.toString(true).c_str(), "ZelSocket", chain ? 579 : 582,
                                   chain ? 185 : 163);
    }
    adoptConnection(fd);
}

void ZelSocket::adoptConnection(int fd) {
    // From here on the object owns the descriptor and closeSocket closes it.
    socket = fd;
    updateLocalAddress();
    if (localAddress.family == AF_INET) {
        uint32_t ipv4;
        // Copied without a byte swap: the adapter lookup expects the address in network order.
        memcpy(&ipv4, localAddress.address, 4);
        uint32_t type = 0;
        int r = NetAdapterType(ipv4, &type);
        // With -2 the record stays as it was. Any other result stores the address, but the type
        // only when an adapter was found.
        if (r != -2) {
            std::lock_guard<std::mutex> g(g_lossLock);
            g_loss.localIPv4 = ipv4;
            if (r == 1) g_loss.adapterType = type;
        }
    }
    plainStreams();
    connected = true;
    infoCallback("Established socket connection to " + firstHop.toNumericString(true));
}

// libcurl connects to the first proxy and opens its tunnel; the hops after it are asked by hand.
// Returns the hop whose CONNECT failed (with its answer in *status) or -1.
int ZelSocket::connectThroughFirstProxy(int* status) {
    ProxyChain& chain = g_proxyChain;
    HttpTunnelSetup setup;
    setup.firstProxy = SocketAddress(chain.firstProxyHost.c_str(), static_cast<uint16_t>(chain.firstProxyPort));
    setup.firstProxyHost = chain.firstProxyHost;
    setup.connectTimeoutSeconds = timeoutSeconds;
    setup.answerTimeoutSeconds = timeoutSeconds;
    // Gives the socket made by the tunnel code the same buffer sizes as one made by
    // ConnectTcpWithRetry.
    setup.prepareSocket = [this](int fd) { applyBufferSizes(fd); };
    firstHop = setup.firstProxy;
    {
        std::lock_guard<std::mutex> g(g_lossLock);
        g_loss.family = firstHop.family;
    }
    HttpTunnelResult r = OpenHttpTunnelChain(setup, chain.hosts, chain.credentials, chain.hopCount);
    if (!r.socketMade) throw new LibraryException(4, firstHop.toString(true).c_str(), "ZelSocket", 522, 162);
    if (!r.connected) {
        reportError("Socket connection to " + firstHop.toNumericString(true) + " failed");
        throw new LibraryException(4, firstHop.toString(true).c_str(), "ZelSocket", 579, 185);
    }
    // The first proxy was reached but a CONNECT was refused. There is no socket to adopt, so
    // connected stays false and a retry comes through here again.
    if (r.socket < 0) {
        infoCallback("Established socket connection to " + firstHop.toNumericString(true));
        *status = r.status;
        return r.failedHop;
    }
    adoptConnection(r.socket);
    return -1;
}

void ZelSocket::connectHop(const SocketAddress& hop, int timeout) {
    if (!connected) {
        connectTcp(hop, timeout);
        return;
    }
    std::string user = NetProgramName();
    std::string req;
    req += char(4);
    req += char(1);
    req.append(reinterpret_cast<const char*>(&hop.port), 2);
    req.append(reinterpret_cast<const char*>(hop.address), hop.family == AF_INET6 ? 16 : 4);
    req += user;
    req += char(0);
    output->write(req.data(), static_cast<uint32_t>(req.size()));
    uint8_t reply[8];
    ZelDataInputStream in(input.get());
    in.readFully(reply, sizeof reply);
    try {
        // The reply starts with a zero byte, then 90 when the request was granted. These errors
        // are thrown inside the try so that the handler can add the hop's name to them.
        if (reply[0] != 0) throw new LibraryException(7, "ZelSocksList", 145);
        if (reply[1] != 90) throw new LibraryException(8, "ZelSocksList", 150);
    } catch (LibraryException* e) {
        // A copy, because toString may store a name it looks up and hop is const.
        SocketAddress named = hop;
        e->setMessage(named.toString(true).c_str());
        reportError("SOCKS connection to " + hop.toNumericString(true) + " failed");
        throw;
    }
    infoCallback("Established SOCKS connection to " + hop.toNumericString(true));
}

// --- TLS ----------------------------------------------------------------------------------

void ZelSocket::startTls() {
    SSL* ssl = TlsContext() ? SSL_new(TlsContext()) : nullptr;
    if (!ssl) throw new LibraryException(3, firstHop.toString(true).c_str(), "ZelSocket", 424, 167);
    SSL_set_fd(ssl, static_cast<int>(socket));
    // Lets code that has only the SSL object find its ZelSocket again.
    SSL_set_ex_data(ssl, TlsSocketIndex(), this);
    std::string host = destinationName(destination, false);
    TlsSetExpectedHost(ssl, host);

    // The handshake runs on the non-blocking socket so that a silent server cannot hold it past
    // the time-out; the TLS streams keep the socket non-blocking.
    SetSocketNonBlocking(socket, true);
    // Limits the whole handshake, not each wait; a time-out of zero or less becomes 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 30);
    int r, err = SSL_ERROR_NONE;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // make a mere "want read" look like a failure.
        ERR_clear_error();
        r = SSL_connect(ssl);
        if (r == 1) break;
        err = SSL_get_error(ssl, r);
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || left <= 0) break;
        // Waits in the direction TLS asked for, with only the remaining time. A wait that runs out
        // is treated as a failed handshake.
        if (!WaitSocket(socket, err == SSL_ERROR_WANT_WRITE, static_cast<int>(left))) {
            err = SSL_ERROR_WANT_READ;
            r = -1;
            break;
        }
    }
    // A completed handshake is not enough: TlsCheckPeer must also accept the peer for the expected
    // host.
    bool accepted = false;
    if (r == 1) {
        try {
            accepted = TlsCheckPeer(ssl, host);
        } catch (...) {
            // Until the link is created below, ssl belongs to this function alone, so each failing
            // path has to free it.
            SSL_free(ssl);
            SetSocketNonBlocking(socket, false);
            throw;
        }
    }
    if (!accepted) {
        // The message is built before SSL_free because it still reads the error from ssl.
        reportError("Failed to negotiate TLS connection with " + destination.toNumericString(true) + " " +
                    std::to_string(SSL_get_error(ssl, r)));
        SSL_free(ssl);
        SetSocketNonBlocking(socket, false);
        throw new LibraryException(3, firstHop.toString(true).c_str(), "ZelSocket", 445, 168);
    }
    infoCallback("Negotiated TLS connection with " + destination.toNumericString(true) + ", cipher suite is " +
                 TlsCipherLine(ssl));
    // The plain streams go before the TLS ones are made, so that nothing writes unencrypted data
    // past this point. The link now holds ssl, which closeSocket or dropTls frees.
    input.reset();
    output.reset();
    tls = std::make_shared<ZelTlsLink>(ssl);
    input.reset(new ZelSSLInputStream(tls));
    output.reset(new ZelSSLOutputStream(tls));
}

void ZelSocket::dropTls(bool quiet) {
    input.reset();
    output.reset();
    if (tls) {
        if (quiet) {
            // Quiet shutdown marks the session closed without sending a closing alert, which the
            // peer would otherwise receive in the middle of the plain data that follows.
            SSL_set_quiet_shutdown(tls->ssl, 1);
            SSL_shutdown(tls->ssl);
        }
        SSL_free(tls->ssl);
        tls.reset();
    }
    // The plain streams get a blocking socket back; the descriptor itself stays open for the next
    // phase.
    SetSocketNonBlocking(socket, false);
    plainStreams();
}

// --- negotiation --------------------------------------------------------------------------

bool ZelSocket::negotiate(int timeout, uint32_t mode) {
    // Only this mode can return false, which asks buildRoute for a new route. The Proxy Manager
    // modes report failure by throwing.
    if (mode == kModeHttpTunnel) return httpTunnel();
    if (connectString.empty()) return true;
    negotiateProxyManager(timeout, mode);
    return true;
}

void ZelSocket::negotiateProxyManager(int timeout, uint32_t mode) {
    std::string hostMsg = destination.toString(true);
    // The request header: "RQ", the mode, a zero byte, a 4-byte nonce that the reply must repeat,
    // and the total length in network order.
    uint8_t header[12] = {'R', 'Q', static_cast<uint8_t>(mode), 0};
    uint32_t nonce = static_cast<uint32_t>(rand());
    memcpy(header + 4, &nonce, 4);  // machine (little-endian) order
    // The connect string with its closing zero counts only in TLS mode: "abc" gives 12 + 3 + 1 =
    // 16. In plain mode just the 12 header bytes are sent, so the string never travels
    // unencrypted.
    uint32_t total = mode == kModeTls ? 12 + static_cast<uint32_t>(connectString.size()) + 1 : 12;
    uint32_t totalBE = htonl(total);
    memcpy(header + 8, &totalBE, 4);

    if (mode == kModeTls) {
        startTls();
        std::lock_guard<std::mutex> g(tls->lock);
        // Without read-ahead TLS takes no more from the socket than its current record needs.
        // Bytes read beyond that would be lost when the session is dropped and the connection
        // continues plain.
        SSL_set_read_ahead(tls->ssl, 0);
        SSL_set_quiet_shutdown(tls->ssl, 1);
    }
    output->write(header, 12);
    if (mode == kModeTls) output->write(connectString.c_str(), static_cast<uint32_t>(connectString.size() + 1));

    // At least 60: a time-out of 20 gives 60, one of 45 gives 90.
    int wait = 2 * std::max(timeout, 30);
    if (!input->waitReadable(wait)) throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 818, 171);
    uint8_t reply[12];
    int32_t n = input->read(reply, 12);
    // Nothing received and a short header are told apart by their detail codes, 171 and 172.
    if (n <= 0) throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 818, 171);
    if (n < 12) throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 818, 172);
    if (reply[0] != 'R' || reply[1] != 'P' || memcmp(reply + 4, &nonce, 4) != 0)
        throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 832, 173);
    uint32_t replyTotal;
    memcpy(&replyTotal, reply + 8, 4);
    replyTotal = ntohl(replyTotal);
    std::string payload;
    if (replyTotal != 12) {
        uint32_t length = replyTotal - 12;
        // Also catches a total below 12: the subtraction is unsigned, so 8 - 12 becomes
        // 4294967292.
        if (length > 1012) throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 849, 174);
        if (!input->waitReadable(wait)) throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 849, 174);
        payload.resize(length);
        n = input->read(&payload[0], length);
        if (n != static_cast<int32_t>(length)) throw new LibraryException(14, hostMsg.c_str(), "ZelSocket", 849, 174);
    }
    uint8_t status = reply[2];
    if (status != 0) {
        // With status 43 the payload carries a text from its fifth byte on, used in place of the
        // host name. The size test keeps a shorter payload from being read past its end.
        std::string msg = status == 43 && payload.size() > 4 ? std::string(payload.c_str() + 4) : hostMsg;
        throw new LibraryException(14, msg.c_str(), "ZelSocket", 866, status);
    }
    if (mode == kModeTls) {
        // The lower two bits of the first payload byte choose what follows, and an empty payload
        // counts as 1. A first byte of 4 gives 0, so the session stays plain; 5 gives 1 and the
        // constructor starts TLS anew.
        tlsMode = payload.empty() ? 1 : (static_cast<uint8_t>(payload[0]) & 3);
        dropTls(true);
        infoCallback("Negotiation with Proxy Manager succeeded");
    }
}

// --- HTTP proxy tunnel --------------------------------------------------------------------

bool ZelSocket::httpTunnel() {
    ProxyChain& chain = g_proxyChain;
    // The destination becomes the last hop once; after a 407 this runs again and must not append
    // it a second time. ProxyChainEnvironmentText uses the same flag to leave it out.
    if (!chain.destinationAdded && chain.hopCount <= ProxyChain::kMaxHops) {
        chain.hosts[chain.hopCount] = cut255(destinationName(destination, true));
        chain.credentials[chain.hopCount].clear();
        chain.prompted[chain.hopCount] = false;
        ++chain.hopCount;
        chain.destinationAdded = true;
    }
    int status = 0, failed;
    // Not connected means that there were no SOCKS hops, so the tunnel code opens the connection
    // itself.
    if (!connected) {
        failed = connectThroughFirstProxy(&status);
    } else {
        // Through the SOCKS hops: each CONNECT goes through the tunnel made so far.
        failed = ContinueHttpTunnelChain(socket, chain.hosts, chain.credentials, 0, chain.hopCount, timeoutSeconds,
                                         &status);
    }
    if (failed >= 0) {
        if (status == 407) {
            std::string credentials;
            if (PromptForCredentials(chain.hosts[failed], &credentials)) {
                chain.credentials[failed] = cut255(credentials);
                chain.prompted[failed] = true;
                // The proxy's refusal has used up this route, so buildRoute closes it and comes
                // back with the stored credentials.
                return false;
            }
        }
        reportError("Failed to negotiate with HTTP Server at " + chain.hosts[failed] + " ");
        throw new LibraryException(4, chain.hosts[failed + 1].c_str(), "ZelSocket", 750, status == 407 ? 50407 : 50504);
    }
    NetPutEnv("KVL_PROXY", ProxyChainEnvironmentText().c_str());
    // The tunnel is finished; the plain streams and the following negotiation get a blocking
    // socket.
    SetSocketNonBlocking(socket, false);
    return true;
}

// --- proxy chain --------------------------------------------------------------------------

void ResetProxyList() { g_proxyChain = ProxyChain(); }

void SetProxyList(const char* text) {
    // Null, empty or "direct" leaves the chain as it is; ResetProxyList is what clears it.
    if (!text || !*text || startsWithNoCase(text, "direct")) return;
    NetPutEnv("KVL_PROXY", std::string(text).substr(0, 1024 - 11).c_str());
    ProxyChain& chain = g_proxyChain;
    chain.hopCount = 0;
    std::string all(text);
    size_t start = 0;
    while (chain.hopCount < ProxyChain::kMaxHops && start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string piece = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // One past the end makes the loop condition fail after the last piece.
        start = comma == std::string::npos ? all.size() + 1 : comma + 1;
        // An empty piece or "direct" ends the list, and the hops before it are kept.
        if (piece.empty() || startsWithNoCase(piece.c_str(), "direct")) break;
        size_t scheme = piece.find("://");
        if (scheme != std::string::npos) piece = piece.substr(scheme + 3);
        std::string credentials;
        // The last "@" separates the credentials, so a password may contain one: "u:p@w@h:80"
        // gives "u:p@w" and "h:80".
        size_t at = piece.rfind('@');
        if (at != std::string::npos) {
            credentials = piece.substr(0, at);
            piece = piece.substr(at + 1);
        }
        chain.hosts[chain.hopCount] = cut255(piece);
        chain.credentials[chain.hopCount] = cut255(credentials);
        chain.prompted[chain.hopCount] = false;
        ++chain.hopCount;
    }
    if (chain.hopCount > 0) {
        const std::string& first = chain.hosts[0];
        // "proxy:8080" gives host "proxy" and port 8080. The split is stored separately because
        // the TCP connection needs it, while CONNECT uses the whole hop text.
        size_t colon = first.rfind(':');
        if (colon != std::string::npos) {
            chain.firstProxyPort = atoi(first.c_str() + colon + 1);
            std::string host = first.substr(0, colon);
            size_t slash = host.rfind('/');
            if (slash != std::string::npos) host.resize(slash);
            chain.firstProxyHost = cut255(host);
        }
    }
}

std::string ProxyChainEnvironmentText() {
    const ProxyChain& chain = g_proxyChain;
    // The destination added by httpTunnel is no proxy and must not be handed on as one. Two hops
    // give text such as "u:p@a:80,b:81".
    int hops = chain.destinationAdded ? chain.hopCount - 1 : chain.hopCount;
    std::string out;
    for (int i = 0; i < hops; ++i) {
        if (i) out += ",";
        // Credentials typed at a prompt are not put into the environment in clear; a relaunched
        // client asks again when the proxy answers 407.
        if (!chain.credentials[i].empty() && !chain.prompted[i]) out += chain.credentials[i] + "@";
        out += chain.hosts[i];
    }
    return out.substr(0, 1024 - 11);
}

void SetProxyCredentialPrompt(ProxyCredentialPrompt prompt) {
    std::lock_guard<std::mutex> g(g_promptLock);
    g_prompt = std::move(prompt);
}

bool PromptForCredentials(const std::string& host, std::string* credentials) {
    ProxyCredentialPrompt prompt;
    {
        std::lock_guard<std::mutex> g(g_promptLock);
        // Copied so that the prompt runs outside the lock: it may wait for the user, and it may
        // itself install another prompt without deadlock.
        prompt = g_prompt;
    }
    // Empty credentials count as a refusal, which is what ends the retry loops after a 407.
    return prompt && prompt(host, credentials) && !credentials->empty();
}

// --- network-loss record ------------------------------------------------------------------

void NoteKeepAliveTick(uint32_t ms) {
    std::lock_guard<std::mutex> g(g_lossLock);
    // More than a minute between two ticks marks a gap. Unsigned subtraction survives the wrap of
    // the 32-bit counter: from 0xFFFFFF00 to 0x100 is 512 ms.
    if (g_loss.lastTick != 0 && ms - g_loss.lastTick > 60000) g_loss.gap = true;
    g_loss.lastTick = ms;
}

int32_t GetNetworkDisconnectedReason() { return GetNetworkDisconnectedReason(static_cast<uint32_t>(NetTickCount64())); }

int32_t GetNetworkDisconnectedReason(uint32_t nowTick) {
    // Counts the silence up to this moment as well. It takes g_lossLock itself, so it has to run
    // before the lock below.
    NoteKeepAliveTick(nowTick);
    uint32_t ipv4, recordedType;
    bool gap;
    {
        std::lock_guard<std::mutex> g(g_lossLock);
        ipv4 = g_loss.localIPv4;
        recordedType = g_loss.adapterType;
        gap = g_loss.gap;
    }
    uint32_t type = 0;
    // Runs on copies outside the lock, so a slow adapter query does not hold up keep-alive ticks.
    int r = NetAdapterType(ipv4, &type);
    if (r == -2) return 0;
    // The adapter still has the address and type noted at connect time, so it did not go away: 3
    // if the ticks showed a gap, else 4. A missing or changed adapter gives 1 or 2 by its recorded
    // type, and 0 above means that nothing could be determined.
    if (r == 1 && type == recordedType) return gap ? 3 : 4;
    return recordedType == 71 ? 1 : 2;
}

int LastConnectionFamily() {
    std::lock_guard<std::mutex> g(g_lossLock);
    return g_loss.family;
}

void ResetNetworkLossRecord() {
    std::lock_guard<std::mutex> g(g_lossLock);
    // The next tick then starts a new interval instead of being measured against the previous
    // connection.
    g_loss.lastTick = 0;
    g_loss.adapterType = 0;
    g_loss.localIPv4 = 0;
}

// Sets by hand the two values that adoptConnection otherwise records; the address must be in
// network order.
void SetNetworkLossRecord(uint32_t localIPv4, uint32_t adapterType) {
    std::lock_guard<std::mutex> g(g_lossLock);
    g_loss.localIPv4 = localIPv4;
    g_loss.adapterType = adapterType;
}
