/*
 * Serves smart-card requests through one of three devices, chosen by kind. Kind 1 goes through the
 * PC/SC bridge: its notifier connects when a card appears, disconnects when it goes and sends
 * state events, while Data uses that same connection for attribute and transmit requests. The
 * notifier's lock guards the card handle between the two, and a state change waits up to a second
 * for Start before its event is sent. Kind 2 opens the first reader interface in the system's list
 * and passes smart-card control codes straight to it. The name tables serve only the log.
 */
#include "devices/SmartCardDevice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/PcscBridge.h"
#include "devices/SmartCardDevicePcsc.h"
#include "foundation/util/Log.h"
#include "platform/SmartCardReader.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// Consecutive failures to read the answer-to-reset, over every kind-1 device.
std::atomic<int32_t> g_atrFailures{0};
// Ten failures in a row are tolerated; the eleventh clears the notifier's `running` flag.
constexpr int32_t kAtrFailureLimit = 10;
constexpr uint32_t kAtrRoom = 64;

// Reads little-endian bytes one at a time, so the pointer needs no alignment. The last byte is
// widened first, because shifting an int of 0x80 or more by 24 would overflow it.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

struct AttributeName {
    uint32_t id;
    const char* name;
};
// The class fills the upper 16 bits and the tag the lower: class 9 with tag 0x0303 gives
// 0x00090303.
constexpr uint32_t Attr(uint32_t cls, uint32_t tag) { return cls << 16 | tag; }
const AttributeName kAttributes[] = {
    {Attr(1, 0x0100), "SCARD_ATTR_VENDOR_NAME"},
    {Attr(1, 0x0101), "SCARD_ATTR_VENDOR_IFD_TYPE"},
    {Attr(1, 0x0102), "SCARD_ATTR_VENDOR_IFD_VERSION"},
    {Attr(1, 0x0103), "SCARD_ATTR_VENDOR_IFD_SERIAL_NO"},
    {Attr(2, 0x0110), "SCARD_ATTR_CHANNEL_ID"},
    {Attr(3, 0x0120), "SCARD_ATTR_PROTOCOL_TYPES"},
    {Attr(3, 0x0121), "SCARD_ATTR_DEFAULT_CLK"},
    {Attr(3, 0x0122), "SCARD_ATTR_MAX_CLK"},
    {Attr(3, 0x0123), "SCARD_ATTR_DEFAULT_DATA_RATE"},
    {Attr(3, 0x0124), "SCARD_ATTR_MAX_DATA_RATE"},
    {Attr(3, 0x0125), "SCARD_ATTR_MAX_IFSD"},
    {Attr(4, 0x0131), "SCARD_ATTR_POWER_MGMT_SUPPORT"},
    {Attr(5, 0x0140), "SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE"},
    {Attr(5, 0x0142), "SCARD_ATTR_USER_AUTH_INPUT_DEVICE"},
    {Attr(6, 0x0150), "SCARD_ATTR_CHARACTERISTICS"},
    {Attr(7, 0xA000), "SCARD_ATTR_ESC_RESET"},
    {Attr(7, 0xA003), "SCARD_ATTR_ESC_CANCEL"},
    {Attr(7, 0xA005), "SCARD_ATTR_ESC_AUTHREQUEST"},
    {Attr(7, 0xA007), "SCARD_ATTR_MAXINPUT"},
    {Attr(7, 0xA008), "SCARD_ATTR_VENDOR_SPECIFIC_INFO"},
    {Attr(8, 0x0201), "SCARD_ATTR_CURRENT_PROTOCOL_TYPE"},
    {Attr(8, 0x0202), "SCARD_ATTR_CURRENT_CLK"},
    {Attr(8, 0x0203), "SCARD_ATTR_CURRENT_F"},
    {Attr(8, 0x0204), "SCARD_ATTR_CURRENT_D"},
    {Attr(8, 0x0205), "SCARD_ATTR_CURRENT_N"},
    {Attr(8, 0x0206), "SCARD_ATTR_CURRENT_W"},
    {Attr(8, 0x0207), "SCARD_ATTR_CURRENT_IFSC"},
    {Attr(8, 0x0208), "SCARD_ATTR_CURRENT_IFSD"},
    {Attr(8, 0x0209), "SCARD_ATTR_CURRENT_BWT"},
    {Attr(8, 0x020A), "SCARD_ATTR_CURRENT_CWT"},
    {Attr(8, 0x020B), "SCARD_ATTR_CURRENT_EBC_ENCODING"},
    {Attr(8, 0x020C), "SCARD_ATTR_EXTENDED_BWT"},
    {Attr(9, 0x0300), "SCARD_ATTR_ICC_PRESENCE"},
    {Attr(9, 0x0301), "SCARD_ATTR_ICC_INTERFACE_STATUS"},
    {Attr(9, 0x0302), "SCARD_ATTR_CURRENT_IO_STATE"},
    {Attr(9, 0x0303), "SCARD_ATTR_ATR_STRING"},
    {Attr(9, 0x0304), "SCARD_ATTR_ICC_TYPE_PER_ATR"},
    {Attr(0x7FFF, 0x0001), "SCARD_ATTR_DEVICE_UNIT"},
    {Attr(0x7FFF, 0x0002), "SCARD_ATTR_DEVICE_IN_USE"},
    {Attr(0x7FFF, 0x0003), "SCARD_ATTR_DEVICE_FRIENDLY_NAME_A"},
    {Attr(0x7FFF, 0x0004), "SCARD_ATTR_DEVICE_SYSTEM_NAME_A"},
    {Attr(0x7FFF, 0x0005), "SCARD_ATTR_DEVICE_FRIENDLY_NAME_W"},
    {Attr(0x7FFF, 0x0006), "SCARD_ATTR_DEVICE_SYSTEM_NAME_W"},
    {Attr(0x7FFF, 0x0007), "SCARD_ATTR_SUPRESS_T1_IFS_REQUEST"},
};

}  // namespace

