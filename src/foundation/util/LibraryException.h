// The error of the network, stream and file layer: thrown by pointer, deleted by its catcher.
// Portable.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class LibraryException {
public:
    // Codes (detail numbers refine some of them).
    enum Code : int32_t {
        Unclassified = 0,        // binding the UDP socket
        SocketStartup = 1,       // the socket library could not be started
        StreamEnded = 2,         // a stream ended or a file could not be used
        TlsFailed = 3,           // TLS could not be set up or was refused
        ConnectFailed = 4,       // the connection could not be established
        SocketIo = 5,            // socket input or output failed
        SocksConfig = 6,         // the SOCKS routing file could not be used
        SocksFailed = 7,         // a SOCKS server failed the request
        SocksRejected = 8,       // a SOCKS server rejected the connection
        ConnectionLost = 9,      // reserved
        ProtocolError = 10,      // reserved
        ProtocolError2 = 11,     // reserved
        NotAuthorised = 12,      // reserved
        FileUnreadable = 13,     // a file or folder could not be read
        ProxyManagerFailed = 14  // the proxy manager refused or failed the negotiation
    };

    LibraryException(int32_t code, const char* sourceFile, int32_t line);
    LibraryException(int32_t code, const char* message, const char* sourceFile, int32_t line);
    LibraryException(int32_t code, const char* message, const char* sourceFile, int32_t line, int32_t detail);
    virtual ~LibraryException();

    int32_t code() const { return code_; }
    const char* sourceFile() const { return sourceFile_.c_str(); }
    int32_t line() const { return line_; }
    time_t time() const { return time_; }
    const char* message() const { return message_.c_str(); }
    int32_t detail() const { return detail_; }
    void setMessage(const char* message) { message_ = message ? message : ""; }

private:
    int32_t code_;
    std::string sourceFile_;
    int32_t line_;
    time_t time_;
    std::string message_;
    int32_t detail_;
};
