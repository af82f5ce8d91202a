// The GL dispatch table's fill and the no-op entries of slots whose driver lacks the function.
#include "glx/GlDispatch.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace kvlc::glx {

GlDispatchTable* CurrentGlDispatch = nullptr;

namespace {
std::atomic<GlEntryLookupFn> g_lookup{nullptr};
}

void SetGlEntryLookup(GlEntryLookupFn lookup) { g_lookup.store(lookup, std::memory_order_release); }

void* LookupGlEntry(const char* name) {
    GlEntryLookupFn lookup = g_lookup.load(std::memory_order_acquire);
    if (!name || !*name || !lookup) return nullptr;
    return lookup(name);
}

const char* const kGlSlotNames[kGlSlotCount] = {
#define GL_SLOT(index, name, noop, result, params, args) #name,
#include "glx/GlSlots.def"
#undef GL_SLOT
};

namespace {

// noop 1 answers 1 for integers and handles; a pointer result (glGetString, glMapBufferARB)
// answers null, which a caller can test, rather than an address that nothing backs.
template <class R, int Noop>
R NoopResult() {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return R(Noop ? 1 : 0);
    }
}

#define GL_SLOT(index, name, noop, result, params, args) \
    result GLAPIENTRY Noop_##name params { return NoopResult<result, noop>(); }
#include "glx/GlSlots.def"
#undef GL_SLOT

void* const kNoops[kGlSlotCount] = {
#define GL_SLOT(index, name, noop, result, params, args) reinterpret_cast<void*>(&Noop_##name),
#include "glx/GlSlots.def"
#undef GL_SLOT
};

}  // namespace

void* GlNoopEntry(int slot) { return slot >= 0 && slot < kGlSlotCount ? kNoops[slot] : nullptr; }

void* GlSlotEntry(const GlDispatchTable* table, int slot) {
    void* entry;
    std::memcpy(&entry, reinterpret_cast<const char*>(table) + size_t(slot) * sizeof(void*), sizeof entry);
    return entry;
}

void SetGlSlotEntry(GlDispatchTable* table, int slot, void* entry) {
    std::memcpy(reinterpret_cast<char*>(table) + size_t(slot) * sizeof(void*), &entry, sizeof entry);
}

bool FillGlDispatchTable(GlDispatchTable* table) {
    CurrentGlDispatch = table;
    if (!table) return false;
    for (int slot = 0; slot < kGlSlotCount; ++slot) {
        void* entry = LookupGlEntry(kGlSlotNames[slot]);
        SetGlSlotEntry(table, slot, entry ? entry : kNoops[slot]);
        if (!entry && slot < kGlRequiredSlots) return false;
    }
    return true;
}

}  // namespace kvlc::glx
