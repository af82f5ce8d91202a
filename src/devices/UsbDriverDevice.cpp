#include "devices/UsbDriverDevice.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/UsbDeviceList.h"
#include "devices/UsbDriverInterface.h"
#include "platform/UsbDriver.h"
#include "protocol/WQPRequestWriter.h"

namespace {

constexpr uint32_t kStatusPending = 13;
constexpr uint32_t kListGrowth = 1024;
constexpr uint32_t kErrorServiceExists = 1073;

// The newest driver-mode device: the id and writer of every own answer. Cleared by that device's
// destruction, so that no answer outlives its session.
struct UsbDeviceSlot {
    std::mutex lock;
    const KvlUsbDevice* owner = nullptr;
    uint32_t id = 0;
    WQPRequestWriter* writer = nullptr;
};

UsbDeviceSlot& Slot() {
    static UsbDeviceSlot* slot = new UsbDeviceSlot;  // process-wide, never destroyed
    return *slot;
}

// An I/O answer of the client's own (status 0) carrying a copy of the bytes; false without a
// device. URB data longer than one answer carries goes in several: the server reads a stream.
bool SendOwn(uint32_t code, uint16_t portKey, const uint8_t* bytes, uint32_t length) {
    UsbDeviceSlot& slot = Slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    if (!slot.writer) return false;
    uint32_t offset = 0;
    do {
        const uint32_t n = std::min(length - offset, kDeviceOutputLimit);
        uint8_t* copy = nullptr;
        if (n) {
            copy = static_cast<uint8_t*>(malloc(n));
            if (!copy) return false;
            memcpy(copy, bytes + offset, n);
        }
        slot.writer->sendDeviceRedirectData(slot.id, portKey, code, 0, n, copy);
        free(copy);  // left when the request did not take it
        offset += n;
    } while (offset < length);
    return true;
}

std::atomic<uint32_t> g_sequence{0x07FFFFFF};

void Trace(const char* text) { GetUsbDriverHooks().debugOutput(text); }

// The request's output becomes a malloc'ed buffer of the device (the manager's is freed).
void GiveOutput(DeviceIoctlRequest& request, uint8_t* buffer, uint32_t length) {
    free(request.output);
    request.output = buffer;
    request.outputLength = length;
    request.bytesReturned = buffer ? length : 0;
}

void ListDevices(DeviceIoctlRequest& request) {
    std::vector<uint8_t> entries;
    if (!ListPresentUsbDevices(&entries)) return;  // left as it came
    uint32_t capacity = kListGrowth;
    for (size_t used = 0; used < entries.size(); used += kUsbListEntrySize)
        if (used + 260 >= capacity) capacity += kListGrowth;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(capacity));
    if (buffer && !entries.empty()) memcpy(buffer, entries.data(), entries.size());
    GiveOutput(request, buffer, buffer ? uint32_t(entries.size()) : 0);
}

void Import(DeviceIoctlRequest& request, const std::string& busId) {
    UsbBindRecord bind;
    if (BindUsbDevice(busId, &bind) != 0) return;
    uint8_t* record = static_cast<uint8_t*>(malloc(kUsbImportRecordSize));
    if (!record) return;
    if (ImportUsbDevice(busId, bind, record) != 0) {
        free(record);
        return;
    }
    GiveOutput(request, record, kUsbImportRecordSize);
}

// The client driver package into the driver store, unless its device exists already.
void InstallUsbClientDriver() {
    const UsbDriverHooks h = GetUsbDriverHooks();
    if (h.deviceExists("USB\\VID_BRVA&PID_KVLC")) return;
    const std::string inf = GetUsbStagingPath("kvlusbclient.inf");
    if (!inf.empty()) h.installDriverPackage(inf);  // a failure is left to the binds
    h.sleepMs(10);
}

