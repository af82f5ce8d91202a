/*
 * Generates one recording function per GL slot from the slot list and offers them by index, by
 * name or as a filled table. A call to one stores its arguments as 64-bit values, runs the test's
 * effect and then returns the answer set for that slot. All of them share the single recorder,
 * whose first use also installs the lookup by name.
 */
#include "GlRecorder.h"

#include <cstring>
#include <type_traits>

using namespace kvlc::glx;

namespace glxtest {

namespace {
void* RecorderLookup(const char* name);
}

// Lookups by name reach the recording entries only after the first call of this function. The
// recorder is never deleted, so entries called late in the process still find it.
Recorder& TheRecorder() {
    static Recorder* r = [] {
        SetGlEntryLookup(RecorderLookup);
        return new Recorder();
    }();
    return *r;
}

std::string RecordedCall::name() const { return kGlSlotNames[slot]; }

std::vector<RecordedCall> Recorder::of(const char* name) const {
    std::vector<RecordedCall> out;
    // An unknown name gives -1, which matches no recorded call, so the result is empty.
    int slot = SlotOf(name);
    for (const auto& c : calls)
        if (c.slot == slot) out.push_back(c);
    return out;
}

int SlotOf(const char* name) {
    for (int i = 0; i < kGlSlotCount; ++i)
        if (std::strcmp(kGlSlotNames[i], name) == 0) return i;
    return -1;
}

namespace {

// Floats keep their bit pattern, so 1.0f is stored as 0x3F800000 and not as 1. Signed values are
// sign-extended: -1 becomes all ones.
template <class T>
uint64_t Widen(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return uint64_t(uintptr_t(v));
    } else if constexpr (std::is_same_v<T, float>) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    } else if constexpr (std::is_same_v<T, double>) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return bits;
    } else if constexpr (std::is_signed_v<T>) {
        return uint64_t(int64_t(v));
    } else {
        return uint64_t(v);
    }
}

template <class R>
R Answer(int slot) {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(uintptr_t(TheRecorder().answers[slot]));
    } else {
        return R(TheRecorder().answers[slot]);
    }
}

template <int slot, class... A>
void Log(A... a) {
    Recorder& r = TheRecorder();
    if (!r.logging) {
        ++r.counted;
        return;
    }
    r.calls.push_back({slot, {Widen(a)...}});
    // The effect gets a reference into calls, so it must not add to or clear them while it still
    // uses it. It runs before the answer is read and may still change it. With logging off it is
    // not run.
    if (r.effect) r.effect(r.calls.back());
}

#define GL_SLOT(index, name, noop, result, params, args) \
    result GLAPIENTRY Record_##name params {             \
        Log<index>(GL_UNPACK args);                      \
        return Answer<result>(index);                    \
    }
// Strips the parentheses around a slot's argument list, so that Log receives separate arguments.
#define GL_UNPACK(...) __VA_ARGS__
#include "glx/GlSlots.def"
#undef GL_SLOT

// Filled in the order of the slot list, while each function logs its own index; the list must
// therefore run in index order from 0.
void* const kEntries[kGlSlotCount] = {
#define GL_SLOT(index, name, noop, result, params, args) reinterpret_cast<void*>(&Record_##name),
#include "glx/GlSlots.def"
#undef GL_SLOT
};

void* RecorderLookup(const char* name) {
    Recorder& r = TheRecorder();
    ++r.lookups;
    // A name set as missing is refused even if it has a slot, which lets a test act out a library
    // without that entry. The lookup is counted either way.
    if (r.missing.count(name)) return nullptr;
    int slot = SlotOf(name);
    return slot < 0 ? nullptr : kEntries[slot];
}

}  // namespace

void* RecordingEntry(int slot) { return kEntries[slot]; }

void FillRecordingTable(GlDispatchTable* table) {
    for (int i = 0; i < kGlSlotCount; ++i) SetGlSlotEntry(table, i, kEntries[i]);
}

}  // namespace glxtest
