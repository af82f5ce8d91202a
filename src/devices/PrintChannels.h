// The two dynamic channels of the server's XPS print path: "XPSRD", the printer-driver proxy
// (device capabilities, DEVMODE conversion, document properties, PDEV adjustments), and
// "TSVCTKT", the print-ticket service. Each request is read, run against the local printer through
// the printing seams (platform/PrintSpooler.h) and answered on the same channel. Functions return
// Win32 error numbers; 13 (a malformed request, an unknown function, a channel index or printer
// id outside the 40-entry tables) and 14 (no memory) leave the request unanswered.
// Portable. Requests run on the thread that delivers the channel's data (the Real Time thread or
// the notifier thread); the printer selection is shared by both channels on that thread. The
// asynchronous document-properties worker writes its completion from its own thread.
#pragma once

#include <cstdint>
#include <string>

#include "devices/ChannelStream.h"
#include "devices/DynamicChannels.h"

constexpr uint32_t kPrintTableSize = 40;
// Largest DEVMODE of a document-properties request, and of an asynchronous one.
constexpr uint32_t kDocPropertiesMaxSize = 0x4000000, kAsyncDocPropertiesMaxSize = 0x1000000;

// The printer selection of both channels (process-wide).
struct PrintSelection {
    int32_t perChannel[kPrintTableSize] = {};  // by channel index, set by INIT_PRINTER_REQ
    int32_t current = 0;
    int32_t savedDevModeSize = 0;  // the last size query of DOC_PROPERTIES_REQ
};
PrintSelection& GetPrintSelection();

// Whether `size` bytes hold a DEVMODE whose own sizes (dmSize + dmDriverExtra) fit in them.
bool DevModeFits(const uint8_t* bytes, uint64_t size);

// One message of each channel; the reply goes out through channel->Write.
uint32_t xpsrd_dispatch(dvcman_channel* channel, ChannelStream& data);
uint32_t tsvctkt_dispatch(dvcman_channel* channel, ChannelStream& data);
// The plug-in entries of "XPSRD" and "TSVCTKT" (1 when the manager already has the plug-in).
uint32_t xpsrd_plugin_entry(DvcEntryPoints& points);
uint32_t tsvctkt_plugin_entry(DvcEntryPoints& points);
// Installs both rows of the add-in table.
void InstallPrintChannels();
// Waits for the asynchronous document-properties workers still running (tests, process end).
void JoinAsyncDocProperties();
