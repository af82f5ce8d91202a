// Win32: text and file helpers of the tests' helper programs (another Wine process beside the
// client) and the tests that drive them: UTF-8 and UTF-16 conversions and whole-file reads and
// writes.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

inline std::u16string Wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::u16string out(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

inline std::string Utf8(const char16_t* text, size_t units) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text), int(units), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWSTR>(text), int(units), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string Utf8(const char16_t* text) { return Utf8(text, size_t(lstrlenW(reinterpret_cast<LPCWSTR>(text)))); }

// The whole file; `missing` when it cannot be opened.
inline std::string ReadAll(const std::string& path, const std::string& missing = {}) {
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(Wide(path).c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return missing;
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    CloseHandle(file);
    return out;
}

inline bool WriteAll(const std::u16string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = bytes.empty() || WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(file);
    return ok && done == bytes.size();
}
