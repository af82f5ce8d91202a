/*
 * Keeps the settings as one shared JSON document that is replaced, not edited, so readers work on
 * a snapshot without blocking changes. Beside it, one document per settings file holds what
 * belongs in that file; the setters change both and rewrite the file, so merged values from
 * elsewhere do not leak into it. Window state is a third kind of document, saved per server name
 * and display number. The directory and the session name should be set before anything is loaded,
 * since the paths are built from them at each use.
 */
#include "foundation/util/SettingsStore.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/util/FileOpen.h"
#include "foundation/util/Log.h"

namespace {

// The content of one settings file as it will be written back, kept apart from the merged store.
// It has no destructor, so doc must be deleted by hand.
struct FileDoc {
    cJSON* doc = nullptr;
    bool unparsable = false;  // the file on disk could not be parsed: keep it before rewriting
};

// g_pointerLock guards only the shared pointer; g_changeLock serialises every change of the
// store, the file documents and the paths.
std::mutex g_pointerLock;
// Recursive because the setters hold it while they call SettingsStoreUpdate and SaveSettingsFile,
// which lock it again. Where both locks are needed, this one is taken first.
std::recursive_mutex g_changeLock;
SettingsDocument g_store;
// Indexed by SETTINGS_USER and SETTINGS_GLOBAL.
FileDoc g_files[2];
cJSON* g_windowState = nullptr;
std::string g_directory = ".";
std::string g_serverName;
int32_t g_displayNumber = 0;

void DeleteDocument(const cJSON* doc) { cJSON_Delete(const_cast<cJSON*>(doc)); }

// Takes ownership of doc, which must not be changed afterwards because readers share it. Null
// leaves the store empty. The caller holds g_changeLock.
void Publish(cJSON* doc) {
    SettingsDocument next(doc, DeleteDocument);
    if (!doc) next.reset();
    // Declared outside the block, so a whole document is not freed while readers wait for
    // g_pointerLock.
    SettingsDocument old;
    {
        std::lock_guard<std::mutex> guard(g_pointerLock);
        old = std::move(g_store);
        g_store = std::move(next);
    }
    // old is released here, or by its last reader.
}

bool EndsWithSeparator(const std::string& s) { return !s.empty() && (s.back() == '\\' || s.back() == '/'); }

std::string InDirectory(const std::string& name) {
    std::string path = g_directory;
    // "C:\cfg" gets a separator and "C:\cfg\" does not; an empty directory yields the bare file
    // name.
    if (!path.empty() && !EndsWithSeparator(path)) path += '\\';
    return path + name;
}

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* text) {
    FILE* f = FileOpenUtf8(path.c_str(), "r");
    if (!f) return false;
    text->clear();
    char chunk[16384];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
    fclose(f);
    return true;
}

// Writes the formatted text of doc; the result of closing the file, -1 when it cannot be opened.
int WriteDocument(const std::string& path, const cJSON* doc) {
    FILE* f = FileOpenUtf8(path.c_str(), "w");
    if (!f) return -1;
    char* text = doc ? cJSON_Print(doc) : nullptr;
    if (text) {
        fwrite(text, 1, strlen(text), f);
        cJSON_free(text);
    }
    return fclose(f);
}

