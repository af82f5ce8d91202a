/*
 * Checks the stages between the socket and the dispatcher, first one at a time and then as threads
 * joined by queues. Bytes become batches in ReadSessionBatch, ExpandBatch turns a compressed
 * packet into batches of its contents, and SplitRealTime takes out the packets to run at once.
 * Packet, WireBatch and ChunkBatch build the input. A batch owns its buffer, its entries point
 * into that buffer, and ownership moves on with the batch: whoever gets it from a callback or a
 * queue has to destroy it. The pools that reuse buffers and batches are tested as well.
 */
#include <catch2/catch.hpp>

#include <lz4.h>
#include <zstd.h>

#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Profile.h"
#include "media/ChunkDecoder.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPQueue.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/ZelDispatcher.h"
#include "../../foundation/Thrown.h"
#include "MemoryStreams.h"

namespace {

// Encodes one packet as the wire has it: operation, length, payload. Lengths up to 254 take one
// byte; from 255 on, the byte 255 comes first and four more bytes hold the length, so a 300-byte
// payload has ff 2c 01 00 00 after its operation.
std::string Packet(uint8_t op, const std::string& payload) {
    std::string w(1, char(op));
    if (payload.size() < 255) {
        w.push_back(char(payload.size()));
    } else {
        w.push_back(char(255));
        const uint32_t n = uint32_t(payload.size());
        w.append(reinterpret_cast<const char*>(&n), 4);
    }
    return w + payload;
}

// One connection's reading state. Surplus bytes of a read stay in carried for the next call, so
// the batches of one stream must come from the same Reader; bytes sums up what was read. The batch
// returned by next() is the caller's to delete, while the carried buffer is freed here.
struct Reader {
    PieceInput raw;
    ZelDataInputStream exact{&raw};
    WQPCarried carried;
    uint64_t bytes = 0;
    ~Reader() { free(carried.buffer); }
    Morvobatch* next() { return ReadSessionBatch(&raw, &exact, carried, bytes); }
};

std::vector<int> Ops(const Morvobatch* b) {
    std::vector<int> ops;
    for (const MorvoPacket& p : b->packets) ops.push_back(p.opcode);
    return ops;
}

// `raw` as one LZ4 block.
std::string Lz4Block(const std::string& raw) {
    std::string body(size_t(LZ4_compressBound(int(raw.size()))), '\0');
    body.resize(size_t(LZ4_compress_default(raw.data(), body.data(), int(raw.size()), int(body.size()))));
    return body;
}

// A batch of the packets in `wire`, as the Read thread makes it.
Morvobatch* WireBatch(const std::string& wire, uint64_t first = 0, uint64_t last = 0) {
    // The entries made by add_packets point into this buffer, so they are valid only as long as
    // the batch that owns it.
    _DynaBuf* buffer = DynaBufAppend(DynaBufResize(nullptr, uint32_t(wire.size())), wire.data(), uint32_t(wire.size()));
    auto* batch = new Morvobatch(buffer, 0, first, last);
    Morvobatch::info::add_packets(buffer, batch);
    return batch;
}

// A batch of one compressed packet carrying `raw` as a fresh zstd frame or an LZ4 block.
Morvobatch* ChunkBatch(const std::string& raw, bool zstd) {
    std::string body;
    if (zstd) {
        body.resize(ZSTD_compressBound(raw.size()));
        body.resize(ZSTD_compress(body.data(), body.size(), raw.data(), raw.size(), 1));
    } else {
        body = Lz4Block(raw);
    }
    // The chunk opens with a header byte, 0xa2 for zstd or 0x12 for LZ4, and the compressed body
    // follows. The times 11 and 22 are marks that Expand looks for on each batch that comes out.
    const std::string chunk = std::string(1, char(zstd ? 0x80 | 0x20 | 2 : 0x10 | 2)) + body;
    return WireBatch(Packet(90, chunk), 11, 22);
}

// What an expansion passed on: the batches' operations, and each batch's cost against the bound.
struct Expanded {
    std::vector<std::vector<int>> ops;
    std::vector<uint64_t> costs;
    std::vector<uint32_t> lengths;  // of each batch's first packet
    bool timesKept = true;
    size_t packets() const {
        size_t n = 0;
        for (const auto& o : ops) n += o.size();
        return n;
    }
};

// Expands a batch and records each resulting batch before destroying it, since nothing can be read
// from it afterwards. Once stopAfter batches have come, the stop flag is raised while the callback
// still returns true, so a stop is tested apart from a refusal.
Expanded Expand(Morvobatch* batch, ChunkDecoder& decoder, size_t stopAfter = SIZE_MAX) {
    Expanded out;
    std::atomic<bool> stop{false};
    ExpandBatch(
        batch, &decoder,
        [&](Morvobatch* b) {
            out.ops.push_back(Ops(b));
            // The cost is the buffer's bytes plus the entry list, because small packets cost far
            // more as entries than as bytes.
            out.costs.push_back(DynaBufLength(b->buffer) + b->packets.size() * sizeof(MorvoPacket));
            out.lengths.push_back(b->packets.empty() ? 0 : b->packets[0].length);
            out.timesKept = out.timesKept && b->firstReceiveTime == 11 && b->lastReceiveTime == 22;
            DestroyBatch(b);
            if (out.ops.size() >= stopAfter) stop.store(true);
            return true;
        },
        &stop);
    return out;
}

}  // namespace

