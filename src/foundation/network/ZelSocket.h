// The session's TCP connection to the proxy server: route (direct, SOCKS 4 hops, HTTP CONNECT
// hops), proxy-manager handshake and TLS. Also the process-wide HTTP proxy chain and the record
// that explains a lost network connection.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocketStreams.h"

typedef std::function<void(const std::string&)> NetTextCallback;
typedef std::function<bool(X509*, const std::string&)> NetSecurityCallback;

// Writes a progress text to the log (the default of every network callback).
void NetDefaultLogCallback(const std::string& text);

struct ZelSocketCallbacks {
    NetTextCallback info = NetDefaultLogCallback;
    NetTextCallback error = NetDefaultLogCallback;
    NetTextCallback warning = NetDefaultLogCallback;
    NetSecurityCallback security;  // default: ShowSecurityWarning
    ZelSocketCallbacks();
};

class ZelSocket {
public:
    enum : uint32_t { kModePlain = 27, kModeTls = 18, kModeHttpTunnel = 256 };

    // Connects to the destination through the configured route, runs the proxy-manager handshake
    // (when the connect string is not empty) and starts TLS when the proxy manager asks for it.
    // Throws LibraryException by pointer and leaves nothing behind on failure.
    ZelSocket(const SocketAddress& destination, const char* connectString, int timeoutSeconds, int sendBufferSize,
              int receiveBufferSize, const ZelSocketCallbacks& callbacks = ZelSocketCallbacks());
    virtual ~ZelSocket();
    ZelSocket(const ZelSocket&) = delete;
    ZelSocket& operator=(const ZelSocket&) = delete;

    void connectTcp(const SocketAddress& hop, int timeoutSeconds);
    void connectHop(const SocketAddress& hop, int timeoutSeconds);
    bool negotiate(int timeoutSeconds, uint32_t mode);
    void startTls();
    void reportError(const std::string& text);
    void updateLocalAddress();
    bool reportBufferSize(int requested, int option);
    // Marks the socket's packets with the type of service of a traffic class (the QoS flow of
    // the desktop object).
    void setTrafficClass(int trafficClass);
    // Sets the requested buffer sizes on a new socket and reports them.
    void applyBufferSizes(int fd);

    ZelInputStream* inputStream() { return input.get(); }
    ZelOutputStream* outputStream() { return output.get(); }
    int64_t handle() const { return socket; }
    SSL* tlsConnection() const { return tls ? tls->ssl : nullptr; }

    SocketAddress destination;
    SocketAddress localAddress;
    int64_t socket = -1;
    std::unique_ptr<ZelInputStream> input;
    std::unique_ptr<ZelOutputStream> output;
    SocketAddress firstHop;
    bool connected = false;
    uint32_t tlsMode = 0;
    std::shared_ptr<ZelTlsLink> tls;
    NetTextCallback infoCallback, errorCallback, warningCallback;
    NetSecurityCallback securityCallback;
    std::string connectString;
    int trafficClass = -1;
    int sendBufferSize = 0;
    int receiveBufferSize = 0;
    int timeoutSeconds = 0;

private:
    void buildRoute();
    void closeSocket();
    void plainStreams();
    void dropTls(bool quiet);
    bool httpTunnel();
    int connectThroughFirstProxy(int* status);
    void adoptConnection(int fd);
    void negotiateProxyManager(int timeoutSeconds, uint32_t mode);
};

// Connects a new TCP socket to the address, retrying every 250 ms while refused, within the
// time-out (a silent peer cannot outlast it). Returns the blocking socket, -1 when the
// connection failed (errno set) or -2 when no socket could be made. With an owner, its buffer
// sizes are set and reported first.
int ConnectTcpWithRetry(const SocketAddress& to, int timeoutSeconds, ZelSocket* owner = nullptr);
// Reads a socket buffer size back and reports it: "Requested SO_RCVBUF buffer size 4096KB" to
// info when granted, with " but got size ..KB!" to error otherwise.
bool ReportSocketBufferSize(int64_t socket, int requested, int option, const NetTextCallback& info,
                            const NetTextCallback& error);

// --- HTTP proxy chain ---------------------------------------------------------------------
struct ProxyChain {
    static constexpr int kMaxHops = 15;
    std::string hosts[kMaxHops + 1];        // "host:port"; the destination may follow the hops
    std::string credentials[kMaxHops + 1];  // "user" or "user:password", empty when none
    bool prompted[kMaxHops + 1] = {};       // credentials entered at a 407 prompt
    int hopCount = 0;
    std::string firstProxyHost;
    int firstProxyPort = 0;  // 0: no HTTP proxy chain
    bool destinationAdded = false;
};
extern ProxyChain g_proxyChain;

// Fills the chain from the value of KVL_PROXY ("direct" or a comma list of
// [scheme://][credentials@]host:port).
void SetProxyList(const char* text);
// Empties the chain (tests).
void ResetProxyList();
// The text KVL_PROXY gets after a tunnel succeeded: the hops with the credentials that were
// given in the variable itself; credentials entered at a prompt are not written out.
std::string ProxyChainEnvironmentText();

// Asks the user for the credentials of a proxy that answered 407: "user:password", or false.
typedef std::function<bool(const std::string& host, std::string* credentials)> ProxyCredentialPrompt;
void SetProxyCredentialPrompt(ProxyCredentialPrompt prompt);
bool PromptForCredentials(const std::string& host, std::string* credentials);

// --- network-loss record ----------------------------------------------------------------
// Ticks are milliseconds of NetTickCount64, the clock GetNetworkDisconnectedReason reads.
void NoteKeepAliveTick(uint32_t milliseconds);
// 0 no memory, 1 Wi-Fi adapter gone, 2 adapter gone, 3 time-out, 4 unreachable host.
int32_t GetNetworkDisconnectedReason();
int32_t GetNetworkDisconnectedReason(uint32_t nowTick);
// The address family of the last TCP connection (the UDP socket uses it).
int LastConnectionFamily();
// Resets the record (start of each connection attempt) and sets its parts (tests).
void ResetNetworkLossRecord();
void SetNetworkLossRecord(uint32_t localIPv4, uint32_t adapterType);
uint64_t NetTickCount64();
