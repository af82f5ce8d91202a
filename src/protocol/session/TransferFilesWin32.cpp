// Win32: the file system of file transfers and the zip streams. Reparse points (links, junctions,
// mount points) are reported as Other and never opened, written or walked through.
#define NOMINMAX
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/ZipFileSystem.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/FileTransfer.h"

namespace {

std::u16string Wide(const std::string& path) {
    std::u16string wide = Utf8ToWide(path);
    for (char16_t& c : wide)
        if (c == u'/') c = u'\\';
    return wide;
}

ZipEntryKind KindOf(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return ZipEntryKind::Other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ZipEntryKind::Folder : ZipEntryKind::File;
}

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

// A handle opened on the name itself, never through a reparse point; null when it is one.
HANDLE OpenPlain(const std::string& path, DWORD access, DWORD disposition) {
    const std::u16string wide = Wide(path);
    HANDLE h = CreateFileW(WideStr(wide), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

class Win32Files : public ZipFileSystem {
public:
    ZipEntryKind kind(const std::string& path) override { return KindOf(GetFileAttributesW(WideStr(Wide(path)))); }
    bool exists(const std::string& path) override {
        return GetFileAttributesW(WideStr(Wide(path))) != INVALID_FILE_ATTRIBUTES;
    }
    bool makeFolder(const std::string& path) override {
        CreateDirectoryW(WideStr(Wide(path)), nullptr);
        return kind(path) == ZipEntryKind::Folder;
    }
    std::unique_ptr<ZipFile> create(const std::string& path) override {
        if (exists(path) && kind(path) != ZipEntryKind::File) return nullptr;
        HANDLE h = OpenPlain(path, GENERIC_WRITE, CREATE_ALWAYS);
        return h == INVALID_HANDLE_VALUE ? nullptr : std::make_unique<Win32File>(h);
    }
    std::unique_ptr<ZipFile> openRead(const std::string& path) override {
        if (kind(path) != ZipEntryKind::File) return nullptr;
        HANDLE h = OpenPlain(path, GENERIC_READ, OPEN_EXISTING);
        return h == INVALID_HANDLE_VALUE ? nullptr : std::make_unique<Win32File>(h);
    }
    uint64_t size(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(WideStr(Wide(path)), GetFileExInfoStandard, &data) ||
            KindOf(data.dwFileAttributes) != ZipEntryKind::File)
            return 0;
        return uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    }
    bool remove(const std::string& path) override {
        return kind(path) == ZipEntryKind::File && DeleteFileW(WideStr(Wide(path)));
    }
    bool list(const std::string& folder, std::vector<ZipDirEntry>* entries) override {
        entries->clear();
        std::string pattern = folder;
        if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
        pattern += '*';
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(WideStr(Wide(pattern)), &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        do {
            const std::string name = WideToUtf8(reinterpret_cast<const char16_t*>(found.cFileName),
                                                size_t(lstrlenW(found.cFileName)));
            if (name == "." || name == "..") continue;
            ZipDirEntry entry;
            entry.name = name;
            entry.kind = KindOf(found.dwFileAttributes);
            entry.size = uint64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
            entry.dosTime = DosTime(found.ftLastWriteTime);
            entries->push_back(entry);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return true;
    }
};

}  // namespace

ZipFileSystem& TransferFileSystem() {
    static Win32Files files;
    return files;
}