TEST_CASE("reading batches from the socket") {
    SECTION("two whole packets and half a third: the half is carried and completed") {
        Reader r;
        // The third packet is 15 bytes: a 2-byte header and 13 of payload. The first piece ends
        // after 5 of them, and those are the bytes carried.
        const std::string third = Packet(7, "third payload");
        r.raw.add(Packet(5, "one") + Packet(6, "two") + third.substr(0, 5));
        r.raw.add(third.substr(5));
        Morvobatch* b = r.next();
        CHECK(Ops(b) == std::vector<int>{5, 6});
        CHECK(std::string(reinterpret_cast<const char*>(b->packets[1].payload), 3) == "two");
        delete b;
        CHECK(r.carried.size() == 5);
        b = r.next();
        CHECK(Ops(b) == std::vector<int>{7});
        CHECK(std::string(reinterpret_cast<const char*>(b->packets[0].payload), b->packets[0].length) ==
              "third payload");
        delete b;
        CHECK(r.bytes == 10 + third.size());
    }
    SECTION("receive times are the microsecond clock's, carried bytes keep the time they came") {
        static uint64_t now;
        SetMicrosecondClock([] { return now; });
        Reader r;
        const std::string second = Packet(6, "second");
        now = 7000001;
        r.raw.add(Packet(5, "one") + second.substr(0, 3));
        Morvobatch* b = r.next();
        CHECK(b->firstReceiveTime == 7000001);
        CHECK(b->lastReceiveTime == 7000001);
        delete b;
        now = 7000250;
        r.raw.add(second.substr(3));
        b = r.next();
        CHECK(Ops(b) == std::vector<int>{6});
        // The 3 carried bytes date from the first read, so the batch spans both reads.
        CHECK(b->firstReceiveTime == 7000001);
        CHECK(b->lastReceiveTime == 7000250);
        delete b;
        SetMicrosecondClock(nullptr);
    }
    SECTION("a long payload that has not arrived is read exactly and travels alone") {
        Reader r;
        // The header says how much is missing: the packet takes 100006 bytes, 1000 of them in the
        // first piece. Reading just the rest leaves the packet that follows in the stream, so
        // nothing is carried afterwards.
        const std::string big = Packet(9, std::string(100000, 'b'));
        r.raw.add(big.substr(0, 1000));
        r.raw.add(big.substr(1000) + Packet(5, "after"));
        Morvobatch* b = r.next();
        CHECK(Ops(b) == std::vector<int>{9});
        CHECK(b->packets[0].length == 100000);
        delete b;
        CHECK(r.carried.size() == 0);
        b = r.next();
        CHECK(Ops(b) == std::vector<int>{5});
        delete b;
    }
    SECTION("a compressed packet ends a batch") {
        Reader r;
        // One read brings all three packets. The raw input then has nothing more, so the second
        // and third batch must come from the carried bytes.
        r.raw.add(Packet(5, "") + Packet(90, "zz") + Packet(6, ""));
        Morvobatch* b = r.next();
        CHECK(Ops(b) == std::vector<int>{5});
        delete b;
        b = r.next();
        CHECK(Ops(b) == std::vector<int>{90});
        delete b;
        b = r.next();
        CHECK(Ops(b) == std::vector<int>{6});
        delete b;
    }
    SECTION("many compressed packets of one read are cut one by one, each batch its own bytes") {
        // Small and large compressed packets, so that the surplus is sometimes larger and
        // sometimes smaller than the batch, then a packet cut by the end of the read.
        Reader r;
        std::vector<std::string> payloads;
        std::string wire;
        for (int i = 0; i < 40; ++i) {
            // Every seventh payload has 3000 bytes and the long length form; the others have 11 to
            // 49 bytes and the short one.
            payloads.push_back(std::string(size_t(i % 7 == 0 ? 3000 : 10 + i), char('a' + i % 26)));
            wire += Packet(90, payloads.back());
        }
        const std::string last = Packet(5, std::string(5000, 'z'));
        r.raw.add(wire + last.substr(0, 100));
        r.raw.add(last.substr(100));
        std::vector<Morvobatch*> batches;
        for (size_t i = 0; i < payloads.size(); ++i) {
            Morvobatch* b = r.next();
            REQUIRE(Ops(b) == std::vector<int>{90});
            CHECK(std::string(reinterpret_cast<const char*>(b->packets[0].payload), b->packets[0].length) ==
                  payloads[i]);
            batches.push_back(b);  // kept: later batches must not disturb earlier ones
        }
        Morvobatch* b = r.next();
        CHECK(Ops(b) == std::vector<int>{5});
        CHECK(b->packets[0].length == 5000);
        delete b;
        // Compared again now that the later batches have been cut, since a batch that shared
        // memory with the carried bytes could have been overwritten by now.
        for (size_t i = 0; i < batches.size(); ++i) {
            CHECK(std::string(reinterpret_cast<const char*>(batches[i]->packets[0].payload),
                              batches[i]->packets[0].length) == payloads[i]);
            delete batches[i];
        }
        CHECK(r.carried.size() == 0);
        CHECK(r.bytes == wire.size() + last.size());
    }
    SECTION("a broken stream and the end of the stream are connection failures") {
        for (const std::string& bytes : {std::string("\x05\xff\x10\x00\x00\x00", 6),     // short length in long form
                                         std::string("\x05\xff\xff\xff\xff\x7f", 6)}) {  // beyond the payload limit
            Reader r;
            // Only the six header bytes are there, so a reader that waited for the payload would
            // report the end of the stream instead of a protocol error.
            r.raw.add(bytes);
            const auto e = Thrown([&] { delete r.next(); });
            REQUIRE(e);
            CHECK(e->code() == LibraryException::ProtocolError);
        }
        Reader r;
        // The literal is split because the hex escape would otherwise take in the a, b and c. The
        // packet promises 9 bytes and 3 arrive.
        r.raw.add(
            std::string("\x05\x09"
                        "abc",
                        5));
        const auto e = Thrown([&] { delete r.next(); });
        REQUIRE(e);
        CHECK(e->code() == LibraryException::StreamEnded);
        // The bytes read so far are kept for a later read.
        CHECK(r.carried.size() == 5);
    }
}

