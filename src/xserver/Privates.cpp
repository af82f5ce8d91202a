/*
 * Reserves byte ranges in the private area that objects of each type carry, and runs lists of
 * callbacks. Registering a key takes the next range and raises the type's total; allocating an
 * object reads that total to size and clear its area, so keys belong before the objects that use
 * them. A screen keeps its own keys, whose ranges lie behind the global ones and move when a
 * global key arrives. Callback lists are tracked by the address of the variable holding them, so
 * ResetPrivates can clear those variables too.
 */
#include "xserver/Privates.h"

#include "xserver/Resource.h"
#include "xserver/Screen.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

CallbackList* RootGeometryCallbacks = nullptr;
CallbackFunc VirtualRootMover = nullptr;

namespace {

struct TypeInfo {
    const char* name;
    bool screenKeys;
    // Objects of such a type also move the created count of PrivateXSelinux, which thereby holds
    // the sum reported at reset.
    bool countedUnderXSelinux;
};

// Indexed by PrivateType, so the rows must keep the order of that enum.
constexpr TypeInfo TypeInfos[PrivateTypeCount] = {
    {"XSELINUX", false, false},    {"SCREEN", false, true},      {"EXTENSION", false, true},
    {"COLORMAP", false, true},     {"DEVICE", false, true},      {"CLIENT", false, true},
    {"PROPERTY", false, true},     {"SELECTION", false, true},   {"WINDOW", true, true},
    {"PIXMAP", true, true},        {"GC", true, true},           {"CURSOR", false, true},
    {"CURSOR_BITS", false, false}, {"DBE_WINDOW", false, false}, {"DAMAGE", false, false},
    {"GLYPH", false, false},       {"GLYPHSET", false, true},    {"PICTURE", true, true},
    {"SYNC_FENCE", false, false},
};

PrivateTypeRecord Types[PrivateTypeCount];

// Registry of the addresses of every callback-list variable.
CallbackList*** Registry = nullptr;
int RegistrySize = 0;

// Multiples of 8 keep each following slice 8-byte aligned: 12 becomes 16, and a size of zero or
// less still takes 8.
int RoundedSize(int size) { return size <= 0 ? 8 : (size + 7) & ~7; }

bool ValidType(int type) { return type >= 0 && type < PrivateTypeCount; }

// Clears just the new tail, so existing slices keep their contents. When realloc fails, the old
// block and *area stay as they were.
bool GrowArea(void** area, int oldTotal, int bytes) {
    auto* grown = static_cast<char*>(std::realloc(*area, size_t(oldTotal) + bytes));
    if (!grown) return false;
    std::memset(grown + oldTotal, 0, bytes);
    *area = grown;
    return true;
}

void RegistryAdd(CallbackList** address) {
    // Slots emptied by RegistryRemove are reused before the array grows.
    for (int i = 0; i < RegistrySize; ++i) {
        if (!Registry[i]) {
            Registry[i] = address;
            return;
        }
    }
    auto* grown = static_cast<CallbackList***>(std::realloc(Registry, (RegistrySize + 1) * sizeof(*Registry)));
    if (!grown) return;
    Registry = grown;
    Registry[RegistrySize++] = address;
}

// Empties the slot instead of shifting the others, so DeleteAllCallbackLists can walk by index
// while lists remove themselves.
void RegistryRemove(CallbackList** address) {
    for (int i = 0; i < RegistrySize; ++i)
        if (Registry[i] == address) Registry[i] = nullptr;
}

void ResetKeyList(PrivateStorageKey** head) {
    PrivateStorageKey* key = *head;
    while (key) {
        // Both fields are read before the memset wipes them. Clearing the key also resets
        // initialized, so a key with static storage can be registered again after a reset.
        PrivateStorageKey* next = key->next;
        bool registryOwned = key->allocatedByRegistry;
        std::memset(key, 0, sizeof(*key));
        if (registryOwned) std::free(key);
        key = next;
    }
    *head = nullptr;
}

}  // namespace

