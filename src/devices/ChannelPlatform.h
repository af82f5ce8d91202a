// What the channel host asks of the system: a run-time seam (foundation/util/Seam.h). The Win32
// side installs it (InstallChannelWin32Hooks); a null member does what a machine without the piece
// does (no name, no drives, no thread). Portable.
#pragma once

#include <cstdint>
#include <string>

struct ChannelPlatformHooks {
    // The NetBIOS computer name (false when it cannot be read).
    bool (*computerName)(std::string* name) = nullptr;
    // GetDriveType of the root "X:/" (0 unknown, 1 no root, 2 removable, 3 fixed, 4 remote,
    // 5 CD-ROM, 6 RAM disk).
    uint32_t (*driveType)(char letter) = nullptr;
    // The volume information of the root can be read.
    bool (*volumeReadable)(char letter) = nullptr;
    // The bit mask of present drive letters (bit 0 = A).
    uint32_t (*logicalDrives)() = nullptr;
    // The logical drive roots, each with its zero byte, as the system lists them (at most 4095
    // characters).
    std::string (*logicalDriveStrings)() = nullptr;
    // An environment variable of the process (false when unset).
    bool (*environment)(const char* name, std::string* value) = nullptr;
    // The system's version (major, minor, build); false when unknown.
    bool (*osVersion)(uint32_t* major, uint32_t* minor, uint32_t* build) = nullptr;
    // Starts a "DRIVE_HOTPLUG" window thread for the context (still the caller's, kept until
    // stopHotplug has ended the thread); the window's handle goes to *window. False when the thread
    // or its window cannot be made: no thread is left and *window is unchanged.
    bool (*startHotplug)(struct HotplugContext* context, void** window) = nullptr;
    // Ends a hot-plug window thread and waits for it.
    void (*stopHotplug)(void* window) = nullptr;
};

void SetChannelPlatformHooks(const ChannelPlatformHooks& hooks);
ChannelPlatformHooks GetChannelPlatformHooks();
// The Win32 side of the channel host: these members, the waveOut and waveIn backends of the sound
// and audio input channels, the WebAuthn library and its device, the drive service over the
// Win32 file system (ChannelPlatformWin32.cpp).
void InstallChannelWin32Hooks();