TEST_CASE("a compressed chunk becomes the batches of its whole packets") {
    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::vector<int>> ops;
    };
    const std::string some = Packet(5, "a") + Packet(6, std::string(300, 'b')) + Packet(7, "");
    // The rows differ in what ends the expansion. A compressed packet is expanded no further: it
    // comes out only when it is the first, and what follows it is dropped either way.
    const Case cases[] = {
        {"plain packets", some, {{5, 6, 7}}},
        {"a compressed packet inside ends the expansion", some + Packet(90, "zz") + Packet(8, ""), {{5, 6, 7}}},
        {"a compressed packet first is taken alone", Packet(90, "zz") + Packet(8, ""), {{90}}},
        {"a broken packet drops itself and what follows",
         some + std::string("\x09\xff\x01\x00\x00\x00", 6) + some,
         {{5, 6, 7}}},
        {"a cut packet at the end is dropped", some + Packet(8, "xyz").substr(0, 3), {{5, 6, 7}}},
        {"nothing", "", {}},
    };
    for (bool zstd : {true, false}) {
        for (const Case& c : cases) {
            INFO((zstd ? "zstd: " : "LZ4: ") << c.name);
            // Each case gets a new decoder, because a zstd stream may run on from one chunk to the
            // next and an old state would reach into this case.
            ChunkDecoder decoder;
            const Expanded e = Expand(ChunkBatch(c.raw, zstd), decoder);
            CHECK(e.ops == c.ops);
            CHECK(e.timesKept);
        }
    }
    SECTION("a batch that is not compressed is passed on as it is") {
        const std::string wire = Packet(5, "") + Packet(6, "");
        _DynaBuf* buffer = DynaBufAppend(DynaBufResize(nullptr, 8), wire.data(), uint32_t(wire.size()));
        auto* batch = new Morvobatch(buffer, 2, 0, 0);
        Morvobatch::info::add_packets(buffer, batch);
        ChunkDecoder decoder;
        Morvobatch* seen = nullptr;
        ExpandBatch(batch, &decoder, [&](Morvobatch* b) {
            seen = b;
            return true;
        });
        CHECK(seen == batch);
        DestroyBatch(seen);
    }
}

