/*
 * Turns facts already gathered about the system into the presenter's version flags, a display
 * device name and a synthetic video mode. The functions make no system calls and work only on
 * their arguments, so they can be run with made-up adapters and monitors. For the device report,
 * ChooseVideoModeSize comes first and its width, height and syncHeight are then passed to
 * FillVideoMode. DisplayEnvironment is the one piece of shared state defined here, and these
 * functions reach it only when a caller passes it in.
 */
#include "display/DisplayProbes.h"

#include <algorithm>
#include <cctype>

namespace kvlc::display {

DisplayEnvironmentRecord DisplayEnvironment;

void SetVersionFlags(DisplayEnvironmentRecord* r, bool nt, uint32_t major, uint32_t minor, uint32_t build) {
    // The build number decides only for version 10.0; a higher major or minor version passes
    // whatever its build. For example, 10.0.19042 sets build18362 but not build19043, and
    // 10.0.22000 sets both. When nt is false every flag is 0.
    auto atLeast = [&](uint32_t b) { return nt && (major > 10 || (major == 10 && (minor != 0 || build >= b))); };
    r->windows10 = nt && major >= 10;
    r->build18362 = atLeast(18362);
    r->build19043 = atLeast(19043);
}

std::string ChooseDisplayDevice(const std::vector<DisplayAdapter>& adapters) {
    bool intel = false;
    std::string nvidia;
    for (const DisplayAdapter& a : adapters) {
        // Bit 0 clear means the adapter is not part of the desktop, so it counts for neither
        // vendor.
        if (!(a.stateFlags & 1)) continue;
        std::string upper = a.deviceString;
        // The characters go through unsigned char because toupper is undefined for negative
        // values, which a plain char above 127 can have.
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return char(std::toupper(c)); });
        if (upper.find("INTEL") != std::string::npos)
            intel = true;
        else if (upper.find("NVIDIA") != std::string::npos)
            nvidia = a.deviceName.substr(0, 31);
    }
    // Both vendors must be present: with one alone the generic name is returned. Of several
    // matching NVIDIA adapters the last one listed gives the name.
    return intel && !nvidia.empty() ? nvidia : std::string("DISPLAY");
}

VideoModeSize ChooseVideoModeSize(bool multipleWindows, bool taskbarAutoHides, int32_t d3dWidth, int32_t d3dHeight,
                                  const MonitorRect& firstMonitor, const MonitorRect& firstWork) {
    const bool direct3d = d3dWidth > 0;
    VideoModeSize size;
    // The sync height is that of the whole screen even when the size below is the work area. With
    // a 1920x1080 monitor, a 40-pixel taskbar and no Direct3D mode, the multiple-window result is
    // 1920x1040 with syncHeight 1080.
    size.syncHeight = direct3d ? d3dHeight : firstMonitor.height();
    if (multipleWindows && !taskbarAutoHides) {
        size.width = firstWork.width();
        size.height = firstWork.height();
    } else {
        size.width = direct3d ? d3dWidth : firstMonitor.width();
        size.height = direct3d ? d3dHeight : firstMonitor.height();
    }
    return size;
}

void FillVideoMode(DesktopDisplayProperties* record, int32_t w, int32_t h, int32_t refresh, int32_t modeHeight,
                   const std::string& adapterString) {
    const int32_t rate = refresh > 0 ? refresh : 60;
    DesktopModeLine m;
    m.hDisplay = w;
    m.hSyncStart = w + 10;
    m.hSyncEnd = w + 20;
    m.hTotal = w + 30;
    m.vDisplay = h;
    m.vSyncStart = h + 10;
    m.vSyncEnd = h + 20;
    m.vTotal = h + 30;
    m.flags = 5;
    // The cast drops the fraction before the multiplication. For 1920x1080 at 60 Hz, hTotal is
    // 1950 and vTotal 1110; 1110 * 60 / 1000 is 66.6, taken as 66, so the clock is 1950 * 66 =
    // 128700.
    m.clock = m.hTotal * int32_t(double(m.vTotal) * rate / 1000.0);
    // Assigning replaces earlier content, so a record filled twice still has one mode; the two
    // ranges below work the same way.
    record->modes.assign(1, m);
    record->hasMonitor = true;
    const size_t space = adapterString.find(' ');
    // Without a space the position is npos, so the whole string becomes the vendor and the model
    // stays empty. "A B C" gives vendor "A" and model "B C".
    record->monitorVendor = adapterString.substr(0, space);
    record->monitorModel = space == std::string::npos ? std::string() : adapterString.substr(space + 1);
    const int16_t vertical = int16_t(rate * 100);
    // The 30 added matches the blanking lines in vTotal, but on top of modeHeight, which can be
    // larger than h. At 60 Hz and modeHeight 1080 this is 6000 * 1000 / 1110 = 5405, the fraction
    // dropped.
    const int16_t horizontal = int16_t(int64_t(vertical) * 1000 / (modeHeight + 30));
    record->vRefreshes.assign(1, DesktopRange{float(vertical), float(vertical)});
    record->hSyncs.assign(1, DesktopRange{float(horizontal), float(horizontal)});
}

}  // namespace kvlc::display
