// The receive road from a loopback socket to the batch handler against expanding the same
// compressed chunks directly. A server thread keeps the socket fed (it runs ahead by up to the
// socket's 4 MB send buffer); its work is not the client's and is not counted in the times.
// An iteration is the packets of 64 chunks, however a road cuts them into batches.
//
// BM_ReceiveRoad*: read, expand, split and handle each batch one after another on the benchmark
// thread, timed by that thread's processor time, like BM_Expand*: the chunk expansion alone on a
// warm decoder. Their ratio is the road's cost against the expansion it cannot avoid.
// BM_ReceiveThreads*: the receive threads and their batch queues, with the batch handler on the
// consuming thread; real time, so it depends on how promptly the system schedules the stages.
// Its reference is BM_ReadExpand*: reading and expanding the same bytes on one thread, also in
// real time. cpu_us_per_chunk is the processor time of all the process's threads per chunk (the
// feeding server's included): what the stages and their hand-overs cost in all. Each stage
// (handler: the benchmark thread; feed: the server; read, decompress, expander where it runs,
// realtime: the threads) also reports, per chunk, its time on a processor (_run_us) and waiting
// for one (_queued_us), and how often the scheduler put it on one (_slices, about once per
// wake-up), from /proc's schedstat.
// bench_session_win32.exe runs the same under Wine with the program's worker threads and queue
// waits (whose sleeps and wake-ups are calls to Wine's server): the program's own road.
//
// The threads against one thread (goal: at least par, one thread's real time / the threads'):
// reached on 4 and 6 processors, zstd and LZ4 (bench/ratios.sh on 6: 1.65 and 2.02), under Wine
// too; not on 2 processors, where single runs read 0.56 to 1.21 (medians of six: zstd 0.93, LZ4
// 0.89). What stands in the way there, measured: the road's time is the Decompress thread's, 16.3
// to 17.7 us run per zstd chunk against the one thread's 16.7 of reading and expanding; of it the
// expansion is 14.9 (as on the one thread, give or take the host), the walk over the packet
// headers 2 (a chain of loads, each header's length giving the next one's place; a third of the
// walk's samples on that load) and cutting and passing the batch 1 to 1.5: work the one thread
// does not do, which another thread could only do from bytes in this processor's cache (the Real
// Time thread cutting: far worse, below). The other processor holds the Read thread (1.8 to 2),
// the handler (3.5 to 4.5) and the feeding server (1.9 to 2.4) per chunk; giving it the second
// expander as well, naps on time, four runs each alternated: zstd 0.67-1.08 became 0.56-0.73, LZ4
// 0.67-0.97 became 0.53-0.75 (off there). On this host the one thread itself runs 17 to 29 us per
// chunk from one hour to the next, the expansion alone 13.7 to 21.5.
// Earlier figures, older first: against the build before the recycling and the second expander,
// alternated, eight runs each at load 2 to 3,
// medians: 6 processors zstd 0.85 to 1.21 (1.12 to 1.28), LZ4 0.88 to 0.96 (0.92 to 1.12); 2
// processors zstd 0.81 to 0.90, LZ4 0.82 to 0.84 (the second expander stays off there). Before
// them, on this 8-processor virtual machine at load 2 (quiet), medians of three runs: 6
// processors zstd 1.08 against 1.45 ms (0.75), LZ4 1.00 against 1.19 (0.84); 2 processors zstd 1.12
// against 1.12 (1.00), LZ4 1.13 against 1.40 (0.81). The road's time is the Decompress thread's,
// almost never off its processor (6 processors, zstd, per chunk: 17.4 us run, 0.006 slices, nothing
// queued; road 18.0 us) against the one thread's 16.2 us of reading and expanding (BM_ExpandZstd
// alone: 11 to 14 us warm); Read thread 1.7 us, handler 3.6 us, Real Time thread idle (passed by).
// Timed step by step (clock_gettime around each, not kept), 6 processors at load 4, us per chunk,
// threads against one thread: expansion 13.9 to 15.6 against 12.3 to 13.7, the split walk 2.0 to
// 2.2 against 1.8 to 1.9, cutting the batch 2.5 to 2.7 against 0.8 (the push 0.2 to 0.4 of it, 1.1
// to 1.6 on 2 processors; the end-of-session walk 0.15), the input queue's pop 0.4 to 1.6. What the
// Decompress thread does beyond the one thread is hand-over: each batch's entry list and object are
// freed by the consuming thread, so the next ones come from memory another processor last touched
// (the one thread destroying its batches on a second thread: cutting 1.6 to 1.9 became 3.0 to 3.5
// us, the expansion unchanged), plus the queues' shared lines. The expansion runs 1.5 to 2 us
// slower there too; not from its buffers being older (the one thread expanding into 2 to 4 buffers
// in turn: unchanged) nor from a busy neighbour processor (a spinning or copying process next to
// the one thread: unchanged); the host's load swings it from 13 to 22 us from one run to the next.
// Kept since: the batches a chunk is cut into go back to the Decompress thread when they end (object
// and entry list: BatchRecycler), and a recycled entry list is written with non-temporal stores.
// Timed with rdtsc, copying a chunk's 256 entries into the batch's list took 2000 to 3300 cycles on
// the threads against 370 to 560 on one thread, the source list being hot (copied into a list of
// the thread's own: 250 to 300): the consumer read those lines last, recycled or freed and
// allocated again alike. A prefetchw of the list before the walk: 2300; plain stores to it ahead of
// time: the copy 480, the stores 1670. Streamed past the caches: 490, and the consumer reading the
// list from memory is not slower for it (handler 3.2 to 4.0 us per chunk against 3.4 to 4.6). The
// end-of-session walk skips the batches whose operations rule it out (it read those entries back:
// 1 us per chunk). Alternated with the old build, six runs each at load 1: 6 processors zstd 0.86
// to 0.94, LZ4 0.91 to 0.94 (Decompress thread 17.4-19.8 to 16.3-18.0 us per chunk); 2 processors
// zstd 0.86 to 0.93, LZ4 0.87 to 0.86; 2 processors at load 3 to 4, eight runs each: zstd 0.85 to
// 0.85, LZ4 0.68 to 0.89; beside three spinning processes: 6 processors zstd 0.83 to 0.84, LZ4
// 0.67 to 0.82, 2 processors 0.77 to 0.97 and 0.72 to 0.89. Recycling alone (the entries copied as
// before, load 3 to 4): 6 processors zstd 0.88 to 0.84, LZ4 0.92 to 0.83, 2 processors 0.92 to 0.92
// and 0.87 to 0.85. What stays slower on one expanding thread: the expansion itself, 33000 to
// 35000 cycles per zstd chunk on the Decompress thread against 30400 on one thread (LZ4 27000 to
// 28700 against 24800 to 25400), not from the compressed input (1 to 5 KB, read ahead: unchanged);
// recycled batches keeping their expansion buffers for their maker instead of the shared kept
// ones: unchanged with one expander.
// Kept since: a second expanding thread where the process may use four processors or more. The
// Decompress thread lends it every other chunk that stands alone (LZ4, or one that starts a zstd
// stream) while it has the next batch at hand, and the rest of a zstd stream goes where its start
// went; the Decompress thread's own batches wait behind a lent chunk's, and it passes everything
// on in order. Against the recycling build alternated on the same processors, six runs each at
// load 3 to 4: 6 processors zstd 0.91 to 1.15, LZ4 0.95 to 0.99; 4 processors (four runs) 0.90 to
// 1.18 and 0.88 to 0.94; 2 processors worse, zstd 0.92 to 0.83, LZ4 0.83 to 0.72: off there.
// Each expander runs 9 to 11 us per chunk of all the chunks. The recycled batches keep their
// buffers (within 8 MB) for their maker: in the first try below, the expansion buffers going
// between the two through the shared kept ones (each expanding into buffers the other wrote
// last), they ran 19 to 25 us, and 13 to 15 once the buffers stayed. LZ4 at 6 processors
// stayed near par with neither expander busy (each 8 to 10 us run per 16 us chunk, the Read thread
// 4, the handler 3.5): the naps, next. First tried lending one chunk at a time and waiting for it
// before passing on the next of its own: 6 processors zstd 0.29 to 0.43, LZ4 0.28 to 0.50, 2 processors
// 0.27 to 0.41, a chunk 52 us of real time: the second expander, idle half the time, napped or
// slept between chunks (0.6 times per chunk) while the Decompress thread waited for it.
// Kept since: naps that end on time. A consumer that finds its queue empty a moment after a batch
// naps 20 us and looks again; Linux ends a thread's timed waits late by up to its timer slack, 50
// us unless set, so a nap lasted up to 70. On 6 processors (LZ4) the Decompress thread and the
// expander each slept a third of the time, about once per ten chunks (0.1 slices per chunk, 55 and
// 70 us asleep each time), the Read thread and the handler most of it, while each had time to
// spare. A thread's slack is set to 5 us before its first nap (any of 1 to 10 us measured alike;
// 20: zstd 1.24, LZ4 1.60 on 6). Alternated with the build before, three runs each: 6 processors
// zstd 1.09-1.13 became 1.17-1.62, LZ4 0.88-1.06 became 1.20-1.86; later, the host busier (the
// one thread's reference 18 to 28 us per chunk), the threads' own time per chunk zstd 16.0-17.5
// became 14.6-15.7 us, LZ4 16.2-17.1 became 13.4-13.7. Under Wine (bench_session_win32, the
// program's own waits): zstd 0.82-0.88 became 1.40-1.74, LZ4 0.63-1.07 became 1.41-2.65. 2
// processors, six runs each, medians: zstd 0.88 to 0.93, LZ4 0.86 to 0.89 (slack 20 us: 0.90,
// 0.85); under Wine, three runs: zstd 0.64-0.83 and 0.56-1.04, LZ4 0.69-0.93 and 0.71-0.86.
// Tried, measured against the old build alternated on the same processors (load 3 to 6): the Real
// Time thread cutting the expanded chunk (the Decompress thread passing the bytes uncut): far
// worse, 6 processors zstd 0.74 to 0.46, LZ4 0.63 to 0.55, 2 processors 0.81 to 0.34 and 0.62 to
// 0.40: walking the packet headers another processor wrote is a chain of cache misses (Real Time
// thread 39 to 44 us per chunk), and rewriting those lines slows the expansion (Decompress thread
// 39 to 58 us). Fewer shared lines per hand-over (each slot's batch and size on one line, the
// producer keeping the consumer's counts as last seen, the end-of-session walk skipped by the
// operations known): twelve runs each, 6 processors zstd 0.84 to 0.82, LZ4 0.83 to 0.88, 2
// processors 0.93 to 0.93 and 0.89 to 0.88 (series of five and seven runs: -0.10 to +0.26): within
// the noise, left out.
// Earlier, on this machine with its other processors running other builds (load 9 to 15), the
// build before the hand-over changes, after them and now back to back: 2 processors 0.72, 0.62,
// 0.66 (zstd) and 0.60, 0.64, 0.66 (LZ4); 6 processors 0.47 to 1.49 from one run to the next
// for any of the three builds (the one thread's own time swung from 14 to 41 us per chunk). At
// this load the runs cannot tell the three builds apart. What stands in the way, measured with
// perf, the threads' run and run-queue times (/proc/self/task/*/schedstat) and counts of the
// queues' waits and wake-ups, per 256 KB chunk:
// - The threads do more work than the one thread, and with no processor to spare it adds up:
//   cpu_us_per_chunk 22 to 35 against 14 to 22. The batch handler's 4 to 7 us are work the
//   reference does not do; the kernel held 34% of the threads' samples against 25% for one
//   thread (the notifier thread about 40%: its naps, 0.26 per chunk, are each a timed wait, a timer
//   interrupt and a switch; in this virtual machine a system call or interrupt is costly, a
//   wake-up costs the waker about 17 us).
// - The road's time is the Decompress thread's: its run time plus its run-queue wait (7 to 11 us
//   per chunk, behind the other stages, the feeding server and the other builds). It runs 14 to
//   22 us per chunk where the expansion alone takes 11 us warm (BM_ExpandZstd); expanding into
//   16 buffers in turn (4 MB, beyond the 1 MB second-level cache) took 12.9 us, so cold buffers
//   explain under 2 us of it, and the same expansion alone measured 11.4 to 21 us from one run
//   to the next at this load: the rest is the processors it shares.
// - A producer blocked on a full queue was woken again by every take after the one that found
//   the queue half emptied until it ran (3.6 futex wake-ups per wait, on the Decompress thread
//   for the Read thread's queue); now once per wait. Within the runs' noise on the ratio.
// Tried and left out, measured here: the Read thread expanding self-contained chunks (LZ4 ones,
// zstd streams of one chunk) itself while the Decompress thread was busy with earlier ones, the
// order kept. With no idle processor the second expander mostly added work (cpu_us_per_chunk 33
// to 38 became 33 to 54), and the medians fell in all but one case (taking a chunk while one, or
// two, chunks waited): 6 processors zstd 0.66 to 0.42 and 0.58, LZ4 0.69 to 0.50 and 0.72; 2
// processors zstd 0.55 to 0.48 and 0.56, LZ4 0.88 to 0.71 and 0.61. A smaller byte bound on the
// queues (1 MB, 768 KB, 600 KB: zstd 0.53 to 0.44, 0.21, 0.26): the producer blocks and is woken
// every few batches. Naps of 60 and 150 us in place of 20: within the noise. Earlier (a quieter
// machine): spinning 20 to 200 us before sleeping, with pause or yield, measured worse on 2 and
// on 6 processors.
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <zstd.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DynaBuf.h"
#include "media/ChunkDecoder.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPQueue.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/ZelDispatcher.h"
#include "HandlerTable.h"