// Only an object is accepted, since the content is looked up by key: "[1,2]" is valid JSON but
// gives null. The result belongs to the caller.
cJSON* ParseObject(const char* text, size_t length) {
    cJSON* doc = cJSON_ParseWithLength(text, length);
    if (doc && !cJSON_IsObject(doc)) {
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

cJSON* FileDocument(int which) {
    FileDoc& f = g_files[which];
    // Made on demand, so a setter also works before the file was loaded. The caller holds
    // g_changeLock.
    if (!f.doc) f.doc = cJSON_CreateObject();
    return f.doc;
}

// Cuts towards zero and saturates: 3.9 gives 3, -3.9 gives -3 and 1e10 gives INT32_MAX. The limits
// come before the cast because converting a double outside the range is undefined, and NaN needs
// its own test because it fails both comparisons.
int32_t Clamp32(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

int64_t ClampI64(double v) {
    if (std::isnan(v)) return 0;
    // The literal rounds up to 2^63, which no longer fits in int64_t; hence >= rather than >.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(v);
}

}  // namespace

// --- store -------------------------------------------------------------------------------------

SettingsDocument SettingsStore() {
    // The lock covers only the copying of the pointer. The caller's snapshot stays alive and
    // unchanged when the store is replaced.
    std::lock_guard<std::mutex> guard(g_pointerLock);
    return g_store;
}

// The store takes ownership of doc.
void SettingsStoreReplace(cJSON* doc) {
    std::lock_guard<std::recursive_mutex> change(g_changeLock);
    Publish(doc);
}

bool SettingsStoreReplaceJson(const char* text, size_t length) {
    if (!text) return false;
    cJSON* doc = ParseObject(text, length);
    // Text that cannot be used leaves the current store in place.
    if (!doc) return false;
    SettingsStoreReplace(doc);
    return true;
}

// Copy, change, publish: readers see the old document or the finished new one, never a half-made
// change. The lock is held throughout, so two updates cannot both start from the same document and
// lose one's work. A store update made from inside change is lost, because this copy was taken
// before it and is published after it.
void SettingsStoreUpdate(const std::function<void(cJSON* store)>& change) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    SettingsDocument current = SettingsStore();
    cJSON* copy = current ? cJSON_Duplicate(current.get(), true) : cJSON_CreateObject();
    if (!copy) {
        LogPrint(LOG_ERROR, "Settings: out of memory while changing the settings\n");
        return;
    }
    change(copy);
    Publish(copy);
}

void SettingsStoreDeleteKey(const char* key) {
    if (!key) return;
    SettingsStoreUpdate([key](cJSON* store) { cJSON_DeleteItemFromObject(store, key); });
}

// Takes ownership of doc, whose keys win over both files.
void SettingsStoreLoad(cJSON* doc) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    if (!doc) doc = cJSON_CreateObject();
    if (!doc) return;
    // The order sets the precedence: LoadSettingsFile adds only keys the store lacks, so a key in
    // both files keeps the user's value.
    LoadSettingsFile(doc, SETTINGS_USER);
    LoadSettingsFile(doc, SETTINGS_GLOBAL);
    Publish(doc);
}

int32_t SettingsGetInt(const cJSON* object, const char* key, int32_t def) {
    if (!object || !key) return def;
    // cJSON_GetObjectItem ignores the case of the key.
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (!item) return def;
    if (cJSON_IsFalse(item)) return 0;
    if (cJSON_IsTrue(item)) return 1;
    if (cJSON_IsNumber(item)) return Clamp32(item->valuedouble);
    if (cJSON_IsString(item) && item->valuestring) {
        errno = 0;
        // Reads the leading decimal digits: "12abc" gives 12, and "abc" gives 0 rather than def.
        // Values too large for long long saturate in strtoll and are then limited below.
        long long v = strtoll(item->valuestring, nullptr, 10);
        if (v > INT32_MAX) return INT32_MAX;
        if (v < INT32_MIN) return INT32_MIN;
        return int32_t(v);
    }
    // Null, arrays and objects count as unset.
    return def;
}

int32_t SettingsGetInt(const char* key, int32_t def) {
    // The local snapshot keeps the document alive while it is read.
    SettingsDocument store = SettingsStore();
    return SettingsGetInt(store.get(), key, def);
}

// The result points into object or is def itself, so it must not be used after object is changed
// or deleted.
const char* SettingsGetString(const cJSON* object, const char* key, const char* def) {
    if (!object || !key) return def;
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (cJSON_IsString(item) && item->valuestring) return item->valuestring;
    return def;
}

std::string SettingsGetString(const char* key, const char* def) {
    SettingsDocument store = SettingsStore();
    const char* text = SettingsGetString(store.get(), key, def);
    // Copied before the snapshot goes, since text may point into it.
    return text ? std::string(text) : std::string();
}

// Takes over item and deletes it when there is nowhere to put it. A null item just removes the
// key.
void SettingsReplaceItem(cJSON* object, const char* key, cJSON* item) {
    if (!object || !key) {
        cJSON_Delete(item);
        return;
    }
    // The old member goes first, because adding would append a second one under the same key.
    cJSON_DeleteItemFromObject(object, key);
    if (item) cJSON_AddItemToObject(object, key, item);
}

// --- files -------------------------------------------------------------------------------------

void SetSettingsDirectory(const char* dir) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    g_directory = dir ? dir : ".";
}

std::string SettingsDirectory() {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    return g_directory;
}

std::string SettingsFilePath(int which) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    if (which == SETTINGS_USER) return InDirectory("settings.jcfg");
    std::string parent = g_directory;
    if (EndsWithSeparator(parent)) parent.pop_back();
    while (!parent.empty() && !EndsWithSeparator(parent)) parent.pop_back();
    return parent + "globalSettings.jcfg";
}

