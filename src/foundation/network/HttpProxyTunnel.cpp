/*
 * Builds a tunnel through a chain of HTTP proxies and hands back one connected socket.
 * OpenHttpTunnelChain has firstHopTunnel drive libcurl through the first proxy, while openSocket
 * and closeSocket track the sockets in a CurlSockets record so that the tunnel's socket outlives
 * the libcurl handle. ContinueHttpTunnelChain then sends one CONNECT per further hop over that
 * same socket through HttpConnectThrough. Each hop is reached through the tunnel opened before it,
 * so the first failure ends the chain.
 */
#include "foundation/network/HttpProxyTunnel.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/network/ZelSocketStreams.h"
#include "foundation/util/Log.h"

namespace {

// curl_global_init covers the whole process, so tunnels opened on several threads share this one
// flag.
std::once_flag g_curlInit;

// The sockets of one libcurl attempt: libcurl makes them through openSocket and gives them back
// through closeSocket, except the one that carries the tunnel, which is handed over.
struct CurlSockets {
    const HttpTunnelSetup* setup;
    // Stays -1 while libcurl works, so each socket it drops in that time is really closed;
    // firstHopTunnel sets it only after success.
    int kept = -1;
    bool failed = false;     // socket() failed
    bool connected = false;  // one of them reached the proxy
};

curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<CurlSockets*>(data);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        // Lets firstHopTunnel tell a lack of sockets from a proxy that could not be reached.
        s->failed = true;
        return CURL_SOCKET_BAD;
    }
    // Nothing may unwind through libcurl.
    try {
        // The hook is optional, and if it throws, the socket is still used as it stands.
        if (s->setup->prepareSocket) s->setup->prepareSocket(fd);
    } catch (...) {
    }
    return fd;
}

int closeSocket(void* data, curl_socket_t fd) {
    LogPrint(LOG_DEBUG, "libcurl wants to close %d now\n", fd);
    auto* s = static_cast<CurlSockets*>(data);
    if (fd == s->kept) return 0;
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    // getpeername succeeds only on a connected socket, so asking just before the close shows
    // whether a failed attempt had got as far as a TCP connection.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) s->connected = true;
    ::close(fd);
    return 0;
}

// A connect-only transfer has no body; whatever libcurl might still deliver is dropped.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// An empty name or a bracketed one such as "[::1]" counts as numeric without being parsed, so no
// resolve entry is made for it.
bool isNumericHost(const std::string& host) {
    if (host.empty() || host[0] == '[') return true;
    uint8_t scratch[16];
    return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// One tunnel from the first proxy to target. Connect failures leave result->connected false.
void firstHopTunnel(const HttpTunnelSetup& setup, const std::string& target, const std::string& credentials,
                    HttpTunnelResult* result) {
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string& host = setup.firstProxyHost;
    long port = setup.firstProxy.portNumber();
    std::string url = "http://" + target;
    // libcurl connects to the address the client chose, under the name it was given.
    std::string numeric = setup.firstProxy.toNumericString(false);
    curl_slist* resolve = nullptr;
    if (!isNumericHost(host))
        resolve = curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":" + numeric).c_str());
    std::string user, password;
    // Only the first colon splits: "a:b:c" gives user "a" and password "b:c", and "a" alone leaves
    // the password empty.
    size_t colon = credentials.find(':');
    user = credentials.substr(0, colon);
    if (colon != std::string::npos) password = credentials.substr(colon + 1);

    // A timeout of zero or less puts the deadline at now, yet one attempt is still made because
    // the deadline is tested only before a retry.
    auto connectDeadline = std::chrono::steady_clock::now() +
                           std::chrono::seconds(std::max(setup.connectTimeoutSeconds, 0));
    for (;;) {
        CurlSockets sockets{&setup};
        CURL* curl = curl_easy_init();
        if (!curl) {
            result->socketMade = false;
            break;
        }
        char error[CURL_ERROR_SIZE] = "";
        // Retries eat into the connect share only. With 30 seconds for each timeout, the first
        // attempt may take about 60000 ms, and one begun after 10 seconds of refusals about 50000
        // ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectDeadline -
                                                                          std::chrono::steady_clock::now());
        // libcurl's connect phase takes in the CONNECT exchange.
        long limitMs = static_cast<long>(std::max<int64_t>(left.count(), 1)) +
                       1000L * std::max(setup.answerTimeoutSeconds, 1);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &sockets);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &sockets);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // NO_PROXY of the environment must not bypass the chain
        curl_easy_setopt(curl, CURLOPT_IPRESOLVE,
                         setup.firstProxy.family == AF_INET6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
        if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
        // Stops once the tunnel stands, without sending a request through it, so the socket can be
        // used for the next hop or by the caller.
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (!credentials.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
        }
        CURLcode rc = curl_easy_perform(curl);
        long answer = 0, osError = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &answer);
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
        curl_socket_t active = CURL_SOCKET_BAD;
        // The socket must be recorded before the cleanup, because closeSocket compares against it
        // there and would otherwise close the tunnel.
        if (rc == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK &&
            active != CURL_SOCKET_BAD)
            sockets.kept = static_cast<int>(active);
        curl_easy_cleanup(curl);  // closes every socket but the kept one

        if (sockets.kept >= 0) {
            // HttpConnectThrough depends on a blocking socket: its send loop takes EAGAIN for a
            // failure.
            SetSocketNonBlocking(sockets.kept, false);
            result->socket = sockets.kept;
            result->connected = true;
            break;
        }
        if (sockets.failed) {
            result->socketMade = false;
            break;
        }
        // Any failure other than these two happened in a conversation with the proxy.
        result->connected = sockets.connected || answer != 0 ||
                            (rc != CURLE_COULDNT_CONNECT && rc != CURLE_OPERATION_TIMEDOUT);
        if (result->connected) {
            result->failedHop = 0;
            // A 407 is also looked for in libcurl's error text, in case the answer code does not
            // show it; otherwise a 503 is passed on as 503 and no answer becomes -1.
            result->status = answer == 407 || strstr(error, "response 407") ? 407
                             : answer > 0                                   ? static_cast<int>(answer)
                                                                            : -1;
            break;
        }
        // Only a refused connection is tried again, and only if the pause ends before the
        // deadline: with 200 ms left the loop gives up. Each retry starts with a new handle and a
        // new socket record.
        if (osError == ECONNREFUSED &&
            std::chrono::steady_clock::now() + std::chrono::milliseconds(250) < connectDeadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            continue;
        }
        break;
    }
    // libcurl does not copy this list, so it has to live until the last handle using it is gone.
    curl_slist_free_all(resolve);
    OPENSSL_cleanse(&password[0], password.size());
}

}  // namespace

