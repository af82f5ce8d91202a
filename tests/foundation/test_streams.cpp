/*
 * Tests the byte streams against scripted ends: one input plays back prepared read results, one
 * output records its writes and flushes. The data streams sit on another stream and turn integers
 * into bytes in a chosen order. The buffered stream gathers small writes and passes them on in
 * larger ones, so the recorded call list shows when it sends. File input runs on a real temporary
 * file, and failures arrive as LibraryException, whose fields are checked last.
 */
#include <catch2/catch.hpp>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/streams/ZelBufferedOutputStream.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/streams/ZelFileInputStream.h"
#include "foundation/util/LibraryException.h"

#include "Thrown.h"

namespace {

// Output target that records each call.
struct RecordingOutput : ZelOutputStream {
    std::vector<std::string> calls;  // "w<len>" or "f"
    std::string bytes;
    using ZelOutputStream::write;
    void write(const void* buffer, uint32_t length) override {
        calls.push_back("w" + std::to_string(length));
        bytes.append(static_cast<const char*>(buffer), length);
    }
    void flush() override { calls.push_back("f"); }
};

// Input source that plays back a script of read results: a string delivers its bytes
// (at most what is asked), "" means would-block (0), and the end of the script is -1.
struct ScriptedInput : ZelInputStream {
    std::deque<std::string> script;
    int waits = 0;
    // One call never crosses from one script entry to the next, so the entries decide where short
    // reads happen. An entry is removed once used up; "" copies nothing, returns 0 and is removed
    // at once.
    int32_t read(void* buffer, uint32_t count) override {
        if (script.empty()) return -1;
        std::string& s = script.front();
        uint32_t n = std::min<uint32_t>(count, uint32_t(s.size()));
        memcpy(buffer, s.data(), n);
        s.erase(0, n);
        if (s.empty()) script.pop_front();
        return int32_t(n);
    }
    uint32_t skip(uint32_t count) override { return 0; }
    // Returns at once and just counts, so a test can tell how often the reader had to wait.
    void waitReadable() override { ++waits; }
};

}  // namespace

TEST_CASE("readFully waits while the source has nothing") {
    ScriptedInput src;
    src.script = {"abc", "", "defgh"};
    ZelDataInputStream in(&src);
    char buf[8];
    // Asks for 8 and gets 3, waits, asks for 5 and gets 0, waits again, then gets the last 5.
    in.readFully(buf, 8);
    CHECK(std::string(buf, 8) == "abcdefgh");
    CHECK(src.waits == 2);  // after the short read of 3 and after the would-block read

    // The script is used up, so a read at this point would return -1; a count of 0 has to return
    // without an exception.
    in.readFully(buf, 0);  // nothing at all

    const auto e = Thrown([&] { in.readFully(buf, 1); });
    REQUIRE(e);
    CHECK(e->code() == 2);
    CHECK(std::string(e->sourceFile()).find("ZelDataInputStream") != std::string::npos);
}

TEST_CASE("typed reads honour the swap flag") {
    ScriptedInput src;
    src.script = {std::string("\x12\x34\x12\x34\x01\x02\x03\x04\x01\x02\x03\x04\xff", 13)};
    ZelDataInputStream in(&src, true);
    CHECK(in.readShort() == 0x1234);
    // The flag can change between reads: the same two bytes 12 34 give 0x1234 with swapping and
    // 0x3412 without, as on a little-endian machine.
    in.setSwap(false);
    CHECK(in.readShort() == 0x3412);
    in.setSwap(true);
    CHECK(in.readInt() == 0x01020304u);
    in.setSwap(false);
    CHECK(in.readInt() == 0x04030201u);
    CHECK(in.readByte() == 0xff);
    char b[2];
    // readByte took the last of the 13 bytes, so this read meets the end and throws; it does not
    // return -1.
    const auto e = Thrown([&] { in.read(b, 2); });
    REQUIRE(e);
}

TEST_CASE("typed writes in both byte orders, one target write each") {
    RecordingOutput target;
    ZelDataOutputStream out(&target);
    out.writeShort(0x1234);
    out.writeInt(0x01020304);
    out.setBigEndian(true);
    out.writeShort(0x1234);
    out.writeInt(0x01020304);
    const char data[] = "..xy..";
    out.write(data, 2, 2);
    out.flush();
    // Little-endian is the order before setBigEndian, so 0x1234 goes out first as 34 12 and later
    // as 12 34.
    CHECK(target.bytes == std::string("\x34\x12\x04\x03\x02\x01\x12\x34\x01\x02\x03\x04xy", 14));
    CHECK(target.calls == std::vector<std::string>{"w2", "w4", "w2", "w4", "w2", "f"});
}