#include "../../../tests/foundation/Thrown.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr int64_t kChunks = 64;         // compressed chunks per iteration
constexpr int64_t kChunkPackets = 256;  // the packets of one chunk

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

uint8_t Ignore(const uint8_t*, uint32_t) { return 0; }

// The process's threads, in the order they were made.
std::vector<int> Tids() {
    std::vector<int> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') tids.push_back(atoi(e->d_name));
        closedir(dir);
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// The threads made since `before`.
std::vector<int> NewTids(const std::vector<int>& before) {
    std::vector<int> made;
    for (int tid : Tids())
        if (!std::binary_search(before.begin(), before.end(), tid)) made.push_back(tid);
    return made;
}

// A thread's time on a processor and waiting for one (ns), and how often it was put on one.
struct SchedStat {
    double run = 0, wait = 0, slices = 0;
};
SchedStat ReadSchedStat(int tid) {
    SchedStat s;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    if (FILE* f = fopen(path.c_str(), "r")) {
        if (fscanf(f, "%lf %lf %lf", &s.run, &s.wait, &s.slices) != 3) s = SchedStat{};
        fclose(f);
    }
    return s;
}

// The scheduler's view of each stage of a road while it is timed: per chunk, its running and
// run-queue microseconds and how often it was put on a processor (about once per wake-up).
struct StageTimes {
    std::vector<std::pair<std::string, int>> stages;
    std::vector<SchedStat> before;
    void add(const char* name, int tid) { stages.emplace_back(name, tid); }
    void start() {
        before.clear();
        for (auto& s : stages) before.push_back(ReadSchedStat(s.second));
    }
    void report(benchmark::State& state, double chunks) {
        for (size_t i = 0; i < stages.size() && i < before.size(); ++i) {
            const SchedStat now = ReadSchedStat(stages[i].second);
            const std::string& name = stages[i].first;
            state.counters[name + "_run_us"] = (now.run - before[i].run) * 1e-3 / chunks;
            state.counters[name + "_queued_us"] = (now.wait - before[i].wait) * 1e-3 / chunks;
            state.counters[name + "_slices"] = (now.slices - before[i].slices) / chunks;
        }
    }
};

// 256 KB of drawing packets of 1 KB, with screen-like, partly repetitive payloads.
const Bytes& Packets() {
    static Bytes packets = [] {
        Bytes out;
        for (int i = 0; i < kChunkPackets; ++i) {
            out.push_back(10);
            out.push_back(255);
            const uint32_t n = 1024;
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
            for (uint32_t j = 0; j < n; ++j) out.push_back(uint8_t((j / 16 + i) & 0x3F));
        }
        return out;
    }();
    return packets;
}

// One compressed packet (opcode 90, long length) carrying a chunk of the packets.
Bytes CompressedPacket(bool zstd) {
    const Bytes& raw = Packets();
    Bytes chunk;
    if (zstd) {
        Bytes z(ZSTD_compressBound(raw.size()));
        z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
        chunk.push_back(0x80 | 0x20 | 4);  // a fresh stream each time: every chunk stands alone
        chunk.insert(chunk.end(), z.begin(), z.end());
    } else {
        Bytes z(size_t(LZ4_compressBound(int(raw.size()))));
        z.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                             reinterpret_cast<char*>(z.data()), int(raw.size()), int(z.size()))));
        chunk.push_back(0x10 | 6);
        chunk.insert(chunk.end(), z.begin(), z.end());
    }
    Bytes packet{90, 255};
    const uint32_t n = uint32_t(chunk.size());
    packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    packet.insert(packet.end(), chunk.begin(), chunk.end());
    return packet;
}

