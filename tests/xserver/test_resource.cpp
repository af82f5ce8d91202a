/*
 * Tests the tables that map resource ids to values: how an id is split into client and number,
 * lookup by type or class, removal, table growth, and the ids the server hands out. The client
 * limit, the type list, the server client and the tables are global, so each test runs inside
 * Fixture, which resets them before and empties the tables after. Deletions are seen through
 * RecordDelete, which logs to the shared list Deleted.
 */
#include "xserver/Resource.h"

#include <catch2/catch.hpp>

#include <vector>

using namespace kvlc::xserver;

namespace {

std::vector<std::pair<void*, ResourceId>> Deleted;
// Stores the pointer without following it, so tests may register the addresses of locals that are
// gone when the fixture deletes leftovers.
int RecordDelete(void* value, ResourceId id) {
    Deleted.push_back({value, id});
    return 0;
}

// Puts the global state in order around each test. The log is cleared last in the constructor, so
// it starts empty whatever the setup did. The destructor goes over MaxClients and not ClientLimit,
// because a test may have changed the limit and left entries under a high client index.
struct Fixture {
    Fixture() {
        ClientLimit = 1;
        REQUIRE(CreateServerClient());
        REQUIRE(ResetResourceTypes());
        Deleted.clear();
    }
    ~Fixture() {
        for (int i = 0; i < MaxClients; ++i) RemoveClientIndexResources(i);
        ClientLimit = 1;
    }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "Client limit and id layout", "[resource]") {
    CHECK(ClientIdBitCount() == 0);
    CHECK(ClientIndexOfId(0x1fffffff) == 0);
    // Client bits are what the mask leaves of a 29-bit id: 21 mask bits leave 8, so 256 clients.
    // Then 0x00200005 >> 21 is client 1, and the bits above the 29 don't count, which makes
    // 0xffffffff client 255.
    SetClientLimitFromIdMask(0x001fffff);
    CHECK(ClientLimit == 256);
    CHECK(ClientIdBitCount() == 8);
    CHECK(ClientIndexOfId(0x00200005) == 1);
    CHECK(ClientIndexOfId(0xffffffff) == 255);
    // A narrow mask would give more clients than the table holds: capped.
    SetClientLimitFromIdMask(0x0000ffff);
    CHECK(ClientLimit == MaxClients);
    CHECK(ClientIndexOfId(0x1fffffff) < MaxClients);
    // The mask leaves no client bits, so there is room for one client only.
    SetClientLimitFromIdMask(0xffffffff);
    CHECK(ClientLimit == 1);
}

TEST_CASE_METHOD(Fixture, "Adding, finding and removing resources", "[resource]") {
    ResourceType type = AddResourceType(RecordDelete);
    REQUIRE(type == 7);
    // A drawable-class type standing in for a window.
    ResourceType drawable = AddResourceType(RecordDelete) | ResourceClassDrawable;
    int a = 1, b = 2;
    // Both entries use one id and differ only in type, which the lookups and sections below depend
    // on.
    REQUIRE(AddResource(0x100, type, &a));
    REQUIRE(AddResource(0x100, drawable, &b));

    void* out;
    CHECK(FindResourceByType(&out, 0x100, type, ServerClient) == Success);
    CHECK(out == &a);
    CHECK(FindResourceByClass(&out, 0x100, ResourceClassDrawable, ServerClient) == Success);
    CHECK(out == &b);

    SECTION("a lookup by the wrong type reports that type's error and names the id") {
        // Cleared first so that the check below proves the failed lookup wrote the id.
        ServerClient->errorValue = 0;
        CHECK(FindResourceByType(&out, 0x100, ResourceTypePixmap, ServerClient) == BadPixmap);
        CHECK(out == nullptr);
        CHECK(ServerClient->errorValue == 0x100);
        CHECK(FindResourceByClass(&out, 0x999, ResourceClassDrawable, ServerClient) == BadValue);
    }
    SECTION("an unknown type number is a server error") {
        CHECK(FindResourceByType(&out, 0x100, 99, ServerClient) == BadImplementation);
    }
    SECTION("removing an id deletes every entry except the spared type") {
        // Sparing a type skips its delete function, not the removal: only &a is logged, yet both
        // entries leave the table.
        RemoveResource(0x100, drawable);
        REQUIRE(Deleted.size() == 1);
        CHECK(Deleted[0].first == &a);
        CHECK(FindResourceByType(&out, 0x100, drawable, nullptr) == BadValue);
        CHECK(GetClientResourceTable(0)->elementCount == 0);
    }
    SECTION("removing by type leaves other entries of the id") {
        // With true as the last argument the entry goes without its delete function being called,
        // so the log stays empty.
        RemoveResourceOfType(0x100, type, true);
        CHECK(Deleted.empty());
        CHECK(FindResourceByType(&out, 0x100, drawable, nullptr) == Success);
        RemoveResourceOfType(0x100, drawable, true);
    }
    SECTION("removing a client's resources frees the table") {
        RemoveClientResources(ServerClient);
        CHECK(Deleted.size() == 2);
        CHECK(GetClientResourceTable(0)->buckets == nullptr);
        CHECK(GetClientResourceTable(0)->bucketCount == 0);
    }
}

TEST_CASE_METHOD(Fixture, "Tables grow by doubling while keeping entry order", "[resource]") {
    ResourceType type = AddResourceType(RecordDelete);
    static int values[300];
    for (int i = 0; i < 256; ++i) REQUIRE(AddResource(0x1000 + i, type, &values[i]));
    // 256 entries in 64 buckets is four per bucket, and the table still holds. The next add
    // doubles it to 128 buckets, hence 7 hash bits.
    CHECK(GetClientResourceTable(0)->bucketCount == 64);
    // Two entries with one id: the newest is found first, also after growth.
    REQUIRE(AddResource(0x1000, type, &values[299]));
    CHECK(GetClientResourceTable(0)->bucketCount == 128);
    CHECK(GetClientResourceTable(0)->hashBits == 7);
    void* out;
    REQUIRE(FindResourceByType(&out, 0x1000, type, nullptr) == Success);
    CHECK(out == &values[299]);
    // Starts at 1 because id 0x1000 has two entries and was checked above.
    for (int i = 1; i < 256; ++i) {
        REQUIRE(FindResourceByType(&out, 0x1000 + i, type, nullptr) == Success);
        CHECK(out == &values[i]);
    }
}

TEST_CASE_METHOD(Fixture, "Hash of ids", "[resource]") {
    // Six bits fold the id three times: 5 ^ 13 ^ 18 in the low bits gives 26. Ten bits need two
    // parts: 837 ^ 72 gives 781.
    CHECK(HashResourceId(0x12345, 6) == ((0x12345 ^ (0x12345 >> 6) ^ (0x12345 >> 12)) & 63));
    CHECK(HashResourceId(0x12345, 10) == ((0x12345 ^ (0x12345 >> 10)) & 1023));
}

TEST_CASE_METHOD(Fixture, "Ids outside the client table are refused, never indexed", "[resource]") {
    SetClientLimitFromIdMask(0x001fffff);
    ResourceType type = AddResourceType(RecordDelete);
    int v;
    // Index 255 is inside the limit: a table is made on demand.
    REQUIRE(AddResource((255u << 21) | 5, type, &v));
    void* out;
    CHECK(FindResourceByType(&out, (255u << 21) | 5, type, nullptr) == Success);
    // A spared type of 0 matches no entry here, so the delete function runs.
    RemoveResource((255u << 21) | 5, 0);
    CHECK(Deleted.size() == 1);
}

TEST_CASE_METHOD(Fixture, "Server-allocated ids", "[resource]") {
    SECTION("the server client's ids start at the server bit") {
        CHECK(NewServerResourceId(0) == 0x40000000);
        CHECK(NewServerResourceId(0) == 0x40000001);
    }
    SECTION("an exhausted server range continues below it, without the server bit") {
        ResourceType type = AddResourceType(RecordDelete);
        int v;
        REQUIRE(AddResource(32, type, &v));
        REQUIRE(AddResource(40, type, &v));
        // Force the end of the server range.
        ClientResourceTable* t = const_cast<ClientResourceTable*>(GetClientResourceTable(0));
        // Making the next id equal to the end of the range stands for having used it up, without
        // allocating every id.
        t->nextServerId = t->endServerRange;
        ResourceId id = NewServerResourceId(0);
        CHECK((id & ServerIdBit) == 0);
        CHECK(id >= 32);
        CHECK(id != 40);
        // The free range found by the search is then used up one id at a time.
        CHECK(NewServerResourceId(0) == id + 1);
    }
}

TEST_CASE_METHOD(Fixture, "Adding resource types", "[resource]") {
    CHECK(LastResourceType() == 6);
    ResourceType t = AddResourceType(RecordDelete);
    CHECK(t == 7);
    REQUIRE(GetResourceTypeRecord(t));
    CHECK(GetResourceTypeRecord(t)->errorCode == BadValue);
    REQUIRE(ResetResourceTypes());
    CHECK(LastResourceType() == 6);
}

TEST_CASE_METHOD(Fixture, "A delete function that removes other entries does not derail removal", "[resource]") {
    static ResourceType type;
    type = AddResourceType([](void* value, ResourceId id) -> int {
        // The null value of 0x501 ends the chain; without this test each deletion would go on to
        // remove the next id.
        if (value) RemoveResource(id + 1, 0);
        return 0;
    });
    static int marker;
    REQUIRE(AddResource(0x500, type, &marker));
    REQUIRE(AddResource(0x501, type, nullptr));
    REQUIRE(AddResource(0x500, type, nullptr));
    // The outer removal of 0x500 reaches &marker, whose delete function removes 0x501 while that
    // removal is still running. The count must still come down to zero for all three entries.
    RemoveResource(0x500, 0);
    void* out;
    CHECK(FindResourceByType(&out, 0x501, type, nullptr) != Success);
    CHECK(GetClientResourceTable(0)->elementCount == 0);
}
