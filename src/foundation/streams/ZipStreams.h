// Zip archives made and taken apart on the fly, never as a file on disk: ZipToDirStream writes the
// entries of an archive into a folder as its bytes arrive, DirToZipStream delivers a folder tree as
// the bytes of an archive, read by read. Entries are stored, deflated or Zstandard (method 93),
// with data descriptors and zip64 sizes; neither stream seeks. The central directory is not
// written: a DirToZipStream archive ends with an end record that lists no entries.
// Portable; one thread drives a stream at a time; the progress callback runs inside a write/read,
// once as each file entry starts and once at the end of every write/read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/ZipFileSystem.h"

class ZipToDirStream {
public:
    explicit ZipToDirStream(ZipFileSystem* files);
    ~ZipToDirStream();
    ZipToDirStream(const ZipToDirStream&) = delete;
    ZipToDirStream& operator=(const ZipToDirStream&) = delete;

    // Opens on an existing folder: 0, kZipBadParameter (no path, or already open), kZipOpenError
    // (not a folder; it is not created).
    int32_t open(const std::string& folder);
    // Takes the next bytes of the archive, all of them: count, or the error recorded (now or
    // before), kZipEndOfStream once the central directory began, kZipOpenError when not open.
    // An entry's name is resolved inside the folder (ZipEntryNameSafe); one with a drive, ":" or a
    // device name, or whose path passes a link, is refused (kZipRefusedName); a stored entry's or
    // a deflate entry's data that ends short of its size fails (kZipFormatError), never waits.
    int32_t write(const void* bytes, int64_t count);
    // Finishes: the recorded error (0). Does nothing during a write (from the progress callback).
    int32_t close();
    int32_t error() const { return error_; }
    bool ended() const { return state_ == kEnded; }

    void setProgress(ZipProgress callback, void* user) {
        progress_ = callback;
        progressUser_ = user;
    }

private:
    enum State { kHeader, kStored, kDeflate, kZstd, kDescriptor, kEnded };
    struct Entry;

    // Each step takes what it can from data[0, length) and returns the bytes consumed; false in
    // `more` when it needs more input than there is.
    size_t step(const uint8_t* data, size_t length, bool* more);
    size_t readHeader(const uint8_t* data, size_t length, bool* more);
    size_t readDescriptor(const uint8_t* data, size_t length, bool* more);
    size_t inflateSome(const uint8_t* data, size_t length);
    size_t zstdSome(const uint8_t* data, size_t length);
    void startEntry();
    void writeOut(const uint8_t* bytes, size_t count);
    void endEntry();
    void fail(int32_t code);
    void closeFile();

    ZipFileSystem* files_;
    std::string base_;  // ends in "/"
    bool open_ = false;
    bool inWrite_ = false;
    int32_t error_ = 0;
    State state_ = kHeader;
    std::unique_ptr<Entry> entry_;
    std::unique_ptr<ZipFile> file_;
    void* inflater_ = nullptr;  // z_stream
    void* zstd_ = nullptr;      // ZSTD_DCtx
    uint32_t crc_ = 0;
    uint64_t written_ = 0;
    std::vector<uint8_t> carry_;   // input kept from earlier writes
    std::vector<uint8_t> output_;  // decompression buffer
    ZipProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
};

class DirToZipStream {
public:
    explicit DirToZipStream(ZipFileSystem* files);
    ~DirToZipStream();
    DirToZipStream(const DirToZipStream&) = delete;
    DirToZipStream& operator=(const DirToZipStream&) = delete;

    // Opens on a folder that can be listed: 0, kZipBadParameter, kZipOpenError.
    int32_t open(const std::string& folder);
    // The next bytes of the archive: count until the end is reached, then what is left;
    // kZipEndOfStream when nothing is left, kZipBadParameter, kZipOpenError when not open.
    // Links and other non-files are left out, and so is a file that cannot be opened; a file that
    // fails while being read ends its entry where it failed and is recorded in error(). Each entry
    // carries the modification, access and creation times the file system gives (NTFS extra field).
    int64_t read(void* buffer, int64_t count);
    // Bytes of the archive produced so far.
    uint64_t tell() const { return total_; }
    int32_t close();
    int32_t error() const { return error_; }

    void setProgress(ZipProgress callback, void* user) {
        progress_ = callback;
        progressUser_ = user;
    }

private:
    struct Level {
        std::string path;  // ends in "/"
        std::vector<ZipDirEntry> entries;
        size_t next = 0;
    };
    // Produces more archive bytes into pending_; false once the archive has ended.
    bool produce();
    void startFile(const std::string& path, const std::string& name, const ZipDirEntry& entry);
    void copyFile();
    void finishFile();
    void emit(const void* bytes, size_t count);
    void writeEnd();

    ZipFileSystem* files_;
    std::string base_;
    bool open_ = false;
    bool ended_ = false;
    bool inRead_ = false;
    int32_t error_ = 0;
    std::vector<Level> stack_;
    std::unique_ptr<ZipFile> file_;
    std::string name_;  // the current entry
    bool zip64_ = false;
    uint64_t fileSize_ = 0, fileCopied_ = 0, compressed_ = 0;
    uint32_t crc_ = 0;
    void* deflater_ = nullptr;  // z_stream
    std::vector<uint8_t> pending_;
    size_t pendingStart_ = 0;
    std::vector<uint8_t> chunk_, deflated_;
    uint64_t total_ = 0;
    ZipProgress progress_ = nullptr;
    void* progressUser_ = nullptr;
};

// An entry name resolved inside the target folder into `resolved` ("/" between components): runs
// of separators and "." components are dropped, and ".." takes back the component before it (at
// the start there is none), so no name reaches above the folder (../../x is x, a/b/../c is a/c).
// False for an empty name and one with a component holding ":" (drive, stream), a control
// character or a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension).
bool ZipEntryNameSafe(const std::string& name, std::string* resolved);
