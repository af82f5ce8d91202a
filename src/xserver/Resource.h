// Resource database: X objects registered under 32-bit ids in one hash table per client index.
#pragma once

#include <cstdint>

#include "foundation/util/XErrors.h"  // the X error codes (kvlc::XError)

namespace kvlc::xserver {

using kvlc::XError;
using enum kvlc::XError;

using ResourceId = uint32_t;
using ResourceType = uint32_t;

constexpr ResourceType ResourceTypeNone = 0;
constexpr ResourceType ResourceTypeWindow = 0x40000001;
constexpr ResourceType ResourceTypePixmap = 0x40000002;
constexpr ResourceType ResourceTypeGC = 3;
constexpr ResourceType ResourceTypeFont = 4;
constexpr ResourceType ResourceTypeCursor = 5;
constexpr ResourceType ResourceTypeColormap = 6;
constexpr ResourceType ResourceClassDrawable = 0x40000000;
constexpr ResourceType ResourceTypeMask = 0x1fffffff;
constexpr ResourceType ResourceFirstClassBit = 0x20000000;
constexpr uint32_t ServerIdBit = 0x40000000;
constexpr int MaxClients = 2048;

struct ResourceSizes {
    int32_t resourceBytes;
    int32_t pixmapBytes;
    int32_t referenceCount;
};

using ResourceDeleteFunc = int (*)(void* value, ResourceId id);
using ResourceSizeFunc = void (*)(void* value, ResourceId id, ResourceSizes* out);
using SubResourceVisitor = void (*)(void* value, ResourceId id, ResourceType type, void* closure);
using FindSubResourcesFunc = void (*)(void* value, SubResourceVisitor visitor, void* closure);

struct ResourceTypeRecord {
    ResourceDeleteFunc deleteFunc;
    ResourceSizeFunc sizeFunc;
    FindSubResourcesFunc findSubResources;
    int32_t errorCode;
};

struct ResourceEntry {
    ResourceEntry* next;
    ResourceId id;
    ResourceType type;
    void* value;
};

struct ClientResourceTable {
    ResourceEntry** buckets;
    int32_t elementCount;
    int32_t bucketCount;
    int32_t hashBits;
    uint32_t nextServerId;
    uint32_t endServerRange;
};

// The X client record; every request runs as the one server client (index 0).
struct ClientRecord {
    int16_t index;
    uint32_t idMask;
    uint32_t errorValue;
    void* privates;  // CLIENT private area
    uint32_t flags;  // the server client's holds 8
};

// The server client, created by the display set-up (CreateServerClient).
extern ClientRecord* ServerClient;
ClientRecord* CreateServerClient();
void DestroyServerClient();
// The server client and the core resource types (an empty table for it): the program's start-up
// calls this once, before any session message is handled. False when memory runs out.
bool InitServerResources();

// Client limit: 1 until the connection set-up reports the resource-id mask.
extern int ClientLimit;
// Moves on whenever an entry is added or removed or the types are reset: while it stays, an id
// looked up before still names the same value (callers may keep the answer).
extern uint64_t ResourceTableVersion;
// Sets the limit from the set-up reply's resource-id mask: 1 << (29 - bits set), at most 2048.
void SetClientLimitFromIdMask(uint32_t idMask);

int ClientIdBitCount();
// Client index carried by an id under the current limit (always below ClientLimit).
int ClientIndexOfId(ResourceId id);
uint32_t ResourceValueMask();

bool ResetResourceTypes();
ResourceType AddResourceType(ResourceDeleteFunc deleteFunc);
ResourceTypeRecord* GetResourceTypeRecord(ResourceType type);
ResourceType LastResourceType();
bool AddResource(ResourceId id, ResourceType type, void* value);
int FindResourceByType(void** out, ResourceId id, ResourceType type, ClientRecord* client);
int FindResourceByClass(void** out, ResourceId id, ResourceType classMask, ClientRecord* client);
void RemoveResource(ResourceId id, ResourceType typeToSpare);
void RemoveResourceOfType(ResourceId id, ResourceType type, bool skipDelete);
void RemoveClientResources(ClientRecord* client);
void RemoveClientIndexResources(int clientIndex);
ResourceId NewServerResourceId(int clientIndex);
// Read access to a client index's table (null for an index outside the table).
const ClientResourceTable* GetClientResourceTable(int clientIndex);

// Internal steps, exposed for tests.
uint32_t HashResourceId(ResourceId id, int bits);
bool GrowResourceTable(int clientIndex);
ResourceId FirstFreeId(int clientIndex, ResourceId first, ResourceId last, ResourceId knownFree);
bool FindFreeIdRange(int clientIndex, ResourceId* first, ResourceId* last);

// Default size function: resource 0, pixmap 0, count 1.
void DefaultResourceSize(void* value, ResourceId id, ResourceSizes* out);

// Delete functions of the cursor and colormap types.
int FreeCursor(void* cursor, ResourceId id);
int FreeColormap(void* colormap, ResourceId id);

}  // namespace kvlc::xserver
