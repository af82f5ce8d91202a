/*
 * Maps an id to a registered value and runs a type's delete function when the entry goes. The bits
 * above an id's value part pick a client table, the value bits hash to a chain in it, and the
 * type's low bits index a second table holding delete function and error code. InitServerResources
 * sets up the server client first, because ResetResourceTypes reads its index and id mask. Tables,
 * types and client limit are process-wide and unlocked here. Delete functions may call back into
 * this code, so the removal loops unlink an entry before running its delete function and then
 * check the table again.
 */
#include "xserver/Resource.h"

#include "xserver/Cursor.h"
#include "xserver/Font.h"
#include "xserver/GC.h"
#include "xserver/Window.h"
#include "xserver/Pixmap.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

ClientRecord* ServerClient = nullptr;
int ClientLimit = 1;
uint64_t ResourceTableVersion = 0;

namespace {

// Static storage starts zeroed, and null buckets mean the table has not been created. AddResource
// and NewServerResourceId create it on first use.
ClientResourceTable ClientTables[MaxClients];
ResourceTypeRecord* TypeTable = nullptr;
ResourceType LastType = 0;
ResourceType FirstClassBit = ResourceFirstClassBit;
ResourceType TypeMask = ResourceTypeMask;
// Value mask of the hash, fixed at the first hash for the life of the process.
uint32_t HashValueMask = 0;
bool HashMaskSet = false;

int NoDelete(void*, ResourceId) { return Success; }

// Adds to the byte totals only and leaves the reference count as it was, so out must already be
// initialised; callers run DefaultResourceSize first.
void AddPixmapSize(PixmapRecord* p, ResourceSizes* out) {
    ResourceSizes s;
    PixmapResourceSize(p, 0, &s);
    out->resourceBytes += s.resourceBytes;
    out->pixmapBytes += s.pixmapBytes;
}

// The background and border pixmaps are read only when the window state says a pixmap, not a
// pixel, is in use.
void WindowResourceSize(void* value, ResourceId id, ResourceSizes* out) {
    DefaultResourceSize(value, id, out);
    auto* w = static_cast<WindowRecord*>(value);
    if (BackgroundStateOf(w) == BackgroundPixmap) AddPixmapSize(w->background.pixmap, out);
    if (!(w->state & WindowState::BorderIsPixel) && w->border.pixmap) AddPixmapSize(w->border.pixmap, out);
}

void GCResourceSize(void* value, ResourceId id, ResourceSizes* out) {
    DefaultResourceSize(value, id, out);
    auto* gc = static_cast<GCRecord*>(value);
    if (gc->stipple) AddPixmapSize(gc->stipple, out);
    if (!TileIsPixel(gc) && gc->tile.pixmap) AddPixmapSize(gc->tile.pixmap, out);
}

// Number of value bits in an id: 29 with a client limit of 1, 21 with 256, 18 with 2048.
int ClientOffset() { return 29 - ClientIdBitCount(); }

ClientResourceTable* TableOf(int index) {
    if (index < 0 || index >= ClientLimit || index >= MaxClients) return nullptr;
    return &ClientTables[index];
}

// Starts with 64 empty buckets, and bucketCount must stay equal to 1 << hashBits because hashes
// index the array directly. Server ids run from nextServerId up to but excluding endServerRange:
// index 0 under a limit of 1 gets 0x40000000 to 0x5fffffff.
bool CreateTable(int index) {
    ClientResourceTable& t = ClientTables[index];
    t.buckets = static_cast<ResourceEntry**>(std::calloc(64, sizeof(ResourceEntry*)));
    if (!t.buckets) return false;
    t.bucketCount = 64;
    t.hashBits = 6;
    t.elementCount = 0;
    t.nextServerId = (uint32_t(index) << ClientOffset()) | ServerIdBit;
    t.endServerRange = (t.nextServerId | ResourceValueMask()) + 1;
    return true;
}

// The entry must already be unlinked and counted out, since the delete function may search or
// change the same chain. The version moves before that call, so an answer cached earlier is
// already stale while it runs. With an unknown type the entry is freed and the value left alone.
void FreeResourceEntry(ResourceEntry* entry, bool skipDelete) {
    ++ResourceTableVersion;
    if (!skipDelete) {
        ResourceTypeRecord* rec = GetResourceTypeRecord(entry->type);
        if (rec && rec->deleteFunc) rec->deleteFunc(entry->value, entry->id);
    }
    std::free(entry);
}

// Used when AddResource fails: the value is handed to its delete function, so a caller must not go
// on using it after a false return.
void CallDelete(ResourceType type, void* value, ResourceId id) {
    ResourceTypeRecord* rec = GetResourceTypeRecord(type);
    if (rec && rec->deleteFunc) rec->deleteFunc(value, id);
}

}  // namespace

