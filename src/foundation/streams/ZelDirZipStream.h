// A local folder read as the bytes of a zip archive made on the fly (a DirToZipStream), so that a
// folder upload is an ordinary stream read. Portable; one thread reads it; the progress function
// runs inside read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/streams/ZelInputStream.h"
#include "foundation/streams/ZipStreams.h"

class ZelDirZipStream : public ZelInputStream {
public:
    // Entry name, entry size, bytes of it done, status (0 running, 1 ended, 2 failed).
    using Progress = std::function<void(const std::string& name, uint64_t total, uint64_t done, uint32_t status)>;

    // Opens `folder` through `files` (borrowed; it outlives the stream); throws LibraryException
    // code 13 with the path as its message when the folder cannot be listed.
    ZelDirZipStream(ZipFileSystem* files, const std::string& folder);
    ~ZelDirZipStream() override;

    // Bytes of the archive; 0 at its end; negative on an error (the zip streams' codes).
    int32_t read(void* buffer, uint32_t count) override;
    // Reads and drops up to `count` bytes; fewer only at the end or on an error.
    uint32_t skip(uint32_t count) override;
    bool waitReadable(int32_t) override { return false; }
    void waitReadable() override {}

    void setProgress(Progress progress) { progress_ = std::move(progress); }
    // The first failure of a file read while the archive was made (0: none); that entry ends short.
    int32_t error() const { return zip_ ? zip_->error() : 0; }

private:
    static void OnProgress(void* user, const char* name, uint64_t size, uint64_t done, int32_t status);

    std::unique_ptr<DirToZipStream> zip_;
    Progress progress_;
};
