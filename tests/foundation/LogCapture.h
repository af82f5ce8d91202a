// Test helper: installs a sink that records every text it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/util/Log.h"

// The statics inside the functions give one lock and one list to all source files that include
// this. The newest capture clears the list, and the end of any capture removes the sink, so use
// one at a time.
struct LogCapture {
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void Sink(const char* text, int64_t length) {
        std::lock_guard<std::mutex> g(Lock());
        Lines().push_back(text ? std::string(text, size_t(length)) : std::string("<null>"));
    }
    LogCapture() {
        Clear();
        LogSink = &Sink;
    }
    ~LogCapture() { LogSink = nullptr; }
    static void Clear() {
        std::lock_guard<std::mutex> g(Lock());
        Lines().clear();
    }
    // Returns a copy made under the lock, so contains can search it while other threads go on
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(Lock());
        return Lines();
    }
    bool contains(const std::string& part) const {
        for (auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};
