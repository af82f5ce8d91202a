// What the drive service asks of the file system: a run-time seam (foundation/util/Seam.h) that
// the Win32 side installs (InstallDriveFileSystemWin32). Paths are UTF-16 as the system takes
// them; handles are opaque. Every call returns 0 or the system's error number (Win32 numbers);
// a null member fails with 50 (ERROR_NOT_SUPPORTED). Portable; any thread.
#pragma once

#include <cstdint>
#include <string>

// Times are FILETIME values (100 ns since 1601); 0 in a change leaves a time as it is.
struct DriveFileInfo {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t accessTime = 0;
    uint64_t writeTime = 0;
    uint64_t size = 0;
};

struct DriveFindEntry : DriveFileInfo {
    std::u16string name;
};

constexpr uint32_t kFileAttributeReadOnly = 0x1, kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileFlagBackupSemantics = 0x02000000;
// Windows dispositions of an open.
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5;

struct DriveFileSystemHooks {
    uint32_t (*query)(const std::u16string& path, DriveFileInfo* info) = nullptr;
    uint32_t (*open)(const std::u16string& path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                     void** handle) = nullptr;
    void (*close)(void* handle) = nullptr;
    // The full path an open handle leads to, links followed, in the system's own form ("\" as
    // separator, no "\\?\" prefix); empty when unknown.
    std::u16string (*finalPath)(void* handle) = nullptr;
    uint32_t (*createDirectory)(const std::u16string& path) = nullptr;
    uint32_t (*read)(void* handle, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done) = nullptr;
    // Writes every byte at the offset.
    uint32_t (*write)(void* handle, uint64_t offset, const uint8_t* data, uint32_t length) = nullptr;
    uint32_t (*setAttributes)(const std::u16string& path, uint32_t attributes) = nullptr;
    uint32_t (*setTimes)(void* handle, uint64_t creation, uint64_t access, uint64_t write) = nullptr;
    uint32_t (*setEnd)(void* handle, uint64_t size) = nullptr;
    // Moves a file or folder (a link itself, not its target); across volumes by copying.
    uint32_t (*move)(const std::u16string& from, const std::u16string& to, bool replace) = nullptr;
    // Remove a file or an empty folder; a link of either kind is removed itself, never its target.
    uint32_t (*deleteFile)(const std::u16string& path) = nullptr;
    uint32_t (*removeDirectory)(const std::u16string& path) = nullptr;
    uint32_t (*findFirst)(const std::u16string& pattern, DriveFindEntry* entry, void** search) = nullptr;
    uint32_t (*findNext)(void* search, DriveFindEntry* entry) = nullptr;
    void (*findClose)(void* search) = nullptr;
    // Sectors per cluster, bytes per sector, free clusters, total clusters of a path's volume.
    uint32_t (*diskSpace)(const std::u16string& path, uint32_t figures[4]) = nullptr;
    // The system's message text of an error number (UTF-8, no line break at its end); empty when
    // the system has none.
    std::string (*errorText)(uint32_t error) = nullptr;
};

void SetDriveFileSystemHooks(const DriveFileSystemHooks& hooks);
DriveFileSystemHooks GetDriveFileSystemHooks();
// The Win32 file system (DriveFileSystemWin32.cpp).
void InstallDriveFileSystemWin32();