void DefaultResourceSize(void*, ResourceId, ResourceSizes* out) {
    out->resourceBytes = 0;
    out->pixmapBytes = 0;
    out->referenceCount = 1;
}

// Can be called again: an existing record is kept and its fields are reset, so pointers to it stay
// valid.
ClientRecord* CreateServerClient() {
    if (!ServerClient) {
        ServerClient = static_cast<ClientRecord*>(std::calloc(1, sizeof(ClientRecord)));
        if (!ServerClient) return nullptr;
    }
    ServerClient->index = 0;
    ServerClient->idMask = 0;
    ServerClient->errorValue = 0;
    ServerClient->privates = nullptr;
    ServerClient->flags = 8;
    return ServerClient;
}

// Leaves the resource tables alone. RemoveClientResources does nothing for a null client, so
// resources have to be removed before this if they are to go through ServerClient.
void DestroyServerClient() {
    std::free(ServerClient);
    ServerClient = nullptr;
}

bool InitServerResources() { return CreateServerClient() && ResetResourceTypes(); }

// Example: a mask with 21 bits set gives a shift of 8 and a limit of 256. With 29 or more bits set
// no room is left for an index and the limit is 1. The limit decides how ids split into index and
// value, so changing it can send an existing id to a different table.
void SetClientLimitFromIdMask(uint32_t idMask) {
    int bits = std::popcount(idMask);
    int shift = 29 - bits;
    if (shift <= 0)
        ClientLimit = 1;
    else if (shift >= 11)
        ClientLimit = MaxClients;  // fewer than 18 id bits: capped to the table
    else
        ClientLimit = 1 << shift;
}

// Whole part of log2 of the limit, found by halving: 256 gives 8, and 1 gives 0.
int ClientIdBitCount() {
    int k = 0;
    for (int l = ClientLimit; l > 1; l >>= 1) ++k;
    return k;
}

uint32_t ResourceValueMask() { return (uint32_t(1) << ClientOffset()) - 1; }

// The mask drops the top three bits, including the server bit, before the index is shifted down.
// With a limit of 256, id 0x40600005 becomes 0x600005, and shifting right by 21 gives index 3.
int ClientIndexOfId(ResourceId id) {
    int k = ClientIdBitCount();
    if (k == 0) return 0;
    return int((id & ResourceTypeMask) >> (29 - k));
}

// Folds the value bits down to a bucket number; up to 8 bits a third slice is mixed in. Example
// with 6 bits: 0x40001043 keeps 0x1043, then 0x1043 ^ 0x41 ^ 0x1 = 0x1003, which masks to bucket
// 3. Keeping the first value mask means a later change of client limit does not alter the hash of
// entries already stored.
uint32_t HashResourceId(ResourceId id, int bits) {
    if (!HashMaskSet) {
        HashValueMask = ResourceValueMask();
        HashMaskSet = true;
    }
    uint32_t v = id & HashValueMask;
    uint32_t mask = (uint32_t(1) << bits) - 1;
    if (bits <= 8) return (v ^ (v >> bits) ^ (v >> (2 * bits))) & mask;
    return (v ^ (v >> bits)) & mask;
}

