// What the display layer learns of the local display at start-up (the Windows version features the
// presenter depends on, remote sessions, the display device) and the video-mode description of the
// handshake's device report. The arithmetic is portable; ProbeDisplayEnvironment and
// GetDisplayProperties (Win32) gather the inputs. Main thread, before the notifier starts.
#pragma once

#include "display/MonitorLayout.h"
#include "protocol/session/DesktopDescription.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvlc::display {

struct DisplayEnvironmentRecord {
    int32_t windows10 = 0;      // NT 10 or later
    int32_t build18362 = 0;     // build 18362 or later
    int32_t build19043 = 0;     // build 19043 or later
    int32_t icaSession = 0;     // the session's client protocol is ICA
    int32_t remoteSession = 0;  // any remote session
    uint32_t processId = 0;
    std::string deviceName = "DISPLAY";  // at most 31 characters
};
extern DisplayEnvironmentRecord DisplayEnvironment;

// The version flags of a system version (nt: the NT platform).
void SetVersionFlags(DisplayEnvironmentRecord* record, bool nt, uint32_t major, uint32_t minor, uint32_t build);

struct DisplayAdapter {
    uint32_t stateFlags = 0;  // bit 0: attached to the desktop
    std::string deviceString, deviceName;
};
// "DISPLAY", or the NVIDIA adapter's device name when the desktop also has an Intel adapter.
std::string ChooseDisplayDevice(const std::vector<DisplayAdapter>& adapters);

// The mode line and monitor of a mode of width x height at refresh Hz (0: unknown, 60 taken);
// modeHeight is the height the horizontal sync derives from. The adapter's device string gives
// the monitor's vendor and model (split at its first space).
void FillVideoMode(DesktopDisplayProperties* record, int32_t width, int32_t height, int32_t refresh, int32_t modeHeight,
                   const std::string& adapterString);

// The size of the described mode and the height its horizontal sync derives from. `first` is the
// first monitor of the full-screen layout: its work area in a multiple-window mode with a taskbar
// that does not hide itself, else the Direct3D mode (`d3dWidth` 0: none) or its monitor rectangle.
struct VideoModeSize {
    int32_t width = 0, height = 0, syncHeight = 0;
};
VideoModeSize ChooseVideoModeSize(bool multipleWindows, bool taskbarAutoHides, int32_t d3dWidth, int32_t d3dHeight,
                                  const MonitorRect& firstMonitor, const MonitorRect& firstWork);

// Win32: fills DisplayEnvironment (also advances the X server generation).
void ProbeDisplayEnvironment();

}  // namespace kvlc::display
