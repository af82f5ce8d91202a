/*
 * Lets the program keep its texts in UTF-8 while calling the wide Windows and C runtime functions.
 * Incoming texts pass through the temporary W, which lives just long enough for one call; results
 * come back through WideToUtf8 and, for fixed buffers, CopyUtf8, which cuts at a character
 * boundary. Lengths reported for such buffers are therefore UTF-8 bytes, not UTF-16 units. Most
 * functions hold no state; the exceptions are the texts kept by Utf8Getenv and the function
 * pointer that SetThreadName looks up once.
 */
#include "foundation/util/Utf8.h"

#include <shlobj.h>
#include <shellapi.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/util/WideCrt.h"

namespace {

// Size of the stack buffers tried first, so that a short text needs one conversion and no size
// query.
constexpr size_t kStackUnits = 512;

// Length of the longest prefix of s of at most max bytes that does not split a character.
size_t Utf8Prefix(const std::string& s, size_t max) {
    if (s.size() <= max) return s.size();
    // s[cut] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. For the bytes 61 C3 A9 and max 2, s[2] is A9, so the cut moves back to 1 and the
    // whole two-byte character is dropped.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// The room must be at least 1, or room - 1 wraps round. Returns the bytes copied, without the
// terminator.
size_t CopyUtf8(char* dst, size_t room, const std::string& s) {
    // room includes the terminator
    size_t n = Utf8Prefix(s, room - 1);
    memcpy(dst, s.data(), n);
    dst[n] = 0;
    return n;
}

}  // namespace

std::u16string Utf8ToWide(const char* text, size_t len) {
    // The system call takes its length as an int, hence the upper limit. The same test guards
    // WideToUtf8.
    if (!text || len == 0 || len >= size_t(INT_MAX)) return {};
    wchar_t stack[kStackUnits];
    int n = MultiByteToWideChar(CP_UTF8, 0, text, int(len), stack, int(kStackUnits));
    // The length is passed explicitly, so n counts no terminator and embedded NULs survive.
    if (n > 0) return std::u16string(reinterpret_cast<const char16_t*>(stack), size_t(n));
    // Zero means that the stack buffer was too small or the conversion failed; asking for the size
    // tells the two apart.
    n = MultiByteToWideChar(CP_UTF8, 0, text, int(len), nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, int(len), WideStr(out), n);
    return out;
}

std::string WideToUtf8(const char16_t* text, size_t len) {
    if (!text || len == 0 || len >= size_t(INT_MAX)) return {};
    auto* wide = reinterpret_cast<const wchar_t*>(text);
    char stack[kStackUnits];
    // For CP_UTF8 the last two arguments must be null, or the call fails.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, int(len), stack, int(kStackUnits), nullptr, nullptr);
    if (n > 0) return std::string(stack, size_t(n));
    n = WideCharToMultiByte(CP_UTF8, 0, wide, int(len), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, int(len), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {
// NUL-terminated UTF-16 copy of a UTF-8 text, for one system call.
struct W {
    std::u16string s;
    // A null text becomes an empty one, so a caller whose system call treats null differently must
    // test for it itself.
    explicit W(const char* t) : s(t ? Utf8ToWide(t, strlen(t)) : std::u16string()) {}
    // The pointer belongs to this object. A temporary W in an argument list lasts until the full
    // call has returned; a pointer kept any longer needs a named W.
    operator const wchar_t*() const { return WideStr(s); }
    const wchar_t* c_str() const { return WideStr(s); }
};
}  // namespace

// The caller releases the result with free. Null for a null text or when memory runs out.
wchar_t* Utf8Wcsdup(const char* text) {
    if (!text) return nullptr;
    W w(text);
    auto* p = static_cast<wchar_t*>(malloc((w.s.size() + 1) * sizeof(wchar_t)));
    if (!p) return nullptr;
    memcpy(p, w.c_str(), (w.s.size() + 1) * sizeof(wchar_t));
    return p;
}

// _SH_DENYNO lets others open the file for reading and writing meanwhile, whereas _wfopen_s in the
// next function opens it without sharing.
FILE* Utf8Fopen(const char* path, const char* mode) { return _wfsopen(W(path), W(mode), _SH_DENYNO); }

int Utf8FopenS(FILE** file, const char* path, const char* mode) { return _wfopen_s(file, W(path), W(mode)); }

char* Utf8Getcwd(char* buffer, int size) {
    // With a null buffer the runtime allocates the text itself, so it is freed here once
    // converted.
    wchar_t* w = _wgetcwd(nullptr, 0);
    if (!w) return nullptr;
    std::string dir = WideToUtf8(w, WideLen(w));
    free(w);
    // Keeps dir.size() + 1 within an int for the comparison below.
    if (dir.size() >= size_t(INT_MAX)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!buffer) {
        // As with _getcwd, a null buffer means one is allocated for the caller to free, with size
        // as its minimum: a path of 20 bytes gets 21 with size 10, and 260 with size 260.
        size_t cap = size > int(dir.size() + 1) ? size_t(size) : dir.size() + 1;
        buffer = static_cast<char*>(malloc(cap));
        if (!buffer) {
            errno = ENOMEM;
            return nullptr;
        }
    } else if (size <= 0 || size_t(size) < dir.size() + 1) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(buffer, dir.c_str(), dir.size() + 1);
    return buffer;
}

int Utf8Chdir(const char* path) { return _wchdir(W(path)); }

// Failure is INVALID_HANDLE_VALUE, not null.
HANDLE Utf8CreateFile(const char* path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES sa, DWORD disposition) {
    return CreateFileW(W(path), access, sharing, sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

BOOL Utf8CreateDirectory(const char* path) { return CreateDirectoryW(W(path), nullptr); }

int Utf8Stat(const char* path, struct stat* st) { return _wstat(W(path), st); }

BOOL Utf8DeleteFile(const char* path) { return DeleteFileW(W(path)); }

// Fails when the target already exists; nothing is replaced.
BOOL Utf8MoveFile(const char* from, const char* to) { return MoveFileW(W(from), W(to)); }

HANDLE Utf8FindFirstFile(const char* pattern, Utf8FindData* data) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(W(pattern), &fd);
    // On failure data is left untouched. A valid handle is the caller's to close with FindClose,
    // even when data is null.
    if (h == INVALID_HANDLE_VALUE || !data) return h;
    data->attributes = fd.dwFileAttributes;
    data->creationTime = fd.ftCreationTime;
    data->lastAccessTime = fd.ftLastAccessTime;
    data->lastWriteTime = fd.ftLastWriteTime;
    data->sizeHigh = fd.nFileSizeHigh;
    data->sizeLow = fd.nFileSizeLow;
    data->reserved0 = fd.dwReserved0;
    data->reserved1 = fd.dwReserved1;
    // One UTF-16 unit can need three UTF-8 bytes, so a long name may exceed the field and is then
    // shortened.
    CopyUtf8(data->fileName, sizeof data->fileName, WideToUtf8(fd.cFileName, WideLen(fd.cFileName)));
    CopyUtf8(data->alternateFileName, sizeof data->alternateFileName,
             WideToUtf8(fd.cAlternateFileName, WideLen(fd.cAlternateFileName)));
    return h;
}

UINT Utf8GetTempFileName(const char* folder, char* buffer) {
    wchar_t wide[MAX_PATH + 1] = {};
    // The 0 makes the system choose a unique number and create the empty file, which is the
    // caller's to delete. Only the first three letters of the prefix are used.
    UINT r = GetTempFileNameW(W(folder), L"XDND", 0, wide);
    wide[MAX_PATH] = 0;
    // The buffer must have room for 260 bytes.
    if (buffer) CopyUtf8(buffer, 260, WideToUtf8(wide, WideLen(wide)));
    return r;
}

const char* Utf8Getenv(const char* name) {
    if (!name) return nullptr;
    const char* narrow = getenv(name);
    const wchar_t* wide = _wgetenv(W(name));
    if (!wide) return nullptr;
    std::string value = WideToUtf8(wide, WideLen(wide));
    // When the narrow text is already the right UTF-8, the runtime's own pointer is returned and
    // nothing is stored.
    if (narrow && value == narrow) return narrow;

    // Texts handed out are kept for the life of the process: a caller may still hold one when
    // the variable changes, so a changed value gets a new text and the old one stays.
    static std::mutex lock;
    static std::map<std::string, const std::string*> current;
    // A deque, because push_back leaves existing elements where they are: both the map and earlier
    // callers point into them. A vector would move them as it grew.
    static std::deque<std::string> texts;
    std::lock_guard<std::mutex> hold(lock);
    auto it = current.find(name);
    // An unchanged value reuses its text, so repeated reads do not add to the store.
    if (it != current.end() && *it->second == value) return it->second->c_str();
    texts.push_back(std::move(value));
    current[name] = &texts.back();
    return texts.back().c_str();
}

// An assignment of the form "NAME=" removes the variable.
int Utf8Putenv(const char* assignment) { return _wputenv(W(assignment)); }

int Utf8LoadString(HINSTANCE module, UINT id, char* buffer, int size) {
    // Also keeps a size of 0 from LoadStringW, which would then return a pointer to the resource
    // instead of copying it.
    if (size < 1 || !buffer) return 0;
    std::u16string wide(size_t(size), u'\0');
    int n = LoadStringW(module, id, WideStr(wide), size);
    // Cleared first, so a missing string leaves an empty text.
    buffer[0] = 0;
    if (n <= 0) return 0;
    return int(CopyUtf8(buffer, size_t(size), WideToUtf8(wide.data(), size_t(n))));
}

BOOL Utf8SetDlgItemText(HWND dialog, int item, const char* text) { return SetDlgItemTextW(dialog, item, W(text)); }

int Utf8StartDoc(HDC dc, const DOCINFOA* info) {
    if (!info) return StartDocW(dc, nullptr);
    DOCINFOW w = {};
    w.cbSize = sizeof w;
    // Named objects, since w keeps pointers into them until StartDocW has returned.
    W name(info->lpszDocName), output(info->lpszOutput);
    // The caller's cbSize tells whether its structure has the later members; at 24 or less,
    // lpszDatatype and fwType are not read and stay zero.
    W type(info->cbSize > 24 ? info->lpszDatatype : nullptr);
    if (info->lpszDocName) w.lpszDocName = name;
    // Set only when given: a null output sends the job to the device, which an empty text would
    // not express.
    if (info->lpszOutput) w.lpszOutput = output;
    if (info->cbSize > 24) {
        if (info->lpszDatatype) w.lpszDatatype = type;
        w.fwType = info->fwType;
    }
    return StartDocW(dc, &w);
}

DWORD Utf8GetFileAttributes(const char* path) { return GetFileAttributesW(W(path)); }

BOOL Utf8SetWindowText(HWND window, const char* text) { return SetWindowTextW(window, W(text)); }

int Utf8GetWindowText(HWND window, char* buffer, int size) {
    if (size <= 0 || !buffer) return 0;
    buffer[0] = 0;
    // size bytes can never hold more than size - 1 units, so this reads enough and CopyUtf8 does
    // the cutting. With size 4, a text of the bytes 61 C3 A9 62 gives the first three bytes and
    // returns 3.
    std::u16string wide(size_t(size) + 1, u'\0');
    int n = GetWindowTextW(window, WideStr(wide), size + 1);
    if (n <= 0) return 0;
    return int(CopyUtf8(buffer, size_t(size), WideToUtf8(wide.data(), size_t(n))));
}

HINSTANCE Utf8ShellExecute(HWND parent, const char* verb, const char* file, int show) {
    W v(verb), f(file);
    // A null verb asks for the default action, so null is passed on and not turned into an empty
    // text. A result above 32 means success.
    return ShellExecuteW(parent, verb ? v.c_str() : nullptr, file ? f.c_str() : nullptr, nullptr, nullptr, show);
}

HRESULT GetUserProfileDir(bstring* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
    if (path) {
        if (SUCCEEDED(hr)) *out = BstrFromCString(WideToUtf8(path, WideLen(path)).c_str());
        // The system's buffer is released whether or not the call succeeded.
        CoTaskMemFree(path);
    }
    return hr;
}

namespace {
// Looked up at run time because older Windows releases lack the function; a direct import would
// keep the program from starting there.
typedef HRESULT(WINAPI* SetThreadDescriptionFn)(HANDLE, PCWSTR);
INIT_ONCE g_describeOnce = INIT_ONCE_STATIC_INIT;
SetThreadDescriptionFn g_describe;

BOOL CALLBACK FindDescribe(PINIT_ONCE, PVOID, PVOID*) {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    g_describe = k ? reinterpret_cast<SetThreadDescriptionFn>(
                         reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription")))
                   : nullptr;
    // TRUE even when nothing was found, so the search is not repeated; g_describe then stays null.
    return TRUE;
}
}  // namespace

void SetThreadName(const char* name) {
    // Returns only after the lookup has finished on whichever thread ran it, so g_describe can be
    // read without a lock.
    InitOnceExecuteOnce(&g_describeOnce, FindDescribe, nullptr, nullptr);
    if (g_describe && name) g_describe(GetCurrentThread(), W(name));
}

std::u16string FinalPathOfHandle(HANDLE handle) {
    std::u16string path(1024, u'\0');
    DWORD n = GetFinalPathNameByHandleW(handle, WideStr(path), DWORD(path.size()), 0);
    // On success n is the length without the terminator and so below the buffer size; otherwise it
    // is the size needed, and one retry follows.
    if (n >= path.size()) {
        path.resize(n + 1);
        n = GetFinalPathNameByHandleW(handle, WideStr(path), DWORD(path.size()), 0);
    }
    if (n == 0 || n >= path.size()) return std::u16string();
    path.resize(n);
    // Tested before the shorter prefix, which matches too and would leave "UNC\server\share".
    // Taking the text from index 7 keeps one backslash, and the one added in front makes
    // "\\server\share".
    if (path.compare(0, 8, u"\\\\?\\UNC\\") == 0) return u"\\" + path.substr(7);
    if (path.compare(0, 4, u"\\\\?\\") == 0) return path.substr(4);
    return path;
}
