/*
 * Keeps received audio blocks ordered by sequence number until playback takes them. WQPMapReceive
 * feeds the audio packets of a batch into the map and starts playback once enough blocks wait;
 * WQPMapPlaybackFinished then drains what is left, lowest sequence first. One lock guards the
 * blocks, the window and the playing and dropping flags, and the play function is called after it
 * is released.
 */
#include "protocol/session/WQPMap.h"

#include "foundation/util/Log.h"
#include "protocol/MorvoCodes.h"
#include "protocol/MorvoPacket.h"

// An empty map takes any number, and 0 discards what waits and starts over. Otherwise a block must
// lie above the smallest held and be new: with 5 and 7 held, 6 goes in while 4 and a second 7 are
// ignored.
void WQPMap::insert(int32_t sequence, const WQPAudioBlock& block) {
    bool startedDropping = false;
    int32_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (blocks_.empty()) {
            blocks_[sequence] = block;
        } else if (sequence == 0) {
            blocks_.clear();
            blocks_[sequence] = block;
        } else if (sequence > blocks_.begin()->first && blocks_.find(sequence) == blocks_.end()) {
            blocks_[sequence] = block;
        }
        if (blocks_.size() > kMaxBlocks) {
            dropped = blocks_.begin()->first;
            blocks_.erase(blocks_.begin());
            // Only the first drop sets this, so a long overflow logs once until a block is taken
            // for playback.
            startedDropping = !dropping_;
            dropping_ = true;
        }
    }
    if (startedDropping)
        LogPrint(LOG_WARN, "Audio map full (%zu blocks): dropping the oldest, from sequence %d\n", kMaxBlocks,
                 int(dropped));
}

void WQPMap::eraseUpTo(int32_t sequence) {
    std::lock_guard<std::mutex> guard(lock_);
    // The given sequence goes too: with 3, 5 and 8 held, 5 leaves only 8.
    blocks_.erase(blocks_.begin(), blocks_.upper_bound(sequence));
}

bool WQPMap::empty() {
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_.empty();
}

size_t WQPMap::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_.size();
}

bool WQPMap::smallest(int32_t* sequence, WQPAudioBlock* block) {
    std::lock_guard<std::mutex> guard(lock_);
    if (blocks_.empty()) return false;
    *sequence = blocks_.begin()->first;
    *block = blocks_.begin()->second;
    return true;
}

bool WQPMap::playing() {
    std::lock_guard<std::mutex> guard(lock_);
    return playing_;
}

void WQPMap::setWindow(void* window) {
    std::lock_guard<std::mutex> guard(lock_);
    window_ = window;
}

// The caller holds the lock and has checked that a block exists.
void WQPMap::takeOldest(WQPAudioBlock* block, void** window) {
    *block = std::move(blocks_.begin()->second);
    *window = window_;
    blocks_.erase(blocks_.begin());
    dropping_ = false;
}

bool WQPMap::startPlayback(size_t bufferSize, WQPAudioBlock* block, void** window) {
    std::lock_guard<std::mutex> guard(lock_);
    if (blocks_.empty() || blocks_.size() < bufferSize || playing_) return false;
    takeOldest(block, window);
    // Taking the only block leaves this false, so the next arrival can start playback itself.
    playing_ = !blocks_.empty();
    return true;
}

bool WQPMap::nextForPlayback(WQPAudioBlock* block, void** window) {
    std::lock_guard<std::mutex> guard(lock_);
    if (blocks_.empty()) {
        // Cleared under the same lock as the empty check, so a block inserted afterwards can start
        // playback again.
        playing_ = false;
        return false;
    }
    takeOldest(block, window);
    return true;
}

WQPMap& TheWQPMap() {
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static WQPMap* map = new WQPMap();
    return *map;
}

void WQPMapReceive(WQPMap& map, const MorvoPacket* packets, size_t count, const std::shared_ptr<const void>& holder,
                   int32_t bufferSize, const WQPPlayFn& play, const std::function<void(const char*)>& log) {
    // A larger count could never be reached, since insert trims the map to kMaxBlocks.
    const size_t wanted = bufferSize < 0                            ? 0
                          : size_t(bufferSize) > WQPMap::kMaxBlocks ? WQPMap::kMaxBlocks
                                                                    : size_t(bufferSize);
    for (size_t i = 0; i < count; ++i) {
        const MorvoPacket& p = packets[i];
        if (p.opcode != MorvoOpAudio || p.length < 1) continue;
        const uint8_t sub = p.payload[0];
        if (sub != 3) {
            if (log)
                log(sub == 1   ? "Shouldn't get here, opcode XCB_AUDIO_CREATE_STREAM sent via TCP "
                    : sub == 2 ? "Shouldn't get here, opcode XCB_AUDIO_FREE_STREAM sent via TCP "
                               : "UDP read thread: wrong opcode");
            continue;
        }
        if (p.length < 5) continue;  // no room for the sequence number
        // Little-endian: bytes 44, 1, 0, 0 give 300.
        const int32_t sequence = int32_t(uint32_t(p.payload[1]) | uint32_t(p.payload[2]) << 8 |
                                         uint32_t(p.payload[3]) << 16 | uint32_t(p.payload[4]) << 24);
        map.insert(sequence, WQPAudioBlock{p.length - 5, p.payload + 5, holder});
        // Fewer than `wanted` blocks, or playing: the batch's later blocks still go into the map.
        WQPAudioBlock block;
        void* window = nullptr;
        if (map.startPlayback(wanted, &block, &window)) play(block, window);
    }
}

void WQPMapPlaybackFinished(WQPMap& map, const WQPPlayFn& play) {
    WQPAudioBlock block;
    void* window = nullptr;
    while (map.nextForPlayback(&block, &window)) play(block, window);
}
