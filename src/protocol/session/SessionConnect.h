// Opening the session connection with the launch's automatic reconnection: attempts with short
// pauses for the first minute and long ones after, until the launch's time-out runs out.
// Portable; the dialog, the pause and the socket are reached through the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class LibraryException;
class WQPTransport;

struct SessionConnectHooks {
    // Opens the connection with a connect time-out in seconds; throws LibraryException.
    std::function<WQPTransport*(int timeoutSeconds)> open;
    std::function<void(int seconds)> sleep;
    // The auto-reconnect dialog: started on the second attempt, told each attempt number, and
    // asked to show the final text (true: it shows it and will end the process).
    std::function<void()> startDialog;
    std::function<void(int attempt)> showAttempt;
    std::function<bool(const std::string& text)> showMessage;
    // Without automatic reconnection a failure is reported and ends the process.
    std::function<void(LibraryException* e)> fatal;
};

// Returns the connection, or null when automatic reconnection gave up (the user was told).
WQPTransport* OpenSessionSocketRetrying(int32_t autoTimeout, const std::string& host, uint16_t port,
                                        const SessionConnectHooks& hooks);

// The send and receive buffer sizes of the session socket ("SO_SNDBUF", "SO_RCVBUF" of the
// client's registry key; 0 when absent, which leaves the system's sizes). Without a reader
// installed both are 0.
typedef void (*SocketBufferSizeReader)(int32_t* sendSize, int32_t* receiveSize);
void SetSocketBufferSizeReader(SocketBufferSizeReader reader);
void ReadSessionSocketBufferSizes(int32_t* sendSize, int32_t* receiveSize);

// Opens the session socket to host:port with the connect text, the registry's buffer sizes and
// TCP_NODELAY, retrying under the launch's automatic reconnection. `hooks.open` is filled here.
WQPTransport* OpenSessionSocket(const std::string& host, uint16_t port, const std::string& connectText,
                                int32_t autoTimeout, SessionConnectHooks hooks);
