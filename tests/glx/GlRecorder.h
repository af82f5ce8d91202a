// A recording GL dispatch table for the GLX tests: every slot's entry (Windows x64 convention, as
// opengl32's) logs the slot and its arguments, answers what the test set for the slot and lets the
// test's effect write what the real GL would. Also the tests' LookupGlEntry, which finds the
// recording entries by name. Portable; the test thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "glx/GlDispatch.h"

namespace glxtest {

struct RecordedCall {
    int slot;
    std::vector<uint64_t> args;  // integers widened, floats and doubles as their bits, pointers as addresses

    template <class T>
    T* pointer(size_t i) const {
        return reinterpret_cast<T*>(uintptr_t(args.at(i)));
    }
    float f(size_t i) const {
        uint32_t bits = uint32_t(args.at(i));
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double d(size_t i) const {
        double v;
        std::memcpy(&v, &args.at(i), 8);
        return v;
    }
    std::string name() const;
};

struct Recorder {
    std::vector<RecordedCall> calls;
    uint64_t answers[kvlc::glx::kGlSlotCount] = {};  // each slot's result (cast to its type)
    // Called after a slot's call is logged: writes what the GL would through the call's pointers.
    void (*effect)(const RecordedCall& call) = nullptr;
    std::set<std::string> missing;  // names LookupGlEntry does not find
    bool logging = true;            // false: calls are only counted (benchmarks)
    uint64_t counted = 0;
    int lookups = 0;

    void clear() { calls.clear(); }
    // The calls of one slot, by its GL name.
    std::vector<RecordedCall> of(const char* name) const;
};
Recorder& TheRecorder();

// The recording entry of a slot.
void* RecordingEntry(int slot);
int SlotOf(const char* name);
// A table filled with the recording entries.
void FillRecordingTable(kvlc::glx::GlDispatchTable* table);

}  // namespace glxtest