const char* SmartCardIoctlName(uint32_t code) {
    // Indexed by function number, so the order matters and the null entries hold the place of
    // numbers without a name.
    static const char* const kFunctions[] = {
        nullptr,
        "IOCTL_SMARTCARD_POWER",
        "IOCTL_SMARTCARD_GET_ATTRIBUTE",
        "IOCTL_SMARTCARD_SET_ATTRIBUTE",
        "IOCTL_SMARTCARD_CONFISCATE",
        "IOCTL_SMARTCARD_TRANSMIT",
        "IOCTL_SMARTCARD_EJECT",
        "IOCTL_SMARTCARD_SWALLOW",
        "IOCTL_SMARTCARD_READ",
        "IOCTL_SMARTCARD_WRITE",
        "IOCTL_SMARTCARD_IS_PRESENT",
        "IOCTL_SMARTCARD_IS_ABSENT",
        "IOCTL_SMARTCARD_SET_PROTOCOL",
        nullptr,
        "IOCTL_SMARTCARD_GET_STATE",
        "IOCTL_SMARTCARD_GET_LAST_ERROR",
        "IOCTL_SMARTCARD_GET_PERF_CNTR",
    };
    // These codes lie far beyond the table's last index and would come out as UNKNOWN if the
    // switch did not catch them first.
    switch (code) {
        case 0x312000: return "IOCTL_KVLSCARD_CONNECT";
        case 0x312004: return "IOCTL_KVLSCARD_STATUS";
        case 0x313520: return "IOCTL_SMARTCARD_GET_FEATURE_REQUEST";
        default: break;
    }
    // Function numbers are four apart in the code: 0x310014 gives 0x14 / 4 = 5, the transmit
    // entry. A code below the base wraps here, but the range test that follows rejects it before
    // the index is used.
    const uint32_t function = (code - 0x310000) / 4;
    if (code < 0x310000 || code % 4 || function >= sizeof kFunctions / sizeof kFunctions[0] || !kFunctions[function])
        return "UNKNOWN";
    return kFunctions[function];
}

const char* SmartCardAttributeName(uint32_t id) {
    for (const AttributeName& a : kAttributes)
        if (a.id == id) return a.name;
    // Null means the id is not in the table, and a caller must supply its own text before
    // printing.
    return nullptr;
}