TEST_CASE("buffered stream flush points") {
    std::string data(10000, 0);
    // A repeating alphabet makes lost or reordered bytes show up in the comparisons.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);

    SECTION("a write that fills the buffer exactly is sent at once") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 1400);
        b.write(data.data(), 1400);
        CHECK(t.calls == std::vector<std::string>{"w1400", "f"});
        CHECK(b.bufferedCount() == 0);
        CHECK(b.total() == 1400);
    }
    SECTION("1000 then 1000 sends 1400 and keeps 600") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 1400);
        b.write(data.data(), 1000);
        CHECK(t.calls.empty());
        // 400 bytes fill the buffer to 1400, which is sent with a flush; the other 600 stay
        // behind.
        b.write(data.data() + 1000, 1000);
        CHECK(t.calls == std::vector<std::string>{"w1400", "f"});
        CHECK(b.bufferedCount() == 600);
        b.flush();
        CHECK(t.bytes == data.substr(0, 2000));
        CHECK(b.total() == 2000);
    }
    SECTION("a large write to an empty buffer goes straight to the target") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 1400);
        b.write(data.data(), 5000);
        CHECK(t.calls == std::vector<std::string>{"w5000", "f"});
        CHECK(b.bufferedCount() == 0);
    }
    SECTION("a large write after buffered bytes: fill, flush, then direct") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 1400);
        b.write(data.data(), 100);
        // 1300 bytes top up the buffer; the remaining 3700 are more than the capacity, so they
        // bypass it.
        b.write(data.data() + 100, 5000);
        CHECK(t.calls == std::vector<std::string>{"w1400", "f", "w3700", "f"});
        CHECK(t.bytes == data.substr(0, 5100));
        CHECK(b.total() == 5100);
    }
    SECTION("the rest after filling stays buffered when shorter than the capacity") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 1400);
        b.write(data.data(), 1000);
        // 400 bytes fill the buffer; the remaining 1100 are below 1400 and are kept.
        b.write(data.data() + 1000, 1500);
        CHECK(t.calls == std::vector<std::string>{"w1400", "f"});
        CHECK(b.bufferedCount() == 1100);
    }
    SECTION("flush of an empty stream still writes 0 bytes and flushes the target") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 1400);
        b.flush();
        CHECK(t.calls == std::vector<std::string>{"w0", "f"});
    }
    SECTION("data stream over buffered stream, as the request writer uses them") {
        RecordingOutput t;
        ZelBufferedOutputStream b(&t, 8);
        ZelDataOutputStream d(&b);
        d.writeInt(1);
        d.writeInt(2);  // fills 8 exactly
        d.writeShort(3);
        CHECK(t.calls == std::vector<std::string>{"w8", "f"});
        CHECK(b.bufferedCount() == 2);
    }
}

TEST_CASE("file input stream") {
    // mkstemp writes the final name over the X characters, so this must be a writable array.
    char path[] = "/tmp/kvlc_streamXXXXXX";
    int fd = mkstemp(path);
    REQUIRE(fd >= 0);
    std::string content(1000, 'q');
    content += "END";
    REQUIRE(write(fd, content.data(), content.size()) == ssize_t(content.size()));
    ::close(fd);

    ZelFileInputStream f(path);
    // Skipping the 1000 q bytes leaves 3, so the read for 16 returns short.
    CHECK(f.skip(1000) == 1000);
    char buf[16];
    CHECK(f.read(buf, 16) == 3);
    CHECK(std::string(buf, 3) == "END");
    CHECK(f.read(buf, 16) == 0);  // end of file: 0, never -1
    CHECK(f.skip(10) == 0);
    CHECK_FALSE(f.waitReadable(1));
    f.close();
    // Closing twice is allowed, and a read afterwards behaves like end of file.
    f.close();
    CHECK(f.read(buf, 1) == 0);
    remove(path);

    // The constructor itself throws when the file cannot be opened, with the path as message.
    const auto e = Thrown([] { ZelFileInputStream missing("/nonexistent/file.bin"); });
    REQUIRE(e);
    CHECK(e->code() == 2);
    CHECK(std::string(e->message()) == "/nonexistent/file.bin");
}

TEST_CASE("library exception fields") {
    time_t before = time(nullptr);
    LibraryException* a = new LibraryException(5, "src.cpp", 10);
    CHECK(a->code() == 5);
    CHECK(std::string(a->message()).empty());
    CHECK(a->detail() == 0);
    CHECK(a->line() == 10);
    CHECK(std::string(a->sourceFile()) == "src.cpp");
    CHECK(a->time() >= before);
    CHECK(a->time() <= time(nullptr));
    a->setMessage("hop:1080");
    CHECK(std::string(a->message()) == "hop:1080");

    LibraryException* b = new LibraryException(4, "host:5510", "s.cpp", 3);
    CHECK(b->detail() == 0);
    // The fifth argument sets the detail, which is 0 without it.
    LibraryException* c = new LibraryException(4, "host:5510", "s.cpp", 3, 163);
    CHECK(c->detail() == 163);
    CHECK(std::string(c->message()) == "host:5510");
    delete a;
    delete b;
    delete c;
}