const char* PrivateTypeName(int type) { return ValidType(type) ? TypeInfos[type].name : "?"; }
bool PrivateTypeAllowsScreenKeys(int type) { return ValidType(type) && TypeInfos[type].screenKeys; }
// Does no range check, unlike the two lookups above: the caller must pass a valid type.
const PrivateTypeRecord& GetPrivateTypeRecord(int type) { return Types[type]; }

void DixDebugPrint(const char*, ...) {}

bool RegisterPrivate(PrivateStorageKey* key, int type, int size) {
    if (key->initialized) return true;
    if (!ValidType(type)) return false;
    int bytes = RoundedSize(size);
    PrivateTypeRecord& t = Types[type];
    // Screens and the server client may exist before their keys, so their areas grow here, while
    // t.total is still the old size. Existing areas of other types are not resized.
    if (type == PrivateScreen) {
        for (int i = 0; i < ScreenCount; ++i)
            if (Screens[i] && !GrowArea(&Screens[i]->privateArea, t.total, bytes)) return false;
    } else if (type == PrivateClient) {
        if (ServerClient && !GrowArea(&ServerClient->privates, t.total, bytes)) return false;
    }
    key->offset = t.total;
    key->size = size;
    key->initialized = 1;
    key->type = type;
    key->next = t.keys;
    t.keys = key;
    t.total += bytes;
    // Screen-specific slices always follow the global ones.
    for (int i = 0; i < ScreenCount; ++i) {
        ScreenRecord* s = Screens[i];
        if (!s) continue;
        // The new global slice pushes the screen's slices back. With a global total of 16 and a
        // screen key at offset 16, a new 8-byte key takes offset 16 and the screen key moves to
        // 24.
        s->privates[type].total += bytes;
        for (PrivateStorageKey* k = s->privates[type].keys; k; k = k->next) k->offset += bytes;
    }
    return true;
}

bool RegisterScreenSpecificPrivate(ScreenRecord* screen, PrivateStorageKey* key, int type, int size) {
    if (!ValidType(type)) return false;
    if (!TypeInfos[type].screenKeys)
        DixDebugPrint("Attempt to allocate screen-specific private storage for type %s\n", TypeInfos[type].name);
    if (key->initialized) return true;
    int bytes = RoundedSize(size);
    ScreenPrivateTable& t = screen->privates[type];
    // RegisterPrivate adds global bytes to this total as well, so it can serve directly as the
    // offset.
    key->offset = t.total;
    key->size = size;
    key->initialized = 1;
    key->type = type;
    key->next = t.keys;
    t.keys = key;
    t.total += bytes;
    return true;
}

int32_t PrivateTotal(int type, const ScreenRecord* screen) {
    return screen ? screen->privates[type].total : Types[type].total;
}

// The area must hold at least the type's global total. A type without keys gets a null pointer,
// which PrivateSlice passes on as null.
void InitPrivates(void** areaPointer, void* area, int type) {
    ++Types[type].created;
    if (TypeInfos[type].countedUnderXSelinux) ++Types[PrivateXSelinux].created;
    int32_t total = Types[type].total;
    *areaPointer = total ? area : nullptr;
    if (total && area) std::memset(area, 0, total);
}

void CountScreenObject(int type, ScreenRecord* screen) {
    ++Types[type].created;
    if (TypeInfos[type].countedUnderXSelinux) ++Types[PrivateXSelinux].created;
    if (screen) ++screen->privates[type].created;
}

void CountObjectFreed(int type, ScreenRecord* screen) {
    --Types[type].created;
    if (TypeInfos[type].countedUnderXSelinux) --Types[PrivateXSelinux].created;
    if (screen) --screen->privates[type].created;
}

void* AllocObjectWithPrivates(size_t baseSize, size_t bytesToClear, size_t areaPointerOffset, int type,
                              ScreenRecord* screen) {
    // Rounding the object up to 8 aligns the area placed right behind it: a 20-byte object puts
    // its area at byte 24.
    size_t base = (baseSize + 7) & ~size_t(7);
    const int32_t total = PrivateTotal(type, screen);
    auto* object = static_cast<char*>(std::malloc(base + size_t(total)));
    if (!object) return nullptr;
    // Bytes from bytesToClear up to the base stay uninitialised and are the caller's to fill. The
    // area pointer is stored after this, so the clearing cannot wipe it.
    std::memset(object, 0, bytesToClear < base ? bytesToClear : base);
    if (!screen) {
        InitPrivates(reinterpret_cast<void**>(object + areaPointerOffset), object + base, type);
        return object;
    }
    CountScreenObject(type, screen);
    *reinterpret_cast<void**>(object + areaPointerOffset) = total ? object + base : nullptr;
    if (total) std::memset(object + base, 0, size_t(total));
    return object;
}

