// Opening the session connection with the launch's automatic reconnection: attempts with short
// pauses for the first minute and long ones after, until the launch's time-out runs out.
// Portable; the dialog, the pauses, the desktop switch and the launch state are reached through
// the hooks, which the shell installs process-wide (SetSessionConnectHooks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class LibraryException;
class SocketAddress;
class WQPTransport;
class ZelDispatcher;

struct SessionConnectHooks {
    // Opens the connection with a connect time-out in seconds; throws LibraryException. Filled
    // by openSessionSocket.
    std::function<WQPTransport*(int timeoutSeconds)> open;
    // Before each attempt with automatic reconnection (filled by openSessionSocket: the launch
    // state's connection text and address).
    std::function<void()> prepareAttempt;
    // Pause in seconds (default: sleeps the calling thread).
    std::function<void(int seconds)> sleep;
    // With automatic reconnection, before the first attempt: switch the input to the desktop
    // "Default" (a secure desktop may hold it), trying for at most limitSeconds (default: the
    // session platform's switchToDefaultDesktop, nothing without one).
    std::function<void(int32_t limitSeconds)> switchDesktop;
    // The auto-reconnect dialog: started on the second attempt, told each attempt number, and
    // asked to show the final text (true: it shows it and will end the process). Without a
    // dialog the attempts and the final text are logged and the final text gives up.
    std::function<void()> startDialog;
    std::function<void(int attempt)> showAttempt;
    std::function<bool(const std::string& text)> showMessage;
    // True once the user cancelled the reconnection (read after every attempt and pause): the
    // attempts end without a final text, and a connection made meanwhile is closed.
    std::function<bool()> cancelled;
    // Without automatic reconnection a failure is reported and ends the process (default:
    // ReportLibraryException, exit code 1).
    std::function<void(LibraryException* e)> fatal;
    // The launch state's connection text ("host:port") and connection address (numeric text,
    // SetReconnectMessage), set before every attempt with automatic reconnection (default: kept
    // in SessionConnectionText / SessionConnectionAddress).
    std::function<void(const std::string& text)> setConnectionText;
    std::function<void(const std::string& address)> setReconnectMessage;
};

// The process-wide hooks; members left empty take the defaults above.
void SetSessionConnectHooks(const SessionConnectHooks& hooks);
// The installed hooks with every empty member filled with its default.
SessionConnectHooks GetSessionConnectHooks();

// What the default launch-state hooks kept last.
std::string SessionConnectionText();
std::string SessionConnectionAddress();

// Returns the connection, or null when automatic reconnection gave up (the user was told).
WQPTransport* OpenSessionSocketRetrying(int32_t autoTimeout, const std::string& host, uint16_t port,
                                        const SessionConnectHooks& hooks);

// The send and receive buffer sizes of the session socket ("SO_SNDBUF", "SO_RCVBUF" of the
// client's registry key; 0 when absent, which leaves the system's sizes), through the session
// platform's socketBufferSizes (both 0 without it).
void ReadSessionSocketBufferSizes(int32_t* sendSize, int32_t* receiveSize);

// Opens the session socket to the server with the connect text and the registry's buffer sizes,
// retrying under the launch's automatic reconnection with the process-wide hooks. An address
// that is not known is resolved from the host name (and copied back). Sets the dispatcher's
// socketMode.
WQPTransport* openSessionSocket(ZelDispatcher* dispatcher, const std::string& hostName, SocketAddress& address,
                                const std::string& connectText);

// Makes the datagram channel's socket for the server: the address when known, else the host name
// resolved (and copied back); it gets the session socket's peer address text. Throws
// LibraryException by pointer.
class ZelUdpSocket;
ZelUdpSocket* openUdpSocket(const std::string& hostName, SocketAddress& address);

// The numeric address text (without port) of the session socket's peer, kept by
// ZelDispatcher::connect for the datagram channel. Empty before the first connection.
std::string SessionPeerAddressText();
void SetSessionPeerAddressText(const std::string& text);

// The shell's credential dialog for a proxy that answered 407: "user:password", or false when
// the user cancelled. ZelDispatcher::connect installs it as the session socket's credential
// prompt; without one the 407 path has no credentials.
typedef bool (*CredentialPromptDialog)(const std::string& host, std::string* credentials);
void SetCredentialPromptDialog(CredentialPromptDialog dialog);
// Makes the installed dialog the process-wide credential prompt of the network layer (the session
// socket's proxy tunnel and the launch's server probe).
void InstallCredentialPrompt();
