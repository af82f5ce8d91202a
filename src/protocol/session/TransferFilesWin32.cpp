// Win32: the file system of file transfers and the zip streams, and the opening and printing of a
// received file. Links (symbolic links, junctions, mount points: name-surrogate reparse points, and
// reparse points whose tag is not known) are reported as Other and never opened, written or walked
// through; other reparse points (a cloud file's placeholder) are the files and folders they hold.
// A file whose type runs as a program is never opened or printed.
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/ZipFileSystem.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/FileTransfer.h"

namespace {

std::u16string Wide(const std::string& path) {
    std::u16string wide = Utf8ToWide(path);
    for (char16_t& c : wide)
        if (c == u'/') c = u'\\';
    return wide;
}

// What the attributes say before the name is opened (a reparse point is told apart when it is).
ZipEntryKind KindOf(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) return ZipEntryKind::Other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ZipEntryKind::Folder : ZipEntryKind::File;
}

uint64_t Ticks(const FILETIME& time) { return uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime; }

uint32_t DosTime(const FILETIME& written) {
    FILETIME local;
    WORD date = 0, time = 0;
    if (!FileTimeToLocalFileTime(&written, &local) || !FileTimeToDosDateTime(&local, &date, &time)) return 0x00210000;
    return uint32_t(date) << 16 | time;
}

class Win32File : public ZipFile {
public:
    explicit Win32File(HANDLE handle) : handle_(handle) {}
    ~Win32File() override { close(); }
    int64_t read(void* buffer, size_t count) override {
        DWORD got = 0;
        if (!ReadFile(handle_, buffer, DWORD(count > 0x7FFFFFFF ? 0x7FFFFFFF : count), &got, nullptr)) return -1;
        return got;
    }
    bool write(const void* bytes, size_t count) override {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        while (count > 0) {
            DWORD done = 0;
            const DWORD step = DWORD(count > 0x40000000 ? 0x40000000 : count);
            if (!WriteFile(handle_, p, step, &done, nullptr) || done == 0) return false;
            p += done;
            count -= done;
        }
        return true;
    }
    bool close() override {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        const BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != FALSE;
    }

private:
    HANDLE handle_;
};

// Whether a handle opened on `path` is the name itself and no link: the path it leads to is its
// folder's plus its own name. Wine shows a host's file symlink as a plain file, and only the final
// path tells it apart; links above the name (the user's own folders may be links) are allowed.
bool LeadsToItself(HANDLE handle, const std::u16string& path) {
    std::u16string full(1024, u'\0');
    WCHAR* name = nullptr;
    const DWORD n = GetFullPathNameW(WideStr(path), DWORD(full.size()), WideStr(full), &name);
    if (n == 0 || n >= full.size() || !name || !*name) return false;
    const std::u16string leaf(reinterpret_cast<const char16_t*>(name));
    full.resize(size_t(reinterpret_cast<char16_t*>(name) - full.data()));
    HANDLE parent = CreateFileW(WideStr(full), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent == INVALID_HANDLE_VALUE) return false;
    std::u16string expected = FinalPathOfHandle(parent);
    CloseHandle(parent);
    if (expected.empty()) return false;
    if (expected.back() != u'\\') expected += u'\\';
    expected += leaf;
    const std::u16string final = FinalPathOfHandle(handle);
    return !final.empty() && lstrcmpiW(WideStr(final), WideStr(expected)) == 0;
}