void ResetPrivates() {
    for (int type = 0; type < PrivateTypeCount; ++type) {
        ResetKeyList(&Types[type].keys);
        for (int i = 0; i < ScreenCount; ++i)
            if (Screens[i]) ResetKeyList(&Screens[i]->privates[type].keys);
    }
    // Has to come before the next loop, which resets the PrivateXSelinux record along with the
    // others.
    DixDebugPrint("%d %ss still allocated at reset\n", Types[PrivateXSelinux].created, "object");
    for (int type = 0; type < PrivateTypeCount; ++type) {
        const PrivateTypeRecord& t = Types[type];
        if (t.created)
            DixDebugPrint("%s: %d objects of %d bytes = %d total bytes %d private allocs\n", TypeInfos[type].name,
                          t.created, t.total, t.created * t.total, t.separateAllocs);
        Types[type] = PrivateTypeRecord{};
    }
    DeleteAllCallbackLists();
}

bool CreateCallbackList(CallbackList** list) {
    auto* l = static_cast<CallbackList*>(std::calloc(1, sizeof(CallbackList)));
    if (!l) return false;
    *list = l;
    // The variable's address is registered, not the list, so the variable must outlive the list.
    RegistryAdd(list);
    return true;
}

bool AddCallback(CallbackList** list, CallbackFunc func, void* closure) {
    if (!*list && !CreateCallbackList(list)) return false;
    auto* node = static_cast<CallbackNode*>(std::malloc(sizeof(CallbackNode)));
    if (!node) return false;
    node->func = func;
    node->closure = closure;
    // New nodes go to the front: callbacks run in reverse order of adding, and one added during a
    // call is not reached by that walk.
    node->next = (*list)->head;
    (*list)->head = node;
    return true;
}

void CallbackListCall(CallbackList** address, void* callData) {
    CallbackList* list = address ? *address : nullptr;
    if (!list) return;
    // A nonzero nesting makes CallbackListDelete postpone its work, so the nodes stay valid when a
    // callback deletes its own list. After nested calls, only the outermost one carries out the
    // deletion.
    ++list->nesting;
    for (CallbackNode* n = list->head; n; n = n->next) n->func(address, n->closure, callData);
    --list->nesting;
    if (list->nesting > 0) return;
    if (list->deferredDelete) CallbackListDelete(address);
}

void CallbackListDelete(CallbackList** address) {
    if (!address || !*address) return;
    CallbackList* list = *address;
    if (list->nesting != 0) {
        list->deferredDelete = 1;
        return;
    }
    RegistryRemove(address);
    for (CallbackNode* n = list->head; n;) {
        CallbackNode* next = n->next;
        std::free(n);
        n = next;
    }
    std::free(list);
    *address = nullptr;
}

void DeleteAllCallbackLists() {
    for (int i = 0; i < RegistrySize; ++i)
        if (Registry[i]) CallbackListDelete(Registry[i]);
}

bool CreateRootGeometryCallbacks() { return CreateCallbackList(&RootGeometryCallbacks); }

bool AddVirtualRootMoveCallback() {
    // Unlike AddCallback, this does not create the list: CreateRootGeometryCallbacks must run
    // first, and again after a reset. Adding the same mover twice leaves one node.
    if (!RootGeometryCallbacks) return false;
    for (CallbackNode* n = RootGeometryCallbacks->head; n; n = n->next)
        if (n->func == VirtualRootMover && n->closure == nullptr) return true;
    return AddCallback(&RootGeometryCallbacks, VirtualRootMover, nullptr);
}

}  // namespace kvlc::xserver