// Reads one file into its file document and merges it into store, which may be null to skip the
// merge. Null is returned on success; after a failure the result is the new empty file document,
// which still belongs to g_files.
const cJSON* LoadSettingsFile(cJSON* store, int which) {
    if (which != SETTINGS_USER && which != SETTINGS_GLOBAL) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    FileDoc& file = g_files[which];
    std::string path = SettingsFilePath(which);
    std::string text;
    cJSON* source = nullptr;
    bool opened = ReadWholeFile(path, &text);
    if (opened) {
        source = ParseObject(text.c_str(), text.size());
        if (!source) {
            // Makes SaveSettingsFile move the file aside before it writes.
            file.unparsable = true;
            LogPrint(LOG_WARN, "Settings file %s could not be parsed; it is ignored and will be kept as %s.bad\n",
                     path.c_str(), path.c_str());
        } else {
            file.unparsable = false;
        }
    } else {
        file.unparsable = false;  // gone: nothing left to keep
    }
    // Two copies are needed: the members of source are moved into the store, while the duplicate
    // remains as the file's own content.
    cJSON* fileDoc = source ? cJSON_Duplicate(source, true) : nullptr;
    cJSON_Delete(file.doc);
    file.doc = nullptr;
    if (!source || !fileDoc) {
        cJSON_Delete(source);
        cJSON_Delete(fileDoc);
        file.doc = cJSON_CreateObject();
        return file.doc;
    }
    file.doc = fileDoc;
    if (store) {
        // Detaching the first child makes the next one first, so the loop ends when source is
        // empty.
        while (cJSON* item = source->child) {
            cJSON_DetachItemViaPointer(source, item);
            // A key the store already has wins, and the file's value is dropped from the merge
            // only; it stays in file.doc.
            if (!item->string || cJSON_GetObjectItem(store, item->string))
                cJSON_Delete(item);
            else
                cJSON_AddItemToArray(store, item);  // keeps the member's own key
        }
    }
    cJSON_Delete(source);
    return nullptr;
}

int SaveSettingsFile(int which) {
    if (which != SETTINGS_USER && which != SETTINGS_GLOBAL) return -1;
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    FileDoc& file = g_files[which];
    std::string path = SettingsFilePath(which);
    if (file.unparsable) {
        // Never replace the user's unreadable file by one holding only the keys set since.
        std::string aside = path + ".bad";
        if (FileRenameUtf8(path.c_str(), aside.c_str()) == 0) {
            LogPrint(LOG_WARN, "Settings file %s could not be parsed; kept as %s\n", path.c_str(), aside.c_str());
        } else if (FILE* still = FileOpenUtf8(path.c_str(), "r")) {
            // The rename failed and the file still exists, so writing now would destroy it. The
            // flag stays set and the next save tries again.
            fclose(still);
            LogPrint(LOG_ERROR, "Settings file %s could not be parsed nor moved aside; it is not rewritten\n",
                     path.c_str());
            return -1;
        }
        // Moved aside, or removed meanwhile: the file is written afresh.
        file.unparsable = false;
    }
    // Writes the file's own document, not the merged store.
    return WriteDocument(path, file.doc);
}

namespace {

// Replaces key in the store and in the user document with items made by make, then saves
// "settings.jcfg".
int SetUserSetting(const char* key, const std::function<cJSON*()>& make) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    // make runs once here and once below, because a cJSON item can belong to only one parent.
    SettingsStoreUpdate([&](cJSON* store) { SettingsReplaceItem(store, key, make()); });
    SettingsReplaceItem(FileDocument(SETTINGS_USER), key, make());
    return SaveSettingsFile(SETTINGS_USER);
}

}  // namespace

void SettingsSetInt(const char* key, uint32_t value) {
    if (!key) return;
    // A double holds each uint32_t exactly. SettingsGetInt limits what it returns, so 4000000000
    // reads back as 2147483647.
    SetUserSetting(key, [&] { return cJSON_CreateNumber(double(value)); });
}

int SettingsSetXdmcpHost(const char* host) {
    const char* text = host ? host : "";
    return SetUserSetting("XDMCPUserSelHost", [&] { return cJSON_CreateString(text); });
}

int SettingsSetStringArray(const char* key, const char* const* texts, int count) {
    if (!key) return -1;
    return SetUserSetting(key, [&] {
        cJSON* array = cJSON_CreateArray();
        // Null entries become empty strings, and a count of 0 or less stores an empty array. If
        // the array cannot be made, the null result removes the key.
        for (int i = 0; array && i < count; ++i)
            cJSON_AddItemToArray(array, cJSON_CreateString(texts[i] ? texts[i] : ""));
        return array;
    });
}

int SettingsSetIntArray(const char* key, const int32_t* values, int count) {
    if (!key || !values || count < 0) return -1;
    return SetUserSetting(key, [&] { return cJSON_CreateIntArray(values, count); });
}

