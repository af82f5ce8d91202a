// UTF-8 wrappers of the system's wide file, window, resource, printing, shell and environment
// calls. All text inside the program is UTF-8; these convert at the boundary.
// Win32 world.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "foundation/util/bstrlib.h"

// UTF-16 text is held in std::u16string: the host's C++ library is built for a 4-byte wchar_t,
// so std::wstring and the C library's wcs* functions must not be used with Wine's 2-byte one.
std::u16string Utf8ToWide(const char* text, size_t len);
std::string WideToUtf8(const char16_t* text, size_t len);
inline std::string WideToUtf8(const wchar_t* text, size_t len) {
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), len);
}
inline std::u16string Utf8ToWide(const std::string& s) { return Utf8ToWide(s.data(), s.size()); }
inline std::string WideToUtf8(const std::u16string& s) { return WideToUtf8(s.data(), s.size()); }
// A UTF-16 string as the system's wide text.
inline const wchar_t* WideStr(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline wchar_t* WideStr(std::u16string& s) { return reinterpret_cast<wchar_t*>(s.data()); }
// Length of a NUL-terminated wide text (null counts as empty).
inline size_t WideLen(const wchar_t* text) { return text ? size_t(lstrlenW(text)) : 0; }
// Heap UTF-16 copy (malloc); the caller frees it. Null for a null text.
wchar_t* Utf8Wcsdup(const char* text);
// The full path an open handle leads to, links followed (under Wine the host's path as a DOS
// path), without the "\\?\" prefix; "" when unknown.
std::u16string FinalPathOfHandle(HANDLE handle);

// The UTF-8 form of the system's find record.
struct Utf8FindData {
    uint32_t attributes;
    FILETIME creationTime;
    FILETIME lastAccessTime;
    FILETIME lastWriteTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    char fileName[260];
    char alternateFileName[14];
};

FILE* Utf8Fopen(const char* path, const char* mode);
int Utf8FopenS(FILE** file, const char* path, const char* mode);
char* Utf8Getcwd(char* buffer, int size);
int Utf8Chdir(const char* path);
HANDLE Utf8CreateFile(const char* path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES sa, DWORD disposition);
BOOL Utf8CreateDirectory(const char* path);
int Utf8Stat(const char* path, struct stat* st);
BOOL Utf8DeleteFile(const char* path);
BOOL Utf8MoveFile(const char* from, const char* to);
HANDLE Utf8FindFirstFile(const char* pattern, Utf8FindData* data);
UINT Utf8GetTempFileName(const char* folder, char* buffer /* 260 bytes */);
// Value of an environment variable as UTF-8, or null. The pointer stays valid for the life of
// the process.
const char* Utf8Getenv(const char* name);
int Utf8Putenv(const char* assignment);
int Utf8LoadString(HINSTANCE module, UINT id, char* buffer, int size);
BOOL Utf8SetDlgItemText(HWND dialog, int item, const char* text);
// The record holds UTF-8 texts; lpszDatatype and fwType are read only when cbSize > 24.
int Utf8StartDoc(HDC dc, const DOCINFOA* info);
DWORD Utf8GetFileAttributes(const char* path);
BOOL Utf8SetWindowText(HWND window, const char* text);
int Utf8GetWindowText(HWND window, char* buffer, int size);
HINSTANCE Utf8ShellExecute(HWND parent, const char* verb, const char* file, int show);

// Stores a new counted string with the user's profile folder in *out (null when the lookup
// fails); returns the lookup's result code.
HRESULT GetUserProfileDir(bstring* out);
// Names the calling thread when the system can; otherwise does nothing.
void SetThreadName(const char* name);
