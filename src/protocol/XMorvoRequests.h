// The requests of the session extension: one class per kind, each writing its header and body in
// wire order (little-endian unless the output stream says otherwise, zero-padded to 4 bytes).
//
// Header forms: "standard" classes use WQPClientRequest::write (long form from 65536 units);
// "16-bit" classes always write a 16-bit length and refuse to write a body that does not fit;
// two classes switch to the long form at their own limits.
// Portable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/WQPClientRequest.h"

// Minor opcodes of the plain requests (header only).
enum : uint8_t {
    kMorvoPlainEndSession = 4,
    kMorvoPlainAck = 6,
    kMorvoPlainFirst = 12,
    kMorvoPlainEndSession2 = 13,
    kMorvoPlainKeyboardFilesDone = 30,
    kMorvoPlainTraceOn = 31,
    kMorvoPlainTraceOff = 32,
    kMorvoPlainClearSelection = 56,
    kMorvoPlainKeepAlive = 79,
    kMorvoPlainOwnerReady = 81,
};

// XMorvoReq / XMorvoReqData sub-codes.
enum : uint16_t {
    kMorvoReqLastRequest = 2,
    kMorvoReqSessionStart = 4,
    kMorvoReqLockKeys = 10,
    kMorvoReqWheelFold = 11,
    kMorvoReqWheelHandling = 12,
    kMorvoReqCommand13 = 13,
    kMorvoReqImeReset = 14,
    kMorvoReqWmSync = 16,
    kMorvoReqDesktopSyncDone = 20,
    kMorvoReqSwitchKeyboard = 21,
    kMorvoReqInactivityTerminate = 22,
    kMorvoReqInactivitySuspend = 23,
    kMorvoReqInactivityDialogClosed = 24,
    kMorvoReqShowDesktopBackdrop = 27,
    kMorvoReqDesktopMouseActions = 28,
    kMorvoReqTouchEventsToX = 29,
    kMorvoReqLastWindowClosed = 30,
    kMorvoReqWindowsShutdown = 31,
    kMorvoReqDragStart = 32,
    kMorvoReqStacking = 255,
};

// A request that cannot be framed (its length does not fit its header's length field).
class WQPRequestTooLong : public std::length_error {
public:
    using std::length_error::length_error;
};

// A data block allocated with malloc and owned by the request that adopted it.
struct WQPFreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};
using WQPAdoptedBytes = std::unique_ptr<uint8_t, WQPFreeDeleter>;

// ---- requests with a fixed body -------------------------------------------------------------

class XMorvoMouseMove : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 9;
    XMorvoMouseMove(uint8_t major, int32_t x, int32_t y);
    // Coalesced form: count positions (low 16 bits of each value are sent).
    XMorvoMouseMove(uint8_t major, const std::vector<int32_t>& xs, const std::vector<int32_t>& ys);
    void write(ZelDataOutputStream* out) override;

    uint16_t count = 1;
    std::vector<int32_t> xs, ys;
};

// Button 1..5 travels in the minor opcode: 18 + button.
class XMorvoButtonPress : public WQPClientRequest {
public:
    XMorvoButtonPress(uint8_t major, uint8_t button, int16_t x, int16_t y);
    void write(ZelDataOutputStream* out) override;
    int16_t x, y;
};

// Button 1..5 travels in the minor opcode: 23 + button.
class XMorvoButtonRelease : public WQPClientRequest {
public:
    XMorvoButtonRelease(uint8_t major, uint8_t button, int16_t x, int16_t y);
    void write(ZelDataOutputStream* out) override;
    int16_t x, y;
};

// Codes 1, 3 and 4 carry a host name; with an empty name they go as code 1 without one. Other
// codes never carry a name.
class XMorvoXDMCP : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 29;
    XMorvoXDMCP(uint8_t major, uint16_t code, const char* name);
    void write(ZelDataOutputStream* out) override;
    uint16_t code;
    std::string name;
};

class XMorvoStartClients : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 36;
    XMorvoStartClients(uint8_t major, uint16_t value, bool flag);
    void write(ZelDataOutputStream* out) override;
    uint16_t value;
    bool flag;
};

class XMorvoReq : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 38;
    XMorvoReq(uint8_t major, uint16_t subCode, uint16_t value);
    void write(ZelDataOutputStream* out) override;
    uint16_t subCode, value;
};

