// The C runtime's wide-character file, directory and environment calls (_wfsopen, _wgetcwd, ...).
// A winelib program runs on the host's C library, which lacks them; these give the same
// calls and results on top of Win32 paths and the Win32 environment.
// Win32 world.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#ifndef _SH_DENYNO
#define _SH_DENYNO 0x40
#endif

FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int shflag);
int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);
wchar_t* _wgetcwd(wchar_t* buffer, int size);
int _wchdir(const wchar_t* path);
// Status of a Win32 path; the record is the host's stat record.
int _wstat(const wchar_t* path, struct stat* st);
// Wide environment lookup. The result points into a per-thread copy that the next call on the
// same thread replaces.
const wchar_t* _wgetenv(const wchar_t* name);
// Sets "NAME=value" in the wide environment and its ANSI copy (empty value removes it).
int _wputenv(const wchar_t* assignment);

// Host path of a Win32 path (relative paths are taken from the Win32 current folder); empty
// when it has none.
std::string PlatformUnixPath(const wchar_t* path);