void LogSmartCardIoctl(const DeviceIoctlRequest& request) {
    LogPrint(LOG_DEBUG, "  %s (0x%x)\n", SmartCardIoctlName(request.controlCode), request.controlCode);
    // 0x31000C is function 3, set attribute. Both requests start with the attribute id, which is
    // read only when the input has its four bytes.
    const bool attribute = request.controlCode == kIoctlSmartcardGetAttribute || request.controlCode == 0x31000C;
    if (attribute && request.inputLength >= 4) {
        const uint32_t id = U32(request.input);
        const char* name = SmartCardAttributeName(id);
        LogPrint(LOG_DEBUG, "  ATTRIB: %s (0x%x)\n", name ? name : "ATTR_UNKNOWN", id);
    }
}

// The caller owns the new device and must expect null for a kind other than 1, 2 or 5.
DeviceRedirect* CreateSmartCardDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer) {
    switch (kind) {
        case 1: return new SmartCardDevice(id, kind, name, writer);
        case 2: return new SmartCardDeviceRaw(id, kind, name, writer);
        case 5: return new SmartCardDevicePCSC(id, kind, name, writer);
        default: return nullptr;
    }
}

// Kind 1.

SmartCardDevice::SmartCardDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer)
    : DeviceRedirect(id, kind, name), writer_(writer), notifier_(this) {}

// The stop comes in the destructor body, while the members still exist: the notifier's callbacks
// use this device's start lock, start signal and send.
SmartCardDevice::~SmartCardDevice() { notifier_.stop(); }

// The notifier begins here, before Start, so a card change can be seen early; stateChanged holds
// its event back until Start has run or a second has passed.
bool SmartCardDevice::Init() { return notifier_.begin(); }

void SmartCardDevice::Start() {
    std::lock_guard<std::mutex> guard(startLock_);
    // Set under the lock that the waiting notifier holds while testing the flag, so the wake-up
    // cannot fall between its test and its sleep.
    started_ = true;
    startSignal_.notify_all();
}

// Takes the event over and frees it even without a writer, so it must come from malloc or calloc
// and must not be used after the call.
void SmartCardDevice::send(uint8_t* event) {
    if (writer_) writer_->sendDeviceRedirectEvent(id, kind, 0, kSmartCardEventLength, event);
    free(event);
}

uint32_t SmartCardDevice::Data(DeviceIoctlRequest& request) {
    LogSmartCardIoctl(request);
    // Shared, so several requests may run together, and kept until return, so that disconnect,
    // which needs the lock exclusively, cannot end the connection in the middle of a card call.
    std::shared_lock<std::shared_mutex> hold(notifier_.lock);
    if (!notifier_.hasCard) return kDeviceStatusRefused;
    const PcscBridgeHooks pcsc = GetPcscBridge();
    switch (request.controlCode) {
        case kIoctlSmartcardGetAttribute: {
            if (request.inputLength < 4) return kDeviceStatusRefused;
            // Goes in as the room in the output buffer and comes back as the number of bytes
            // written.
            uint32_t length = request.outputLength;
            const int32_t r = pcsc.getAttrib(notifier_.card, U32(request.input), request.output, &length);
            if (r != 0) {
                LogPrint(LOG_WARN, "SCardGetAttrib failed: 0x%x\n", uint32_t(r));
                return kDeviceStatusNotMade;
            }
            request.bytesReturned = length;
            return 0;
        }
        case kIoctlSmartcardTransmit: {
            // Both buffers begin with an 8-byte header of protocol and length; the command or the
            // card's answer follows it.
            if (request.inputLength < 8 || request.outputLength < 8) return kDeviceStatusRefused;
            PcscIoHeader send;
            send.protocol = U32(request.input);
            send.length = U32(request.input + 4);
            // The command follows the 8-byte header: a header claiming more would have the
            // service read protocol bytes that are not there.
            if (send.length != 8) return kDeviceStatusRefused;
            memcpy(request.output, request.input, 8);
            PcscIoHeader receive = send;
            // The answer gets what the header leaves: an output of 264 bytes offers 256, and a
            // 2-byte answer is reported as 10 bytes returned.
            uint32_t length = request.outputLength - 8;
            const int32_t r = pcsc.transmit(notifier_.card, &send, request.input + 8, request.inputLength - 8, &receive,
                                            request.output + 8, &length);
            if (r != 0) {
                LogPrint(LOG_WARN, "SCardTransmit failed: 0x%x\n", uint32_t(r));
                return kDeviceStatusNotMade;
            }
            // The header that the card service gave back replaces the echoed one, but only after a
            // successful exchange.
            PutU32(request.output, receive.protocol);
            PutU32(request.output + 4, receive.length);
            request.bytesReturned = length + 8;
            return 0;
        }
        default:
            LogPrint(LOG_WARN, "%s: Unhandled IOCTL 0x%x\n", "Data", request.controlCode);
            return kDeviceStatusRefused;
    }
}

