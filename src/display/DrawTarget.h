// The drawable and GC of one drawing message, looked up and validated as the handlers do (the
// last pair looked up is kept while the resource table is unchanged). Portable; notifier thread
// only.
#pragma once

#include "foundation/util/XErrors.h"
#include "xserver/GC.h"
#include "xserver/Window.h"

namespace kvlc::display {

// The drawable and GC the last drawing message named: consecutive messages mostly name the same
// pair, and the answers hold while the resource table's version and the client limit stay.
struct LastLookups {
    uint64_t version = 0;
    int clientLimit = 0;
    kvlc::xserver::ResourceId drawableId = 0, gcId = 0;
    kvlc::xserver::DrawableHeader* drawable = nullptr;
    kvlc::xserver::GCRecord* gc = nullptr;

    // The record, emptied first when the table changed since it was filled.
    static LastLookups& Current() {
        static LastLookups last;
        if (last.version != kvlc::xserver::ResourceTableVersion || last.clientLimit != kvlc::xserver::ClientLimit) {
            last = LastLookups();
            last.version = kvlc::xserver::ResourceTableVersion;
            last.clientLimit = kvlc::xserver::ClientLimit;
        }
        return last;
    }
};

// A drawable and its GC for one message: a GC id of 0 borrows a scratch GC of the drawable's
// depth, handed back when the target goes out of scope (every path).
class DrawTarget {
public:
    DrawTarget() = default;
    DrawTarget(const DrawTarget&) = delete;
    DrawTarget& operator=(const DrawTarget&) = delete;
    ~DrawTarget() {
        if (!scratch_) return;
        if (gc_->style & kvlc::xserver::GCStyle::ScratchInUse)
            gc_->style &= ~kvlc::xserver::GCStyle::ScratchInUse;
        else
            kvlc::xserver::DeleteGC(gc_, 0);
    }

    // 0, or the error of the lookups.
    uint8_t Prepare(kvlc::xserver::ResourceId drawableId, kvlc::xserver::ResourceId gcId) {
        if (uint8_t e = LookupDrawable(drawableId, &drawable_)) return e;
        if (gcId) {
            LastLookups& last = LastLookups::Current();
            if (last.gc && last.gcId == gcId) {
                if (kvlc::xserver::ServerClient) kvlc::xserver::ServerClient->errorValue = gcId;
                gc_ = last.gc;
                kvlc::xserver::ValidateGCIfNeeded(drawable_, gc_);
                return Success;
            }
            void* value = nullptr;
            const int e = kvlc::xserver::FindResourceByType(&value, gcId, kvlc::xserver::ResourceTypeGC,
                                                            kvlc::xserver::ServerClient);
            if (e != Success) {
                if (kvlc::xserver::ServerClient) kvlc::xserver::ServerClient->errorValue = gcId;
                return uint8_t(e == BadValue ? BadGC : e);
            }
            gc_ = static_cast<kvlc::xserver::GCRecord*>(value);
            last.gcId = gcId;
            last.gc = gc_;
        } else {
            gc_ = kvlc::xserver::BorrowScratchGC(drawable_->depth, drawable_->screen);
            if (!gc_) return BadAlloc;
            scratch_ = true;
        }
        kvlc::xserver::ValidateGCIfNeeded(drawable_, gc_);
        return Success;
    }

    // 0, or BadDrawable / BadMatch (input-only) with the id as the error value.
    static uint8_t LookupDrawable(kvlc::xserver::ResourceId id, kvlc::xserver::DrawableHeader** out) {
        LastLookups& last = LastLookups::Current();
        if (last.drawable && last.drawableId == id) {
            if (kvlc::xserver::ServerClient) kvlc::xserver::ServerClient->errorValue = id;
            *out = last.drawable;
            return Success;
        }
        void* value = nullptr;
        const int e = kvlc::xserver::FindResourceByClass(&value, id, kvlc::xserver::ResourceClassDrawable,
                                                         kvlc::xserver::ServerClient);
        if (e != Success) {
            if (kvlc::xserver::ServerClient) kvlc::xserver::ServerClient->errorValue = id;
            return uint8_t(e == BadValue ? BadDrawable : e);
        }
        *out = static_cast<kvlc::xserver::DrawableHeader*>(value);
        if ((*out)->type == kvlc::xserver::DrawableInputOnly) return BadMatch;
        last.drawableId = id;
        last.drawable = *out;
        return Success;
    }

    kvlc::xserver::DrawableHeader* drawable() const { return drawable_; }
    kvlc::xserver::GCRecord* gc() const { return gc_; }

private:
    kvlc::xserver::DrawableHeader* drawable_ = nullptr;
    kvlc::xserver::GCRecord* gc_ = nullptr;
    bool scratch_ = false;
};

// Window lookup of the window messages: not found or not a window (input-only windows are) →
// BadWindow, with the id as the error value.
inline uint8_t LookupWindow(kvlc::xserver::ResourceId id, kvlc::xserver::WindowRecord** out) {
    void* value = nullptr;
    const int e = kvlc::xserver::FindResourceByClass(&value, id, kvlc::xserver::ResourceClassDrawable,
                                                     kvlc::xserver::ServerClient);
    if (e != kvlc::Success) {
        if (kvlc::xserver::ServerClient) kvlc::xserver::ServerClient->errorValue = id;
        return e == kvlc::BadValue || e == kvlc::BadMatch || e == kvlc::BadDrawable ? uint8_t(kvlc::BadWindow)
                                                                                    : uint8_t(e);
    }
    auto* d = static_cast<kvlc::xserver::DrawableHeader*>(value);
    if (d->type != kvlc::xserver::DrawableWindow && d->type != kvlc::xserver::DrawableInputOnly) return kvlc::BadWindow;
    *out = reinterpret_cast<kvlc::xserver::WindowRecord*>(d);
    return kvlc::Success;
}

}  // namespace kvlc::display
