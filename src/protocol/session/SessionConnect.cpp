/*
 * Opens the session connection, repeating failed attempts when the launch asks for it, and then
 * the datagram channel to the same server. ZelDispatcher::connect goes through openSessionSocket,
 * which fills the attempt hooks and hands them to OpenSessionSocketRetrying. A resolved address is
 * written back into the connection info, and the peer's address text is kept under g_lock.
 * connectUdp uses both, so it belongs after a successful connect.
 */
#include "protocol/session/SessionConnect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/network/SocketAddress.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelTls.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/WQPSocketTransport.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"

namespace {

std::mutex g_lock;  // guards the hooks and the texts below
SessionConnectHooks g_hooks;
std::string g_connectionText;
std::string g_connectionAddress;
std::string g_peerAddressText;
std::atomic<CredentialPromptDialog> g_credentialDialog{nullptr};

// The format must take a string and an int when text is given, and only an int when it is null.
// The result is cut at 1023 bytes.
std::string Format(const char* fmt, const char* text, int value) {
    char buffer[1024];
    if (text)
        snprintf(buffer, sizeof buffer, fmt, text, value);
    else
        snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// Shows the final text; when the dialog shows it, the dialog ends the process.
WQPTransport* GiveUp(const std::string& text, const SessionConnectHooks& hooks) {
    // A true answer means the dialog will end the process, so this thread is parked here and never
    // returns to the caller.
    if (hooks.showMessage && hooks.showMessage(text))
        for (;;) hooks.sleep(3600);
    return nullptr;
}

bool ShellCredentialPrompt(const std::string& host, std::string* credentials) {
    CredentialPromptDialog dialog = g_credentialDialog.load();
    return dialog && dialog(host, credentials);
}

}  // namespace

void SetSessionConnectHooks(const SessionConnectHooks& hooks) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_hooks = hooks;
}

// Members open, prepareAttempt and cancelled get no default. openSessionSocket fills the first
// two, and the retry loop checks cancelled before calling it.
SessionConnectHooks GetSessionConnectHooks() {
    SessionConnectHooks h;
    {
        // Held only for the copy. The mutex is not recursive and the default text hooks lock it
        // themselves, so hooks must run without it.
        std::lock_guard<std::mutex> guard(g_lock);
        h = g_hooks;
    }
    if (!h.sleep) h.sleep = [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
    if (!h.switchDesktop)
        h.switchDesktop = [](int32_t limitSeconds) {
            if (void (*sw)(int32_t) = GetSessionPlatformHooks().switchToDefaultDesktop) sw(limitSeconds);
        };
    if (!h.startDialog) h.startDialog = [] {};
    if (!h.showAttempt)
        h.showAttempt = [](int attempt) {
            LogPrint(LOG_INFO, "Connecting to %s (%s) attempt %d.\n", SessionConnectionText().c_str(),
                     SessionConnectionAddress().c_str(), attempt);
        };
    if (!h.showMessage)
        h.showMessage = [](const std::string& text) {
            LogPrint(LOG_ERROR, "%s\n", text.c_str());
            return false;
        };
    if (!h.fatal)
        h.fatal = [](LibraryException* e) {
            ReportLibraryException(e, nullptr);
            std::exit(1);
        };
    if (!h.setConnectionText)
        h.setConnectionText = [](const std::string& text) {
            std::lock_guard<std::mutex> guard(g_lock);
            g_connectionText = text;
        };
    if (!h.setReconnectMessage)
        h.setReconnectMessage = [](const std::string& address) {
            std::lock_guard<std::mutex> guard(g_lock);
            g_connectionAddress = address;
        };
    return h;
}

std::string SessionConnectionText() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_connectionText;
}

std::string SessionConnectionAddress() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_connectionAddress;
}

std::string SessionPeerAddressText() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_peerAddressText;
}

void SetSessionPeerAddressText(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_peerAddressText = text;
}

void SetCredentialPromptDialog(CredentialPromptDialog dialog) { g_credentialDialog.store(dialog); }

void InstallCredentialPrompt() { SetProxyCredentialPrompt(ShellCredentialPrompt); }

