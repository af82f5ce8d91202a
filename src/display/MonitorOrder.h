// The client's numbering of the monitors: the monitor whose device name is "\\.\DISPLAYn" is
// monitor n. EnumMonitorsOrdered (Win32) visits the monitors in that numbering when the names
// number them consecutively from 1, else in the system's order. Notifier thread.
#pragma once

#include <string>
#include <vector>

namespace kvlc::display {

// The system's monitor indexes in the client's numbering, or empty when some number from 1 to the
// count has no monitor (or a name does not follow the pattern).
std::vector<int> OrderMonitorsByName(const std::vector<std::string>& deviceNames);

// Win32: EnumDisplayMonitors(dc, null, callback, data) in the client's numbering (the callback gets
// a null DC and rectangle then). The order is rebuilt on the first call after
// MonitorOrderChanged().
void EnumMonitorsOrdered(void* dc, void* callback, intptr_t data);
void MonitorOrderChanged();

}  // namespace kvlc::display
