// The process-wide settings store: one JSON object of named settings (keys compared without
// regard to case), filled from the server's document and the local files "settings.jcfg" and
// "globalSettings.jcfg" (the first source to define a key wins), plus the per-server window-state
// document.
//
// The store may be read from any thread while the session replaces it: readers take a reference
// to the current document, which stays valid and unchanged while they hold it; every change
// builds a new document and swaps it in.
// Portable; the header names cJSON only by a forward declaration, so Win32 files can include it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct cJSON;

// A held reference to a settings document (null when there is none).
using SettingsDocument = std::shared_ptr<const cJSON>;

// The current store.
SettingsDocument SettingsStore();
// Makes doc (owned from now on; null removes the store) the store.
void SettingsStoreReplace(cJSON* doc);
// Parses a JSON object text and makes it the store; false (store unchanged) when it is not one.
bool SettingsStoreReplaceJson(const char* text, size_t length);
// Applies change to a copy of the store (an empty object when there is none) and swaps it in.
// Changes are serialised.
void SettingsStoreUpdate(const std::function<void(cJSON* store)>& change);
// Removes a key from the store only (no file is written).
void SettingsStoreDeleteKey(const char* key);
// Start-up and connection set-up: doc (owned; null for an empty object) is filled with the keys of
// "settings.jcfg" and then "globalSettings.jcfg" that it lacks and becomes the store.
void SettingsStoreLoad(cJSON* doc);

// Integer value of a setting: numbers (truncated, held in 32 bits), false/true as 0/1, strings by
// their leading decimal number (0 when none); the default for a missing store or key, null,
// arrays and objects.
int32_t SettingsGetInt(const char* key, int32_t def);
int32_t SettingsGetInt(const cJSON* object, const char* key, int32_t def);
// Text of a string setting, else the default. The store form returns a copy; the object form
// returns text owned by the object.
std::string SettingsGetString(const char* key, const char* def);
const char* SettingsGetString(const cJSON* object, const char* key, const char* def);

// Replaces key in object: deletes the first member matching without regard to case, then adds
// item at the end.
void SettingsReplaceItem(cJSON* object, const char* key, cJSON* item);

// --- local files ---------------------------------------------------------------------------------
enum SettingsFile : int { SETTINGS_USER = 0, SETTINGS_GLOBAL = 1 };

// The folder of "settings.jcfg" (set at start-up; "." until then).
void SetSettingsDirectory(const char* dir);
std::string SettingsDirectory();
// Path of "settings.jcfg" or "globalSettings.jcfg".
std::string SettingsFilePath(int which);
// Reads one file and merges the keys the store lacks into store (a document not yet published).
// Returns the file's new empty document when the file was missing or unparsable (owned by this
// module; for callers' information only), null after a merge.
const cJSON* LoadSettingsFile(cJSON* store, int which);
// Writes the file's document. Returns the result of closing the file (-1 when it could not be
// opened or is kept aside).
int SaveSettingsFile(int which);

// Setters of values the user changes: store and file document, then the file is saved.
void SettingsSetInt(const char* key, uint32_t value);
int SettingsSetXdmcpHost(const char* host);
int SettingsSetStringArray(const char* key, const char* const* texts, int count);
int SettingsSetIntArray(const char* key, const int32_t* values, int count);
void SettingsSetGlobalString(const char* key, const char* text);
// An array of strings under `key` in the store and the global settings file, which is saved.
void SettingsSetGlobalStringArray(const char* key, const std::vector<std::string>& texts);

// --- window state ------------------------------------------------------------------------------
// The session's server name and display number; they name the window-state file.
void SetSessionServerName(const char* serverName, int32_t displayNumber);
// The window-state file name: the server name made safe as one file name, the display number,
// ".jcfg". It never holds a path separator, a drive colon or "..".
std::string WindowStateFileName(const char* serverName, int32_t displayNumber);
std::string WindowStateFilePath();
void LoadWindowState();
void SaveWindowState();
// Integer arrays in the window-state document (numbers and booleans count by their value).
// Replacing creates the document when needed and saves it.
void WindowStateSetIntArray(const char* key, const int64_t* values, size_t count);
// False when the key is missing or not an array.
bool WindowStateGetIntArray(const char* key, std::vector<int64_t>* values);
void WindowStateDeleteKey(const char* key);

// Drops all documents and paths (tests).
void SettingsResetForTest();
