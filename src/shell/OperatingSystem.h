// The operating-system text of the desktop report and the performance panel:
// "Windows <name>[ <display version>] version <major>.<minor> build <build>[.<update revision>]".
// Neutral header: the naming and formatting are portable, reading the system is Win32.
#pragma once

#include <cstdint>
#include <string>

struct OperatingSystemVersion {
    bool known = false;  // the version information could be read
    int32_t major = 0, minor = 0, build = 0;
    bool workstation = false;  // product type 1
    bool hasDisplayVersion = false;
    std::string displayVersion;  // e.g. "23H2"
    bool hasUpdateRevision = false;
    uint32_t updateRevision = 0;
};

// The product name by version and product type ("11", "Server 2019", ...); "Workstation" or
// "Server" when no name fits.
const char* WindowsProductName(int32_t major, int32_t minor, int32_t build, bool workstation);
// The text of a version record; "Unknown Windows Version" when it could not be read.
std::string FormatOperatingSystemText(const OperatingSystemVersion& version);

// Win32: the running system's version record (RtlGetVersion, "DisplayVersion" and "UBR" under
// HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion") and its text.
OperatingSystemVersion ReadOperatingSystemVersion();
std::string OperatingSystemText();
