// Numbers of the session protocol that code names: the server operations (opcodes of packets)
// that are handled outside the handler table or by the receive threads, and the X error codes of
// handler status bytes and error requests. Neutral header.
#pragma once

#include <cstdint>

// Server operations, by their names.
enum MorvoOperation : uint8_t {
    MorvoOpServerReset = 18,
    MorvoOpXdmcpHostList = 19,
    MorvoOpImageMessage = 20,
    MorvoOpWarpPointer = 30,
    MorvoOpBell = 31,
    MorvoOpAckRequest = 39,  // acknowledged by the Read thread
    MorvoOpServerMessage = 47,
    MorvoOpTargetHostInfo = 49,
    MorvoOpEndSessionRequest = 50,
    MorvoOpHostPrompt = 54,
    MorvoOpDisplayControl = 55,
    MorvoOpServerDisconnect = 56,
    MorvoOpSharedSessionController = 65,
    MorvoOpPrintSpoolChanged = 66,
    MorvoOpCloseRequest = 67,
    MorvoOpSharingModeChange = 68,
    MorvoOpSelectionData = 70,
    MorvoOpServerHostName = 79,
    MorvoOpFileManagerDisabled = 89,
    MorvoOpSpaceballOn = 102,
    MorvoOpSpaceballOff = 103,
    MorvoOpPingReply = 104,
    MorvoOpDroppedText = 106,
    MorvoOpSaveFile = 107,
    MorvoOpDownloadData = 108,
    MorvoOpFeaturesDisabled = 109,
    MorvoOpShadowRequest = 110,
    MorvoOpPrintSpoolEntry = 112,
    MorvoOpTracePrompt = 114,
    MorvoOpProxyFileTransfer = 115,
    MorvoOpDirectoryEntry = 116,
    MorvoOpRdpChannel = 117,  // remote-desktop channel message, Real Time thread
    MorvoOpDrDynVc = 118,     // dynamic-channel message, Real Time thread
    MorvoOpTransferEnded = 119,
    MorvoOpGlxSync = 122,
    MorvoOpLockKeys = 127,
    MorvoOpWatermarkText = 128,
    MorvoOpAudio = 129,  // audio message, Real Time thread
    MorvoOpDeviceRedirection = 131,
    MorvoOpSuspendNotice = 132,
    MorvoOpLoadingStatus = 133,
    MorvoOpRelaunchOnDisconnect = 134,
};

// Operations 0 to 127 are indexed in the handler table; higher ones have no entry.
constexpr int kMorvoHandlerCount = 128;

namespace kvlc {

// Core X protocol error codes, the low 7 bits of a handler's status byte.
enum XError : int {
    Success = 0,
    BadRequest = 1,
    BadValue = 2,
    BadWindow = 3,
    BadPixmap = 4,
    BadAtom = 5,
    BadCursor = 6,
    BadFont = 7,
    BadMatch = 8,
    BadDrawable = 9,
    BadAccess = 10,
    BadAlloc = 11,
    BadColor = 12,
    BadGC = 13,
    BadIDChoice = 14,
    BadName = 15,
    BadLength = 16,
    BadImplementation = 17,
};

// A handler's status byte: bits 0-6 an XError, bit 7 set when a reply waits in MorvoPendingReply.
constexpr uint8_t kMorvoErrorBits = 0x7F;
constexpr uint8_t kMorvoReplyWaits = 0x80;

}  // namespace kvlc