// The drivers from the staging folder: the client driver package when any of its files is there,
// and the monitor driver's file and service when the file is not in the system's folder yet. Any
// failure (missing files, no administrator rights) leaves the rest to later binds.
void InstallUsbDrivers() {
    const UsbDriverHooks h = GetUsbDriverHooks();
    for (const char* name : {"kvlusbclient.sys", "kvlusbclient.inf", "kvlusbclient.cat"}) {
        const std::string path = GetUsbStagingPath(name);
        if (!path.empty() && h.fileExists(path)) {
            InstallUsbClientDriver();
            break;
        }
    }
    void* manager = h.openServiceManager();
    if (!manager) return;
    const std::string source = GetUsbStagingPath("kvlusbmon.sys");
    if (!source.empty() && !h.systemRoot().empty()) {
        const std::string target = GetUsbMonitorDriverPath();
        if (h.copyNewFile(source, target)) {
            const uint32_t error = h.createDriverService(manager, "KvlUsbMon", "KVL USB Monitor Driver", target);
            if (error == 0 || error == kErrorServiceExists) h.startService(manager, "KvlUsbMon");
        }
    }
    h.closeServiceManager(manager);
}

}  // namespace

KvlUsbDevice::KvlUsbDevice(uint32_t id, WQPRequestWriter* writer) : DeviceRedirect(id, 3, std::string()) {
    {
        UsbDeviceSlot& slot = Slot();
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.owner = this;
        slot.id = id;
        slot.writer = writer;
    }
    InstallUsbDrivers();
}

KvlUsbDevice::~KvlUsbDevice() {
    {
        std::shared_lock<std::shared_mutex> shared(dataLock_);
        ReleaseAllUsbClients();
    }
    std::unique_lock<std::shared_mutex> exclusive(dataLock_);
    UsbDeviceSlot& slot = Slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.owner == this) {
        slot.owner = nullptr;
        slot.writer = nullptr;
    }
}

uint32_t KvlUsbDevice::Data(DeviceIoctlRequest& request) {
    std::shared_lock<std::shared_mutex> shared(dataLock_);
    const std::string busId = UsbBusIdText(request.input, request.inputLength);
    uint16_t portKey = 0;
    switch (request.controlCode) {
        case kUsbRecordUrb:
            PushUsbDataFromServer(uint16_t(request.completionId), request.input, request.inputLength);
            return 0;
        case kUsbRecordList:
            Trace(" = Call MORVO_USB_DEVLIST\n");
            ListDevices(request);
            Trace("   Done MORVO_USB_DEVLIST\n");
            return 0;
        case kUsbRecordBind: {
            Trace(" = Call MORVO_USB_BIND\n");
            UsbBindRecord bind;
            BindUsbDevice(busId, &bind);
            Trace("   Done MORVO_USB_BIND\n");
            return 0;
        }
        case kUsbRecordImport:
            Trace(" = Call MORVO_USB_IMPORT");
            Import(request, busId);
            Trace("   Done MORVO_USB_IMPORT\n");
            return 0;
        case kUsbRecordUnbind:
            Trace(" = Call MORVO_USB_UNBIND\n");
            if (ParseUsbBusId(busId, &portKey)) ReleaseUsbDevice(portKey);
            Trace("   Done MORVO_USB_UNBIND\n");
            return 0;
        case kUsbRecordDescriptors:
            Trace(" = Call MORVO_USB_DESC\n");
            if (ParseUsbBusId(busId, &portKey) && BeginUsbDescriptorFetch(portKey))
                InjectUsbGetDescriptor(1, 0x10000u + portKey, 18);
            Trace("   Done MORVO_USB_DESC\n");
            // Answered later by answers 12, 11 and 10; the buffer is not needed.
            GiveOutput(request, nullptr, 0);
            request.pending = true;
            return kStatusPending;
        default: return 0;
    }
}

DeviceRedirect* CreateUsbDriverDevice(uint32_t id, WQPRequestWriter* writer) { return new KvlUsbDevice(id, writer); }

void InjectUsbGetDescriptor(uint8_t type, uint32_t deviceId, uint16_t length) {
    uint8_t header[kUsbUrbHeaderSize];
    PutUsbDescriptorRequest(header, g_sequence.fetch_add(1), deviceId, type, length);
    PushUsbDataFromServer(uint16_t(deviceId), header, sizeof header);
}

