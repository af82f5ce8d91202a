/*
 * Carries wide-character calls over to the host's C library and the Win32 API. The file calls turn
 * the path into a host path with PlatformUnixPath, then use fopen or stat; an empty host path
 * counts as failure. The folder and environment calls go to Win32 first, and _wputenv then writes
 * the host's environment as well. File and folder failures come back as errno values, while the
 * environment calls just return null or -1.
 */
#include "foundation/util/WideCrt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

std::string PlatformUnixPath(const wchar_t* path) {
    if (!path || !*path) return {};
    char* unix = wine_get_unix_file_name(path);
    if (!unix) return {};
    std::string out(unix);
    // The name is a block from the process heap, so it must go back through HeapFree, not free().
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

namespace {

// Reduces a wide mode to the letters fopen knows: L"rt" becomes "r", L"rb" stays as it is. A null
// mode or a non-ASCII letter gives an empty string, which _wfsopen turns into EINVAL.
std::string NarrowMode(const wchar_t* mode) {
    std::string m;
    for (; mode && *mode; ++mode) {
        // Text/binary and the runtime's extra letters have no meaning for the host's files.
        if (*mode == L't' || *mode == L'N' || *mode == L'S' || *mode == L'R' || *mode == L'T' || *mode == L'D')
            continue;
        if (*mode > 0x7f) return {};
        m.push_back(char(*mode));
    }
    return m;
}

}  // namespace

FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int /*shflag*/) {
    // Host files are always shared for reading and writing.
    std::string m = NarrowMode(mode);
    std::string p = PlatformUnixPath(path);
    if (m.empty() || p.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(p.c_str(), m.c_str());
}

int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode) {
    if (!file) return EINVAL;
    *file = _wfsopen(path, mode, _SH_DENYNO);
    // A failed open must not return 0, so EINVAL stands in when errno is unset.
    return *file ? 0 : (errno ? errno : EINVAL);
}

wchar_t* _wgetcwd(wchar_t* buffer, int size) {
    // The size query counts the terminating NUL: for "C:\a" it gives 5, so a size of 4 ends in
    // ERANGE and 5 fits.
    DWORD need = GetCurrentDirectoryW(0, nullptr);
    if (need == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // Without a buffer the result is allocated here, with the larger of size and need, and the
    // caller frees it.
    if (!buffer) {
        DWORD cap = size > int(need) ? DWORD(size) : need;
        buffer = static_cast<wchar_t*>(malloc(cap * sizeof(wchar_t)));
        if (!buffer) {
            errno = ENOMEM;
            return nullptr;
        }
        GetCurrentDirectoryW(cap, buffer);
        return buffer;
    }
    if (size <= 0 || DWORD(size) < need) {
        errno = ERANGE;
        return nullptr;
    }
    GetCurrentDirectoryW(DWORD(size), buffer);
    return buffer;
}

int _wchdir(const wchar_t* path) {
    if (!SetCurrentDirectoryW(path)) {
        errno = ENOENT;
        return -1;
    }
    // Keep the host's folder in step, so host file calls with relative paths agree.
    std::string p = PlatformUnixPath(path);
    if (!p.empty()) (void)!chdir(p.c_str());
    return 0;
}

int _wstat(const wchar_t* path, struct stat* st) {
    std::string p = PlatformUnixPath(path);
    if (p.empty()) {
        errno = ENOENT;
        return -1;
    }
    return stat(p.c_str(), st);
}

const wchar_t* _wgetenv(const wchar_t* name) {
    // std::u16string, not std::wstring: the host's C++ library has a 4-byte wchar_t.
    thread_local std::u16string value;
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return nullptr;
    value.assign(n, u'\0');
    DWORD got = GetEnvironmentVariableW(name, reinterpret_cast<wchar_t*>(value.data()), n);
    // The variable can vanish between the two calls. Zero with any other error code means an empty
    // value, returned as "".
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    value.resize(got);
    return reinterpret_cast<const wchar_t*>(value.c_str());
}

int _wputenv(const wchar_t* assignment) {
    if (!assignment) return -1;
    const wchar_t* eq = assignment;
    while (*eq && *eq != L'=') ++eq;
    // The first '=' splits, so "A=b=c" sets A to "b=c". A missing '=' or an empty name is refused.
    if (!*eq || eq == assignment) return -1;
    std::u16string nameText(reinterpret_cast<const char16_t*>(assignment), size_t(eq - assignment));
    const wchar_t* name = reinterpret_cast<const wchar_t*>(nameText.c_str());
    const wchar_t* value = eq + 1;
    // Null removes the variable. Removing one that does not exist fails in Win32 but is no error
    // here, hence the second test.
    if (!SetEnvironmentVariableW(name, *value ? value : nullptr) && *value) return -1;
    // The runtime's narrow copy holds the value in the ANSI code page.
    auto toAnsi = [](const wchar_t* w) {
        int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? size_t(n) : 1, '\0');
        if (n > 0) WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
        // The converted length includes the NUL, which is trimmed here; a failed conversion ends
        // up as "".
        s.resize(strlen(s.c_str()));
        return s;
    };
    std::string aname = toAnsi(name);
    if (*value)
        setenv(aname.c_str(), toAnsi(value).c_str(), 1);
    else
        unsetenv(aname.c_str());
    return 0;
}
