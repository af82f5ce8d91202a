/*
 * Lists the USB devices libusb can open, probes whether one device answers a HID descriptor
 * request, and routes libusb's log to a caller's function. Callers take a set of functions from
 * GetUsbLibHooks, which puts the libusb versions wherever no replacement is set. The listing reads
 * each device's interfaces, passes their classes to UsbLibClassify and adds the string
 * descriptors. Listing and probe each open a context and close it on every return path, so they
 * share no libusb state. The log sink is process-wide and is set once.
 */
#include "platform/UsbLib.h"

#include <libusb.h>

#include <atomic>
#include <mutex>

#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"

namespace {

// Reads one string descriptor as ASCII; a failed read and an absent string both give an empty
// result.
std::string Descriptor(libusb_device_handle* handle, uint8_t index) {
    // Index 0 is USB's way of saying the device has no such string, so no request is sent.
    if (!index) return {};
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, 255);
    // A positive result is the number of bytes written, so the string is built from that length;
    // zero and negative error codes give empty.
    return n > 0 ? std::string(reinterpret_cast<const char*>(text), size_t(n)) : std::string();
}

// The interface classes of the active configuration and the first HID-style protocol across all.
void ReadInterfaces(libusb_device* device, const libusb_device_descriptor& desc, std::vector<uint8_t>* classes,
                    int32_t* protocol) {
    *protocol = 0;
    // A separate flag marks the first match, after which later settings still add their classes
    // but leave the protocol alone.
    bool protocolFound = false;
    for (uint8_t c = 0; c < desc.bNumConfigurations; ++c) {
        libusb_config_descriptor* config = nullptr;
        // A configuration that can't be read is skipped and the rest still count; if none can be
        // read, the class list stays empty and the protocol 0.
        if (libusb_get_config_descriptor(device, c, &config) != LIBUSB_SUCCESS || !config) continue;
        for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& iface = config->interface[i];
            for (int a = 0; a < iface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = iface.altsetting[a];
                // Duplicates are kept: UsbLibClassify only asks whether a class is present.
                classes->push_back(alt.bInterfaceClass);
                // Both values must be non-zero. Settings with subclass/protocol 0/1, then 1/2,
                // then 1/1 give 2: the first is passed over and the third comes too late.
                if (!protocolFound && alt.bInterfaceSubClass && alt.bInterfaceProtocol) {
                    *protocol = alt.bInterfaceProtocol;
                    protocolFound = true;
                }
            }
        }
        // The descriptor is allocated by libusb for each successful read, and the interface
        // pointers above point into it, so it is freed after the last use.
        libusb_free_config_descriptor(config);
    }
}

