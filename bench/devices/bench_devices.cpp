// Channel data paths against a plain copy of the same bytes: a 1 MiB message written as DRDYNVC
// PDUs and reassembled by a second manager, and a 1 MiB I/O completion cut into raw-data chunk
// records by the device output queue. Bytes are the message's.
//
// Last measured (8 processors at a load of 2 to 7, medians of 5): DVC 44-52 us against a plain
// copy's 23-28 us (0.49-0.53x; 0.37x while every PDU had a buffer of its own), the output queue
// 0.65-0.75x. The DVC round trip copies the bytes twice, into the PDU buffer (lent to each send and
// reused for the next PDU) and into the reassembled message (a received PDU is only borrowed), about
// two thirds of its time; the rest is per-PDU work (the channel look-up under the list's lock, the
// send's std::function, the header) over 656 PDUs. No allocation is left per PDU.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/DeviceOutputQueue.h"
#include "devices/DynamicChannels.h"
#include "foundation/streams/ZelOutputStream.h"
#include "protocol/WQPClientRequest.h"
#include "protocol/WQPRequestWriter.h"

namespace {

constexpr size_t kMessage = 1 << 20;

std::vector<uint8_t> Message() {
    std::vector<uint8_t> m(kMessage);
    for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 31);
    return m;
}

struct Sink : DvcChannelCallback {
    size_t received = 0;
    uint32_t OnDataReceived(ChannelStream& data) override {
        received += data.remaining();
        return 0;
    }
};

struct Listener : DvcPlugin, DvcListenerCallback {
    Sink* sink = nullptr;
    uint32_t Initialize(dvcman* m) override { return m->createListener("B", 0, this, nullptr); }
    uint32_t OnNewChannelConnection(dvcman_channel*, const uint8_t*, bool*,
                                    std::unique_ptr<DvcChannelCallback>* callback) override {
        auto made = std::make_unique<Sink>();
        sink = made.get();
        *callback = std::move(made);
        return 0;
    }
};

void BM_DvcFragmentReassemble(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    drdynvc_plugin receiver;
    dvcman manager(&receiver);
    receiver.manager = &manager;
    receiver.send = [](ChannelStream&) { return 0u; };
    auto listener = std::make_unique<Listener>();
    Listener* l = listener.get();
    manager.registerPlugin("b", std::move(listener));
    manager.init();
    ChannelStream create(reinterpret_cast<const uint8_t*>("\x10\x05"
                                                          "B"),
                         4);
    order_recv(&receiver, create);
    drdynvc_plugin sender;
    sender.send = [&](ChannelStream& pdu) {
        pdu.sealForReading();
        return order_recv(&receiver, pdu);
    };
    for (auto _ : state) {
        write_data(&sender, 5, message.data(), uint32_t(message.size()));
        benchmark::DoNotOptimize(l->sink->received);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

class NullStream : public ZelOutputStream {
public:
    using ZelOutputStream::write;
    void write(const void*, uint32_t) override {}
    void flush() override {}
};

void BM_OutputQueueChunks(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    NullStream sink;
    WQPRequestWriter writer(&sink, nullptr, 0x8c, 0);
    DeviceOutputQueue queue;
    for (auto _ : state) {
        // The block is the caller's: made outside the timing.
        state.PauseTiming();
        uint8_t* bytes = static_cast<uint8_t*>(malloc(kMessage));
        memcpy(bytes, message.data(), kMessage);
        bytes[0] = 0x72, bytes[1] = 0x44, bytes[2] = 0x43, bytes[3] = 0x49;
        state.ResumeTiming();
        queue.queue(true, 1, kMessage, WQPAdoptedBytes(bytes));
        while (queue.size()) {
            queue.sendNext(&writer);
            WQPClientRequest* r = nullptr;
            while (writer.queue()->count() > 0 && writer.queue()->pop(r)) delete r;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

// The reference: the same bytes copied once into a buffer of their own.
void BM_PlainCopy(benchmark::State& state) {
    const std::vector<uint8_t> message = Message();
    for (auto _ : state) {
        uint8_t* copy = static_cast<uint8_t*>(malloc(kMessage));
        memcpy(copy, message.data(), kMessage);
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage));
}

}  // namespace

BENCHMARK(BM_DvcFragmentReassemble);
BENCHMARK(BM_OutputQueueChunks);
BENCHMARK(BM_PlainCopy);