class FdInput : public ZelInputStream {
public:
    explicit FdInput(int fd) : fd_(fd) {}
    int32_t read(void* buffer, uint32_t count) override {
        const ssize_t n = ::read(fd_, buffer, count);
        return n > 0 ? int32_t(n) : -1;
    }
    uint32_t skip(uint32_t) override { return 0; }
    void waitReadable() override {}

private:
    int fd_;
};

bool WriteAll(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A socket pair whose server end a thread feeds with one packet over and over until the socket
// is shut down, and the handler table with the drawing operation's handler.
struct Loopback {
    int fds[2] = {-1, -1};
    std::thread server;

    Loopback() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        const int room = 4 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        TestHandlersReset();
        TestHandlers[10] = Ignore;
    }
    bool ok() const { return fds[0] >= 0; }
    void feed(const Bytes& packet) {
        server = std::thread([this, &packet] {
            while (WriteAll(fds[0], packet)) {
            }
        });
    }
    void shutdownBoth() {
        ::shutdown(fds[0], SHUT_RDWR);
        ::shutdown(fds[1], SHUT_RDWR);
    }
    ~Loopback() {
        shutdownBoth();
        if (server.joinable()) server.join();
        close(fds[0]);
        close(fds[1]);
        TestHandlersReset();
    }
};