// With three hosts, libcurl asks hosts[0] for hosts[1] using credentials[0], then hosts[1] is
// asked by hand for hosts[2] using credentials[1]. Fewer than two hosts means no tunnel to make,
// and the default result comes back with no socket.
HttpTunnelResult OpenHttpTunnelChain(const HttpTunnelSetup& setup, const std::string* hosts,
                                     const std::string* credentials, int count) {
    HttpTunnelResult result;
    if (!setup.firstProxy.isValid()) {
        result.socketMade = false;
        return result;
    }
    if (count < 2) return result;
    firstHopTunnel(setup, hosts[1], credentials[0], &result);
    if (result.socket < 0) return result;
    result.failedHop = ContinueHttpTunnelChain(result.socket, hosts, credentials, 1, count, setup.answerTimeoutSeconds,
                                               &result.status);
    // Only the socket is withdrawn; connected stays true, so the caller can see that the first
    // proxy was reached and a later hop failed.
    if (result.failedHop >= 0) {
        ::close(result.socket);
        result.socket = -1;
    }
    return result;
}

// Any 2xx answer counts as success. The socket is left open on failure for the caller to close,
// and *status is untouched when there is no hop to ask.
int ContinueHttpTunnelChain(int64_t socket, const std::string* hosts, const std::string* credentials, int from,
                            int count, int timeoutSeconds, int* status) {
    for (int i = from; i + 1 < count; ++i) {
        *status = HttpConnectThrough(socket, hosts[i + 1], credentials[i], timeoutSeconds);
        if (*status < 200 || *status >= 300) return i;
    }
    return -1;
}

int HttpConnectThrough(int64_t socket, const std::string& target, const std::string& credentials, int timeoutSeconds) {
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!credentials.empty()) {
        // Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock adds a
        // NUL. "user:pass" has 9 bytes, so 13 are reserved and the resize to 12 drops the NUL.
        std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
        encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
        request += "Proxy-Authorization: Basic " + encoded + "\r\n";
        OPENSSL_cleanse(&encoded[0], encoded.size());
    }
    request += "\r\n";
    int fd = static_cast<int>(socket);
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, hence the running offset. MSG_NOSIGNAL turns a
        // closed connection into an error instead of a SIGPIPE that could end the process.
        ssize_t r = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            OPENSSL_cleanse(&request[0], request.size());
            return -1;
        }
        sent += static_cast<size_t>(r);
    }
    OPENSSL_cleanse(&request[0], request.size());
    // The answer is read one byte at a time so that nothing after its header is taken from the
    // tunnel; its size is bounded.
    std::string head;
    // One deadline covers the whole header, so a proxy that trickles out bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 30);
    while (head.size() < 16384) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !WaitSocket(fd, false, static_cast<int>(left))) return -1;
        char c;
        ssize_t r = recv(fd, &c, 1, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) return -1;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    // The shortest usable answer is "HTTP/1.1 200", 12 characters long.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return -1;
    size_t space = head.find(' ');
    if (space == std::string::npos) return -1;
    // atoi stops at the first non-digit, so "HTTP/1.1 200 OK" gives 200; text without a number
    // gives 0 and is reported as -1.
    int status = atoi(head.c_str() + space + 1);
    return status > 0 ? status : -1;
}
