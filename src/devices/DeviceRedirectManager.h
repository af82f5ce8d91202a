// Device redirection: the session's owner of every redirected device. It executes the server's
// device-redirect messages (session operation 131) on the notifier thread and sends the answers
// through the session's request writer.
// Portable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

class WQPRequestWriter;

// One I/O control call handed to a device, valid for the duration of the call.
struct DeviceIoctlRequest {
    uint32_t controlCode = 0;
    uint32_t completionId = 0;  // the server's id of the call, echoed in the answer
    const uint8_t* input = nullptr;
    uint32_t inputLength = 0;
    // Zero-filled malloc'ed buffer of outputLength bytes made by the manager (none for 0). A
    // device may put a malloc'ed buffer of its own here (freeing the manager's); the answer
    // takes it with bytesReturned bytes.
    uint8_t* output = nullptr;
    uint32_t outputLength = 0;   // at most kDeviceOutputLimit
    uint32_t bytesReturned = 0;  // set by the device
    // Set by a device that answers later with an I/O answer of its own: nothing is sent now, and
    // the device owns `output` (the manager neither sends nor frees it).
    bool pending = false;
};

// One raw data block; a device that keeps the bytes copies them.
struct DeviceRawData {
    uint32_t deviceId = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// The base of every redirected device.
class DeviceRedirect {
public:
    DeviceRedirect(uint32_t id, uint8_t kind, const std::string& name) : id(id), kind(kind), name(name) {}
    virtual ~DeviceRedirect() = default;
    DeviceRedirect(const DeviceRedirect&) = delete;
    DeviceRedirect& operator=(const DeviceRedirect&) = delete;

    // Executes an I/O control call; returns its status (ignored when the device sets
    // request.pending).
    virtual uint32_t Data(DeviceIoctlRequest& request);
    virtual void DataRaw(const DeviceRawData& data);
    // False makes the creation fail.
    virtual bool Init();
    // Called once after the answer to the creation was queued.
    virtual void Start();

    uint32_t id;
    uint8_t kind;
    std::string name;
};

// Status values of the creation answer and of I/O answers.
constexpr uint32_t kDeviceStatusRefused = 0xC000000D;
constexpr uint32_t kDeviceStatusNotMade = 0xC0000183;
constexpr uint32_t kDeviceStatusNoDevice = 0xC0000366;
// The most data one I/O answer carries (65,535 four-byte units less its 28 bytes): a larger
// output buffer asked for is made this long.
constexpr uint32_t kDeviceOutputLimit = 65535u * 4 - 28;

// How a device's id becomes an X resource of the display's device type while the device lives: a
// run-time seam (foundation/util/Seam.h) the display layer installs. `add` false: the creation
// fails; `remove` frees the resource without its delete function. Null members: no resources.
struct DeviceResourceHooks {
    bool (*add)(uint32_t id) = nullptr;
    void (*remove)(uint32_t id) = nullptr;
};
void SetDeviceResourceHooks(const DeviceResourceHooks& hooks);
DeviceResourceHooks GetDeviceResourceHooks();

// The answer of the server to a USB release request (sub-operation 4, event type 1), in a
// process-wide slot with its mutex and condition variable. Any thread.
struct UsbReleaseAnswer {
    uint32_t ok = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
};
// Stores an answer, counts a generation and wakes the waiters.
void PostUsbReleaseAnswer(const UsbReleaseAnswer& answer);
// The number of answers posted so far; read it before sending a release request.
uint64_t UsbReleaseGeneration();
// Waits up to timeoutMs for an answer posted after `generation`: true with the newest one.
bool WaitUsbReleaseAnswer(uint64_t generation, uint32_t timeoutMs, UsbReleaseAnswer* answer);
// The release handshake of a redirected USB device: sends the release request (event 1 of device
// kind 3 with the ids) and waits up to timeoutMs for the server's answer; true when it says yes
// for these ids. Blocks; never on the notifier thread, which posts the answer.
bool RequestUsbRelease(WQPRequestWriter* writer, uint32_t vendorId, uint32_t productId, uint32_t timeoutMs);

class DeviceRedirectManager {
public:
    // `writer` carries every answer (not owned). Starts with an empty device table.
    explicit DeviceRedirectManager(WQPRequestWriter* writer);
    // Destroys every device still held.
    ~DeviceRedirectManager();
    DeviceRedirectManager(const DeviceRedirectManager&) = delete;
    DeviceRedirectManager& operator=(const DeviceRedirectManager&) = delete;

    // Executes one operation-131 payload; 0 or an X error code (1 BadRequest, 2 BadValue,
    // 16 BadLength). Notifier thread, as is everything below.
    uint8_t Dispatch(const uint8_t* payload, uint32_t length);
    uint8_t Create(const uint8_t* payload, uint32_t length);
    uint8_t Data(const uint8_t* payload, uint32_t length);
    uint8_t DataRaw(const uint8_t* payload, uint32_t length);
    // The creation status of a device (0, kDeviceStatusRefused or kDeviceStatusNotMade).
    uint32_t CreateDevice(uint32_t id, uint8_t kind, const std::string& name);
    // Deletes the device and frees its X resource; 0, or 2 (BadValue) when the id is unknown.
    uint8_t Destroy(uint32_t id);

    WQPRequestWriter* writer;
    std::unordered_map<uint32_t, std::unique_ptr<DeviceRedirect>> devices;
};

// Logs the label, the count and the bytes, 16 to a row as hex and as characters, in one text at
// level 3. Callers dump only when the log level is above 4.
void LogHexDump(const char* label, const uint8_t* data, size_t length);

// Whether the settings allow a device of this kind and name (read at each creation).
bool IsDeviceKindEnabled(uint8_t kind, const std::string& name);
// The log name of a kind ("SMARTCARD", ...; "UNKNOWN" for kinds it does not know).
const char* DeviceKindName(uint8_t kind);

// Makes the device object of an enabled kind (null when none can be made). Each kind of device
// installs its maker here; without one no device is made.
typedef DeviceRedirect* (*DeviceMaker)(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer);
void SetDeviceMaker(DeviceMaker maker);
