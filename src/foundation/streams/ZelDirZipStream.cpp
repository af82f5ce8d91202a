/*
 * Adapts the zip-making stream to the input stream interface by translating its end code, its
 * progress callback and its failure to open.
 */
#include "foundation/streams/ZelDirZipStream.h"

#include "foundation/util/LibraryException.h"

namespace {

constexpr uint32_t kSkipPiece = 10240;

}  // namespace

ZelDirZipStream::ZelDirZipStream(ZipFileSystem* files, const std::string& folder)
    : zip_(std::make_unique<DirToZipStream>(files)) {
    // On a throw here the destructor does not run; zip_ is released as a member.
    if (zip_->open(folder) != 0)
        throw new LibraryException(LibraryException::FileUnreadable, folder.c_str(), __FILE__, __LINE__);
    zip_->setProgress(OnProgress, this);
}

ZelDirZipStream::~ZelDirZipStream() { zip_->close(); }

void ZelDirZipStream::OnProgress(void* user, const char* name, uint64_t size, uint64_t done, int32_t status) {
    auto* self = static_cast<ZelDirZipStream*>(user);
    if (self->progress_) self->progress_(name ? name : "", size, done, uint32_t(status));
}

int32_t ZelDirZipStream::read(void* buffer, uint32_t count) {
    // The result is a signed 32-bit number, so a larger request is cut to what it can express.
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    const int64_t n = zip_->read(buffer, count);
    return n == kZipEndOfStream ? 0 : int32_t(n);
}

uint32_t ZelDirZipStream::skip(uint32_t count) {
    uint8_t scratch[kSkipPiece];
    uint32_t done = 0;
    // An archive made on the fly cannot be sought in, so skipping has to produce the bytes and
    // drop them.
    while (done < count) {
        const int32_t got = read(scratch, count - done < kSkipPiece ? count - done : kSkipPiece);
        if (got <= 0) break;
        done += uint32_t(got);
    }
    return done;
}