bool ResetResourceTypes() {
    ++ResourceTableVersion;
    static const ResourceTypeRecord predefined[7] = {
        {NoDelete, DefaultResourceSize, nullptr, BadValue},
        {FreeWindow, WindowResourceSize, nullptr, BadWindow},
        {ReleasePixmapResource, PixmapResourceSize, nullptr, BadPixmap},
        {DeleteGC, GCResourceSize, nullptr, BadGC},
        {FreeFontResource, DefaultResourceSize, nullptr, BadFont},
        {FreeCursor, DefaultResourceSize, nullptr, BadCursor},
        {FreeColormap, DefaultResourceSize, nullptr, BadColor},
    };
    // Index of the last predefined record, so it must match the array above; the first type added
    // later becomes 7.
    LastType = 6;
    FirstClassBit = ResourceFirstClassBit;
    TypeMask = ResourceTypeMask;
    // The new table is filled before the old one is freed, so running out of memory leaves a
    // usable type table in place.
    auto* table = static_cast<ResourceTypeRecord*>(std::malloc(sizeof(predefined)));
    if (!table) return false;
    std::memcpy(table, predefined, sizeof(predefined));
    std::free(TypeTable);
    TypeTable = table;
    int index = ServerClient ? ServerClient->index : 0;
    if (index < 0 || index >= MaxClients) return false;
    ClientResourceTable& t = ClientTables[index];
    if (t.buckets) RemoveClientIndexResources(index);
    if (!CreateTable(index)) return false;
    t.nextServerId = (ServerClient ? ServerClient->idMask : 0) | ServerIdBit;
    t.endServerRange = (t.nextServerId | ResourceValueMask()) + 1;
    return true;
}

// Returns 0, the none type, on failure and leaves the table as it was. The realloc may move the
// table, so record pointers obtained earlier must not be kept across this call.
ResourceType AddResourceType(ResourceDeleteFunc deleteFunc) {
    if (!TypeTable || ((LastType + 1) & FirstClassBit)) return 0;
    ResourceType next = LastType + 1;
    auto* table = static_cast<ResourceTypeRecord*>(std::realloc(TypeTable, (next + 1) * sizeof(ResourceTypeRecord)));
    if (!table) return 0;
    TypeTable = table;
    TypeTable[next] = {deleteFunc, DefaultResourceSize, nullptr, BadValue};
    LastType = next;
    return next;
}

// Masking removes the class bits, so the window type 0x40000001 finds record 1. Returns null for a
// number past the last type.
ResourceTypeRecord* GetResourceTypeRecord(ResourceType type) {
    ResourceType n = type & TypeMask;
    if (!TypeTable || n > LastType) return nullptr;
    return &TypeTable[n];
}

ResourceType LastResourceType() { return LastType; }

// Doubles the buckets and rehashes each entry with one more bit. Both allocations happen before
// any entry moves, so on failure the old table is still whole. Relative order matters because
// lookups return the first match: of two entries with the same id and type, the newer must stay in
// front.
bool GrowResourceTable(int index) {
    ClientResourceTable* t = TableOf(index);
    if (!t || !t->buckets || t->hashBits >= 16) return false;
    int bits = t->hashBits + 1;
    int count = t->bucketCount * 2;
    auto* buckets = static_cast<ResourceEntry**>(std::calloc(count, sizeof(ResourceEntry*)));
    if (!buckets) return false;
    // Tails of the new chains, so entries keep their relative order.
    auto** tails = static_cast<ResourceEntry***>(std::malloc(count * sizeof(ResourceEntry**)));
    if (!tails) {
        std::free(buckets);
        return false;
    }
    for (int j = 0; j < count; ++j) tails[j] = &buckets[j];
    for (int j = 0; j < t->bucketCount; ++j) {
        ResourceEntry* e = t->buckets[j];
        while (e) {
            ResourceEntry* next = e->next;
            uint32_t h = HashResourceId(e->id, bits);
            e->next = nullptr;
            *tails[h] = e;
            // The tail now points at this entry's null next field, so the next entry of the same
            // bucket is linked behind it.
            tails[h] = &e->next;
            e = next;
        }
    }
    std::free(tails);
    std::free(t->buckets);
    t->buckets = buckets;
    t->bucketCount = count;
    t->hashBits = bits;
    return true;
}

bool AddResource(ResourceId id, ResourceType type, void* value) {
    int index = ClientIndexOfId(id);
    ClientResourceTable* t = TableOf(index);
    if (!t || (!t->buckets && !CreateTable(index))) {
        CallDelete(type, value, id);
        return false;
    }
    // Grows at an average of four entries per bucket, so 64 buckets double on the insert that
    // finds 256 entries. A failed growth is ignored because the old table still works with longer
    // chains. The bucket is computed only afterwards, since growth changes hashBits.
    if (t->elementCount >= 4 * t->bucketCount && t->hashBits < 16) GrowResourceTable(index);
    auto* e = static_cast<ResourceEntry*>(std::malloc(sizeof(ResourceEntry)));
    if (!e) {
        CallDelete(type, value, id);
        return false;
    }
    uint32_t h = HashResourceId(id, t->hashBits);
    e->id = id;
    e->type = type;
    e->value = value;
    // Goes in at the front without a duplicate check, so a new entry hides an older one with the
    // same id and type until it is removed.
    e->next = t->buckets[h];
    t->buckets[h] = e;
    ++t->elementCount;
    ++ResourceTableVersion;
    return true;
}