// A handle on the name itself, never through a link, of a plain file (or, with `folder`, of a
// folder); INVALID_HANDLE_VALUE otherwise, with the system's error in `error` when a call failed
// (0 when the name was refused).
HANDLE OpenPlain(const std::u16string& path, DWORD access, DWORD disposition, bool folder, DWORD* error) {
    *error = 0;
    // A look (no access) or a folder shares everything; a file read or written shares reading.
    const DWORD share = access == 0 || folder ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                              : FILE_SHARE_READ;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    HANDLE h = CreateFileW(WideStr(path), access, share, nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool plain = GetFileInformationByHandle(h, &info) != 0;
    if (plain && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        const bool known = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
        plain = ReparsePointKind(known ? tag.ReparseTag : 0, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) !=
                ZipEntryKind::Other;
        // A placeholder's bytes come through its file system filter: opened again as itself.
        if (plain && access != 0) {
            CloseHandle(h);
            h = CreateFileW(WideStr(path), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                *error = GetLastError();
                return INVALID_HANDLE_VALUE;
            }
            plain = GetFileInformationByHandle(h, &info) != 0;
        }
    }
    const DWORD want = folder ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (!plain || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != want || !LeadsToItself(h, path)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

class Win32Files : public ZipFileSystem {
public:
    ZipEntryKind kind(const std::string& path) override {
        const std::u16string wide = Wide(path);
        const ZipEntryKind seen = KindOf(GetFileAttributesW(WideStr(wide)));
        if (seen == ZipEntryKind::Other) return seen;
        DWORD error = 0;
        HANDLE h = OpenPlain(wide, 0, OPEN_EXISTING, seen == ZipEntryKind::Folder, &error);
        if (h == INVALID_HANDLE_VALUE) return ZipEntryKind::Other;
        CloseHandle(h);
        return seen;
    }
    bool exists(const std::string& path) override {
        return GetFileAttributesW(WideStr(Wide(path))) != INVALID_FILE_ATTRIBUTES;
    }
    bool makeFolder(const std::string& path) override {
        const DWORD error = CreateDirectoryW(WideStr(Wide(path)), nullptr) ? 0 : GetLastError();
        const bool made = kind(path) == ZipEntryKind::Folder;
        error_ = made ? 0 : error;
        return made;
    }
    std::unique_ptr<ZipFile> create(const std::string& path) override {
        // A new file, else the existing plain file truncated: never through a link, dangling ones
        // included (they exist for the new file's creation).
        const std::u16string wide = Wide(path);
        HANDLE h = OpenPlain(wide, GENERIC_WRITE, CREATE_NEW, false, &error_);
        if (h == INVALID_HANDLE_VALUE && error_ == ERROR_FILE_EXISTS) {
            h = OpenPlain(wide, GENERIC_WRITE, OPEN_EXISTING, false, &error_);
            if (h != INVALID_HANDLE_VALUE && !SetEndOfFile(h)) {
                error_ = GetLastError();
                CloseHandle(h);
                h = INVALID_HANDLE_VALUE;
            }
        }
        return h == INVALID_HANDLE_VALUE ? nullptr : std::make_unique<Win32File>(h);
    }
    std::unique_ptr<ZipFile> openRead(const std::string& path) override {
        HANDLE h = OpenPlain(Wide(path), GENERIC_READ, OPEN_EXISTING, false, &error_);
        return h == INVALID_HANDLE_VALUE ? nullptr : std::make_unique<Win32File>(h);
    }
    uint64_t size(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (kind(path) != ZipEntryKind::File ||
            !GetFileAttributesExW(WideStr(Wide(path)), GetFileExInfoStandard, &data))
            return 0;
        return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    }
    bool remove(const std::string& path) override {
        error_ = 0;
        if (kind(path) != ZipEntryKind::File) return false;
        if (DeleteFileW(WideStr(Wide(path)))) return true;
        error_ = GetLastError();
        return false;
    }
    bool removeFolder(const std::string& path) override {
        error_ = 0;
        if (kind(path) != ZipEntryKind::Folder) return false;
        if (RemoveDirectoryW(WideStr(Wide(path)))) return true;
        error_ = GetLastError();
        return false;
    }
    bool list(const std::string& folder, std::vector<ZipDirEntry>* entries) override {
        entries->clear();
        std::string pattern = folder;
        if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
        pattern += '*';
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(WideStr(Wide(pattern)), &found);
        if (search == INVALID_HANDLE_VALUE) {
            error_ = GetLastError();
            return false;
        }
        error_ = 0;
        do {
            const std::string name = WideToUtf8(reinterpret_cast<const char16_t*>(found.cFileName),
                                                size_t(lstrlenW(found.cFileName)));
            if (name == "." || name == "..") continue;
            ZipDirEntry entry;
            entry.name = name;
            // Asked of the name itself: a host's file link looks like a plain file here.
            entry.kind = KindOf(found.dwFileAttributes) == ZipEntryKind::Other ? ZipEntryKind::Other
                                                                               : kind(folder + "/" + name);
            entry.size = uint64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
            entry.dosTime = DosTime(found.ftLastWriteTime);
            entry.writeTime = Ticks(found.ftLastWriteTime);
            entry.accessTime = Ticks(found.ftLastAccessTime);
            entry.creationTime = Ticks(found.ftCreationTime);
            entries->push_back(entry);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return true;
    }
    uint32_t lastError() override { return error_; }
    std::string errorText(uint32_t error) override {
        WCHAR text[512] = {};
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 ARRAYSIZE(text), nullptr);
        // Without its line end.
        while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
        return WideToUtf8(reinterpret_cast<const char16_t*>(text), n);
    }

private:
    DWORD error_ = 0;  // the last failing call's (the transfers' one thread)
};

// Whether the shell would run the file as a program: a type the system calls dangerous, or one of
// the PATHEXT types (the system's default list when it is unset).
bool RunsAsProgram(const std::u16string& path) {
    const WCHAR* extension = PathFindExtensionW(WideStr(path));
    if (!extension || !*extension) return false;
    if (AssocIsDangerous(extension)) return true;
    WCHAR list[2048];
    const DWORD n = GetEnvironmentVariableW(L"PATHEXT", list, ARRAYSIZE(list));
    std::u16string types = n > 0 && n < ARRAYSIZE(list) ? std::u16string(reinterpret_cast<const char16_t*>(list), n)
                                                        : u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
    types += u';';
    for (size_t at = 0, end; (end = types.find(u';', at)) != std::u16string::npos; at = end + 1) {
        const std::u16string type = types.substr(at, end - at);
        if (!type.empty() && lstrcmpiW(WideStr(type), extension) == 0) return true;
    }
    return false;
}

// Runs the shell's verb on a file that does not run as a program; false with the reason.
bool ShellVerb(const std::string& path, const WCHAR* verb, int show, const char* logFormat, std::string* why) {
    const std::u16string wide = Wide(path);
    if (RunsAsProgram(wide)) {
        *why = "The file is of a type that runs as a program.";
        return false;
    }
    const INT_PTR result = INT_PTR(ShellExecuteW(nullptr, verb, WideStr(wide), nullptr, nullptr, show));
    if (result > 32) return true;
    LogPrint(LOG_ERROR, logFormat, int(result), int(GetLastError()), path.c_str());
    *why = "The system could not hand it to a program.";
    return false;
}

}  // namespace

ZipEntryKind ReparsePointKind(uint32_t tag, bool folder) {
    // A name surrogate (bit 29) names another file or folder; tag 0 is none the system gave.
    if (tag == 0 || (tag & 0x20000000u)) return ZipEntryKind::Other;
    return folder ? ZipEntryKind::Folder : ZipEntryKind::File;
}

bool TransferOpenFile(const std::string& path, std::string* why) {
    return ShellVerb(path, L"open", SW_SHOWNORMAL, "ShellExecuteU() failed with errors  %d %d to open = %s\n", why);
}

bool TransferShellPrint(const std::string& path, std::string* why) {
    return ShellVerb(path, L"print", SW_HIDE, "ShellExecuteU() failed with errors %d %d to print = %s\n", why);
}

ZipFileSystem& TransferFileSystem() {
    static Win32Files files;
    return files;
}
