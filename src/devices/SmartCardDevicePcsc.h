// The PC/SC protocol device (kind 5): one connection of a PC/SC application of the session. Its
// raw data blocks are messages of the PC/SC client-daemon protocol (version 4.4); the device acts
// as the daemon, executing each against the local smart-card service (PcscBridge) and answering
// in the same protocol. Handles, the transaction owner and the reader-state table are the
// process's (PcscState). Portable.
//
// Threads: DataRaw (the session's notifier thread) only queues; the device's own thread executes
// the messages in order and sends the replies. The destructor stops it; queued messages are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "devices/DeviceRedirectManager.h"
#include "devices/PcscState.h"
#include "foundation/util/ZelThread.h"

class WQPRequestWriter;

// Commands of the protocol.
enum PcscCommand : uint32_t {
    kPcscEstablishContext = 1,
    kPcscReleaseContext = 2,
    kPcscConnect = 4,
    kPcscReconnect = 5,
    kPcscDisconnect = 6,
    kPcscBeginTransaction = 7,
    kPcscEndTransaction = 8,
    kPcscTransmit = 9,
    kPcscControl = 10,
    kPcscStatus = 11,
    kPcscCancel = 13,
    kPcscGetAttrib = 15,
    kPcscSetAttrib = 16,
    kPcscVersion = 17,
    kPcscGetReadersState = 18,
    kPcscWaitReaderStateChange = 19,
    kPcscStopWaitingReaderStateChange = 20,
    kPcscSetReaderCount = 0xE0,
};
// The largest command or response a transmit or control carries.
constexpr uint32_t kPcscMaxBuffer = 65548;
// Replies longer than this go as several raw data requests.
constexpr uint32_t kPcscReplyPiece = 4096;

class SmartCardDevicePCSC : public DeviceRedirect {
public:
    // `writer` carries the replies (not owned).
    SmartCardDevicePCSC(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer);
    ~SmartCardDevicePCSC() override;
    // Runs the process's one-time PC/SC start-up, then starts the device thread.
    bool Init() override;
    void Start() override;
    // Queues a copy of the block.
    void DataRaw(const DeviceRawData& data) override;

    // Checks and executes one message and sends its reply; the PC/SC result.
    uint32_t DataRawExecute(const uint8_t* block, uint32_t length);
    // Sends a malloc'ed reply it takes over; a copy of n bytes.
    void SendOutput(uint8_t* buffer, uint32_t n);
    void SendOutputCopy(const uint8_t* bytes, uint32_t n);

private:
    class Worker : public ZelThread {
    public:
        explicit Worker(SmartCardDevicePCSC* device) : device_(device) { threadName = "SmartCardPCSC Device"; }
        void run() override;
        void stop() override;

    private:
        SmartCardDevicePCSC* device_;
    };

    // The reply buffer of a transmit or control (the record, then room bytes) once the card is
    // known and the sizes fit; else the record alone is answered with the result and null returned.
    uint8_t* dataReply(uint8_t* record, uint32_t recordSize, uint32_t length, uint32_t sendLength, uint32_t room,
                       PcscState::Card* card);
    uint32_t transmit(uint8_t* record, const uint8_t* block, uint32_t length);
    uint32_t control(uint8_t* record, const uint8_t* block, uint32_t length);
    // Reconnects a card after a reset with its kept share mode and protocols.
    uint32_t reconnect(uint64_t card, uint32_t shareMode, uint32_t protocols);

    WQPRequestWriter* writer_;
    std::atomic<bool> running_{false};
    std::atomic<bool> started_{false};
    std::mutex queueLock_;
    std::condition_variable queued_;
    std::deque<std::vector<uint8_t>> queue_;
    Worker worker_;
};

// The name and record size of a command ("" and 0 for commands without an entry).
const char* PcscCommandName(uint32_t command);
uint32_t PcscCommandRecordSize(uint32_t command);
