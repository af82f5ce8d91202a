// The receive threads of a session: "Read" cuts the socket's bytes into batches, "Decompress"
// expands compressed batches and decodes image packets ahead of time, "Real Time" executes the
// channel and audio packets at once and passes the rest on in order. Batch queues join them.
// A batch without real-time packets passes the Real Time thread by, straight to the notifier's
// queue, while that thread holds no batch (so the order stays).
// Neutral header; the threads run portable code and are created through the worker thread base.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/util/Statistics.h"
#include "foundation/util/ZelThread.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/WQPMap.h"

class BatchRecycler;
class Morvobatch;
class WQPReadQueue;
class WQPTransport;
class ZelDataInputStream;
class ZelDispatcher;
class ZelUdpSocket;
class WQPEventNotifierOwner;
struct ChunkDecoder;
struct MorvoPacket;
struct _DynaBuf;

class WQPReadThread : public ZelThread {
public:
    static constexpr uint32_t kBufferSize = 65536;

    // `owner` receives the I/O errors that are not connection failures (the notifier).
    WQPReadThread(WQPTransport* socket, ZelDataInputStream* input, WQPReadQueue* output, WQPEventNotifierOwner* owner,
                  ZelDispatcher* dispatcher);
    ~WQPReadThread() override;

    void run() override;
    // Sets the stop flag, shuts the socket down under a thread blocked in a read and closes the
    // output queue (dropping what it holds). Waits for the thread.
    void stop() override;

    // Reads one batch (blocking). Throws LibraryException on stream failures and a broken
    // packet stream; the bytes read so far are then kept for the next call.
    Morvobatch* readBatch();

    WQPTransport* socket;
    ZelDataInputStream* input;
    WQPReadQueue* output;
    WQPEventNotifierOwner* owner;
    ZelDispatcher* dispatcher;
    bool inRead = false;  // guarded by lock()
    WQPCarried carried;   // with its first receive time
    uint64_t bytesReceived = 0;
    StatCounter receivedCounter;  // "bytes received"

private:
    // True while the stop flag is clear (reads it under the lock).
    bool running();
};

// "Read UDP": receives the audio blocks of the datagram channel, reorders them in the map and
// hands them to playback once "AudioBufferSize" blocks wait.
class WQPReadThreadUDP : public ZelThread {
public:
    // Each wait for a datagram lasts at most this long, so a stop is seen without touching the
    // socket while the thread is inside it.
    static constexpr int kWaitMs = 200;

    WQPReadThreadUDP(ZelUdpSocket* socket, WQPMap* map, WQPEventNotifierOwner* owner,
                     ZelDispatcher* dispatcher = nullptr);
    // Stops the thread and waits for it.
    ~WQPReadThreadUDP() override;

    void run() override;
    // Sets the stop flag and closes the socket: at once when the thread is not inside a receive,
    // otherwise the thread does it when its wait returns. Does not wait for the thread.
    void stop() override;
    // One batch of the channel; null when the channel ended or the thread is stopping.
    Morvobatch* receiveBatch();

    ZelUdpSocket* socket;
    WQPMap* map;
    WQPEventNotifierOwner* owner;
    ZelDispatcher* dispatcher;
    StatCounter mapCounter;     // "bytes received in map"
    StatCounter mapUdpCounter;  // "bytes received in map - via UDP"
    WQPPlayFn play;             // playback of one block (PlayAudioBlock)
    std::mutex mutex;           // guards the stop flag, inReceive and the socket's closing
    bool inReceive = false;

private:
    void closeSocket();  // under mutex
};

class WQPRealTimeThread;

// Where the process may use four processors or more, expands with a second thread: every other
// chunk that stands alone (LZ4, or one that starts a zstd stream) goes to it while this thread has
// the next batch at hand, and so does the rest of a zstd stream started there; what comes after a
// lent chunk waits, in order, until its batches are passed on.
class WQPDecompressThread : public ZelThread {
public:
    WQPDecompressThread(WQPReadQueue* input, WQPReadQueue* output);
    ~WQPDecompressThread() override;
    // Batches without real-time packets go to `realTime`'s output while it holds no batch; set
    // before the thread starts.
    void passBy(WQPRealTimeThread* realTime);
    // Starts the thread and its second expander.
    void start() override;
    void run() override;
    // Closes its queues (dropping what they hold) and ends an expansion in progress at its next
    // step. Waits for the thread.
    void stop() override;
    // One batch's work: expansion of a compressed batch and image decoding, each resulting batch
    // pushed on. Owns `batch`. False once the thread is to end.
    bool process(Morvobatch* batch);

    WQPReadQueue* input;
    WQPReadQueue* output;
    ChunkDecoder* decoder;
    std::atomic<bool> stopping{false};
    // Whether the second expander runs: where the process may use four processors or more unless
    // set otherwise before the thread starts.
    bool lends;

private:
    class Expander;

    bool passOn(Morvobatch* batch, bool more);
    // Gives a compressed batch to the second expander when it goes there (see the class); false
    // when this thread expands it. `going` is cleared once the thread is to end.
    bool lend(Morvobatch* batch, bool& going);
    // One of this thread's batches on: at once when nothing waits before it, else behind the rest.
    // Owns `batch`; false once the thread is to end.
    bool pass(Morvobatch* batch);
    // Passes on what waits, in order, as far as the second expander has come (with `wait`, all of
    // it); false once the thread is to end.
    bool advance(bool wait);

    WQPRealTimeThread* realTime_ = nullptr;
    WQPReadQueue* past_ = nullptr;  // realTime_'s output
    BatchRecycler* recycler_;       // the expanded batches' objects and entry lists
    Expander* expander_;            // the second expander
    int32_t lent_ = 0;              // chunks lent to it whose batches are not all passed on
    bool streamLent_ = false;       // the zstd stream in progress is its
    bool lendNext_ = true;          // chunks that stand alone go to either thread in turn
    // What waits to be passed on, in order: this thread's batches, and a null where the batches of
    // a lent chunk go.
    std::deque<Morvobatch*> order_;
    uint64_t heldBytes_ = 0;  // the bytes of this thread's batches in order_
};

class WQPRealTimeThread : public ZelThread {
public:
    WQPRealTimeThread(WQPReadQueue* input, WQPReadQueue* output, ZelDispatcher* dispatcher);
    ~WQPRealTimeThread() override;
    void run() override;
    // Closes both queues (dropping what they hold); waits for the thread.
    void stop() override;
    // Executes the real-time packets of a batch and pushes the ordinary ones on. Owns `batch`.
    void process(Morvobatch* batch);

    WQPReadQueue* input;
    WQPReadQueue* output;
    ZelDispatcher* dispatcher;
    // Batches pushed into the input by the Decompress thread and not yet passed on whole: the
    // Decompress thread counts them up, this thread down once it has pushed a batch's last part.
    std::atomic<int64_t> held{0};
};

// Decodes the image of one opcode-20 packet into packet.decoded, or sets bit 2 of its flags byte
// (the packet's payload is then changed in place).
void PredecodeImage(MorvoPacket& packet);

// Executes one audio packet (opcode 129) of the session socket.
void ExecuteAudioPacket(const uint8_t* payload, uint32_t length);

// Microseconds since an arbitrary start (the receive times of batches), from GetMicroseconds.
uint64_t SessionTimestamp();
