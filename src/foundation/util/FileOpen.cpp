#include "foundation/util/FileOpen.h"

#include <atomic>

namespace {
std::atomic<FileOpenFn> g_opener{nullptr};
}

FILE* FileOpenUtf8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    FileOpenFn opener = g_opener.load(std::memory_order_acquire);
    return opener ? opener(path, mode) : fopen(path, mode);
}

void SetFileOpener(FileOpenFn opener) { g_opener.store(opener, std::memory_order_release); }
