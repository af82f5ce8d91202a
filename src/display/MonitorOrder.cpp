/*
 * Sorts monitor indexes into slots by the number in each device name, and gives an order only when
 * every slot from 1 to the count is filled.
 */
#include "display/MonitorOrder.h"

#include <cstdlib>

namespace kvlc::display {

std::vector<int> OrderMonitorsByName(const std::vector<std::string>& names) {
    static const std::string prefix = "\\\\.\\DISPLAY";
    const int count = int(names.size());
    std::vector<int> order(size_t(count), -1);
    for (int i = 0; i < count; ++i) {
        const std::string& name = names[size_t(i)];
        if (name.size() < 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const long n = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (n >= 1 && n <= count) order[size_t(n - 1)] = i;
    }
    // A duplicate number also ends here, since it leaves another slot empty.
    for (int slot : order)
        if (slot < 0) return {};
    return order;
}

}  // namespace kvlc::display