void SettingsSetGlobalString(const char* key, const char* text) {
    if (!key) return;
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    const char* value = text ? text : "";
    // Same steps as SetUserSetting, but for the global document; the result of saving is not
    // passed on.
    SettingsStoreUpdate([&](cJSON* store) { SettingsReplaceItem(store, key, cJSON_CreateString(value)); });
    SettingsReplaceItem(FileDocument(SETTINGS_GLOBAL), key, cJSON_CreateString(value));
    SaveSettingsFile(SETTINGS_GLOBAL);
}

void SettingsSetGlobalStringArray(const char* key, const std::vector<std::string>& texts) {
    if (!key) return;
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    // Called twice, to give the store and the file document an array each.
    auto array = [&] {
        cJSON* array = cJSON_CreateArray();
        for (size_t i = 0; array && i < texts.size(); ++i)
            cJSON_AddItemToArray(array, cJSON_CreateString(texts[i].c_str()));
        return array;
    };
    SettingsStoreUpdate([&](cJSON* store) { SettingsReplaceItem(store, key, array()); });
    SettingsReplaceItem(FileDocument(SETTINGS_GLOBAL), key, array());
    SaveSettingsFile(SETTINGS_GLOBAL);
}

// --- window state --------------------------------------------------------------------------------

void SetSessionServerName(const char* serverName, int32_t displayNumber) {
    // Only the name used for later paths changes; the window state in memory stays until
    // LoadWindowState.
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    g_serverName = serverName ? serverName : "";
    g_displayNumber = displayNumber;
}

std::string WindowStateFileName(const char* serverName, int32_t displayNumber) {
    // Letters, digits, '-', '_' and single dots pass; every other byte becomes %XX, so distinct
    // names stay distinct and no separator, drive colon or ".." can appear.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    const char* s = serverName ? serverName : "";
    for (size_t i = 0; s[i]; ++i) {
        // Unsigned, so that bytes above 127 give a valid index into hex.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A dot passes only after a character that is not a dot: "a..b" with display 2 becomes
        // "a.%2Eb2.jcfg". A leading dot is escaped too, and so is '%' itself.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || (c == '.' && i > 0 && s[i - 1] != '.');
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + std::to_string(displayNumber) + ".jcfg";
}

std::string WindowStateFilePath() {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    return InDirectory(WindowStateFileName(g_serverName.c_str(), g_displayNumber));
}

void LoadWindowState() {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    cJSON_Delete(g_windowState);
    g_windowState = nullptr;
    std::string text;
    if (ReadWholeFile(WindowStateFilePath(), &text)) g_windowState = ParseObject(text.c_str(), text.size());
    // A missing or unusable file starts an empty state.
    if (!g_windowState) g_windowState = cJSON_CreateObject();
}

void SaveWindowState() {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    WriteDocument(WindowStateFilePath(), g_windowState);
}

void WindowStateSetIntArray(const char* key, const int64_t* values, size_t count) {
    if (!key) return;
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    if (!g_windowState) g_windowState = cJSON_CreateObject();
    cJSON* array = cJSON_CreateArray();
    // Numbers are stored as doubles, so integers are exact up to 2^53.
    for (size_t i = 0; array && i < count; ++i) cJSON_AddItemToArray(array, cJSON_CreateNumber(double(values[i])));
    SettingsReplaceItem(g_windowState, key, array);
    // Each call rewrites the whole window state file.
    SaveWindowState();
}

bool WindowStateGetIntArray(const char* key, std::vector<int64_t>* values) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    // Cleared first, so values is empty whenever false is returned; the pointer itself must not be
    // null.
    values->clear();
    const cJSON* array = g_windowState && key ? cJSON_GetObjectItem(g_windowState, key) : nullptr;
    if (!cJSON_IsArray(array)) return false;
    for (const cJSON* e = array->child; e; e = e->next) {
        if (cJSON_IsNumber(e))
            values->push_back(ClampI64(e->valuedouble));
        else if (cJSON_IsBool(e))
            values->push_back(cJSON_IsTrue(e) ? 1 : 0);
        else
            values->push_back(0);
    }
    return true;
}

void WindowStateDeleteKey(const char* key) {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    // Changes memory only; the file follows at the next save.
    if (g_windowState && key) cJSON_DeleteItemFromObject(g_windowState, key);
}

// Clears what is in memory and leaves the files on disk alone. Snapshots still held by readers
// stay valid.
void SettingsResetForTest() {
    std::lock_guard<std::recursive_mutex> guard(g_changeLock);
    Publish(nullptr);
    for (auto& f : g_files) {
        cJSON_Delete(f.doc);
        f = FileDoc{};
    }
    cJSON_Delete(g_windowState);
    g_windowState = nullptr;
    g_directory = ".";
    g_serverName.clear();
    g_displayNumber = 0;
}