bool SmartCardDevice::Notifier::readerFound(const std::string& name) {
    if (!name.empty()) LogPrint(LOG_INFO, "[SMARTCARD] Reader detected: '%s'\n", name.c_str());
    // Kept even when empty; stateChanged later connects to the reader by this name.
    reader_ = name;
    return !name.empty();
}

void SmartCardDevice::Notifier::disconnect() {
    // Waits for running Data calls to finish. The lock is not recursive, so no caller may hold it
    // already. Calling twice does no harm, since hasCard is cleared the first time.
    std::unique_lock<std::shared_mutex> hold(lock);
    if (hasCard) GetPcscBridge().disconnect(card, kScardLeaveCard);
    hasCard = false;
    card = 0;
}

bool SmartCardDevice::Notifier::stateChanged(uint32_t current, uint32_t next) {
    const bool was = PcscCardPresent(current), now = PcscCardPresent(next);
    uint32_t protocol = 0;
    if (!now) {
        disconnect();
    } else if (!hasCard) {
        std::unique_lock<std::shared_mutex> hold(lock);
        // A local receives the handle, so a failed connect leaves card and hasCard unchanged.
        uint64_t connected = 0;
        const int32_t r = GetPcscBridge().connect(context, reader_.c_str(), kScardShareShared,
                                                  kScardProtocolT0 | kScardProtocolT1, &connected, &protocol);
        if (r != 0) {
            LogPrint(LOG_ERROR, "Error: SCardConnectW() returns 0x%x (%s)\n", uint32_t(r), PcscErrorName(uint32_t(r)));
            return false;
        }
        card = connected;
        hasCard = true;
        LogPrint(LOG_INFO, "Connected to reader '%s' with protocol %s.\n", reader_.c_str(), PcscProtocolName(protocol));
    }
    // An event goes out only when presence flips; other changes of the reader's state send
    // nothing. The connect lock has been released by now, as sendState takes it again.
    if (was != now) {
        {
            std::unique_lock<std::mutex> guard(device_->startLock_);
            // The predicate covers a Start that came earlier as well as a wake-up without cause.
            // After one second the event is sent anyway, with an error in the log.
            if (!device_->startSignal_.wait_for(guard, std::chrono::seconds(1), [this] { return device_->started_; }))
                LogPrint(LOG_ERROR, "Smart card status event sent before create event.  Internal error.\n");
        }
        sendState(now, protocol);
    }
    return true;
}

void SmartCardDevice::Notifier::sendState(bool present, uint32_t protocol) {
    LogPrint(LOG_INFO, "[SMARTCARD] state %s", present ? "PRESENT" : "ABSENT");
    // The zeroed buffer is already the complete "absent" event. For a present card, byte 0 is 1,
    // byte 1 the protocol, bytes 2 and 3 the answer-to-reset length, low byte first, and the
    // answer starts at byte 4.
    uint8_t* event = static_cast<uint8_t*>(calloc(1, kSmartCardEventLength));
    if (!event) return;
    if (present) {
        std::shared_lock<std::shared_mutex> hold(lock);
        uint32_t length = kAtrRoom;
        const int32_t r = hasCard ? GetPcscBridge().getAttrib(card, kScardAttrAtrString, event + 4, &length) : -1;
        // Without a connection no event goes out, and the missing answer is not counted as a
        // failure.
        if (!hasCard) {
            free(event);
            return;
        }
        if (r != 0) {
            LogPrint(LOG_ERROR, "Error: SCardGetAttrib() failed to get ATR. 0x%x (%s)\n", uint32_t(r),
                     PcscErrorName(uint32_t(r)));
            // fetch_add returns the old value, so adding 1 gives this failure's own number.
            if (g_atrFailures.fetch_add(1) + 1 > kAtrFailureLimit) {
                LogPrint(LOG_ERROR, "Error: Too many failures. Terminating Smart Card notifier thread.");
                running.store(false);
            }
            free(event);
            return;
        }
        // A success on one device clears the count for all of them, because the counter is shared.
        g_atrFailures.store(0);
        event[0] = 1;
        event[1] = uint8_t(protocol);
        // A 19-byte answer is stored as 0x13, 0x00.
        event[2] = uint8_t(length), event[3] = uint8_t(length >> 8);
    }
    device_->send(event);
}

