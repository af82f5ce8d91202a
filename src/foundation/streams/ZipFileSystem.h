// What the zip streams ask of the file system, behind a small interface: the program's Win32 side
// and the memory file system of the tests. Paths are UTF-8 with "/" between components; the
// streams only ever hand in paths below the folder they were opened on.
// Neutral header. One stream uses one file system from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One open file. Destroying it closes it.
class ZipFile {
public:
    virtual ~ZipFile() = default;
    // Bytes read (0 at the end), -1 on a read error.
    virtual int64_t read(void* buffer, size_t count) = 0;
    // False when not every byte was written.
    virtual bool write(const void* bytes, size_t count) = 0;
    // False when the file could not be closed cleanly (data not written out).
    virtual bool close() = 0;
};

enum class ZipEntryKind : uint8_t {
    File,
    Folder,
    Other,  // a link, junction, mount point or device: never followed, never written through
};

struct ZipDirEntry {
    std::string name;  // one component
    ZipEntryKind kind = ZipEntryKind::Other;
    uint64_t size = 0;
    uint32_t dosTime = 0;  // modification time in the zip's DOS form (date << 16 | time)
    // Modification, access and creation times as FILETIMEs (100 ns since 1601; 0 when unknown).
    uint64_t writeTime = 0, accessTime = 0, creationTime = 0;
};

class ZipFileSystem {
public:
    virtual ~ZipFileSystem() = default;
    // What `path` is (Other also when it does not exist: see exists).
    virtual ZipEntryKind kind(const std::string& path) = 0;
    virtual bool exists(const std::string& path) = 0;
    // Makes one folder whose parent exists; true when it exists as a real folder afterwards.
    virtual bool makeFolder(const std::string& path) = 0;
    // Creates or replaces a plain file for writing; null when that fails or `path` is not a plain
    // file (a link is never written through).
    virtual std::unique_ptr<ZipFile> create(const std::string& path) = 0;
    virtual std::unique_ptr<ZipFile> openRead(const std::string& path) = 0;
    // A plain file's size (0 when it is none).
    virtual uint64_t size(const std::string& path) = 0;
    // Deletes a plain file (never a link or a folder); true when it is gone.
    virtual bool remove(const std::string& path) = 0;
    // Deletes an empty real folder (never a link); true when it is gone.
    virtual bool removeFolder(const std::string& path) = 0;
    // The entries of a folder ("." and ".." left out); false when it cannot be listed.
    virtual bool list(const std::string& folder, std::vector<ZipDirEntry>* entries) = 0;
    // The system's error number of the last makeFolder, create, openRead, remove, removeFolder or
    // list that failed (0 after one that succeeded, or failed for no system reason, such as a link
    // refused), and the system's text of an error number ("" when it has none).
    virtual uint32_t lastError() { return 0; }
    virtual std::string errorText(uint32_t) { return std::string(); }
};

// Error codes of the zip streams (the zip library's numbers).
enum : int32_t {
    kZipStreamError = -1,
    kZipZstdError = -2,
    kZipNoMemory = -4,
    kZipEndOfStream = -101,
    kZipBadParameter = -102,
    kZipFormatError = -103,
    kZipInternalError = -104,
    kZipCrcError = -105,
    kZipUnsupportedMethod = -109,
    kZipOpenError = -111,
    // An entry whose name would leave the target folder or names a device: refused.
    kZipRefusedName = -112,
};

// Progress of a stream: entry name, entry size, bytes done, status (0 running, 1 ended, 2 failed).
using ZipProgress = void (*)(void* user, const char* name, uint64_t size, uint64_t done, int32_t status);
