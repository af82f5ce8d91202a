// Win32: the ordered monitor enumeration.
#define NOMINMAX
#include <windows.h>

#include "display/MonitorOrder.h"
#include "protocol/session/DesktopEndReasons.h"

namespace kvlc::display {

namespace {

// Handles in the client's numbering; empty means that the system's order is used. They are kept
// between calls, so a display change must be followed by MonitorOrderChanged.
std::vector<HMONITOR> OrderedMonitors;
bool MonitorOrderPending = true;

BOOL CALLBACK CollectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
    return TRUE;
}

void RebuildOrder() {
    std::vector<HMONITOR> monitors;
    EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&monitors));
    std::vector<std::string> names;
    for (HMONITOR m : monitors) {
        MONITORINFOEXA info{};
        info.cbSize = sizeof info;
        // An unreadable monitor gets an empty name, which fits no number, so the whole list falls
        // back to the system's order.
        names.push_back(GetMonitorInfoA(m, reinterpret_cast<MONITORINFO*>(&info)) ? std::string(info.szDevice)
                                                                                  : std::string());
    }
    const std::vector<int> order = OrderMonitorsByName(names);
    OrderedMonitors.clear();
    if (order.empty()) {
        clientLogf("Monitors are not numbered consecutively starting from 1.\n");
        clientLogf("KVL monitor numbers may not match Windows monitor numbers.\n");
        return;
    }
    // Slot k of the order holds the system index of monitor k + 1.
    for (int i : order) OrderedMonitors.push_back(monitors[size_t(i)]);
    clientLogf("Monitor re-arrange OK\n");
}

}  // namespace

void MonitorOrderChanged() { MonitorOrderPending = true; }

void EnumMonitorsOrdered(void* dc, void* callback, intptr_t data) {
    if (MonitorOrderPending) {
        // Cleared even if the rebuild finds no order, so the attempt and its log lines are not
        // repeated on each enumeration.
        MonitorOrderPending = false;
        RebuildOrder();
    }
    auto proc = reinterpret_cast<MONITORENUMPROC>(callback);
    if (OrderedMonitors.empty()) {
        EnumDisplayMonitors(static_cast<HDC>(dc), nullptr, proc, LPARAM(data));
        return;
    }
    // A callback that returns FALSE ends the walk, as it does with EnumDisplayMonitors.
    for (HMONITOR m : OrderedMonitors)
        if (!proc(m, nullptr, nullptr, LPARAM(data))) break;
}

}  // namespace kvlc::display
