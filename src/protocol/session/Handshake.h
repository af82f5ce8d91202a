// The connection handshake: on a freshly opened session connection, before any thread runs, an
// X11-style connection set-up carrying the launch token, the session extension's query, the
// settings document from the server, the desktop description and the closing accept.
// Portable.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/WQPClientRequest.h"

class ZelDataInputStream;
class ZelDataOutputStream;
struct DesktopMachine;

// One connection attempt: filled by the launcher, completed by the handshake.
struct WQPSessionParams {
    std::string token;
    int32_t autoTimeout = 0;  // seconds; 0 = no automatic retry
    int32_t result = 0;       // failure code of a refused set-up in auto-reconnect mode
    std::string loginUserName;
    uint16_t majorOpcode = 0;
    int16_t screenWidth = 0;
    int16_t screenHeight = 0;
    int16_t rootDepth = 0;
    uint32_t rootWindow = 0;
    void* spaceball = nullptr;  // 3D-mouse device object, released with the record

    WQPSessionParams() = default;
    WQPSessionParams(const WQPSessionParams&) = delete;
    WQPSessionParams& operator=(const WQPSessionParams&) = delete;
    ~WQPSessionParams();
};

// Connection set-up: request and reply.
class XOpenDisplay : public WQPOutput, public WQPInput {
public:
    static constexpr uint32_t kAuthBufferSize = 1024;
    XOpenDisplay(uint8_t byteOrder, uint16_t major, uint16_t minor, const std::string& token, int32_t autoTimeout);
    void write(ZelDataOutputStream* out) override;
    // Reads the reply. A refusal throws ZelException unless autoTimeout is set; then refused()
    // is true and code() holds the number before the reason's first ':' (-1 without one).
    void read(ZelDataInputStream* in) override;

    bool refused() const { return !success; }
    int32_t code() const { return refusalCode; }

    uint8_t byteOrder;
    uint16_t protocolMajor, protocolMinor;
    std::string auth;  // "ORVANEWEB" and the token, at most 1023 bytes
    int32_t autoTimeout;
    bool success = false;
    int32_t refusalCode = 0;
    std::string reason;
    uint32_t resourceIdMask = 0;
    int16_t screenWidth = 0, screenHeight = 0, rootDepth = 0;
    uint32_t rootWindow = 0;
};

class XQueryExtension : public WQPOutput, public WQPInput {
public:
    static constexpr uint16_t kSequence = 1;  // the first request after the set-up
    explicit XQueryExtension(const char* name) : name(name) {}
    void write(ZelDataOutputStream* out) override;
    // Reads the reply; throws ZelException unless it is a reply to this request (type, sequence,
    // no extra data) telling that the extension is present with an extension opcode.
    void read(ZelDataInputStream* in) override;
    std::string name;
    uint8_t replyType = 0;
    uint16_t sequence = 0;
    uint32_t replyLength = 0;
    uint8_t present = 0, majorOpcode = 0, firstEvent = 0, firstError = 0;
};

// Asks for the settings document; its reply installs it as the settings store.
class XMorvoQueryDesktop : public WQPClientRequest, public WQPInput {
public:
    // Largest document the client takes.
    static constexpr uint32_t kMaxDocumentBytes = 64u << 20;
    static constexpr uint16_t kSequence = 2;
    explicit XMorvoQueryDesktop(uint8_t major) : WQPClientRequest(major, 1, 1) {}
    using WQPClientRequest::write;
    // Throws ZelException for a reply of another type or sequence and for data beyond the cap,
    // before anything is installed. A document that does not inflate within the cap, or does not
    // parse, leaves no store.
    void read(ZelDataInputStream* in) override;
    uint8_t replyType = 0, status = 0;
    uint16_t sequence = 0;
    int32_t dataUnits = 0;
    uint32_t flags = 0, documentSize = 0;
};

class XMorvoAcceptDevice : public WQPClientRequest {
public:
    explicit XMorvoAcceptDevice(uint8_t major) : WQPClientRequest(major, 3, 1) {}
};

// Reads the RegisterDevice reply and drops its extra data; throws ZelException for a refusal and
// for a reply of another type or sequence.
void ReadRegisterDeviceReply(ZelDataInputStream* in);

// The session's string-table texts (the handshake's and the server notices'), through the desktop's string loader (English when
// none is installed or the table lacks the text). The local machine is read through the session
// platform's readDesktopMachine.
std::string SessionText(int32_t id);

// The desktop description as the RegisterDevice payload: zlib when that is smaller and the text
// has 256 bytes or more, the JSON text otherwise.
std::string EncodeDesktopDescription(const DesktopMachine& machine);

// Runs the handshake. Throws ZelException for refusals and LibraryException for stream failures.
// In auto-reconnect mode a refused set-up returns with params.result set.
void NegotiateWithProxy(WQPSessionParams& params, ZelDataOutputStream* out, ZelDataInputStream* in);