WQPTransport* OpenSessionSocketRetrying(int32_t autoTimeout, const std::string& host, uint16_t port,
                                        const SessionConnectHooks& hooks) {
    // A single attempt gets 30 seconds to connect; with automatic reconnection each attempt gets
    // 1.
    int timeout = 30;
    if (autoTimeout != 0) {
        if (hooks.switchDesktop) hooks.switchDesktop(autoTimeout);
        hooks.sleep(1);
        timeout = 1;
    }
    // Sums the connect time-outs of failed attempts, one second each; the pauses are not counted.
    // With autoTimeout 3 the first three failures raise it to 3 and the fourth gives up.
    int64_t elapsed = 0;
    int wait = 1;
    for (int attempt = 1;; ++attempt) {
        if (attempt == 2 && hooks.startDialog) hooks.startDialog();
        if (autoTimeout != 0) {
            if (hooks.prepareAttempt) hooks.prepareAttempt();
            if (attempt >= 2 && hooks.showAttempt) hooks.showAttempt(attempt);
        }
        const auto cancelled = [&hooks] { return hooks.cancelled && hooks.cancelled(); };
        try {
            WQPTransport* transport = hooks.open(timeout);
            // The user may cancel while the connection is being made; it is then closed rather
            // than returned.
            if (autoTimeout != 0 && cancelled()) {
                delete transport;
                return nullptr;
            }
            return transport;
        } catch (LibraryException* e) {
            if (e->code() == LibraryException::TlsFailed && e->detail() == kTlsCertificateRefused) {
                // The user refused the server's certificate in the warning: the launch ends now,
                // without another attempt or another box.
                LogPrint(LOG_ERROR, "The launch ends: the certificate of %s was refused\n", e->message());
                delete e;
                return nullptr;
            }
            // The exception goes to the hook undeleted. The default hook exits the process, so the
            // return matters only for an installed hook that comes back.
            if (autoTimeout == 0) {
                hooks.fatal(e);
                return nullptr;
            }
            // Exceptions arrive by pointer and belong to this handler, so the code is read before
            // the object is deleted.
            const int32_t code = e->code();
            delete e;
            // This failure is not retried, whatever time is left.
            if (code == LibraryException::ProxyManagerFailed) {
                std::string text = Format(SessionText(615).c_str(), host.c_str(), port) + SessionText(606);
                if (text.size() > 1023) text.resize(1023);
                return GiveUp(text, hooks);
            }
            // Comes before the time-out check so that a user who cancelled gets no final text.
            if (cancelled()) return nullptr;
            if (elapsed >= autoTimeout) return GiveUp(Format(SessionText(602).c_str(), nullptr, autoTimeout), hooks);
            elapsed += timeout;
            // The 61st failure is the first to be followed by a pause of 15 seconds instead of 1.
            if (elapsed > 60) wait = 15;
            hooks.sleep(wait);
            if (cancelled()) return nullptr;
        }
    }
}

void ReadSessionSocketBufferSizes(int32_t* sendSize, int32_t* receiveSize) {
    *sendSize = 0;
    *receiveSize = 0;
    if (void (*read)(int32_t*, int32_t*) = GetSessionPlatformHooks().socketBufferSizes) read(sendSize, receiveSize);
}

namespace {

// The address to connect to: the given one when known, else the host name resolved (and kept).
SocketAddress ResolvedAddress(const std::string& hostName, SocketAddress& address) {
    // Only a valid result is stored in the caller's address, so a failed lookup is repeated on the
    // next attempt, while a successful one is reused by later attempts and by the datagram
    // channel.
    if (address.isValid()) return address;
    SocketAddress resolved(hostName.c_str(), address.portNumber());
    if (resolved.isValid()) address = resolved;
    return resolved;
}

}  // namespace

WQPTransport* openSessionSocket(ZelDispatcher* dispatcher, const std::string& hostName, SocketAddress& address,
                                const std::string& connectText) {
    const int32_t autoTimeout = LaunchingInfo().autoTimeout;
    int32_t sendSize = 0, receiveSize = 0;
    ReadSessionSocketBufferSizes(&sendSize, &receiveSize);
    const uint16_t port = address.portNumber();
    SessionConnectHooks hooks = GetSessionConnectHooks();
    // The two setters are captured as copies, so this function does not depend on the hooks object
    // it is stored in.
    hooks.prepareAttempt = [&hostName, &address, port, setText = hooks.setConnectionText,
                            setAddress = hooks.setReconnectMessage] {
        // Read before the address is resolved: the first attempt shows the host name if no address
        // was known, and later ones show the address.
        const std::string host = address.isValid() ? address.toString(false) : hostName;
        setText(host + ":" + std::to_string(port));
        const SocketAddress resolved = ResolvedAddress(hostName, address);
        setAddress(resolved.isValid() ? resolved.toNumericString(false) : std::string());
    };
    // Captures locals by reference, which holds because the hook runs only inside the retry call
    // below. It resolves for itself since prepareAttempt is skipped without automatic
    // reconnection.
    hooks.open = [&, dispatcher](int timeoutSeconds) {
        WQPTransport* transport = OpenSessionTransport(ResolvedAddress(hostName, address), connectText, timeoutSeconds,
                                                       sendSize, receiveSize);
        const ZelSocket* socket = TransportSocket(transport);
        if (dispatcher) dispatcher->socketMode = socket && socket->tlsMode != 0;
        return transport;
    };
    return OpenSessionSocketRetrying(autoTimeout, hostName, port, hooks);
}