// Appends to the list without clearing it. A false return comes before any device is added; true
// may still mean that nothing was added, since devices that fail are skipped.
bool LibusbList(std::vector<UsbLibDevice>* out) {
    static const char* const kFn = "USB_GetVidPidBusReportedDescriptionDeviceNameList";
    libusb_context* context = nullptr;
    int rc = libusb_init(&context);
    if (rc != LIBUSB_SUCCESS) {
        LogPrint(LOG_ERROR, "%s: Failed to initialize libusb: %s.\n", kFn, libusb_error_name(rc));
        return false;
    }
    libusb_device** devices = nullptr;
    // The count doubles as the error code when negative, hence the signed type; then there is no
    // list to free, only the context to end.
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) {
        LogPrint(LOG_ERROR, "%s: Failed to get device list: %s.\n", kFn, libusb_error_name(int(count)));
        libusb_exit(context);
        return false;
    }
    for (ssize_t d = 0; d < count; ++d) {
        libusb_device_descriptor desc{};
        rc = libusb_get_device_descriptor(devices[d], &desc);
        if (rc != LIBUSB_SUCCESS) {
            LogPrint(LOG_ERROR, "%s: Failed to get device descriptor: %s.\n", kFn, libusb_error_name(rc));
            continue;
        }
        libusb_device_handle* handle = nullptr;
        // Opening is needed for the string descriptors and also decides membership: a device that
        // can't be opened is left out even though its device descriptor was read.
        rc = libusb_open(devices[d], &handle);
        if (rc != LIBUSB_SUCCESS) {
            // These three results are passed over without a log line; other failures are logged.
            // The device is skipped either way.
            if (rc != LIBUSB_ERROR_NOT_SUPPORTED && rc != LIBUSB_ERROR_NOT_FOUND && rc != LIBUSB_ERROR_ACCESS)
                LogPrint(LOG_ERROR, "%s: Failed to open device: %s.\n", kFn, libusb_error_name(rc));
            continue;
        }
        UsbLibDevice device;
        device.vendorId = desc.idVendor;
        device.productId = desc.idProduct;
        std::vector<uint8_t> classes;
        ReadInterfaces(devices[d], desc, &classes, &device.interfaceProtocol);
        UsbLibClassify(desc.bDeviceClass, classes, &device.apiType, &device.subApiType);
        if (LogLevel.load() > 2)
            LogPrint(LOG_DEBUG, "%s get_api_type %04x:%04x api=%d sub=%d\n", "GetUSBApiTypeFromVIDPID", device.vendorId,
                     device.productId, device.apiType, device.subApiType);
        // The strings are requested through the open handle, so this must come before
        // libusb_close.
        device.manufacturer = Descriptor(handle, desc.iManufacturer);
        device.product = Descriptor(handle, desc.iProduct);
        out->push_back(std::move(device));
        libusb_close(handle);
    }
    // The 1 also drops the list's reference on each device. Handles are closed by now, and the
    // context must outlive both the devices and the list.
    libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return true;
}

// Returns true only when a matching device was opened, its HID interface was claimed and the
// descriptor request brought no data. Each earlier failure, including an absent device, gives
// false.
bool LibusbNeedsDriver(uint16_t vendorId, uint16_t productId) {
    static const char* const kFn = "NeedsUsbDriver";
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        LogPrint(LOG_ERROR, "%s: LibUSB initialization failed.\n", kFn);
        return false;
    }
    // When libusb accepts the UsbDk backend the answer is false at once, without looking at the
    // device; the probe below runs only when the option is refused.
    const int rc = libusb_set_option(context, LIBUSB_OPTION_USE_USBDK);
    if (rc == LIBUSB_SUCCESS) {
        libusb_exit(context);
        return false;
    }
    LogPrint(LOG_INFO, "%s: LIBUSB_OPTION_USE_USBDK %s [%d].\n", kFn, libusb_strerror(rc), rc);
    bool needs = false;
    // Opens the first device with these ids, so with two identical devices only one is probed.
    // Null covers both not found and not openable.
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, vendorId, productId);
    if (handle) {
        libusb_config_descriptor* active = nullptr;
        // Interface numbers start at 0, so -1 marks none found; it also ends both loops at the
        // first HID setting.
        int hid = -1;
        if (libusb_get_active_config_descriptor(libusb_get_device(handle), &active) == LIBUSB_SUCCESS && active) {
            for (uint8_t i = 0; i < active->bNumInterfaces && hid < 0; ++i)
                for (int a = 0; a < active->interface[i].num_altsetting && hid < 0; ++a)
                    if (active->interface[i].altsetting[a].bInterfaceClass == LIBUSB_CLASS_HID)
                        hid = active->interface[i].altsetting[a].bInterfaceNumber;
            libusb_free_config_descriptor(active);
        }
        libusb_config_descriptor* first = nullptr;
        // Configuration 0 is read only as a condition for going on; its content isn't used, so it
        // is freed straight away.
        if (hid >= 0 && libusb_get_config_descriptor(libusb_get_device(handle), 0, &first) == LIBUSB_SUCCESS) {
            libusb_free_config_descriptor(first);
            // The interface must be claimed before the request and released before the handle
            // closes. If the claim fails, the answer stays false.
            if (libusb_claim_interface(handle, hid) == LIBUSB_SUCCESS) {
                unsigned char report[1024];
                // The high byte 0x22 of the value selects the HID report descriptor. The call
                // waits at most 500 ms; a descriptor longer than the buffer still gives a positive
                // count, which is all the probe needs.
                const int got = libusb_control_transfer(handle, 0x81, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x2200, 0, report,
                                                        sizeof report, 500);
                libusb_release_interface(handle, hid);
                // Zero bytes, a stall and a timeout all count as no answer.
                needs = got <= 0;
            }
        }
        libusb_close(handle);
    }
    libusb_exit(context);
    return needs;
}

