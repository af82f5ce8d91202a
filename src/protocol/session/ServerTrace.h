// The server trace switch: the display report sent as a trace mark when tracing starts (display
// adapters with their monitors as Windows lists them, the video controllers, and the monitors in
// the system's enumeration order). Portable; the record is read by the session platform's
// `readTraceDisplay` (the shell's Win32 reader in the program, by hand in tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/session/DesktopDescription.h"

// Set while the server trace is on (ZelDispatcher::setServerTrace) and while the Trace Manager is
// open: the main window greys its trace-start command meanwhile.
extern std::atomic<bool> ServerTraceOn;
extern std::atomic<bool> TraceManagerOpen;

struct TraceAdapterMonitor {
    std::string description;
    bool primary = false, active = false, attached = false;
};

struct TraceDisplayAdapter {
    std::string description;
    bool primary = false, active = false, mirroring = false;
    std::vector<TraceAdapterMonitor> monitors;
};

struct TraceEnumMonitor {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool primary = false;
    uint32_t flags = 0;
    std::string deviceName;  // UTF-8
};

struct TraceDisplayRecord {
    std::vector<TraceDisplayAdapter> adapters;
    DesktopMachine machine;  // only its video controllers are read
    std::vector<TraceEnumMonitor> monitors;
};

// The report's text; descriptions are cut at 128 bytes.
std::string BuildTraceDisplayReport(const TraceDisplayRecord& record);
// "client version: 12.5.4.9877".
std::string TraceClientVersionText();
