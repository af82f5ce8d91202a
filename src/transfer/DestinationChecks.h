// Checks of a place the user chose before the client writes files there: whether the drive takes
// files at all and whether its volume has room. The decisions are portable; the Win32 checks ask
// the system and show their own message box (information icon, owned by `owner` or task-modal).
// Any thread that may show a box. Neutral header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the drive check tests for a path: a network path (\\server\share, //host/...) passes
// untested; otherwise the root to give GetDriveTypeA (the first three characters, "C:" made "C:\"),
// or none when the second character is not ':' (the drive of the current directory is tested).
struct DestinationRoot {
    bool network = false;
    bool hasRoot = false;
    std::string root;
};
DestinationRoot DestinationRootOf(const std::string& path);

// The string id of the drive check's refusal for a drive type (the values of GetDriveTypeA) and
// the serial number of a removable drive's volume (0: no medium); 0 when the drive takes files.
uint32_t DestinationDriveRefusal(uint32_t driveType, uint32_t volumeSerial);

// The folder whose free space is asked for a full path: the path without its last component,
// ending with a separator (C:\out\file.bin gives C:\out\, C:\out gives C:\).
std::u16string FreeSpaceFolderOf(const std::u16string& fullPath);

// The path of `name` in `folder`: a backslash between them unless the folder ends in one.
std::string FolderFilePath(const std::string& folder, const std::string& name);

// The answers of the question whether a file already in the chosen folder is replaced.
enum : int32_t { kReplaceNo = 325, kReplaceCancel = 326, kReplaceYes = 327, kReplaceAll = 328 };
// Which of the named files go into `folder`, in order: a name whose file `exists` there is asked
// about (`ask` gets its path). Yes takes it; Yes to All takes it and every later one unasked; No
// skips it; Cancel skips it and, unasked, every later one that exists.
std::vector<bool> ChooseFolderFiles(const std::string& folder, const std::vector<std::string>& names,
                                    const std::function<bool(const std::string& path)>& exists,
                                    const std::function<int32_t(const std::string& path)>& ask);

// Win32. True when files may be written below `path` (UTF-8, two characters or more; a shorter
// one is tested as the current directory's drive).
bool checkDestinationDrive(void* owner, std::string path);
// Win32. True when the volume holding `path` has at least `bytes` free for the calling user.
bool checkFreeSpace(void* owner, const std::string& path, uint64_t bytes);