// The whole type must match, class bits included. The client's errorValue is set even when the
// lookup succeeds, and a miss returns the type's own error code, such as BadWindow for a window.
int FindResourceByType(void** out, ResourceId id, ResourceType type, ClientRecord* client) {
    *out = nullptr;
    ResourceTypeRecord* rec = GetResourceTypeRecord(type);
    if (!rec) return BadImplementation;
    if (client) client->errorValue = id;
    ClientResourceTable* t = TableOf(ClientIndexOfId(id));
    if (t && t->buckets) {
        for (ResourceEntry* e = t->buckets[HashResourceId(id, t->hashBits)]; e; e = e->next) {
            if (e->id == id && e->type == type) {
                *out = e->value;
                return Success;
            }
        }
    }
    return rec->errorCode;
}

// Matches an entry sharing at least one bit with the mask, so ResourceClassDrawable finds both
// windows and pixmaps. The type is not known on a miss, hence the general BadValue.
int FindResourceByClass(void** out, ResourceId id, ResourceType classMask, ClientRecord* client) {
    *out = nullptr;
    if (client) client->errorValue = id;
    ClientResourceTable* t = TableOf(ClientIndexOfId(id));
    if (t && t->buckets) {
        for (ResourceEntry* e = t->buckets[HashResourceId(id, t->hashBits)]; e; e = e->next) {
            if (e->id == id && (e->type & classMask)) {
                *out = e->value;
                return Success;
            }
        }
    }
    return BadValue;
}

// Removes the entries of all types under this id. An entry of typeToSpare is unlinked and freed
// too, but its delete function is not run, so the value outlives its registration.
void RemoveResource(ResourceId id, ResourceType typeToSpare) {
    int index = ClientIndexOfId(id);
    ClientResourceTable* t = TableOf(index);
    if (!t || !t->buckets) return;
    ResourceEntry** head = &t->buckets[HashResourceId(id, t->hashBits)];
    ResourceEntry** prev = head;
    while (ResourceEntry* e = *prev) {
        if (e->id != id) {
            prev = &e->next;
            continue;
        }
        *prev = e->next;
        int elements = --t->elementCount;
        ResourceEntry** bucketsBefore = t->buckets;
        FreeResourceEntry(e, e->type == typeToSpare);
        // A delete function may have torn down the whole table, leaving no chain to continue on.
        if (!t->buckets) return;
        // A delete function may have removed or added entries: walk the chain again.
        if (t->elementCount != elements || t->buckets != bucketsBefore) {
            head = &t->buckets[HashResourceId(id, t->hashBits)];
            prev = head;
        }
    }
}

// Takes out the first match only and returns at once, because the delete function may have changed
// the chain being walked.
void RemoveResourceOfType(ResourceId id, ResourceType type, bool skipDelete) {
    ClientResourceTable* t = TableOf(ClientIndexOfId(id));
    if (!t || !t->buckets) return;
    for (ResourceEntry** prev = &t->buckets[HashResourceId(id, t->hashBits)]; *prev; prev = &(*prev)->next) {
        ResourceEntry* e = *prev;
        if (e->id == id && e->type == type) {
            *prev = e->next;
            --t->elementCount;
            FreeResourceEntry(e, skipDelete);
            return;
        }
    }
}

void RemoveClientIndexResources(int index) {
    if (index < 0 || index >= MaxClients) return;
    ClientResourceTable& t = ClientTables[index];
    if (!t.buckets) return;
    for (int j = 0; t.buckets && j < t.bucketCount; ++j) {
        // Pops from the head and reads the bucket again each time, so no next pointer is held
        // across a delete function. After a reset of j this loop carries on with bucket 0 of the
        // new array before the outer loop advances.
        while (t.buckets && t.buckets[j]) {
            ResourceEntry* e = t.buckets[j];
            t.buckets[j] = e->next;
            --t.elementCount;
            ResourceEntry** before = t.buckets;
            FreeResourceEntry(e, false);
            if (t.buckets != before) j = 0;  // the table grew under a delete function
        }
    }
    std::free(t.buckets);
    t.buckets = nullptr;
    t.bucketCount = 0;
    t.elementCount = 0;
}