class XMorvoConfigureNotify : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 40;
    XMorvoConfigureNotify(uint8_t major, uint32_t window, uint32_t value, int16_t x, int16_t y, uint16_t width,
                          uint16_t height, const uint16_t geometry[4], uint32_t flags);
    void write(ZelDataOutputStream* out) override;
    uint32_t window, value;
    int16_t x, y;
    uint16_t width, height;
    uint16_t geometry[4];
    uint32_t flags;
};

class XMorvoKeyPress2 : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 43;
    XMorvoKeyPress2(uint8_t major, uint16_t scanCode, uint16_t repeat, bool flag);
    void write(ZelDataOutputStream* out) override;
    uint16_t scanCode, repeat;
    bool flag;
};

class XMorvoKeyRelease2 : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 44;
    XMorvoKeyRelease2(uint8_t major, uint16_t scanCode);
    void write(ZelDataOutputStream* out) override;
    uint16_t scanCode;
};

class XMorvoCloseWindowNotify : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 45;
    XMorvoCloseWindowNotify(uint8_t major, uint32_t window);
    void write(ZelDataOutputStream* out) override;
    uint32_t window;
};

// Destination 0 clipboard, 2 file, 3 printer.
class XMorvCopyXSel : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 49;
    XMorvCopyXSel(uint8_t major, uint8_t destination);
    void write(ZelDataOutputStream* out) override;
    uint8_t destination;
};

class XMorvoWmNotify : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 50;
    XMorvoWmNotify(uint8_t major, uint16_t kind, uint32_t window);
    void write(ZelDataOutputStream* out) override;
    uint16_t kind;
    uint32_t window;
};

class XMorvoSBEvent : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 68;
    XMorvoSBEvent(uint8_t major, uint8_t kind, uint8_t second, uint16_t value, const int32_t axes[6]);
    void write(ZelDataOutputStream* out) override;
    uint8_t kind, second;
    uint16_t value;
    int32_t axes[6];
};

class XMorvoTouchEvent : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 83;
    XMorvoTouchEvent(uint8_t major, uint32_t touchId, uint8_t kind, int16_t x, int16_t y);
    void write(ZelDataOutputStream* out) override;
    uint32_t touchId;
    uint8_t kind;
    int16_t x, y;
};

class XMorvoGLXSync : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 86;
    XMorvoGLXSync(uint8_t major, uint16_t value);
    void write(ZelDataOutputStream* out) override;
    uint16_t value;
};

// One raw 80-byte block holding its own header: the failing server message's opcode, the X error
// code, the packet's sequence number and at most its first 64 bytes.
class XMorvoError : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 89;
    XMorvoError(uint8_t major, uint8_t opcode, uint8_t errorCode, uint64_t sequence, const uint8_t* message,
                uint32_t messageLength);
    void write(ZelDataOutputStream* out) override;
    uint8_t block[80];
};

// Device-redirect answer to a create order (sub-kind 1); 16-bit header.
class XMorvoDeviceRedirectCreate : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 96;
    XMorvoDeviceRedirectCreate(uint8_t major, uint32_t deviceId, uint32_t status);
    void write(ZelDataOutputStream* out) override;
    uint32_t deviceId, status;
};

// ---- requests with a variable body ----------------------------------------------------------

// Raw bytes under the caller's minor opcode (2 device registration, 14 image reply, 51 and 55
// GLX replies); the bytes are copied.
class XMorvo : public WQPClientRequest {
public:
    XMorvo(uint8_t major, uint8_t minor, const void* data, uint32_t length);
    void write(ZelDataOutputStream* out) override;
    std::vector<uint8_t> data;
};

struct XMorvoRect {
    int16_t x, y;
    uint16_t width, height;
};

class XMorvoExpose : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 10;
    XMorvoExpose(uint8_t major, uint32_t window, std::vector<XMorvoRect> rects);
    void write(ZelDataOutputStream* out) override;
    uint32_t window;
    std::vector<XMorvoRect> rects;
};

// One chunk of pasted data: flags bit 0 last chunk, bit 1 zstd-compressed. 16-bit header.
class XMorvoPaste : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 34;
    XMorvoPaste(uint8_t major, uint8_t kind, uint8_t flags, const void* data, uint16_t length);
    void write(ZelDataOutputStream* out) override;
    uint8_t kind, flags;
    std::vector<uint8_t> data;
};

