// Win32: the file system of the drive service.
#define NOMINMAX
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

#include <string>

#include "devices/DriveFileSystem.h"
#include "foundation/util/Utf8.h"
#include "platform/HostLink.h"

namespace {

// Taking the call itself as the argument means the error is read while temporaries such as the
// path string still live, before their destructors could change it.
uint32_t Result(BOOL ok) { return ok ? 0 : GetLastError(); }

// The system's separators: the listing splits its pattern at the last backslash.
std::u16string Native(std::u16string path) {
    // Works on its own copy, so the caller's string stays as it was: "C:/share/a.txt" comes back
    // as "C:\share\a.txt".
    for (char16_t& c : path)
        if (c == u'/') c = u'\\';
    return path;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 0x100000002.
uint64_t Time(const FILETIME& time) { return uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime; }

// The inverse of Time: the cast to DWORD keeps the low 32 bits, the shift brings down the high
// ones.
FILETIME FileTime(uint64_t value) {
    FILETIME time;
    time.dwLowDateTime = DWORD(value);
    time.dwHighDateTime = DWORD(value >> 32);
    return time;
}

// Asks by path, so no handle is needed; on failure info is left untouched.
uint32_t Query(const std::u16string& path, DriveFileInfo* info) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(WideStr(Native(path)), GetFileExInfoStandard, &data)) return GetLastError();
    info->attributes = data.dwFileAttributes;
    info->creationTime = Time(data.ftCreationTime);
    info->accessTime = Time(data.ftLastAccessTime);
    info->writeTime = Time(data.ftLastWriteTime);
    info->size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return 0;
}

// Wine's name of the path on the host, or an empty string when there is none. Callers pass a path
// that has already gone through Native.
std::string HostPath(const std::u16string& path) {
    char* host = wine_get_unix_file_name(WideStr(path));
    if (!host) return std::string();
    std::string copy = host;
    // Wine allocates the name on the process heap and leaves it to the caller, so it is copied
    // first and then freed there.
    HeapFree(GetProcessHeap(), 0, host);
    return copy;
}

uint32_t Open(const std::u16string& path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
              void** handle) {
    // Wine would make a dangling link's target, wherever it lies.
    const bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    // This has to come before CreateFileW, which would already have made the target. Opening or
    // truncating an existing file creates nothing, so those dispositions skip the test.
    if (creates && IsDanglingHostLink(HostPath(Native(path)).c_str())) return ERROR_ACCESS_DENIED;
    HANDLE file = CreateFileW(WideStr(Native(path)), access, share, nullptr, disposition, flags, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null; *handle is written only on
    // success.
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    *handle = file;
    return 0;
}

void Close(void* handle) { CloseHandle(handle); }

std::u16string FinalPath(void* handle) { return FinalPathOfHandle(handle); }

uint32_t CreateDirectory_(const std::u16string& path) {
    return Result(CreateDirectoryW(WideStr(Native(path)), nullptr));
}

// Sets the handle's one file position, counted from the start. Read, Write and SetEnd each rely on
// it staying put until their next call, so uses of the same handle must not overlap.
uint32_t Seek(void* handle, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    return Result(SetFilePointerEx(handle, at, nullptr, FILE_BEGIN));
}

uint32_t Read(void* handle, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (const uint32_t error = Seek(handle, offset)) return error;
    DWORD read = 0;
    // At or past the end of a file ReadFile succeeds with no bytes, so the caller sees 0 as the
    // result and 0 in *done.
    if (!ReadFile(handle, buffer, length, &read, nullptr)) return GetLastError();
    *done = read;
    return 0;
}

uint32_t Write(void* handle, uint64_t offset, const uint8_t* data, uint32_t length) {
    if (const uint32_t error = Seek(handle, offset)) return error;
    // Goes on after a partial write: if 4 of 10 bytes were taken, data moves on by 4 and 6 remain.
    // A length of 0 only seeks.
    while (length) {
        DWORD written = 0;
        if (!WriteFile(handle, data, length, &written, nullptr)) return GetLastError();
        // Without this, a write that succeeds but takes nothing would loop forever.
        if (written == 0) return ERROR_WRITE_FAULT;
        data += written;
        length -= written;
    }
    return 0;
}

uint32_t SetAttributes(const std::u16string& path, uint32_t attributes) {
    return Result(SetFileAttributesW(WideStr(Native(path)), attributes));
}

uint32_t SetTimes(void* handle, uint64_t creation, uint64_t access, uint64_t write) {
    const FILETIME c = FileTime(creation), a = FileTime(access), w = FileTime(write);
    // SetFileTime leaves a time alone when its pointer is null, which is how a 0 comes to mean
    // "unchanged".
    return Result(SetFileTime(handle, creation ? &c : nullptr, access ? &a : nullptr, write ? &w : nullptr));
}

uint32_t SetEnd(void* handle, uint64_t size) {
    // SetEndOfFile cuts or extends at the current position, so the seek must come first. Size 40
    // on a 100-byte file drops the last 60 bytes.
    if (const uint32_t error = Seek(handle, size)) return error;
    return Result(SetEndOfFile(handle));
}

uint32_t Move(const std::u16string& from, const std::u16string& to, bool replace) {
    return Result(MoveFileExW(WideStr(Native(from)), WideStr(Native(to)),
                              MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0)));
}

