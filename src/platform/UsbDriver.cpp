/*
 * Keeps the current set of machine calls for USB driver mode and fills its gaps with portable
 * defaults, so that callers can invoke its members without testing for null. Setting hands the
 * given set to the seam as it is; reading takes a copy and puts a default in each null member of
 * that copy. Defaults for devices, handles, files and services report nothing found or a failure,
 * while events, sleeping and the system root do real work on the standard library. The event
 * functions share one heap object and are only usable together.
 */
#include "platform/UsbDriver.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "foundation/util/Seam.h"

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;

Seam<UsbDriverHooks> g_usb;

// True with an empty list says that the enumeration worked and found nothing, which callers can
// tell from false, a set that could not be opened.
bool NoDevices(std::vector<UsbDeviceNode>* devices) {
    devices->clear();
    return true;
}
bool NoText(const std::string&, std::string*) { return false; }
bool NoInterfaces(std::vector<UsbClientInterface>* interfaces) {
    interfaces->clear();
    return true;
}
bool NoRestart(const std::string&) { return false; }
// The error number is set along with the null result, so a caller that reports the failure reads 2
// and not an uninitialised variable.
void* NoOpen(const std::string&, uint32_t* error) {
    *error = kErrorFileNotFound;
    return nullptr;
}
bool NoIoctl(void*, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned, uint32_t* error) {
    *returned = 0;
    *error = kErrorInvalidHandle;
    return false;
}
void NoClose(void*) {}
bool NoRead(void*, uint8_t*, uint32_t, UsbIoDone, void*) { return false; }
bool NoWrite(void*, const uint8_t*, uint32_t, UsbIoDone, void*) { return false; }
void NoCancel(void*) {}

// Events of the portable world (no I/O completes in their waits).
struct Event {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
};
void* MakeEvent() { return new Event; }
// The flag changes under the lock, so a waiter that has just tested it and is about to sleep
// cannot miss the change. It stays set until ResetEvent, hence all waiters are woken and later
// waits return at once.
void SetEvent(void* e) {
    auto* event = static_cast<Event*>(e);
    {
        std::lock_guard<std::mutex> guard(event->lock);
        event->set = true;
    }
    event->changed.notify_all();
}
void ResetEvent(void* e) {
    auto* event = static_cast<Event*>(e);
    std::lock_guard<std::mutex> guard(event->lock);
    event->set = false;
}
void WaitEvent(void* e) {
    auto* event = static_cast<Event*>(e);
    std::unique_lock<std::mutex> guard(event->lock);
    event->changed.wait(guard, [&] { return event->set; });
}
// The result is the flag's state when the wait ends: true at once for an event already set, false
// after `ms` milliseconds without one. Spurious wake-ups are absorbed by the predicate; 0 merely
// polls.
bool WaitEventFor(void* e, uint32_t ms) {
    auto* event = static_cast<Event*>(e);
    std::unique_lock<std::mutex> guard(event->lock);
    return event->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return event->set; });
}
void FreeEvent(void* e) { delete static_cast<Event*>(e); }
bool NoSubmit(void (*)(void*), void*) { return false; }
void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string SystemRoot() {
    const char* root = getenv("SystemRoot");
    return root && *root ? root : "C:\\Windows";
}
std::string NoFolder() { return std::string(); }
bool NoFile(const std::string&) { return false; }
void NoDebugOutput(const char*) {}
bool NoDevice(const std::string&) { return false; }
bool NoPackage(const std::string&) { return false; }
void* NoServiceManager() { return nullptr; }
void NoCloseManager(void*) {}
bool NoCopy(const std::string&, const std::string&) { return false; }
uint32_t NoService(void*, const std::string&, const std::string&, const std::string&) { return kErrorAccessDenied; }
void NoStart(void*, const std::string&) {}

}  // namespace

void SetUsbDriverHooks(const UsbDriverHooks& hooks) { g_usb.set(hooks); }

// Each member is filled on its own. A set that replaces makeEvent but leaves waitEvent null would
// get the portable WaitEvent, which casts the foreign pointer to Event; replace the event members
// as a group.
UsbDriverHooks GetUsbDriverHooks() {
    UsbDriverHooks h = g_usb.get();
    if (!h.presentDevices) h.presentDevices = NoDevices;
    if (!h.locationOf) h.locationOf = NoText;
    if (!h.hubInterface) h.hubInterface = NoText;
    if (!h.clientInterfaces) h.clientInterfaces = NoInterfaces;
    if (!h.restart) h.restart = NoRestart;
    if (!h.open) h.open = NoOpen;
    if (!h.ioctl) h.ioctl = NoIoctl;
    if (!h.close) h.close = NoClose;
    if (!h.read) h.read = NoRead;
    if (!h.write) h.write = NoWrite;
    if (!h.cancel) h.cancel = NoCancel;
    if (!h.makeEvent) h.makeEvent = MakeEvent;
    if (!h.setEvent) h.setEvent = SetEvent;
    if (!h.resetEvent) h.resetEvent = ResetEvent;
    if (!h.waitEvent) h.waitEvent = WaitEvent;
    if (!h.waitEventFor) h.waitEventFor = WaitEventFor;
    if (!h.freeEvent) h.freeEvent = FreeEvent;
    if (!h.submit) h.submit = NoSubmit;
    if (!h.sleepMs) h.sleepMs = SleepMs;
    if (!h.systemRoot) h.systemRoot = SystemRoot;
    if (!h.executableFolder) h.executableFolder = NoFolder;
    if (!h.fileExists) h.fileExists = NoFile;
    if (!h.debugOutput) h.debugOutput = NoDebugOutput;
    if (!h.deviceExists) h.deviceExists = NoDevice;
    if (!h.installDriverPackage) h.installDriverPackage = NoPackage;
    if (!h.openServiceManager) h.openServiceManager = NoServiceManager;
    if (!h.closeServiceManager) h.closeServiceManager = NoCloseManager;
    if (!h.copyNewFile) h.copyNewFile = NoCopy;
    if (!h.createDriverService) h.createDriverService = NoService;
    if (!h.startService) h.startService = NoStart;
    return h;
}
