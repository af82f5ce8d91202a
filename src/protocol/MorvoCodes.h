// Numbers of the session protocol that code names: the server operations (opcodes of packets)
// that are handled outside the handler table or by the receive threads, and the X error codes of
// handler status bytes and error requests. Neutral header.
#pragma once

#include "foundation/util/XErrors.h"  // kvlc::XError and the status byte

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
