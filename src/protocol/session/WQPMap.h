// The reorder map of real-time audio received over the datagram channel: blocks ordered by their
// sequence number, handed to playback in order once enough are buffered.
// Portable. Every member takes the map's lock (the datagram thread and the notifier's window
// procedure share the map); playback is called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

struct MorvoPacket;

struct WQPAudioBlock {
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    std::shared_ptr<const void> holder;  // keeps the received datagram batch alive
};

class WQPMap {
public:
    // At most this many blocks wait, whatever playback does: a further block pushes the oldest
    // out (each block may keep a whole datagram batch alive).
    static constexpr size_t kMaxBlocks = 128;

    virtual ~WQPMap() = default;

    // An empty map takes the block; sequence number 0 restarts the stream (the queued blocks are
    // dropped); otherwise only a block newer than the oldest queued one and not yet queued is kept.
    // A full map then drops its oldest block, with a log line when a run of drops starts.
    void insert(int32_t sequence, const WQPAudioBlock& block);
    void eraseUpTo(int32_t sequence);
    bool empty();
    size_t size();
    // The block with the smallest sequence number; false when there is none.
    bool smallest(int32_t* sequence, WQPAudioBlock* block);
    bool playing();
    void setWindow(void* window);

    // When at least `bufferSize` blocks wait and nothing plays: takes the oldest block out (with
    // the window playback reports to) and marks the map playing when blocks remain.
    bool startPlayback(size_t bufferSize, WQPAudioBlock* block, void** window);
    // Takes the oldest block out; an empty map stops playing and answers false.
    bool nextForPlayback(WQPAudioBlock* block, void** window);

private:
    // Under the lock: the oldest block out of a map that holds one.
    void takeOldest(WQPAudioBlock* block, void** window);

    void* window_ = nullptr;  // the notifier's hidden window, which playback reports to
    bool playing_ = false;    // blocks were handed to playback and the window will ask for more
    bool dropping_ = false;   // the map is full and drops blocks (logged once per run)
    std::map<int32_t, WQPAudioBlock> blocks_;
    std::mutex lock_;
};

// The process-wide map, made on first use.
WQPMap& TheWQPMap();

typedef std::function<void(const WQPAudioBlock& block, void* window)> WQPPlayFn;

// The datagram thread's handling of one received batch's packets (opcode 129, sub-operation 3):
// blocks are inserted, and the oldest is played once `bufferSize` blocks wait and nothing plays
// (a buffer size above the map's bound counts as the bound). `holder` keeps the batch alive while
// its blocks are queued. Other audio sub-operations are logged through `log` and skipped.
void WQPMapReceive(WQPMap& map, const MorvoPacket* packets, size_t count, const std::shared_ptr<const void>& holder,
                   int32_t bufferSize, const WQPPlayFn& play, const std::function<void(const char*)>& log);

// Playback finished a block: every queued block is played in order, then the map stops playing.
void WQPMapPlaybackFinished(WQPMap& map, const WQPPlayFn& play);
