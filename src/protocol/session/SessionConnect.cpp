#include "protocol/session/SessionConnect.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/WQPSocketTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "protocol/session/Handshake.h"

namespace {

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
    if (hooks.showMessage && hooks.showMessage(text))
        for (;;)
            hooks.sleep(3600);
    return nullptr;
}

}  // namespace

WQPTransport* OpenSessionSocketRetrying(int32_t autoTimeout, const std::string& host, uint16_t port,
                                        const SessionConnectHooks& hooks) {
    int timeout = 30;
    if (autoTimeout != 0) {
        hooks.sleep(1);
        timeout = 1;
    }
    int64_t elapsed = 0;
    int wait = 1;
    for (int attempt = 1;; ++attempt) {
        if (attempt == 2 && hooks.startDialog)
            hooks.startDialog();
        if (autoTimeout != 0 && attempt >= 2 && hooks.showAttempt)
            hooks.showAttempt(attempt);
        try {
            return hooks.open(timeout);
        } catch (LibraryException* e) {
            if (autoTimeout == 0) {
                hooks.fatal(e);
                return nullptr;
            }
            const int32_t code = e->code();
            delete e;
            if (code == LibraryException::ProxyManagerFailed) {
                std::string text = Format(SessionText(615), host.c_str(), port) + SessionText(606);
                if (text.size() > 1023)
                    text.resize(1023);
                return GiveUp(text, hooks);
            }
            if (elapsed >= autoTimeout)
                return GiveUp(Format(SessionText(602), nullptr, autoTimeout), hooks);
            elapsed += timeout;
            if (elapsed > 60)
                wait = 15;
            hooks.sleep(wait);
        }
    }
}

void ZelDispatcher::connectUdp(const std::string& host, uint16_t port, const std::string& peerAddressText) {
    int64_t kb = SettingsGetInt("DesktopUdpBufferSizeKB", 4096);
    if (kb < 0 || kb > 0x7fffffff / 1024)
        kb = 4096;
    g_udpBufferSize = int32_t(kb * 1024);
    try {
        std::unique_ptr<ZelUdpSocket> socket(new ZelUdpSocket(SocketAddress(host.c_str(), port), peerAddressText.c_str()));
        if (!socket->usable()) {
            LogPrint(LOG_WARN, "The DTLS channel to %s is not used; audio stays on the session connection\n",
                     host.c_str());
            return;
        }
        delete udpSocket;
        udpSocket = socket.release();
    } catch (LibraryException* e) {
        LogPrint(LOG_ERROR, "Cannot establish DTLS connection: %s\n", e->message());
        delete e;
    }
}

namespace {
std::atomic<SocketBufferSizeReader> g_bufferSizeReader{nullptr};
}  // namespace

void SetSocketBufferSizeReader(SocketBufferSizeReader reader) { g_bufferSizeReader.store(reader); }

void ReadSessionSocketBufferSizes(int32_t* sendSize, int32_t* receiveSize) {
    *sendSize = 0;
    *receiveSize = 0;
    if (SocketBufferSizeReader reader = g_bufferSizeReader.load())
        reader(sendSize, receiveSize);
}

WQPTransport* OpenSessionSocket(const std::string& host, uint16_t port, const std::string& connectText,
                                int32_t autoTimeout, SessionConnectHooks hooks) {
    int32_t sendSize = 0, receiveSize = 0;
    ReadSessionSocketBufferSizes(&sendSize, &receiveSize);
    hooks.open = [host, port, connectText, sendSize, receiveSize](int timeoutSeconds) {
        return OpenSessionTransport(host, port, connectText, timeoutSeconds, sendSize, receiveSize);
    };
    return OpenSessionSocketRetrying(autoTimeout, host, port, hooks);
}

MorvLaunchingInfo& LaunchingInfo() {
    static MorvLaunchingInfo info;
    return info;
}

WQPTransport* ZelDispatcher::connect(const WQConnInfo& record, const SessionConnectHooks& hooks) {
    connInfo.assign(record);
    const MorvLaunchingInfo& launch = LaunchingInfo();
    WQPTransport* socket = OpenSessionSocket(connInfo.hostName, connInfo.port, launch.cookie, launch.autoTimeout, hooks);
    if (socket) {
        delete sessionSocket;
        sessionSocket = socket;
    }
    return socket;
}