void SmartCardDevice::Notifier::readerGone() {
    LogPrint(LOG_INFO, "[SMARTCARD] state %s", "ABSENT");
    // If the allocation fails the event is dropped, but the card is still disconnected below.
    if (uint8_t* event = static_cast<uint8_t*>(calloc(1, kSmartCardEventLength))) device_->send(event);
    disconnect();
}

void SmartCardDevice::Notifier::leaving() { disconnect(); }

// Kind 2.

SmartCardDeviceRaw::SmartCardDeviceRaw(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer)
    : DeviceRedirect(id, kind, name), writer_(writer) {}

SmartCardDeviceRaw::~SmartCardDeviceRaw() {
    // The handle stays null when Init did not open a reader, and then there is nothing to close.
    if (reader_) GetSmartCardReaderHooks().close(reader_);
}

bool SmartCardDeviceRaw::Init() {
    const SmartCardReaderHooks readers = GetSmartCardReaderHooks();
    uint32_t chars = 0;
    uint32_t r = readers.listSize(&chars);
    if (r != 0) {
        LogPrint(LOG_ERROR, "Error: CM_Get_Device_Interface_List_SizeW failed with 0x%x\n", r);
        return false;
    }
    std::vector<char16_t> list;
    try {
        list.assign(size_t(chars) + 1, 0);  // one more zero: the list always ends
    } catch (const std::bad_alloc&) {
        LogPrint(LOG_ERROR, "Error: Malloc failed\n");
        return false;
    }
    // Passes the size without the extra element, so the final zero stays in place and list[0] can
    // be read even when the size is 0.
    r = readers.list(list.data(), chars);
    if (r != 0) {
        LogPrint(LOG_ERROR, "Error: CM_Get_Device_Interface_ListW failed with 0x%x\n", r);
        return false;
    }
    uint32_t error = 0;
    // The list is a run of zero-terminated names, so passing its start opens the first one. A zero
    // at the start means there is no reader, logged below as error 2, file not found.
    reader_ = list[0] ? readers.open(list.data(), &error) : nullptr;
    if (!reader_) {
        LogPrint(LOG_ERROR, "Error: CreateFileW failed with 0x%x\n", list[0] ? error : 2u);
        return false;
    }
    return true;
}

// Reports a card as present without asking the reader: only byte 0 is set, so protocol and answer
// length stay 0.
void SmartCardDeviceRaw::Start() {
    uint8_t* event = static_cast<uint8_t*>(calloc(1, kSmartCardEventLength));
    if (!event) return;
    event[0] = 1;
    if (writer_) writer_->sendDeviceRedirectEvent(id, kind, 0, kSmartCardEventLength, event);
    free(event);
}

uint32_t SmartCardDeviceRaw::Data(DeviceIoctlRequest& request) {
    LogSmartCardIoctl(request);
    // Device type 0x31: the smart-card reader class. Other codes would reach other drivers' meanings.
    if (request.controlCode >> 16 != 0x31) {
        LogPrint(LOG_WARN, "%s: Unhandled IOCTL 0x%x\n", "Data", request.controlCode);
        return kDeviceStatusRefused;
    }
    uint32_t returned = 0, error = 0;
    const bool ok = GetSmartCardReaderHooks().ioctl(reader_, request.controlCode, request.input, request.inputLength,
                                                    request.output, request.outputLength, &returned, &error);
    // Copied on failure too, so the caller sees the driver's count together with its unchanged
    // error code.
    request.bytesReturned = returned;
    return ok ? 0 : error;
}