TEST_CASE("an expansion is cut into batches within the memory bound, in order") {
    // 2-byte packets cost 26 bytes each as entries: 4 MB of them would be about 50 MB as one batch.
    std::string raw;
    const size_t count = 2u << 20;
    raw.reserve(count * 2 + (4u << 20));
    for (size_t i = 0; i < count / 2; ++i) raw += Packet(uint8_t(1 + i % 7), "");
    // A packet larger than the bound travels alone.
    raw += Packet(9, std::string(3u << 20, 'p'));
    // The numbering runs on after the large packet, so an operation of 1 + i % 7 tells whether
    // small packet i is in its place.
    for (size_t i = count / 2; i < count; ++i) raw += Packet(uint8_t(1 + i % 7), "");
    for (bool zstd : {true, false}) {
        INFO((zstd ? "zstd" : "LZ4"));
        ChunkDecoder decoder;
        const Expanded e = Expand(ChunkBatch(raw, zstd), decoder);
        CHECK(e.packets() == count + 1);
        CHECK(e.ops.size() > 40);
        // Every packet in its place.
        size_t i = 0;
        bool ordered = true;
        size_t alone = 0;
        for (size_t b = 0; b < e.ops.size(); ++b) {
            // The 3 MB packet is the one batch allowed above the bound. It must be alone and come
            // after exactly count / 2 small packets; the loop then skips the cost check for it.
            if (e.ops[b] == std::vector<int>{9} && e.lengths[b] == 3u << 20) {
                ++alone;
                ordered = ordered && i == count / 2;
                continue;
            }
            for (int op : e.ops[b]) ordered = ordered && op == int(1 + i++ % 7);
            CHECK(e.costs[b] <= kBatchMemoryLimit);
        }
        CHECK(ordered);
        CHECK(alone == 1);
        CHECK(e.timesKept);
    }
    SECTION("a stop ends the expansion at its next step") {
        ChunkDecoder decoder;
        const Expanded e = Expand(ChunkBatch(raw, true), decoder, 1);
        CHECK(e.ops.size() == 1);
    }
    SECTION("a consumer that refuses a batch ends the expansion") {
        ChunkDecoder decoder;
        int passed = 0;
        ExpandBatch(ChunkBatch(raw, false), &decoder, [&](Morvobatch* b) {
            // The batch belongs to the consumer even when it refuses it, so it is destroyed first.
            // The third call returns false, and no fourth may come.
            DestroyBatch(b);
            return ++passed < 3;
        });
        CHECK(passed == 3);
    }
}

TEST_CASE("real-time packets are executed in place and the rest passed on in order") {
    _DynaBuf* buffer = nullptr;
    std::string wire = Packet(5, "a") + Packet(117, "chan") + Packet(6, "bb") + Packet(7, "") + Packet(129, "\x03");
    buffer = DynaBufAppend(DynaBufResize(nullptr, 64), wire.data(), uint32_t(wire.size()));
    auto* batch = new Morvobatch(buffer, 5, 10, 20);
    Morvobatch::info::add_packets(buffer, batch);
    // These bytes belong to the packet of operation 6, which ends up in the second part; they must
    // move there with it and be freed once, by that part's DestroyBatch.
    batch->packets[2].decoded = static_cast<uint8_t*>(malloc(8));
    std::vector<std::vector<int>> passed;
    std::vector<int> executed;
    std::vector<std::string> payloads;
    SplitRealTime(
        batch,
        [&](Morvobatch* part) {
            passed.push_back(Ops(part));
            for (const MorvoPacket& p : part->packets)
                payloads.emplace_back(reinterpret_cast<const char*>(p.payload), p.length);
            CHECK(part->firstReceiveTime == 10);
            DestroyBatch(part);
        },
        [&](const MorvoPacket& p) { executed.push_back(p.opcode); });
    // Each real-time packet ends the part before it: 117 separates 5 from 6 and 7. No empty part
    // follows 129, the last packet.
    CHECK(passed == std::vector<std::vector<int>>{{5}, {6, 7}});
    CHECK(executed == std::vector<int>{117, 129});
    CHECK(payloads == std::vector<std::string>{"a", "bb", ""});

    // Without real-time packets the batch itself is passed on.
    wire = Packet(5, "");
    buffer = DynaBufAppend(DynaBufResize(nullptr, 8), wire.data(), uint32_t(wire.size()));
    batch = new Morvobatch(buffer, 1, 0, 0);
    Morvobatch::info::add_packets(buffer, batch);
    Morvobatch* seen = nullptr;
    SplitRealTime(
        batch, [&](Morvobatch* b) { seen = b; }, [](const MorvoPacket&) {});
    CHECK(seen == batch);
    delete batch;
}