ZelUdpSocket* openUdpSocket(const std::string& hostName, SocketAddress& address) {
    const SocketAddress server = ResolvedAddress(hostName, address);
    // The peer text is a temporary that lives only until the constructor returns.
    return new ZelUdpSocket(server, SessionPeerAddressText().c_str(), 10, SessionSocketCallbacks());
}

void ZelDispatcher::connectUdp() {
    int64_t kb = SettingsGetInt("DesktopUdpBufferSizeKB", 4096);
    // The largest accepted value is 2097151 KB, since one more would overflow the 32-bit byte
    // count. Anything outside the range falls back to 4096 KB, which is 4194304 bytes.
    if (kb < 0 || kb > 0x7fffffff / 1024) kb = 4096;
    g_udpBufferSize = int32_t(kb * 1024);
    try {
        // Owned here until accepted, so an unusable socket is destroyed on the early return.
        std::unique_ptr<ZelUdpSocket> socket(openUdpSocket(connInfo.hostName, *connInfo.address));
        if (!socket->usable()) {
            LogPrint(LOG_WARN, "The DTLS channel to %s is not used; audio stays on the session connection\n",
                     connInfo.hostName.c_str());
            return;
        }
        // The old socket is replaced only once the new one is usable; either kind of failure
        // leaves it in place.
        delete udpSocket;
        udpSocket = socket.release();
    } catch (LibraryException* e) {
        LogPrint(LOG_ERROR, "Cannot establish DTLS connection: %s\n", e->message());
        delete e;
    }
}

MorvLaunchingInfo& LaunchingInfo() {
    // Constructed on the first call and shared by all callers through the reference; access to its
    // fields is not locked here.
    static MorvLaunchingInfo info;
    return info;
}

WQPTransport* ZelDispatcher::connect() {
    // Has to precede the attempts, because a proxy may ask for credentials while the connection is
    // being opened.
    InstallCredentialPrompt();
    try {
        WQPTransport* transport = openSessionSocket(this, connInfo.hostName, *connInfo.address, LaunchingInfo().cookie);
        if (!transport) return nullptr;
        if (ZelSocket* socket = TransportSocket(transport)) {
            // Turns off the Nagle delay so that small requests go out at once. A failure is only
            // reported and the connection is still used.
            const int on = 1;
            if (::setsockopt(int(socket->handle()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 &&
                socket->errorCallback)
                socket->errorCallback("Failed to set socket TCP_NODELAY.");
            // Large enough for an IPv4 or IPv6 peer. If the query fails, the text of an earlier
            // connection stays.
            sockaddr_storage peer;
            socklen_t length = sizeof peer;
            if (::getpeername(int(socket->handle()), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
                SocketAddress address;
                address.fromSockaddr(reinterpret_cast<const sockaddr*>(&peer));
                SetSessionPeerAddressText(address.toNumericString(false));
            }
        }
        return transport;
    } catch (const ZelException& e) {
        // The failure is shown here and turned into null, so callers see it just like a
        // reconnection that gave up.
        if (GetSessionPlatformHooks().messageBox)
            GetSessionPlatformHooks().messageBox(e.message(), true);
        else
            LogPrint(LOG_ERROR, "%s\n", e.message());
        return nullptr;
    }
}

// Each constructor allocates an address of its own and the destructor deletes it, so the pointer
// is never null and can be dereferenced without a check.
WQConnInfo::WQConnInfo() : address(new SocketAddress()) {}

// Starts with the port and no host; ResolvedAddress takes the port from here when it looks up the
// host name.
WQConnInfo::WQConnInfo(const std::string& hostName, uint16_t port)
    : hostName(hostName), address(new SocketAddress(nullptr, port)) {}

// Copies the address object, not the pointer, since two owners of one address would delete it
// twice.
WQConnInfo::WQConnInfo(const WQConnInfo& other)
    : hostName(other.hostName), address(new SocketAddress(*other.address)) {}

WQConnInfo& WQConnInfo::operator=(const WQConnInfo& other) {
    assign(other);
    return *this;
}

WQConnInfo::~WQConnInfo() { delete address; }

// Writes into the existing address object, so references to it, such as the one openSessionSocket
// works on, stay valid.
void WQConnInfo::assign(const WQConnInfo& from) {
    if (&from == this) return;
    hostName = from.hostName;
    *address = *from.address;
}

uint16_t WQConnInfo::port() const { return address->portNumber(); }
