// A small proxy manager for the tests, written from the handshake's byte tables: it answers the
// plain round (mode 27) and the TLS round (mode 18) as scripted, drops the round's TLS without a
// closing alert, then echoes the session's bytes, over TLS when the flags ask for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ProxyManagerScript {
    enum Fault {
        None,
        CloseBeforeReply,
        ResetBeforeReply,
        ShortHeader,
        WrongNonce,
        WrongMagic,
        LengthBelow12,
        HugeLength,
        SilentPayload
    };
    uint8_t status27 = 0;
    uint8_t status18 = 0;
    std::string payload27;
    std::string payload18 = std::string(1, '\x01');
    Fault fault27 = None;
    Fault fault18 = None;
};

class ProxyManagerPeer {
public:
    ProxyManagerPeer(const std::string& cert, const std::string& key, const ProxyManagerScript& script);
    ~ProxyManagerPeer();
    int port;

    // What the client sent, for the checks.
    struct Seen {
        std::vector<uint8_t> header27, header18;
        std::string connectString;
        std::vector<uint8_t> firstSessionBytes;  // the first bytes after round 18 (plain sessions)
        bool sessionTls = false;
        bool alertAfterRound18 = false;  // bytes that were not a new handshake after round 18
    };
    Seen seen();

private:
    void serve(int fd);
    std::string cert_, key_;
    ProxyManagerScript script_;
    int listener_;
    std::thread thread_;
    std::mutex lock_;
    Seen seen_;
    std::atomic<bool> stop_{false};
};