void RemoveClientResources(ClientRecord* client) {
    if (client) RemoveClientIndexResources(client->index);
}

// Checks against the array size rather than the current client limit, so tables beyond the limit
// can still be read.
const ClientResourceTable* GetClientResourceTable(int index) {
    if (index < 0 || index >= MaxClients) return nullptr;
    return &ClientTables[index];
}

// Returns knownFree without a search when it lies in the range; otherwise tries the ids in order,
// counting an id as used whatever its type. The 64-bit counter lets the loop end even when last is
// 0xffffffff. Zero means no free id.
ResourceId FirstFreeId(int index, ResourceId first, ResourceId last, ResourceId knownFree) {
    if (knownFree >= first && knownFree <= last) return knownFree;
    ClientResourceTable* t = TableOf(index);
    for (uint64_t id = first; id <= last; ++id) {
        bool used = false;
        if (t && t->buckets) {
            for (ResourceEntry* e = t->buckets[HashResourceId(ResourceId(id), t->hashBits)]; e && !used; e = e->next)
                used = e->id == id;
        }
        if (!used) return ResourceId(id);
    }
    return 0;
}

// Starts from the index's whole id range and cuts it at each used id inside it, keeping the longer
// side if that has a free id and the other side if not. With 100 to 200 and 180 in use, 100 to 179
// is kept unless it is full, then 181 to 200. The range only shrinks and a visited id ends up
// outside it, so what is left holds no registered id, though it need not be the largest gap.
bool FindFreeIdRange(int index, ResourceId* pFirst, ResourceId* pLast) {
    ClientResourceTable* t = TableOf(index);
    uint32_t base = uint32_t(index) << ClientOffset();
    base |= index > 0 ? ServerIdBit : 32;
    uint64_t first = base, last = base | ResourceValueMask();
    ResourceId known = 0;
    if (t && t->buckets) {
        for (int j = 0; j < t->bucketCount && first <= last; ++j) {
            for (ResourceEntry* e = t->buckets[j]; e && first <= last; e = e->next) {
                uint64_t id = e->id;
                if (id < first || id > last) continue;
                if (id - first >= last - id) {
                    // When the used id sits at the edge, this side is empty and counts as having
                    // no free id. The id found is remembered, which spares later cuts a scan while
                    // it remains in range.
                    ResourceId f = id > first ? FirstFreeId(index, ResourceId(first), ResourceId(id - 1), known) : 0;
                    if (f) {
                        known = f;
                        last = id - 1;
                    } else {
                        first = id + 1;
                    }
                } else {
                    ResourceId f = id < last ? FirstFreeId(index, ResourceId(id + 1), ResourceId(last), known) : 0;
                    if (f) {
                        known = f;
                        first = id + 1;
                    } else {
                        if (id == 0) return false;
                        last = id - 1;
                    }
                }
            }
        }
    }
    if (first > last) return false;
    *pFirst = ResourceId(first);
    *pLast = ResourceId(last);
    return true;
}

// Hands out ids in sequence until the range end, which is itself not handed out, then continues in
// a free range found in the table. That search sees only ids registered through AddResource.
// Returns 0 for an index outside the limit or when the table cannot be created.
ResourceId NewServerResourceId(int index) {
    ClientResourceTable* t = TableOf(index);
    if (!t) return 0;
    if (!t->buckets && !CreateTable(index)) return 0;
    ResourceId id = t->nextServerId++;
    if (id != t->endServerRange) return id;
    ResourceId first, last;
    if (FindFreeIdRange(index, &first, &last)) {
        t->nextServerId = first + 1;
        t->endServerRange = last + 1;
        return first;
    }
    // With no free range left, numbering moves to ids with the top two bits set, outside the range
    // FindFreeIdRange searches.
    id = (uint32_t(index) << ClientOffset()) | 0xC0000000u;
    t->nextServerId = id + 1;
    t->endServerRange = (id | ResourceValueMask()) + 1;
    return id;
}

}  // namespace kvlc::xserver
