// HTTP CONNECT tunnels through a chain of HTTP proxies (the session socket and the server probe).
//
// libcurl connects a socket of its own to the first proxy and asks it for the tunnel, so every
// authentication the proxy offers that libcurl speaks works there (Basic, Digest, NTLM, Negotiate).
// Later hops, and hops asked through a socket that is already connected (after SOCKS hops), are
// asked by hand with Basic credentials only: Debian 12's libcurl 7.88.1 still calls connect() on a
// socket it was told is already connected (CURL_SOCKOPT_ALREADY_CONNECTED) and fails, so it cannot
// go on through a tunnel made before it.
//
// Portable. Runs on the calling thread; keeps no state between calls. Credentials are neither
// logged nor kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/network/SocketAddress.h"

struct HttpTunnelSetup {
    SocketAddress firstProxy;                       // as the client resolved it: libcurl connects to this address
    std::string firstProxyHost;                     // the name it was given by (libcurl authenticates against it)
    int connectTimeoutSeconds = 30;                 // the connect, retried every 250 ms while refused
    int answerTimeoutSeconds = 30;                  // each CONNECT exchange, authentication rounds included
    std::function<void(int socket)> prepareSocket;  // each new socket before it connects
};

struct HttpTunnelResult {
    int socket = -1;         // blocking and tunnelled through every hop; the caller owns it
    bool socketMade = true;  // false: no socket could be created for the first proxy
    bool connected = false;  // the first proxy accepted the TCP connection
    int failedHop = -1;      // the hop whose CONNECT failed, -1 when none did
    int status = 0;          // that hop's HTTP answer, -1 when none came
};

// Connects to the first proxy (hosts[0]) and has hop i open a tunnel to hosts[i + 1] with
// credentials[i] ("user" or "user:password", empty for none) for every i < count - 1. On any
// failure the socket is closed.
HttpTunnelResult OpenHttpTunnelChain(const HttpTunnelSetup& setup, const std::string* hosts,
                                     const std::string* credentials, int count);

// Asks hop i for hosts[i + 1], by hand, for i from `from` to count - 2 through a connected socket.
// Returns the hop that failed (*status its answer, -1 when none) or -1 when all succeeded.
int ContinueHttpTunnelChain(int64_t socket, const std::string* hosts, const std::string* credentials, int from,
                            int count, int timeoutSeconds, int* status);

// Sends an HTTP CONNECT for target ("host:port") on a connected socket, with Basic proxy
// credentials when given, and reads the answer's header (nothing beyond it). Returns the status
// code, or -1 when the exchange failed or timed out.
int HttpConnectThrough(int64_t socket, const std::string& target, const std::string& credentials, int timeoutSeconds);