TEST_CASE("short audio packets are ignored without reading past them") {
    for (uint32_t n = 0; n <= 13; ++n) {
        for (uint8_t sub : {2, 3, 4, 9}) {
            // The allocation is exactly n bytes, so a read past the end leaves the heap block,
            // where a sanitizer build reports it. For n = 0 one byte is allocated just so that the
            // sub byte can be written.
            auto* bytes = static_cast<uint8_t*>(malloc(n ? n : 1));
            memset(bytes, 1, n ? n : 1);
            bytes[0] = sub;
            ExecuteAudioPacket(bytes, n);
            free(bytes);
        }
    }
}

TEST_CASE("batch buffers are kept for reuse within bounds") {
    // Sizes no other test uses, so that the process-wide kept buffers of other tests do not
    // interfere.
    const uint32_t size = 3u << 20;
    // With true as the second argument the call returns a kept buffer or null; without it, a
    // buffer is made when none fits.
    _DynaBuf* first = TakeBatchBuffer(size);
    REQUIRE(first);
    CHECK(first->capacity >= size);
    first->length = 100;
    ReleaseBatchBuffer(first);
    // A kept buffer that fits comes back empty; none is kept for a request it would not fit.
    _DynaBuf* again = TakeBatchBuffer(size - 4096, true);
    CHECK(again == first);
    CHECK(again->length == 0);
    CHECK(TakeBatchBuffer(size, true) == nullptr);
    ReleaseBatchBuffer(again);
    // A much larger kept buffer does not serve a small request.
    CHECK(TakeBatchBuffer(300u << 10, true) == nullptr);
    CHECK(TakeBatchBuffer(size, true) == first);
    ReleaseBatchBuffer(first);
    // Very large buffers are not kept.
    _DynaBuf* huge = TakeBatchBuffer(32u << 20);
    REQUIRE(huge);
    ReleaseBatchBuffer(huge);
    CHECK(TakeBatchBuffer(32u << 20, true) == nullptr);
}

