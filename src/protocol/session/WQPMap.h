// The reorder map of real-time audio received over the datagram channel: blocks ordered by their
// sequence number, handed to playback in order once enough are buffered.
// Portable.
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
    virtual ~WQPMap() = default;

    // An empty map takes the block; sequence number 0 restarts the stream (the queued blocks are
    // dropped); otherwise only a block newer than the oldest queued one and not yet queued is kept.
    void insert(int32_t sequence, const WQPAudioBlock& block);
    void eraseUpTo(int32_t sequence);
    bool empty();
    size_t size();
    // The block with the smallest sequence number; false when there is none.
    bool smallest(int32_t* sequence, WQPAudioBlock* block);

    void* window = nullptr;  // the notifier's hidden window, which playback reports to
    bool playing = false;

    std::map<int32_t, WQPAudioBlock> blocks;
    std::mutex lock;
};

// The process-wide map, made on first use.
WQPMap& TheWQPMap();

typedef std::function<void(const WQPAudioBlock& block, void* window)> WQPPlayFn;

// The datagram thread's handling of one received batch's packets (opcode 129, sub-operation 3):
// blocks are inserted, and the oldest is played once `bufferSize` blocks wait and nothing plays.
// `holder` keeps the batch alive while its blocks are queued. Other audio sub-operations are
// logged through `log` and skipped.
void WQPMapReceive(WQPMap& map, const MorvoPacket* packets, size_t count, const std::shared_ptr<const void>& holder,
                   int32_t bufferSize, const WQPPlayFn& play, const std::function<void(const char*)>& log);

// Playback finished a block: every queued block is played in order, then the map stops playing.
void WQPMapPlaybackFinished(WQPMap& map, const WQPPlayFn& play);
