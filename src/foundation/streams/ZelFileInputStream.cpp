/*
 * Reads a local file through the C library; once the file is closed, reads and skips give 0
 * instead of touching the old handle.
 */
#include "foundation/streams/ZelFileInputStream.h"

#include "foundation/util/FileOpen.h"
#include "foundation/util/LibraryException.h"

ZelFileInputStream::ZelFileInputStream(const char* path, bool binary) {
    file_ = FileOpenUtf8(path, binary ? "rb" : "r");
    if (!file_) throw new LibraryException(LibraryException::StreamEnded, path ? path : "", __FILE__, __LINE__);
}

ZelFileInputStream::~ZelFileInputStream() { close(); }

int32_t ZelFileInputStream::read(void* buffer, uint32_t count) {
    if (!file_) return 0;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    return int32_t(fread(buffer, 1, count, file_));
}

uint32_t ZelFileInputStream::skip(uint32_t count) {
    // Skipping reads the bytes instead of seeking, because a seek can pass the end of the file and
    // the result must count only bytes that were there.
    unsigned char scratch[256];
    uint32_t done = 0;
    while (done < count) {
        uint32_t piece = count - done < sizeof scratch ? count - done : uint32_t(sizeof scratch);
        int32_t got = read(scratch, piece);
        if (got <= 0) break;
        done += uint32_t(got);
    }
    return done;
}

void ZelFileInputStream::close() {
    // The handle is cleared after closing, so the destructor can follow an explicit close.
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
}
