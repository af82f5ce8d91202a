/*
 * Turns a version record into the text shown to the user, without calling the system.
 * FormatOperatingSystemText adds the optional parts and takes the name from WindowsProductName,
 * which searches a fixed table from top to bottom.
 */
#include "shell/OperatingSystem.h"

#include <cstdio>

namespace {

struct ProductRow {
    const char* name;
    int32_t major, minor;
    bool workstation;
    // Tells apart products that share a version number; 0 accepts every build that is not
    // negative.
    int32_t minimumBuild;
};

// First match wins: newer server releases come before older ones of the same version.
const ProductRow kProducts[] = {
    {"11", 10, 0, true, 22000},
    {"10", 10, 0, true, 0},
    {"Server 2025", 10, 0, false, 26100},
    {"Server 2022", 10, 0, false, 20348},
    {"Server 2019", 10, 0, false, 17763},
    {"Server 2016", 10, 0, false, 14393},
    {"8.1", 6, 3, true, 0},
    {"Server 2012 R2", 6, 3, false, 0},
    {"8", 6, 2, true, 0},
    {"Server 2012", 6, 2, false, 0},
    {"7", 6, 1, true, 0},
    {"Server 2008 R2", 6, 1, false, 0},
    {"Vista", 6, 0, true, 0},
    {"Server 2008", 6, 0, false, 0},
    {"XP", 5, 2, true, 0},
    {"Server 2003", 5, 2, false, 0},
    {"XP", 5, 1, true, 0},
    {"2000", 5, 0, true, 0},
    {"Server 2000", 5, 0, false, 0},
};

}  // namespace

const char* WindowsProductName(int32_t major, int32_t minor, int32_t build, bool workstation) {
    // Workstation 10.0 build 19045 fails the 22000 of "11" and falls to "10"; build 22631 stops at
    // "11".
    for (const ProductRow& row : kProducts)
        if (row.major == major && row.minor == minor && row.workstation == workstation && build >= row.minimumBuild)
            return row.name;
    return workstation ? "Workstation" : "Server";
}

std::string FormatOperatingSystemText(const OperatingSystemVersion& v) {
    if (!v.known) return "Unknown Windows Version";
    const std::string display = v.hasDisplayVersion ? " " + v.displayVersion : std::string();
    char revision[16] = "";
    // The longest revision, a dot and ten digits, fits the 16 characters.
    if (v.hasUpdateRevision) snprintf(revision, sizeof revision, ".%u", v.updateRevision);
    char text[256];
    // Gives for example "Windows 11 23H2 version 10.0 build 22631.3007"; absent parts leave no
    // gap.
    snprintf(text, sizeof text, "Windows %s%s version %d.%d build %d%s",
             WindowsProductName(v.major, v.minor, v.build, v.workstation), display.c_str(), v.major, v.minor, v.build,
             revision);
    return text;
}