// A link on the host is removed itself: Wine's calls would remove what it leads to. 1 removed,
// 0 not a link, -1 failed.
int RemoveLink(const std::u16string& path) {
    const std::string host = HostPath(path);
    // No host name counts as "not a link", so the callers go on to the ordinary Windows call.
    return host.empty() ? 0 : RemoveHostLink(host.c_str());
}

uint32_t DeleteFile_(const std::u16string& path) {
    const std::u16string native = Native(path);
    // Both 1 and -1 end here. A failed removal must not fall through to DeleteFileW, which would
    // act on the link's target.
    if (const int link = RemoveLink(native)) return link > 0 ? 0 : ERROR_ACCESS_DENIED;
    return Result(DeleteFileW(WideStr(native)));
}

uint32_t RemoveDirectory_(const std::u16string& path) {
    const std::u16string native = Native(path);
    // Same order as in DeleteFile_: a link to a folder is dealt with before RemoveDirectoryW can
    // follow it.
    if (const int link = RemoveLink(native)) return link > 0 ? 0 : ERROR_ACCESS_DENIED;
    return Result(RemoveDirectoryW(WideStr(native)));
}

// A listing over a handle of our own: the system's FindFirstFile opens the folder without
// sharing deletion, so it fails on a folder the drive holds open with delete access.
struct Search {
    // Starts out invalid so that FindClose_ can also clean up a search whose folder never opened.
    HANDLE folder = INVALID_HANDLE_VALUE;
    std::u16string mask;
    bool first = true;
};

// Fetches one entry per call; the position in the listing is kept with the folder handle.
// FindFirst uses it for the first entry too.
uint32_t FindNext(void* search_, DriveFindEntry* entry) {
    auto* search = static_cast<Search*>(search_);
    // The record holds 64-bit fields, hence the alignment; the extra room is for a name of
    // MAX_PATH UTF-16 units.
    alignas(8) uint8_t buffer[sizeof(FILE_BOTH_DIRECTORY_INFORMATION) + 2 * MAX_PATH];
    UNICODE_STRING mask;
    mask.Buffer = reinterpret_cast<PWSTR>(search->mask.data());
    // UNICODE_STRING counts bytes, not characters: "*.txt" has length 10.
    mask.Length = mask.MaximumLength = USHORT(search->mask.size() * 2);
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtQueryDirectoryFile(search->folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                                 FileBothDirectoryInformation, TRUE, search->first ? &mask : nullptr,
                                                 search->first);
    // Kept before the flag is cleared, because the choice of error below still depends on it.
    const bool first = search->first;
    search->first = false;
    // Nothing on the first call means no match at all; later it is the normal end of the listing.
    // The two get different errors, as with the system's own find calls.
    if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE)
        return first ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES;
    if (status != STATUS_SUCCESS) return RtlNtStatusToDosError(status);
    const auto* info = reinterpret_cast<const FILE_BOTH_DIRECTORY_INFORMATION*>(buffer);
    entry->attributes = info->FileAttributes;
    entry->creationTime = uint64_t(info->CreationTime.QuadPart);
    entry->accessTime = uint64_t(info->LastAccessTime.QuadPart);
    entry->writeTime = uint64_t(info->LastWriteTime.QuadPart);
    entry->size = uint64_t(info->EndOfFile.QuadPart);
    // The name has no terminator and its length is in bytes, so 10 bytes make 5 characters.
    entry->name.assign(reinterpret_cast<const char16_t*>(info->FileName), info->FileNameLength / 2);
    return 0;
}