class XMorvoTraceMark : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 35;
    XMorvoTraceMark(uint8_t major, uint16_t kind, const std::string& text);
    void write(ZelDataOutputStream* out) override;
    uint16_t kind;
    std::string text;
};

// Answers of the startup prompt: per field a flag and a string; a field with an empty string has
// its flag cleared. Writes nothing without fields or when the counts differ.
class XMorvoStartupPrompt : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 37;
    XMorvoStartupPrompt(uint8_t major, const std::vector<uint32_t>& flags, const std::vector<std::string>& strings);
    void write(ZelDataOutputStream* out) override;
    std::vector<uint32_t> flags;
    std::vector<std::string> strings;
};

// Sub-code and value, then either a 32-bit number (length 3) or a list of 32-bit words.
class XMorvoReqData : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 38;
    XMorvoReqData(uint8_t major, uint16_t subCode, uint16_t value, uint32_t number);
    XMorvoReqData(uint8_t major, uint16_t subCode, uint16_t value, std::vector<uint32_t> words);
    void write(ZelDataOutputStream* out) override;
    uint16_t subCode, value;
    uint32_t number = 0;
    bool hasData = false;
    std::vector<uint32_t> words;
};

class XMorvoText : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 47;
    XMorvoText(uint8_t major, const void* text, uint32_t length);
    void write(ZelDataOutputStream* out) override;
    std::string text;
};

// Format 8, 16 or 32; the data is format/8 x count bytes.
class XMorvoChangeProperty : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 65;
    XMorvoChangeProperty(uint8_t major, uint32_t window, uint32_t property, uint32_t type, uint8_t format, uint8_t mode,
                         uint32_t count, const void* data);
    void write(ZelDataOutputStream* out) override;
    uint32_t window, property, type;
    uint8_t format, mode;
    uint32_t count;
    std::vector<uint8_t> data;
};

// n (16-bit), a zero 16-bit word, then the n bytes of text: the body of several requests of the
// file and print manager. 16-bit header.
class XMorvoCountedText : public WQPClientRequest {
public:
    XMorvoCountedText(uint8_t major, uint8_t minor, const std::string& text);
    void write(ZelDataOutputStream* out) override;
    std::string text;
};

class XMorvoSuspendedSessionInfo : public XMorvoCountedText {
public:
    static constexpr uint8_t kMinor = 69;
    XMorvoSuspendedSessionInfo(uint8_t major, const std::string& text) : XMorvoCountedText(major, kMinor, text) {}
};

class XMorvoIMEString : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 70;
    XMorvoIMEString(uint8_t major, bool lastChunk, uint32_t codePage, const void* text, uint16_t length);
    void write(ZelDataOutputStream* out) override;
    bool lastChunk;
    uint32_t codePage;
    std::string text;
};

class XMorvoProxyGetFileName : public XMorvoCountedText {
public:
    static constexpr uint8_t kMinor = 73;
    XMorvoProxyGetFileName(uint8_t major, const std::string& path) : XMorvoCountedText(major, kMinor, path) {}
};

// Only the low 8 bits of the number travel.
class XMorvoProxyFileRead : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 74;
    XMorvoProxyFileRead(uint8_t major, const std::string& path, uint32_t number);
    void write(ZelDataOutputStream* out) override;
    std::string path;
    uint32_t number;
};

// Only the low 16 bits of the number travel.
class XMorvoProxyFileDelete : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 75;
    XMorvoProxyFileDelete(uint8_t major, const std::string& path, uint32_t number);
    void write(ZelDataOutputStream* out) override;
    std::string path;
    uint32_t number;
};

class XMorvoClientLog : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 77;
    XMorvoClientLog(uint8_t major, const char* text);
    void write(ZelDataOutputStream* out) override;
    std::string text;
};

class XMorvoProxyGetPrintFilesList : public XMorvoCountedText {
public:
    static constexpr uint8_t kMinor = 80;
    explicit XMorvoProxyGetPrintFilesList(uint8_t major, const std::string& path = "/spool/")
        : XMorvoCountedText(major, kMinor, path) {}
};

class XMorvoProxyJoinConfirm : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 82;
    XMorvoProxyJoinConfirm(uint8_t major, bool answer, const std::string& text);
    void write(ZelDataOutputStream* out) override;
    bool answer;
    std::string text;
};