// The receive threads themselves over their batch queues (with the portable waits: no window
// messages here), the calling thread in the notifier's place.
struct Pipeline {
    WQPReadQueue first, second, third;
    FdInput raw;
    ZelDataInputStream exact{&raw};
    ZelDispatcher& dispatcher;
    WQPReadThread read{nullptr, &exact, &first, nullptr, nullptr};
    WQPDecompressThread decompress{&first, &second};
    WQPRealTimeThread realTime{&second, &third, nullptr};

    Pipeline(int fd, ZelDispatcher& dispatcher) : raw(fd), dispatcher(dispatcher) {
        decompress.passBy(&realTime);
        read.start();
        decompress.start();
        realTime.start();
    }
    // The notifier's part: one batch to the batch handler; its packets, 0 at the end of the road.
    int64_t next() {
        Morvobatch* batch = third.pop();
        if (!batch) return 0;
        const int64_t packets = int64_t(batch->packets.size());
        dispatcher.notifyNextRequestAvailable(batch, third.empty());
        return packets;
    }
    ~Pipeline() {
        third.close();
        read.stop();
        decompress.stop();
        realTime.stop();
    }
};

// The same steps one after another on the calling thread; without Handle, each batch is
// destroyed once expanded (the reference: reading and expanding alone).
template <bool Handle>
struct StepsOf {
    FdInput raw;
    ZelDataInputStream exact{&raw};
    WQPCarried carried;
    uint64_t bytes = 0;
    ChunkDecoder decoder;
    ZelDispatcher& dispatcher;