Seam<UsbLibHooks> g_hooks;

// Atomic because libusb calls the log callback on whichever thread is logging, while the sink is
// stored from another.
std::atomic<void (*)(void*, int32_t, const char*)> g_logSink{nullptr};

// Adapts libusb's callback to the sink's plain types. The level is passed in libusb's numbering (1
// error to 4 debug), not in the client numbering UsbLibInstallLog takes.
void LibusbLog(libusb_context* context, enum libusb_log_level level, const char* text) {
    if (auto sink = g_logSink.load()) sink(context, int32_t(level), text);
}

}  // namespace

void SetUsbLibHooks(const UsbLibHooks& hooks) { g_hooks.set(hooks); }

// Fills the gaps in a copy, so the stored set keeps its null members and a double may replace just
// one of the two functions.
UsbLibHooks GetUsbLibHooks() {
    UsbLibHooks h = g_hooks.get();
    if (!h.listDevices) h.listDevices = LibusbList;
    if (!h.needsDriver) h.needsDriver = LibusbNeedsDriver;
    return h;
}

// Hub wins over HID, and HID over generic. For a device class of 0, interface classes {8, 3} give
// HID, {3, 9} give hub and {8} gives generic.
void UsbLibClassify(uint8_t deviceClass, const std::vector<uint8_t>& interfaceClasses, int32_t* apiType,
                    int32_t* subApiType) {
    *apiType = kUsbApiUnsupported;
    *subApiType = 0;
    if (deviceClass == LIBUSB_CLASS_HUB) {
        *apiType = kUsbApiHub;
        *subApiType = kUsbSubApiNotSet;
        return;
    }
    // With no readable interface the device stays unsupported with sub-type 0, unlike hub and HID,
    // whose sub-type is -1.
    if (interfaceClasses.empty()) return;
    // Hubs get a full pass of their own before HID is looked for, so the order of the interfaces
    // doesn't affect the result.
    for (uint8_t c : interfaceClasses) {
        if (c == LIBUSB_CLASS_HUB) {
            *apiType = kUsbApiHub;
            *subApiType = kUsbSubApiNotSet;
            return;
        }
    }
    for (uint8_t c : interfaceClasses) {
        if (c == LIBUSB_CLASS_HID) {
            *apiType = kUsbApiHid;
            *subApiType = kUsbSubApiNotSet;
            return;
        }
    }
    *apiType = kUsbApiGeneric;
    *subApiType = kUsbSubApiGeneric;
}

// Only the first call in the process has an effect; a later call with another level or sink is
// ignored.
void UsbLibInstallLog(int32_t clientLevel, void (*sink)(void* context, int32_t level, const char* text)) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // The sink is stored before the callback is registered, so the first line libusb reports
        // already finds it.
        g_logSink.store(sink);
        // Client levels 2 and 3, and any value outside the listed ones, end up as info.
        const int level = clientLevel == 0   ? LIBUSB_LOG_LEVEL_ERROR
                          : clientLevel == 1 ? LIBUSB_LOG_LEVEL_WARNING
                          : clientLevel == 4 ? LIBUSB_LOG_LEVEL_DEBUG
                                             : LIBUSB_LOG_LEVEL_INFO;
        // A null context makes this the default for contexts created later, which matters here
        // because each listing and probe creates its own.
        libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, level);
        libusb_set_log_cb(nullptr, LibusbLog, LIBUSB_LOG_CB_GLOBAL);
    });
}

void UsbLibInterruptEvents(void* context) {
    // libusb takes a null context to mean its default one, so null is stopped here rather than
    // waking that context's handler.
    if (context) libusb_interrupt_event_handler(static_cast<libusb_context*>(context));
}