void FindClose_(void* search_) {
    auto* search = static_cast<Search*>(search_);
    if (search->folder != INVALID_HANDLE_VALUE) CloseHandle(search->folder);
    delete search;
}

uint32_t FindFirst(const std::u16string& pattern, DriveFindEntry* entry, void** search_) {
    const std::u16string native = Native(pattern);
    const size_t slash = native.rfind(u'\\');
    // Both a folder and a mask are needed: "C:\share\*.txt" splits into "C:\share" and "*.txt",
    // while a pattern without a backslash or ending in one is refused.
    if (slash == std::u16string::npos || slash + 1 == native.size()) return ERROR_INVALID_PARAMETER;
    auto* search = new Search;
    search->mask = native.substr(slash + 1);
    // Backup semantics are what lets CreateFileW open a folder. Without the overlapped flag the
    // handle is synchronous, so FindNext's query is complete when it returns.
    search->folder = CreateFileW(WideStr(native.substr(0, slash)), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const uint32_t error = search->folder == INVALID_HANDLE_VALUE ? GetLastError() : FindNext(search, entry);
    // Covers a folder that did not open as well as a mask without matches. The search is freed
    // here and *search_ stays unset, so the caller has nothing to close.
    if (error) {
        FindClose_(search);
        return error;
    }
    *search_ = search;
    return 0;
}

uint32_t DiskSpace(const std::u16string& path, uint32_t figures[4]) {
    DWORD sectors = 0, bytes = 0, freeClusters = 0, total = 0;
    if (!GetDiskFreeSpaceW(WideStr(Native(path)), &sectors, &bytes, &freeClusters, &total)) return GetLastError();
    // Free bytes are the product of the first three: 8 sectors of 512 bytes with 1000 free
    // clusters make 4,096,000.
    figures[0] = sectors, figures[1] = bytes, figures[2] = freeClusters, figures[3] = total;
    return 0;
}

std::string ErrorText(uint32_t error) {
    WCHAR text[512];
    // Inserts are ignored because no arguments are passed for placeholders in the text. An unknown
    // number returns 0, which ends as an empty string.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    return WideToUtf8(text, n);
}

}  // namespace

// Sets each member of the hooks, so none is left null to fail with error 50; a member added to the
// struct needs its line here too.
void InstallDriveFileSystemWin32() {
    DriveFileSystemHooks hooks;
    hooks.query = Query;
    hooks.open = Open;
    hooks.close = Close;
    hooks.finalPath = FinalPath;
    hooks.createDirectory = CreateDirectory_;
    hooks.read = Read;
    hooks.write = Write;
    hooks.setAttributes = SetAttributes;
    hooks.setTimes = SetTimes;
    hooks.setEnd = SetEnd;
    hooks.move = Move;
    hooks.deleteFile = DeleteFile_;
    hooks.removeDirectory = RemoveDirectory_;
    hooks.findFirst = FindFirst;
    hooks.findNext = FindNext;
    hooks.findClose = FindClose_;
    hooks.diskSpace = DiskSpace;
    hooks.errorText = ErrorText;
    SetDriveFileSystemHooks(hooks);
}
