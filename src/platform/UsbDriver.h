// What USB driver mode reaches of the machine: the present USB devices and their nodes (SetupAPI
// and the configuration manager), the parent hubs, the interfaces of the USB client driver, the
// monitor device, handles with synchronous controls and overlapped stream I/O, events, the thread
// pool, the system folders, and the installation of the drivers (driver store, services). The redirection drivers lie outside the client and are absent under
// Wine: the default set behaves as a machine without them (no device, no interface, opens fail).
// The Win32 set is the real machine (under Wine: no such device); tests switch in doubles. A
// run-time seam (foundation/util/Seam.h); neutral header, portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A present device of the "USB" enumerator.
struct UsbDeviceNode {
    std::string instanceId;  // at most 259 characters
    std::string hardwareId;  // the first hardware id; empty when the device has none
};

// A present interface of the client driver's interface class.
struct UsbClientInterface {
    std::string path;        // its device path
    std::string instanceId;  // the instance id of the device node behind it
};

// The end of an overlapped read or write; runs on the thread that issued it, inside a later
// `waitEvent` of that thread.
typedef void (*UsbIoDone)(void* context, bool ok, uint32_t bytes, uint32_t error);

struct UsbDriverHooks {
    // The present devices of the enumerator in enumeration order; false when the set cannot be
    // opened.
    bool (*presentDevices)(std::vector<UsbDeviceNode>* devices) = nullptr;
    // The location text of a device node ("Port_#0002.Hub_#0003"); false when it has none.
    bool (*locationOf)(const std::string& instanceId, std::string* text) = nullptr;
    // The path of the first present hub interface of the device node's parent.
    bool (*hubInterface)(const std::string& instanceId, std::string* path) = nullptr;
    // The present interfaces of the client driver's interface class.
    bool (*clientInterfaces)(std::vector<UsbClientInterface>* interfaces) = nullptr;
    // Disables and enables the device node again (the class installer's property change).
    bool (*restart)(const std::string& instanceId) = nullptr;

    // Opens a path for reading and writing, unshared, for overlapped I/O: the handle, or null and
    // the system's error number.
    void* (*open)(const std::string& path, uint32_t* error) = nullptr;
    // A control call waited for: true on success with *returned bytes of output.
    bool (*ioctl)(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                  uint32_t* returned, uint32_t* error) = nullptr;
    void (*close)(void* handle) = nullptr;
    // Overlapped stream I/O: false when it cannot be issued (then `done` never runs).
    bool (*read)(void* handle, uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) = nullptr;
    bool (*write)(void* handle, const uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) = nullptr;
    // Cancels the I/O that the calling thread issued on the handle (their `done` still runs).
    void (*cancel)(void* handle) = nullptr;

    // Manual-reset events; `waitEvent` is alertable (I/O completions of the thread run in it).
    void* (*makeEvent)() = nullptr;
    void (*setEvent)(void* event) = nullptr;
    void (*resetEvent)(void* event) = nullptr;
    void (*waitEvent)(void* event) = nullptr;
    // The same, for at most `ms` milliseconds: true when the event was set.
    bool (*waitEventFor)(void* event, uint32_t ms) = nullptr;
    void (*freeEvent)(void* event) = nullptr;
    // Runs work(context) on a thread of the system's pool; false when it cannot be queued.
    bool (*submit)(void (*work)(void* context), void* context) = nullptr;
    void (*sleepMs)(uint32_t ms) = nullptr;

    // The "SystemRoot" folder, the folder of the executable (empty when its path cannot be had)
    // and a file test.
    std::string (*systemRoot)() = nullptr;
    std::string (*executableFolder)() = nullptr;
    bool (*fileExists)(const std::string& path) = nullptr;
    // The debugger output.
    void (*debugOutput)(const char* text) = nullptr;

    // Driver installation. Whether a device of the instance id exists (it opens in a fresh
    // device information list).
    bool (*deviceExists)(const std::string& instanceId) = nullptr;
    // Copies a driver package into the system's driver store by its ".inf" file; false on failure.
    bool (*installDriverPackage)(const std::string& infPath) = nullptr;
    // The service control manager opened with full access, or null; closed with the second call.
    void* (*openServiceManager)() = nullptr;
    void (*closeServiceManager)(void* manager) = nullptr;
    // Copies a file only when the destination does not exist yet; false when nothing was copied.
    bool (*copyNewFile)(const std::string& from, const std::string& to) = nullptr;
    // Creates a kernel driver service started at system start: 0, or the system's error number
    // (1073 when it exists already).
    uint32_t (*createDriverService)(void* manager, const std::string& name, const std::string& displayName,
                                    const std::string& imagePath) = nullptr;
    // Opens the service with full access and starts it without arguments (result not reported).
    void (*startService)(void* manager, const std::string& name) = nullptr;
};

void SetUsbDriverHooks(const UsbDriverHooks& hooks);
// The current set; null members are filled with the machine without the drivers.
UsbDriverHooks GetUsbDriverHooks();
// Win32: the device lookups on SetupAPI and the configuration manager, real handles, controls,
// overlapped I/O, events, pool, paths, debugger output, the driver store and the service control
// manager.
void InstallUsbDriverWin32();
