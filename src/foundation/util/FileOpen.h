// Opening files by UTF-8 path from portable code. The Win32 side installs its own opener (which
// understands Win32 paths) at start; until then the C library's fopen is used.
// Portable.
#pragma once

#include <cstdio>

typedef FILE* (*FileOpenFn)(const char* path, const char* mode);

FILE* FileOpenUtf8(const char* path, const char* mode);
void SetFileOpener(FileOpenFn opener);
