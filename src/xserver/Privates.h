// Privates: per-object storage slices that layers register by key, and callback lists.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvlc::xserver {

struct ScreenRecord;

enum PrivateType : int {
    PrivateXSelinux = 0,
    PrivateScreen,
    PrivateExtension,
    PrivateColormap,
    PrivateDevice,
    PrivateClient,
    PrivateProperty,
    PrivateSelection,
    PrivateWindow,
    PrivatePixmap,
    PrivateGC,
    PrivateCursor,
    PrivateCursorBits,
    PrivateDbeWindow,
    PrivateDamage,
    PrivateGlyph,
    PrivateGlyphSet,
    PrivatePicture,
    PrivateSyncFence,
    PrivateTypeCount
};

struct PrivateStorageKey {
    int32_t offset;
    int32_t size;
    int32_t initialized;
    int32_t allocatedByRegistry;
    int32_t type;
    PrivateStorageKey* next;
};

// Per type, inside each screen record: screen-specific keys, the area total and the count.
struct ScreenPrivateTable {
    PrivateStorageKey* keys;
    int32_t total;
    int32_t created;
};

struct PrivateTypeRecord {
    PrivateStorageKey* keys;
    int32_t total;
    int32_t created;
    int32_t separateAllocs;
};

const char* PrivateTypeName(int type);
bool PrivateTypeAllowsScreenKeys(int type);
const PrivateTypeRecord& GetPrivateTypeRecord(int type);

bool RegisterPrivate(PrivateStorageKey* key, int type, int size);
bool RegisterScreenSpecificPrivate(ScreenRecord* screen, PrivateStorageKey* key, int type, int size);
void InitPrivates(void** areaPointer, void* area, int type);
// One allocation of the object and its area of the type's total: the screen's for an object of a
// screen (also counted in the screen's created count), else the global one. Null on failure.
void* AllocObjectWithPrivates(size_t baseSize, size_t bytesToClear, size_t areaPointerOffset, int type,
                              ScreenRecord* screen = nullptr);
// Lowers the created counts of a type (global, and the screen's when given).
void CountObjectFreed(int type, ScreenRecord* screen);
// Counts a screen-specific object in the screen's created count and the global ones.
void CountScreenObject(int type, ScreenRecord* screen);
// Total bytes of a type's area for objects of a screen (the global total without a screen).
int32_t PrivateTotal(int type, const ScreenRecord* screen);
// The slice of a key inside an object's area.
inline void* PrivateSlice(void* area, const PrivateStorageKey* key) {
    return area ? static_cast<char*>(area) + key->offset : nullptr;
}
// Forgets every key, total and count (server reset) and deletes every callback list.
void ResetPrivates();

// Callback lists: safe against deletion while they are being called.
struct CallbackList;
using CallbackFunc = void (*)(CallbackList** list, void* closure, void* callData);
struct CallbackNode {
    CallbackFunc func;
    void* closure;
    CallbackNode* next;
};
struct CallbackList {
    int32_t nesting;
    int32_t deferredDelete;
    CallbackNode* head;
};

bool CreateCallbackList(CallbackList** list);
bool AddCallback(CallbackList** list, CallbackFunc func, void* closure);
void CallbackListCall(CallbackList** list, void* callData);
void CallbackListDelete(CallbackList** list);
void DeleteAllCallbackLists();

extern CallbackList* RootGeometryCallbacks;
// The display layer's virtual-root mover, set by the display layer before it adds the callback.
extern CallbackFunc VirtualRootMover;
bool CreateRootGeometryCallbacks();
bool AddVirtualRootMoveCallback();

// The core's debug print; it discards its message.
void DixDebugPrint(const char* format, ...);

}  // namespace kvlc::xserver
