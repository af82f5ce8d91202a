// The SOCKS routing file ("socks.cfg"): rules of a host pattern and the SOCKS 4 servers that
// lead to it. Read lazily, re-read when its modification time grows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/network/SocketAddress.h"

class ZelSocksList {
public:
    explicit ZelSocksList(const std::string& pattern) : pattern(pattern) {}
    virtual ~ZelSocksList() = default;
    // Adds a server "host[:port]" (port 1080 by default); code 6 when it does not resolve.
    void addServer(const char* text);
    // "[a.b.c.d:1080] -> [..] -> pattern", empty without servers.
    std::string describe() const;

    std::string pattern;
    std::vector<SocketAddress> servers;
};

class ZelSocksDB {
public:
    explicit ZelSocksDB(const char* path) : path(path) {}
    virtual ~ZelSocksDB();
    // Reloads the file when its modification time is later than the one loaded.
    void reloadIfChanged();
    // Reads the file; code 6 when it cannot be opened or a rule is malformed. Rules already
    // parsed by a failing load are dropped.
    void load();
    // The first rule whose pattern matches the host, or null (direct connection).
    const ZelSocksList* route(const char* host) const;

    std::vector<ZelSocksList*> rules;
    std::string path;
    int64_t fileTime = 0;

private:
    void clear();
};

// The process-wide routing database (null when routing is off).
extern ZelSocksDB* g_socksDB;
// Makes the database for the file (not read yet); null turns routing off.
void LoadSocksConfig(const char* path);

// Pattern with "*" wildcards and a leading "!" for negation; case-sensitive.
bool SocksPatternMatch(const char* pattern, const char* host);
// Blank lines and lines whose first non-blank character is "#".
bool IsSocksCommentLine(const char* line);