    StepsOf(int fd, ZelDispatcher& dispatcher) : raw(fd), dispatcher(dispatcher) {}
    ~StepsOf() { free(carried.buffer); }
    // One batch read and what it expands to handled or destroyed: their packets, 0 at the end.
    int64_t next() {
        Morvobatch* batch = nullptr;
        if (Thrown([&] { batch = ReadSessionBatch(&raw, &exact, carried, bytes); })) return 0;
        int64_t packets = 0;
        ExpandBatch(batch, &decoder, [this, &packets](Morvobatch* expanded) {
            packets += int64_t(expanded->packets.size());
            if constexpr (Handle)
                SplitRealTime(
                    expanded, [this](Morvobatch* b) { dispatcher.notifyNextRequestAvailable(b, true); },
                    [](const MorvoPacket&) {});
            else
                DestroyBatch(expanded);
            return true;
        });
        return packets;
    }
};
using Steps = StepsOf<true>;
using ReadExpand = StepsOf<false>;

// Times the packets of kChunks chunks per iteration through a road from the fed socket to the
// batch handler, after as many to warm up. How the road cuts them into batches is its own.
template <typename Road>
void TimeRoad(benchmark::State& state, bool zstd) {
    const Bytes packet = CompressedPacket(zstd);
    Loopback loop;
    if (!loop.ok()) {
        state.SkipWithError("socketpair");
        return;
    }
    ZelDispatcher dispatcher(nullptr, nullptr);
    StageTimes stages;
    stages.add("handler", int(gettid()));
    std::vector<int> tids = Tids();
    loop.feed(packet);
    for (int tid : NewTids(tids)) stages.add("feed", tid);
    tids = Tids();
    {
        Road road(loop.fds[1], dispatcher);
        // The threads in the order they start; the second expander only where it runs.
        const std::vector<int> made = NewTids(tids);
        const char* const four[] = {"read", "decompress", "expander", "realtime"};
        const char* const three[] = {"read", "decompress", "realtime"};
        for (size_t i = 0; i < made.size() && i < 4; ++i) stages.add(made.size() >= 4 ? four[i] : three[i], made[i]);
        // Packets handled beyond the last iteration's share count towards the next one.
        int64_t ahead = 0;
        auto handle = [&road, &ahead] {
            while (ahead < kChunks * kChunkPackets) {
                const int64_t n = road.next();
                if (n == 0) return false;
                ahead += n;
            }
            ahead -= kChunks * kChunkPackets;
            return true;
        };
        handle();
        stages.start();
        const double cpuBefore = ProcessSeconds();
        for (auto _ : state)
            if (!handle()) {
                state.SkipWithError("the road ended");
                break;
            }
        // The processor time of every thread (the feeding server's too) per chunk.
        state.counters["cpu_us_per_chunk"] = (ProcessSeconds() - cpuBefore) * 1e6 /
                                             double(std::max<int64_t>(1, state.iterations() * kChunks));
        stages.report(state, double(std::max<int64_t>(1, state.iterations() * kChunks)));
        loop.shutdownBoth();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunks * int64_t(Packets().size()));
}

