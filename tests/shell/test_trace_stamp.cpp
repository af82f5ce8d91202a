// Request-trace stamp files: CBOR heads, a whole file and one cut short (the process ended
// without closing it), both decoded by Debian's cbor2.
#include <catch2/catch.hpp>
#include <cJSON.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "foundation/util/SettingsStore.h"
#include "shell/TraceStamp.h"

namespace {

std::vector<uint8_t> Head(uint8_t major, uint64_t value) {
    uint8_t bytes[9];
    const uint8_t* end = putCborHead(major, bytes, value);
    // The cast gives both arguments the type const uint8_t*, as the vector's range constructor
    // needs. The buffer's nine bytes fit the longest head: one initial byte and eight of value.
    return std::vector<uint8_t>(static_cast<const uint8_t*>(bytes), end);
}

// A scratch folder made current for the test's life; the stamp files land in it.
struct ScratchFolder {
    TempFolder temp{"kvlc-stamps"};
    // Copied from temp, so it must stay declared after it: members are built in declaration order.
    const std::string path = temp.path;
    std::string previous;
    ScratchFolder() {
        char cwd[4096];
        REQUIRE(getcwd(cwd, sizeof cwd));
        previous = cwd;
        REQUIRE(chdir(path.c_str()) == 0);
    }
    // The body runs before temp is destroyed, so the process leaves the folder first. The negation
    // uses up chdir's result, since GCC may still warn about an unused one under a plain void
    // cast.
    ~ScratchFolder() { (void)!chdir(previous.c_str()); }
    // Names come unsorted, in readdir's order. The dot test drops "." and "..", so an empty list
    // means that no stamp file was made.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* d = opendir(path.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

// Call it before openTraceStampFile, which makes a file with the value 1 and none with 0.
void TracingSetting(int value) {
    const std::string doc = "{\"TimestampTrace\": " + std::to_string(value) + "}";
    REQUIRE(SettingsStoreReplaceJson(doc.c_str(), doc.size()));
}

// The file decoded by decode_stamps.py; owned JSON.
cJSON* Decode(const std::string& file) {
    // A bare file name resolves against the current folder, so the ScratchFolder must still be
    // alive here.
    const std::string cmd = "/usr/bin/python3 " KVLC_TEST_DATA "/decode_stamps.py '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    REQUIRE(p);
    std::string out;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    // The output is read to its end first, so the script cannot block on a full pipe. A failed
    // script stops the test before its text is parsed.
    REQUIRE(pclose(p) == 0);
    cJSON* json = cJSON_Parse(out.c_str());
    REQUIRE(json);
    return json;
}

std::vector<uint8_t> Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::vector<uint8_t>& data, const std::vector<uint8_t>& part) {
    return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

}  // namespace

TEST_CASE("CBOR heads take their shortest form", "[stamps]") {
    struct Case {
        uint8_t major;
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    // The values sit on both sides of each width change: 23 fits in the initial byte and 24 needs
    // one more, then 255 and 256, 65535 and 65536, and the step past 32 bits. The major comes
    // already shifted into the top three bits, so 0x60 with length 15 gives 0x6F.
    const Case cases[] = {
        {0x00, 0, {0x00}},
        {0x00, 23, {0x17}},
        {0x00, 24, {0x18, 24}},
        {0x00, 255, {0x18, 0xFF}},
        {0x00, 256, {0x19, 0x01, 0x00}},
        {0x00, 300, {0x19, 0x01, 0x2C}},
        {0x00, 65535, {0x19, 0xFF, 0xFF}},
        {0x00, 65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
        {0x00, 10000000, {0x1A, 0x00, 0x98, 0x96, 0x80}},
        {0x00, 4294967295u, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x00, 4294967296u, {0x1B, 0, 0, 0, 0x01, 0, 0, 0, 0}},
        {0x60, 15, {0x6F}},
        {0x60, 17, {0x71}},
        {0x60, 24, {0x78, 24}},
    };
    for (const Case& c : cases) {
        // Without the cast the stream would print the uint8_t as a character.
        INFO("major " << int(c.major) << " value " << c.value);
        CHECK(Head(c.major, c.value) == c.bytes);
    }
}

TEST_CASE("a stamp file holds the header and every stamp pair", "[stamps]") {
    ScratchFolder folder;
    TracingSetting(0);
    openTraceStampFile();
    writeTraceStamp(5);
    CHECK_FALSE(TraceStampsOn());
    CHECK(folder.files().empty());

    TracingSetting(1);
    openTraceStampFile();
    REQUIRE(TraceStampsOn());
    usleep(20000);
    writeTraceStamp(5);    // counts from the opening: at least 20 ms
    writeTraceStamp(300);  // an end id of an operation above 127
    // An end id is the operation's number plus 128: 133 ends request 5. By the same sum 300 ends
    // request 172, beyond the 256 names, yet its pair must still be written.
    writeTraceStamp(133);
    openTraceStampFile();  // one file at a time
    closeTraceStampFile();
    CHECK_FALSE(TraceStampsOn());
    writeTraceStamp(7);  // after closing: nothing
    closeTraceStampFile();

    const std::vector<std::string> files = folder.files();
    REQUIRE(files.size() == 1);
    const std::string& name = files[0];
    CHECK(name.rfind("KVL_trace_", 0) == 0);
    CHECK(name.size() == std::string("KVL_trace_2026_12_14_04_30_00.stamp").size());

    const std::vector<uint8_t> data = Bytes(name);
    // Frequency 10,000,000 right after the "Frequency" text; names by their text heads.
    CHECK(
        std::vector<uint8_t>(data.begin() + 14, data.begin() + 30) ==
        std::vector<uint8_t>({0xA2, 0x69, 'F', 'r', 'e', 'q', 'u', 'e', 'n', 'c', 'y', 0x1A, 0x00, 0x98, 0x96, 0x80}));
    // The head byte carries the text's length, which keeps a match exact: "Start Request 5" has 15
    // characters and head 0x6F, so it cannot match the start of "Start Request 50", whose head is
    // 0x70.
    auto text = [](uint8_t head, const char* s) {
        std::vector<uint8_t> v{head};
        v.insert(v.end(), s, s + strlen(s));
        return v;
    };
    CHECK(Contains(data, text(0x6F, "Start Request 5")));
    CHECK(Contains(data, text(0x6F, "End Request 100")));
    CHECK(Contains(data, text(0x71, "Start Request 100")));
    CHECK(Contains(data, {0x19, 0x01, 0x2C}));
    // 0xFF is CBOR's break, the end of an item of indefinite length; closing the file writes it.
    CHECK(data.back() == 0xFF);

    cJSON* decoded = Decode(name);
    CHECK(cJSON_IsTrue(cJSON_GetObjectItem(decoded, "signature")));
    CHECK(cJSON_IsTrue(cJSON_GetObjectItem(decoded, "closed")));
    CHECK(cJSON_GetObjectItem(decoded, "frequency")->valuedouble == 10000000);
    const cJSON* names = cJSON_GetObjectItem(decoded, "names");
    REQUIRE(cJSON_GetArraySize(names) == 256);
    CHECK(std::string(cJSON_GetArrayItem(names, 5)->valuestring) == "Start Request 5");
    CHECK(std::string(cJSON_GetArrayItem(names, 127)->valuestring) == "Start Request 127");
    CHECK(std::string(cJSON_GetArrayItem(names, 228)->valuestring) == "End Request 100");
    const cJSON* pairs = cJSON_GetObjectItem(decoded, "pairs");
    REQUIRE(cJSON_GetArraySize(pairs) == 3);
    const int ids[] = {5, 300, 133};
    for (int i = 0; i < 3; ++i) CHECK(cJSON_GetArrayItem(cJSON_GetArrayItem(pairs, i), 0)->valueint == ids[i]);
    const double first = cJSON_GetArrayItem(cJSON_GetArrayItem(pairs, 0), 1)->valuedouble;
    CHECK(first >= 200000);  // 20 ms in 100 ns ticks
    CHECK(first < 10000000);
    // Later stamps count from the one before. Counted from the opening, this value could not be
    // below the first.
    CHECK(cJSON_GetArrayItem(cJSON_GetArrayItem(pairs, 1), 1)->valuedouble < first);
    cJSON_Delete(decoded);
    SettingsResetForTest();
}

TEST_CASE("a process that ends without closing leaves whole buffers of stamps", "[stamps]") {
    ScratchFolder folder;
    TracingSetting(1);
    const int stamps = 50000;  // more than one 64 KiB buffer
    const pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        openTraceStampFile();
        for (int i = 0; i < stamps; ++i) writeTraceStamp(uint32_t(i % 256));
        // _exit runs no exit handlers or static destructors, so stamps still in memory are lost.
        // The exit code tells the parent whether the file was open.
        _exit(TraceStampsOn() ? 0 : 1);
    }
    int status = 0;
    REQUIRE(waitpid(child, &status, 0) == child);
    REQUIRE(WIFEXITED(status));
    REQUIRE(WEXITSTATUS(status) == 0);
    const std::vector<std::string> files = folder.files();
    REQUIRE(files.size() == 1);
    const std::vector<uint8_t> data = Bytes(files[0]);
    // A buffer may go out slightly short because a pair is kept whole; 18 allows for two nine-byte
    // heads, so at least 65532 bytes are expected.
    CHECK(data.size() >= 14 + 65536 - 18);  // the signature, then at least one full buffer
    CHECK(data.back() != 0xFF);

    cJSON* decoded = Decode(files[0]);
    CHECK(cJSON_IsFalse(cJSON_GetObjectItem(decoded, "closed")));
    CHECK_FALSE(cJSON_GetObjectItem(decoded, "partial"));  // no pair is split across buffers
    const cJSON* pairs = cJSON_GetObjectItem(decoded, "pairs");
    const int n = cJSON_GetArraySize(pairs);
    CHECK(n > 0);
    CHECK(n < stamps);
    int i = 0;
    // Following the next links keeps this linear, as cJSON_GetArrayItem walks the list from its
    // head on each call. Ids repeat after 255, so stamp 256 has id 0 again.
    for (const cJSON* p = pairs->child; p; p = p->next, ++i)
        if (cJSON_GetArrayItem(p, 0)->valueint != i % 256) FAIL("stamp " << i << " has the wrong id");
    cJSON_Delete(decoded);
    SettingsResetForTest();
}
