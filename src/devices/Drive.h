// The drive service: local folders shared as file-system devices of RDPDR, on the channel road
// (one device and worker thread per drive) and the tunnelled road (requests run on the caller's
// thread). Requests are carried out through the file-system seam (DriveFileSystem.h) and never
// reach outside the shared folder: paths that climb, name a drive, a server, a stream or a device
// are refused, and an opened file must lie inside the share once links are followed.
// Portable. Functions return Win32 error numbers.
#pragma once

#include <cstdint>
#include <string>

#include "devices/RdpdrCore.h"
#include "devices/RdpdrRecords.h"

using DriveFileTable = SyncDictionary<uint32_t, TunnelDrive::File>;

// Processes one request of a drive whose base path is drive->path, with its open files, and
// completes it (a change notification is discarded unanswered). A request too short or one that
// cannot be served is completed with an error status. 0, or 87 without a device or request.
uint32_t drive_process_irp(rdpdr_device* drive, DriveFileTable& files, rdpdr_irp* irp);

// The "drive" device service entry: the record's path, "%" for the user's profile folder or "*"
// for every drive from C: on.
uint32_t DriveServiceEntry(DeviceServiceEntryPoints& points);
// Registers one drive device (its worker thread started); an empty name or path registers nothing.
uint32_t drive_register_drive_path(DeviceServiceEntryPoints& points, const std::string& name, const std::string& path,
                                   bool automount);
// Installs the "drive" row of the add-in table and the tunnelled road's drive service.
void InstallDriveService();

// The base path joined with a relative path from the server (UTF-16 bytes, cut at a zero), every
// "\" made "/", one trailing "/" removed unless the result is a drive root ("C:/").
std::u16string drive_file_combine_fullpath(const std::u16string& base, const uint8_t* path, uint32_t length);
// Whether a relative path from the server stays inside its drive: no "..", no ":", no leading
// pair of separators, no device name (CON, NUL, COM1, ...) and no wildcard, except in the last
// component of a listing pattern.
bool DrivePathAllowed(const std::u16string& relative, bool pattern);
// A system error as the status of a completion.
uint32_t drive_map_windows_err(uint32_t error);