TEST_CASE("spent batches go back to their maker, within bounds") {
    // Entries numbered from `first` by their lengths.
    auto entries = [](size_t count, uint32_t first) {
        std::vector<MorvoPacket> list(count);
        for (size_t i = 0; i < count; ++i)
            list[i] = MorvoPacket{uint8_t(1 + i % 7), uint32_t(first + i), nullptr, nullptr};
        return list;
    };
    auto lengths = [](const Morvobatch* b) {
        std::vector<uint32_t> out;
        for (const MorvoPacket& p : b->packets) out.push_back(p.length);
        return out;
    };
    auto endElsewhere = [](const std::vector<Morvobatch*>& batches) {
        // The thread is joined before returning, so the batches have ended by the time the caller
        // asks the recycler for more.
        std::thread([&batches] {
            for (Morvobatch* b : batches) DestroyBatch(b);
        }).join();
    };
    // The maker gives the recycler up with retire() instead of deleting it, because batches may
    // still be out at that time and end later.
    auto* recycler = new BatchRecycler();

    SECTION("a batch ended on another thread is made again, with the new fields and entries") {
        Morvobatch* batch = recycler->make(DynaBufResize(nullptr, 64), 1, 2);
        const std::vector<MorvoPacket> ten = entries(10, 100);
        SetBatchEntries(*batch, ten.data(), ten.data() + ten.size());
        batch->packets[3].decoded = static_cast<uint8_t*>(malloc(16));  // freed as the batch ends
        batch->opcodesKnown = true;
        endElsewhere({batch});
        _DynaBuf* buffer = DynaBufResize(nullptr, 32);
        Morvobatch* again = recycler->make(buffer, 5, 6);
        CHECK(again == batch);
        CHECK(again->buffer == buffer);
        CHECK(again->firstReceiveTime == 5);
        CHECK(again->lastReceiveTime == 6);
        CHECK_FALSE(again->opcodesKnown);
        // The spent list had 10 entries, with decoded bytes at index 3. A count of 4 makes that
        // very index the last entry, so the check of back() would catch the stale pointer.
        // Starting the numbers at count * 1000 makes entries of an earlier round stand out.
        for (size_t count : {4, 3, 10, 30}) {  // within the spent list's length, and beyond it
            INFO(count << " entries");
            const std::vector<MorvoPacket> list = entries(count, uint32_t(count * 1000));
            SetBatchEntries(*again, list.data(), list.data() + list.size());
            std::vector<uint32_t> expected;
            for (const MorvoPacket& p : list) expected.push_back(p.length);
            CHECK(lengths(again) == expected);
            CHECK(again->packets.back().decoded == nullptr);
        }
        DestroyBatch(again);
    }
    SECTION("a batch whose entry list grew large is freed, and only so many are kept") {
        Morvobatch* large = recycler->make(nullptr, 0, 0);
        const std::vector<MorvoPacket> many = entries(BatchRecycler::kMostEntries + 1, 0);
        SetBatchEntries(*large, many.data(), many.data() + many.size());
        endElsewhere({large});
        Morvobatch* fresh = recycler->make(nullptr, 0, 0);
        // A reused batch would bring room for entries with it, so zero capacity means that the
        // large batch was not kept.
        CHECK(fresh->packets.capacity() == 0);
        DestroyBatch(fresh);

        const size_t made = BatchRecycler::kMostKept + 8;
        std::vector<Morvobatch*> batches;
        // Two entries give each batch a list with capacity, the mark by which a reused batch is
        // told from a new one. Of the kMostKept + 9 batches made here, 9 have to come back new.
        const std::vector<MorvoPacket> two = entries(2, 0);
        // More than are kept, ended together: only kMostKept come back.
        for (size_t i = 0; i < made + 1; ++i) {
            batches.push_back(recycler->make(nullptr, 0, 0));
            SetBatchEntries(*batches.back(), two.data(), two.data() + two.size());
        }
        endElsewhere(batches);
        size_t reused = 0;
        for (Morvobatch*& b : batches) {
            b = recycler->make(nullptr, 0, 0);
            if (b->packets.capacity() != 0) ++reused;
        }
        CHECK(reused == size_t(BatchRecycler::kMostKept));
        for (Morvobatch* b : batches) DestroyBatch(b);
    }
    SECTION("batches still out when the maker retires are freed as they end") {
        std::vector<Morvobatch*> out;
        for (int i = 0; i < 3; ++i) out.push_back(recycler->make(DynaBufResize(nullptr, 16), 0, 0));
        // One batch ends before retire() and two after it, both of those on another thread. No
        // value is checked: a leak or a double free is what would show a mistake.
        DestroyBatch(out.back());
        out.pop_back();
        recycler->retire();
        recycler = nullptr;
        endElsewhere(out);
    }
    if (recycler) recycler->retire();
}

