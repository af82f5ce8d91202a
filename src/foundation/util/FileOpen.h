// File access by UTF-8 path from portable code. The Win32 side installs its own functions (which
// understand Win32 paths) at start; until then the C library's are used.
// Portable.
#pragma once

#include <sys/stat.h>

#include <cstdio>

typedef FILE* (*FileOpenFn)(const char* path, const char* mode);
// Renames a file, replacing the target; 0 on success.
typedef int (*FileRenameFn)(const char* from, const char* to);
// The status of a file (whether or not it can be opened); 0 on success.
typedef int (*FileStatFn)(const char* path, struct stat* status);

FILE* FileOpenUtf8(const char* path, const char* mode);
int FileRenameUtf8(const char* from, const char* to);
int FileStatUtf8(const char* path, struct stat* status);
void SetFileOpener(FileOpenFn opener);
void SetFileRenamer(FileRenameFn renamer);
void SetFileStatter(FileStatFn statter);
