// Reader over a local file. Portable.
#pragma once

#include <cstdio>

#include "foundation/streams/ZelInputStream.h"

class ZelFileInputStream : public ZelInputStream {
public:
    // Opens the file (UTF-8 path) in binary or text mode; code 2 when it cannot be opened.
    explicit ZelFileInputStream(const char* path, bool binary = true);
    ~ZelFileInputStream() override;

    // 0 at the end of the file, never -1.
    int32_t read(void* buffer, uint32_t count) override;
    uint32_t skip(uint32_t count) override;
    bool waitReadable(int32_t seconds) override { return false; }
    // A file is always readable.
    void waitReadable() override {}
    void close() override;

private:
    FILE* file_ = nullptr;
};
