// The smart-card reader devices of the machine, as the raw reader pass-through opens them: the
// interface list of the reader device class, an opened interface and its I/O controls. Reader
// drivers lie outside the client and are absent under Wine: the default set behaves as a machine
// without readers (an empty list); the Win32 set asks the configuration manager. Tests switch in a
// double. A run-time seam
// (foundation/util/Seam.h); neutral header, portable.
#pragma once

#include <cstdint>
#include <string>

struct SmartCardReaderHooks {
    // The length in characters of the interface list of the reader class (all devices, present or
    // not); a configuration-manager result (0 success).
    uint32_t (*listSize)(uint32_t* chars);
    // Fills `buffer` (`chars` characters) with the list: paths each ended by a zero, then a zero.
    uint32_t (*list)(char16_t* buffer, uint32_t chars);
    // Opens a path for reading and writing, unshared, as an existing file: the handle, or null and
    // the system's error number in *error.
    void* (*open)(const char16_t* path, uint32_t* error);
    // A synchronous I/O control: true on success, *returned the count the call reported either
    // way, *error the system's error number on failure.
    bool (*ioctl)(void* handle, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength,
                  uint32_t* returned, uint32_t* error);
    void (*close)(void* handle);
};

void SetSmartCardReaderHooks(const SmartCardReaderHooks& hooks);
// The current set; null members are filled with the machine without readers.
SmartCardReaderHooks GetSmartCardReaderHooks();
// Installs the machine's readers (SmartCardReaderWin32.cpp).
void InstallSmartCardReaderWin32();
