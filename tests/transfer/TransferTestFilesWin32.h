// Win32 test helper of the transfer tests: a whole file read through its UTF-8 path. Test thread
// only; "<none>" when the file cannot be opened.
#pragma once

#define NOMINMAX
#include <windows.h>

#include "foundation/util/Utf8.h"

#include <string>

inline std::string ReadFileUtf8(const std::string& path) {
    HANDLE file = Utf8CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return "<none>";
    std::string out;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    CloseHandle(file);
    return out;
}