TEST_CASE("with the second expander, the Decompress thread passes on what one expansion in order would") {
    // Numbered packets in zstd streams of one to three chunks (the chunks after the first continue
    // the stream), LZ4 chunks, plain batches, and chunks a broken server might send: a reset inside
    // a stream (by an LZ4 chunk), a stream continued after its end, garbage, a bare header.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::vector<std::string> wires;  // each batch's bytes
    std::vector<bool> chunks;        // whether it is a compressed packet
    uint32_t next = 0;
    // Each payload starts with the packet's running number and has up to 299 filler bytes after
    // it, so no two packets are alike and both length forms occur.
    auto packets = [&next](int count) {
        std::string raw;
        for (int i = 0; i < count; ++i, ++next)
            raw += Packet(uint8_t(1 + next % 7), std::string(reinterpret_cast<const char*>(&next), 4) +
                                                     std::string(next % 300, char('a' + next % 26)));
        return raw;
    };
    auto chunk = [&](uint8_t header, const std::string& body) {
        wires.push_back(Packet(90, std::string(1, char(header)) + body));
        chunks.push_back(true);
    };
    // Compresses one piece of a stream that cctx keeps open. A flush makes the piece decodable
    // once those before it are, while the frame goes on; the last piece closes the frame. The loop
    // runs until zstd has nothing left to write out.
    auto zstdPiece = [&](const std::string& raw, bool last) {
        std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
        ZSTD_inBuffer in{raw.data(), raw.size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        size_t left;
        do left = ZSTD_compressStream2(cctx, &o, &in, last ? ZSTD_e_end : ZSTD_e_flush);
        while (left != 0 && !ZSTD_isError(left));
        out.resize(o.pos);
        return out;
    };
    for (uint32_t i = 0; i < 300; ++i) {
        switch (i % 9) {
            case 0:
            case 4: {
                // Since i % 3 follows from i % 9, case 0 gives one piece and case 4 two. Only the
                // first piece carries ChunkReset; the second relies on the decoder's state.
                const int pieces = 1 + int(i % 3);
                ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
                for (int k = 0; k < pieces; ++k)
                    chunk(uint8_t((k == 0 ? ChunkReset : 0) | ChunkMethodZstd << 4 | 2),
                          zstdPiece(packets(1 + int(i % 5)), k + 1 == pieces));
                break;
            }
            case 1:
            case 5:
            case 7: chunk(uint8_t(ChunkMethodLz4 << 4 | 2), Lz4Block(packets(1 + int(i % 4)))); break;
            case 2:
                wires.push_back(packets(2));
                chunks.push_back(false);
                break;
            case 3: {  // a stream reset by an LZ4 chunk before its second piece
                ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
                chunk(uint8_t(ChunkReset | ChunkMethodZstd << 4 | 2), zstdPiece(packets(2), false));
                chunk(uint8_t(ChunkReset | ChunkMethodLz4 << 4 | 2), Lz4Block(packets(1)));
                chunk(uint8_t(ChunkMethodZstd << 4 | 2), zstdPiece(packets(2), true));
                break;
            }
            case 6: {  // a whole frame sent as the continuation of the stream before it
                ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
                chunk(uint8_t(ChunkMethodZstd << 4 | 2), zstdPiece(packets(2), true));
                break;
            }
            default:
                chunk(uint8_t(ChunkReset | ChunkMethodZstd << 4 | 2), std::string("\x28\xb5\x2f\xfd garbage", 12));
                chunk(uint8_t(ChunkReset | ChunkMethodLz4 << 4), "");
                break;
        }
    }
    ZSTD_freeCCtx(cctx);
    // An expansion uses up its batch, so each run builds new ones from the wire bytes.
    auto batchOf = [&](size_t i) { return WireBatch(wires[i]); };
    auto record = [](std::vector<std::string>& out, const Morvobatch* b) {
        for (const MorvoPacket& p : b->packets)
            out.push_back(std::to_string(p.opcode) + ":" +
                          std::string(reinterpret_cast<const char*>(p.payload), p.length));
    };
    // One decoder, one batch after another.
    std::vector<std::string> expected;
    // The decoder is kept for the whole run because streams continue across batches. Its output is
    // the measure: the test does not say what a broken chunk should yield, only that the threads
    // yield the same.
    ChunkDecoder decoder;
    for (size_t i = 0; i < wires.size(); ++i)
        ExpandBatch(batchOf(i), &decoder, [&](Morvobatch* b) {
            record(expected, b);
            DestroyBatch(b);
            return true;
        });
    REQUIRE(expected.size() > 300);

    for (int round = 0; round < 3; ++round) {
        INFO("round " << round);
        WQPReadQueue first, second;
        WQPDecompressThread decompress(&first, &second);
        decompress.lends = true;
        decompress.start();
        // Pushed as the Read thread does, then the order to end; the batches passed on are taken
        // until the Decompress thread has ended and a null follows them.
        std::thread read([&] {
            for (size_t i = 0; i < wires.size(); ++i) {
                // The flag is true when more is to follow. A push that returns false leaves the
                // batch with the caller, who destroys it.
                Morvobatch* batch = batchOf(i);
                if (!first.push(batch, true)) DestroyBatch(batch);
            }
            first.push(nullptr);
        });
        std::vector<std::string> seen;
        std::thread notifier([&] {
            while (Morvobatch* batch = second.pop()) {
                record(seen, batch);
                DestroyBatch(batch);
            }
        });
        // The null goes in only once the thread has ended, so it stands behind the last batch and
        // the notifier misses none.
        if (decompress.waitFinished(60000)) {
            second.push(nullptr);
            notifier.join();
        } else {
            // FAIL_CHECK records the failure and goes on, so the threads are still joined; leaving
            // here by an exception would destroy joinable threads and end the process.
            FAIL_CHECK("the Decompress thread did not end after the last batch and the order to end");
        }
        decompress.stop();  // drops what its queues hold
        if (notifier.joinable()) notifier.join();
        read.join();
        // Counts the matching packets from the start, so that a failure shows where the order
        // broke.
        size_t same = 0;
        while (same < seen.size() && same < expected.size() && seen[same] == expected[same]) ++same;
        INFO(seen.size() << " packets passed on of " << expected.size() << ", the first " << same << " as expected");
        CHECK(same == expected.size());
        CHECK(seen.size() == expected.size());
    }
}

TEST_CASE("the Decompress and Real Time threads keep the order where batches pass the Real Time thread by") {
    // Numbered packets in compressed chunks and plain batches; some batches carry an audio packet
    // (real-time, executed and taken out by the Real Time thread), the others pass it by.
    WQPReadQueue first, second, third;
    WQPDecompressThread decompress(&first, &second);
    WQPRealTimeThread realTime(&second, &third, nullptr);
    decompress.passBy(&realTime);
    decompress.start();
    realTime.start();
    const uint32_t batches = 400;
    uint32_t next = 0;
    std::vector<Morvobatch*> made;
    for (uint32_t b = 0; b < batches; ++b) {
        std::string raw;
        for (int i = 0; i < 1 + int(b % 5); ++i) {
            raw += Packet(uint8_t(1 + next % 7), std::string(reinterpret_cast<const char*>(&next), 4));
            ++next;
            // Batch 2, for instance, gets an audio packet after its first numbered one, as 14 % 11
            // is 3. Audio packets take no number, so the count has no gaps once they are removed.
            if ((b * 7 + uint32_t(i)) % 11 == 3) raw += Packet(129, "\x09");  // ignored by the audio code
        }
        if (b % 3 == 0) {
            made.push_back(ChunkBatch(raw, b % 2 == 0));
        } else {
            made.push_back(WireBatch(raw));
        }
    }
    // Pushed as the Read thread does, while this thread empties the last queue.
    std::thread read([&] {
        for (size_t b = 0; b < made.size(); ++b)
            if (!first.push(made[b], b + 1 < made.size())) DestroyBatch(made[b]);
        first.flush();
    });
    uint32_t seen = 0;
    bool ordered = true, realTimeLeft = false;
    // Ends by count and not by a null, because the threads are not told to end before all packets
    // have come through.
    while (seen < next) {
        Morvobatch* batch = third.pop();
        if (!batch) {
            FAIL_CHECK("the last queue ended early");
            break;
        }
        for (const MorvoPacket& p : batch->packets) {
            if (p.opcode == 129) {
                realTimeLeft = true;
                continue;
            }
            uint32_t n = 0;
            memcpy(&n, p.payload, 4);
            // Operation and number must both fit the packet expected next, so one lost, repeated
            // or swapped packet clears the flag for good.
            ordered = ordered && n == seen && p.opcode == 1 + n % 7;
            ++seen;
        }
        DestroyBatch(batch);
    }
    CHECK(ordered);
    CHECK_FALSE(realTimeLeft);
    decompress.stop();
    realTime.stop();
    read.join();
}

TEST_CASE("a consumer between batches naps no longer than a nap: its timed waits end on time") {
    // Linux lets a thread's timed waits end late by its timer slack, 50 us unless set: each
    // 20-us nap lasted up to 70 while the stages the consumer feeds ran dry.
    WQPReadQueue q;
    long before = -1, after = -1;
    std::thread consumer([&] {
        // Timer slack belongs to a thread, so the consumer has to read its own. A new thread
        // starts with its creator's value, which is why the last check can compare the main thread
        // with this reading.
        before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        while (Morvobatch* batch = q.pop()) DestroyBatch(batch);
        after = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    });
    // A little apart, so that the consumer finds the queue empty a moment after a batch; a null
    // batch ends it.
    for (int i = 0; i < 200; ++i) {
        Morvobatch* batch = new Morvobatch(nullptr, 0, uint64_t(i), uint64_t(i));
        if (!q.push(batch)) DestroyBatch(batch);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    q.push(nullptr);
    consumer.join();
    INFO("timer slack before " << before << " ns, after " << after);
    // A failed prctl gives -1, which would otherwise pass the upper limit of 10000 ns, or 10 us.
    CHECK(after > 0);
    CHECK(after <= 10000);
    // A thread that never napped keeps its own.
    CHECK(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == before);
}