void ExpandOnly(benchmark::State& state, bool zstd) {
    const Bytes packet = CompressedPacket(zstd);
    ChunkDecoder decoder;
    benchmark::DoNotOptimize(DecompressChunk(&decoder, packet.data() + 6, uint32_t(packet.size() - 6)));  // warm
    for (auto _ : state)
        for (int64_t i = 0; i < kChunks; ++i)
            benchmark::DoNotOptimize(DecompressChunk(&decoder, packet.data() + 6, uint32_t(packet.size() - 6)));
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunks * int64_t(Packets().size()));
}

void BM_ReceiveRoadZstd(benchmark::State& state) { TimeRoad<Steps>(state, true); }
void BM_ExpandZstd(benchmark::State& state) { ExpandOnly(state, true); }
void BM_ReceiveThreadsZstd(benchmark::State& state) { TimeRoad<Pipeline>(state, true); }
void BM_ReadExpandZstd(benchmark::State& state) { TimeRoad<ReadExpand>(state, true); }
void BM_ReceiveRoadLz4(benchmark::State& state) { TimeRoad<Steps>(state, false); }
void BM_ExpandLz4(benchmark::State& state) { ExpandOnly(state, false); }
void BM_ReceiveThreadsLz4(benchmark::State& state) { TimeRoad<Pipeline>(state, false); }
void BM_ReadExpandLz4(benchmark::State& state) { TimeRoad<ReadExpand>(state, false); }

}  // namespace

BENCHMARK(BM_ReceiveRoadZstd);
BENCHMARK(BM_ExpandZstd);
BENCHMARK(BM_ReceiveThreadsZstd)->UseRealTime();
BENCHMARK(BM_ReadExpandZstd)->UseRealTime();
BENCHMARK(BM_ReceiveRoadLz4);
BENCHMARK(BM_ExpandLz4);
BENCHMARK(BM_ReceiveThreadsLz4)->UseRealTime();
BENCHMARK(BM_ReadExpandLz4)->UseRealTime();

#ifdef KVLC_BENCH_MAIN
BENCHMARK_MAIN();
#endif