// The JSON text without a length field: the zero padding ends it.
class XMorvoUpdateDevice : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 85;
    XMorvoUpdateDevice(uint8_t major, const std::string& json);
    void write(ZelDataOutputStream* out) override;
    std::string json;
};

class XMorvoProxyFileTransfer : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 90;
    XMorvoProxyFileTransfer(uint8_t major, uint8_t direction, uint8_t kind, uint8_t subKind, uint8_t status,
                            uint64_t value, const std::string& first, const std::string& second, const void* data,
                            uint32_t dataLength);
    void write(ZelDataOutputStream* out) override;
    uint8_t direction, kind, subKind, status;
    uint64_t value;
    std::string first, second;
    std::vector<uint8_t> data;
};

class XMorvoGetDirectoryListing : public XMorvoCountedText {
public:
    static constexpr uint8_t kMinor = 91;
    XMorvoGetDirectoryListing(uint8_t major, const std::string& directory)
        : XMorvoCountedText(major, kMinor, directory) {}
};

// Channel data with three small numbers as 2-byte decimal text in front. Long form from 32768
// units.
class XMorvoProxyGetRdpdrData : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 92;
    static constexpr uint32_t kShortLimit = 32767;
    XMorvoProxyGetRdpdrData(uint8_t major, uint32_t clientIndex, const void* data, uint32_t dataLength, uint32_t value,
                            const uint32_t numbers[3]);
    void write(ZelDataOutputStream* out) override;
    uint32_t value, clientIndex;
    std::vector<uint8_t> payload;  // the three numbers, then the data
};

class XMorvoProxyRenameFile : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 93;
    XMorvoProxyRenameFile(uint8_t major, const std::string& oldName, const std::string& newName);
    void write(ZelDataOutputStream* out) override;
    std::string oldName, newName;
};

class XMorvoAuditCopyRect : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 94;
    XMorvoAuditCopyRect(uint8_t major, const void* data, uint32_t length);
    void write(ZelDataOutputStream* out) override;
    std::vector<uint8_t> data;
};

// Device-redirect traffic (minor 96, 16-bit header). The data blocks are adopted.
class XMorvoDeviceRedirectData : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 96;
    XMorvoDeviceRedirectData(uint8_t major, uint32_t deviceId, uint32_t requestId, uint32_t controlCode,
                             uint32_t status, uint32_t length, WQPAdoptedBytes data);
    void write(ZelDataOutputStream* out) override;
    uint32_t deviceId, requestId, controlCode, status, dataLength;
    WQPAdoptedBytes data;
};

class XMorvoDeviceRedirectDataRaw : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 96;
    XMorvoDeviceRedirectDataRaw(uint8_t major, uint32_t deviceId, uint32_t length, WQPAdoptedBytes data,
                                uint32_t kind = 5);
    void write(ZelDataOutputStream* out) override;
    uint32_t kind, deviceId, dataLength;
    WQPAdoptedBytes data;
};

// The same layout as the raw data with kind 6.
class XMorvoDeviceRedirectDataRawChunk : public XMorvoDeviceRedirectDataRaw {
public:
    XMorvoDeviceRedirectDataRawChunk(uint8_t major, uint32_t deviceId, uint32_t length, WQPAdoptedBytes data)
        : XMorvoDeviceRedirectDataRaw(major, deviceId, length, std::move(data), 6) {}
};

class XMorvoDeviceRedirectEvent : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 96;
    XMorvoDeviceRedirectEvent(uint8_t major, uint32_t deviceId, uint16_t first, uint16_t second, uint32_t length,
                              WQPAdoptedBytes data);
    void write(ZelDataOutputStream* out) override;
    uint32_t deviceId;
    uint16_t first, second;
    uint32_t dataLength;
    WQPAdoptedBytes data;
};

// The X windows in Windows stacking order.
class XMorvoStackSync : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 97;
    XMorvoStackSync(uint8_t major, std::vector<uint32_t> windows);
    void write(ZelDataOutputStream* out) override;
    std::vector<uint32_t> windows;
};

class XMorvoAudioStreamData : public WQPClientRequest {
public:
    static constexpr uint8_t kMinor = 98;
    XMorvoAudioStreamData(uint8_t major, uint32_t streamId, uint32_t length, WQPAdoptedBytes data);
    void write(ZelDataOutputStream* out) override;
    uint32_t streamId, dataLength;
    WQPAdoptedBytes data;
};