// Relay thread: URB data for the server, or, while a descriptor fetch runs, the device's answer to
// the fetch's own request (device descriptor, configuration's first 9 bytes, whole configuration).
void SendUsbDataToServer(UsbRelayClient* client, const uint8_t* bytes, uint32_t length) {
    const uint16_t portKey = UsbClientPortKey(client);
    const uint32_t state = UsbClientDescriptorState(client);
    if (state == 0) {
        if (length) SendOwn(kUsbRecordUrb, portKey, bytes, length);
        return;
    }
    if (length < kUsbUrbHeaderSize || Le32(bytes + 16) != 0) {
        SetUsbClientDescriptorState(client, 0);
        return;
    }
    const uint32_t actual = Le32(bytes + 20);
    const uint8_t* data = bytes + kUsbUrbHeaderSize;
    const uint32_t present = std::min(actual, length - uint32_t(kUsbUrbHeaderSize));
    uint8_t record[kUsbDescriptorRecordSize] = {};
    PutLe32(record, portKey);
    const uint32_t deviceId = 0x10000u + portKey;
    switch (state) {
        case 1: {
            const uint32_t n = std::min<uint32_t>(present, 18);
            memcpy(record + 4, data, n);
            PutLe32(record + 1048, n);
            SendOwn(kUsbAnswerDevice, portKey, record, sizeof record);
            SetUsbClientDescriptorState(client, 2);
            InjectUsbGetDescriptor(2, deviceId, 9);
            break;
        }
        case 2: {
            if (present < 4) {
                SetUsbClientDescriptorState(client, 0);
                return;
            }
            const uint16_t total = Le16(data + 2);
            PutLe32(record + 1048, total);
            SendOwn(kUsbAnswerConfigurationLength, portKey, record, sizeof record);
            SetUsbClientDescriptorState(client, 3);
            InjectUsbGetDescriptor(2, deviceId, total);
            break;
        }
        default: {
            // A configuration longer than the record holds is cut, and its length says so.
            const uint32_t n = std::min<uint32_t>(present, kUsbConfigurationRoom);
            memcpy(record + 22, data, n);
            PutLe32(record + 1048, n);
            SendOwn(kUsbAnswerConfiguration, portKey, record, sizeof record);
            SetUsbClientDescriptorState(client, 0);
            break;
        }
    }
}

bool SendUsbDriverAttach(const uint8_t* entry) { return SendOwn(kUsbRecordAttach, Le16(entry + 4), entry, 16); }

bool DetachUsbDriverDevice(const uint8_t* entry) {
    const uint16_t portKey = Le16(entry + 4);
    if (!SendOwn(kUsbRecordDetach, portKey, entry, 16)) return false;
    ReleaseUsbDevice(portKey);
    return true;
}

namespace {

// The present devices as the list's table takes them: port key and first hardware id.
bool PresentForTable(std::vector<UsbPresentDevice>* out) {
    std::vector<UsbDeviceNode> nodes;
    if (!GetUsbDriverHooks().presentDevices(&nodes)) return false;
    for (const UsbDeviceNode& node : nodes) {
        UsbPresentDevice device;
        device.portKey = UsbPortKeyFromInstanceId(node.instanceId);
        device.hasHardwareId = !node.hardwareId.empty();
        device.hardwareId = node.hardwareId;
        out->push_back(std::move(device));
    }
    return true;
}

void PutTableEntry(uint8_t* bytes, const UsbDriverTableEntry& entry) {
    PutLe16(bytes, entry.vendorId);
    PutLe16(bytes + 2, entry.productId);
    PutLe16(bytes + 4, entry.portKey);
    PutLe16(bytes + 6, entry.zero);
    PutLe32(bytes + 8, entry.redirected);
    PutLe32(bytes + 12, entry.present);
}

bool AttachTableEntry(const UsbDriverTableEntry& entry) {
    uint8_t bytes[sizeof(UsbDriverTableEntry)];
    PutTableEntry(bytes, entry);
    return SendUsbDriverAttach(bytes);
}

bool DetachTableEntry(const UsbDriverTableEntry& entry) {
    uint8_t bytes[sizeof(UsbDriverTableEntry)];
    PutTableEntry(bytes, entry);
    return DetachUsbDriverDevice(bytes);
}

}  // namespace

void InstallUsbDriverMode() {
    UsbDriverTableHooks table;
    table.setRedirected = SetDriverTableRedirected;
    SetUsbDriverTableHooks(table);
    UsbDriverModeHooks list;
    list.presentDevices = PresentForTable;
    list.attach = AttachTableEntry;
    list.detach = DetachTableEntry;
    list.monitorDriverPresent = UsbMonitorDriverInstalled;
    SetUsbDriverModeHooks(list);
}
