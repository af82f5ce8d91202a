// The smart-card reader of the local machine as a redirected device: kind 1 answers the server's
// smart-card I/O controls with PC/SC calls on the card in the first reader and reports card
// insertion and removal; kind 2 passes the I/O controls to the first reader device unchanged.
// Portable (PC/SC through PcscBridge, reader devices through platform/SmartCardReader.h).
//
// Threads: Data runs on the session's notifier thread; kind 1's reader notifier sends the state
// events from its own thread (PcscNotifier). The destructor stops the notifier before anything
// else goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "devices/DeviceRedirectManager.h"
#include "devices/PcscNotifier.h"

class WQPRequestWriter;

// Smart-card I/O control codes the devices act on.
constexpr uint32_t kIoctlSmartcardGetAttribute = 0x310008;
constexpr uint32_t kIoctlSmartcardTransmit = 0x310014;
// The length of a card-state event.
constexpr uint32_t kSmartCardEventLength = 68;

class SmartCardDevice : public DeviceRedirect {
public:
    // `writer` carries the state events (not owned).
    SmartCardDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer);
    ~SmartCardDevice() override;
    // Starts the reader notifier.
    bool Init() override;
    // Lets the notifier send its first state event.
    void Start() override;
    uint32_t Data(DeviceIoctlRequest& request) override;

private:
    class Notifier : public PcscNotifier {
    public:
        explicit Notifier(SmartCardDevice* device) : PcscNotifier("SmartCard Notifier"), device_(device) {}
        bool readerFound(const std::string& name) override;
        bool stateChanged(uint32_t current, uint32_t next) override;
        void readerGone() override;
        void leaving() override;
        // The card connected; guarded by `lock`, written only by the notifier thread.
        uint64_t card = 0;
        bool hasCard = false;

    private:
        void disconnect();
        void sendState(bool present, uint32_t protocol);
        SmartCardDevice* device_;
    };

    void send(uint8_t* event);

    WQPRequestWriter* writer_;
    Notifier notifier_;
    std::mutex startLock_;
    std::condition_variable startSignal_;
    bool started_ = false;
};

class SmartCardDeviceRaw : public DeviceRedirect {
public:
    SmartCardDeviceRaw(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer);
    ~SmartCardDeviceRaw() override;
    // Opens the first reader device; false when there is none.
    bool Init() override;
    // Reports a card present.
    void Start() override;
    // Only smart-card control codes reach the reader; others are refused.
    uint32_t Data(DeviceIoctlRequest& request) override;

private:
    WQPRequestWriter* writer_;
    void* reader_ = nullptr;
};

// Makes the device of kind 1, 2 or 5 (null for other kinds).
DeviceRedirect* CreateSmartCardDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer);

// Log names: an I/O control code ("UNKNOWN" for others); a PC/SC attribute id (null for others).
const char* SmartCardIoctlName(uint32_t code);
const char* SmartCardAttributeName(uint32_t id);
// Logs an I/O control call at the start of Data (and its attribute for the attribute calls).
void LogSmartCardIoctl(const DeviceIoctlRequest& request);
