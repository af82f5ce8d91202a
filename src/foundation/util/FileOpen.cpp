/*
 * Routes open, rename and status calls through replaceable function pointers. Each call refuses
 * null arguments, loads its pointer once and runs the installed function, or the C library's while
 * the pointer is null. Storing null through a setter brings the C library's function back.
 */
#include "foundation/util/FileOpen.h"

#include <atomic>

namespace {
std::atomic<FileOpenFn> g_opener{nullptr};
std::atomic<FileRenameFn> g_renamer{nullptr};
std::atomic<FileStatFn> g_statter{nullptr};
}  // namespace

FILE* FileOpenUtf8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // The local copy keeps the test and the call on the same pointer even if SetFileOpener runs
    // between them.
    FileOpenFn opener = g_opener.load(std::memory_order_acquire);
    return opener ? opener(path, mode) : fopen(path, mode);
}

int FileRenameUtf8(const char* from, const char* to) {
    if (!from || !to) return -1;
    FileRenameFn renamer = g_renamer.load(std::memory_order_acquire);
    return renamer ? renamer(from, to) : rename(from, to);
}

int FileStatUtf8(const char* path, struct stat* status) {
    if (!path || !status) return -1;
    FileStatFn statter = g_statter.load(std::memory_order_acquire);
    return statter ? statter(path, status) : stat(path, status);
}

void SetFileOpener(FileOpenFn opener) { g_opener.store(opener, std::memory_order_release); }
void SetFileRenamer(FileRenameFn renamer) { g_renamer.store(renamer, std::memory_order_release); }
void SetFileStatter(FileStatFn statter) { g_statter.store(statter, std::memory_order_release); }
