// The PC/SC calls of smart-card redirection, one run-time seam (foundation/util/Seam.h). The
// default set reaches the system's smart-card service through WinPR's smart-card API, taken from
// the library at run time (FreeRdpBridge: never linked, its Win32-named functions would bind to
// Wine's); tests install a fake. Only fixed-width types and our own records cross: handles are the
// service's as 64-bit numbers, reader names UTF-8, I/O headers always the 8-byte form (no extra
// protocol bytes). Every call returns the PC/SC result; a null member answers kScardNoService.
// Portable; calls may come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// PC/SC results used by the devices.
constexpr uint32_t kScardSuccess = 0;
constexpr uint32_t kScardCancelled = 0x80100002;
constexpr uint32_t kScardInvalidParameter = 0x80100004;
constexpr uint32_t kScardInsufficientBuffer = 0x80100008;
constexpr uint32_t kScardTimeout = 0x8010000A;
constexpr uint32_t kScardSharingViolation = 0x8010000B;
constexpr uint32_t kScardNotTransacted = 0x80100016;
constexpr uint32_t kScardReaderUnavailable = 0x80100017;
constexpr uint32_t kScardNoService = 0x8010001D;
constexpr uint32_t kScardServiceStopped = 0x8010001E;
constexpr uint32_t kScardFileNotFound = 0x80100024;
constexpr uint32_t kScardNoReaders = 0x8010002E;
constexpr uint32_t kScardResetCard = 0x80100068;

// Reader state bits, protocols, share modes, dispositions and attributes.
constexpr uint32_t kScardStateUnavailable = 0x8;
constexpr uint32_t kScardStatePresent = 0x20;
constexpr uint32_t kScardStateMute = 0x200;
constexpr uint32_t kScardProtocolT0 = 1;
constexpr uint32_t kScardProtocolT1 = 2;
constexpr uint32_t kScardShareShared = 2;
constexpr uint32_t kScardLeaveCard = 0;
constexpr uint32_t kScardScopeUser = 0;
constexpr uint32_t kScardAttrAtrString = 0x90303;
constexpr uint32_t kScardInfinite = 0xFFFFFFFF;

// The I/O header of a transmit (protocol, header length).
struct PcscIoHeader {
    uint32_t protocol = 0;
    uint32_t length = 8;
};

// One entry of a status-change wait.
struct PcscReaderState {
    const char* reader = nullptr;
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    uint32_t atrLength = 0;
    uint8_t atr[36] = {};
};

struct PcscBridgeHooks {
    int32_t (*establishContext)(uint32_t scope, uint64_t* context);
    int32_t (*releaseContext)(uint64_t context);
    int32_t (*cancel)(uint64_t context);
    // The names of all readers (none: an empty list).
    int32_t (*listReaders)(uint64_t context, std::vector<std::string>* names);
    int32_t (*getStatusChange)(uint64_t context, uint32_t timeoutMs, PcscReaderState* states, uint32_t count);
    int32_t (*connect)(uint64_t context, const char* reader, uint32_t shareMode, uint32_t protocols, uint64_t* card,
                       uint32_t* activeProtocol);
    int32_t (*reconnect)(uint64_t card, uint32_t shareMode, uint32_t protocols, uint32_t initialization,
                         uint32_t* activeProtocol);
    int32_t (*disconnect)(uint64_t card, uint32_t disposition);
    int32_t (*beginTransaction)(uint64_t card);
    int32_t (*endTransaction)(uint64_t card, uint32_t disposition);
    // Room in characters and bytes in, lengths out.
    int32_t (*status)(uint64_t card, char* reader, uint32_t* readerLength, uint8_t* atr, uint32_t* atrLength);
    // `outLength`: room in, response length out.
    int32_t (*transmit)(uint64_t card, const PcscIoHeader* send, const uint8_t* in, uint32_t inLength,
                        PcscIoHeader* receive, uint8_t* out, uint32_t* outLength);
    int32_t (*control)(uint64_t card, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                       uint32_t outLength, uint32_t* returned);
    // `length`: room in, the attribute's length out.
    int32_t (*getAttrib)(uint64_t card, uint32_t attribute, uint8_t* out, uint32_t* length);
    int32_t (*setAttrib)(uint64_t card, uint32_t attribute, const uint8_t* in, uint32_t length);
    // Waits at most timeoutMs for the service's started signal: 1 signalled, 0 timed out, -1 the
    // service gives no signal (null member: -1).
    int32_t (*waitServiceStarted)(uint32_t timeoutMs);
};

void SetPcscBridge(const PcscBridgeHooks& hooks);
// The current set with every null member replaced by its "no service" answer.
PcscBridgeHooks GetPcscBridge();
// The set that reaches WinPR (installed by default).
PcscBridgeHooks WinPrPcscBridge();
