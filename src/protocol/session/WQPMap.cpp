#include "protocol/session/WQPMap.h"

#include "protocol/MorvoPacket.h"

void WQPMap::insert(int32_t sequence, const WQPAudioBlock& block) {
    std::lock_guard<std::mutex> guard(lock);
    if (blocks.empty()) {
        blocks[sequence] = block;
        return;
    }
    if (sequence == 0) {
        blocks.clear();
        blocks[sequence] = block;
        return;
    }
    if (sequence > blocks.begin()->first && blocks.find(sequence) == blocks.end())
        blocks[sequence] = block;
}

void WQPMap::eraseUpTo(int32_t sequence) {
    std::lock_guard<std::mutex> guard(lock);
    blocks.erase(blocks.begin(), blocks.upper_bound(sequence));
}

bool WQPMap::empty() {
    std::lock_guard<std::mutex> guard(lock);
    return blocks.empty();
}

size_t WQPMap::size() {
    std::lock_guard<std::mutex> guard(lock);
    return blocks.size();
}

bool WQPMap::smallest(int32_t* sequence, WQPAudioBlock* block) {
    std::lock_guard<std::mutex> guard(lock);
    if (blocks.empty())
        return false;
    *sequence = blocks.begin()->first;
    *block = blocks.begin()->second;
    return true;
}

WQPMap& TheWQPMap() {
    static WQPMap* map = new WQPMap();
    return *map;
}

void WQPMapReceive(WQPMap& map, const MorvoPacket* packets, size_t count, const std::shared_ptr<const void>& holder,
                   int32_t bufferSize, const WQPPlayFn& play, const std::function<void(const char*)>& log) {
    for (size_t i = 0; i < count; ++i) {
        const MorvoPacket& p = packets[i];
        if (p.opcode != 129 || p.length < 1)
            continue;
        const uint8_t sub = p.payload[0];
        if (sub != 3) {
            if (log)
                log(sub == 1   ? "Shouldn't get here, opcode XCB_AUDIO_CREATE_STREAM sent via TCP "
                    : sub == 2 ? "Shouldn't get here, opcode XCB_AUDIO_FREE_STREAM sent via TCP "
                               : "UDP read thread: wrong opcode");
            continue;
        }
        if (p.length < 5)
            continue;  // no room for the sequence number
        const int32_t sequence = int32_t(uint32_t(p.payload[1]) | uint32_t(p.payload[2]) << 8 |
                                         uint32_t(p.payload[3]) << 16 | uint32_t(p.payload[4]) << 24);
        map.insert(sequence, WQPAudioBlock{p.length - 5, p.payload + 5, holder});
        if (int64_t(map.size()) < bufferSize)
            continue;  // the batch's later blocks still go into the map
        if (map.playing)
            continue;
        int32_t oldest;
        WQPAudioBlock block;
        if (!map.smallest(&oldest, &block))
            continue;
        play(block, map.window);
        map.eraseUpTo(oldest);
        if (!map.empty())
            map.playing = true;
    }
}

void WQPMapPlaybackFinished(WQPMap& map, const WQPPlayFn& play) {
    int32_t sequence;
    WQPAudioBlock block;
    while (map.smallest(&sequence, &block)) {
        play(block, map.window);
        map.eraseUpTo(sequence);
    }
    map.playing = false;
}
