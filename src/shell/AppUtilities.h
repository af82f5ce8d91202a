// Small process-wide utilities of the shell: folders, the user's registry values, a window to the
// front. Neutral header; DirectoryPrefixes is portable, the rest Win32. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The folders `createDirectories` makes for a "\"-separated path, in order: with at least two "\",
// each prefix that ends just before the second, third, ... "\" (the part before the first one,
// normally a drive, never alone), then the whole path.
std::vector<std::string> DirectoryPrefixes(const std::string& path);
// Creates every missing folder of the path; failures (a folder exists, no right) are ignored.
void createDirectories(const std::string& path);
// The user's Documents folder (else the current directory, else "."), created when missing.
std::string getDocumentsFolder();
// The start directory (the current one, created when missing) and the documents folder into the
// launch state.
void initPaths();
// A string value under HKEY_CURRENT_USER; empty when the key or the value is missing.
std::string readRegistryString(const char* key, const char* name);
// A REG_DWORD value, or a REG_SZ value of at most 32 bytes read as a decimal number, under
// HKEY_CURRENT_USER; false when missing or of another type.
bool readRegistryDword(const char* key, const char* name, uint32_t* result);
// Brings a window to the foreground: a one-pixel relative mouse move (which lets this process take
// the foreground), restore, then foreground, focus and top with the window's thread's input
// attached for the moment.
void bringWindowToFront(void* window);
