/*
 * Gathers small writes in one buffer and sends it on as soon as it fills; a write that does not
 * fit first tops up a partly filled buffer, sends that, and then keeps a short rest or passes a
 * long one straight to the target.
 */
#include "foundation/streams/ZelBufferedOutputStream.h"

#include <cstring>

ZelBufferedOutputStream::ZelBufferedOutputStream(ZelOutputStream* target, uint32_t capacity)
    : target_(target), buffer_(new unsigned char[capacity ? capacity : 1]), capacity_(capacity ? capacity : 1) {}

void ZelBufferedOutputStream::write(const void* buffer, uint32_t length) {
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    uint32_t room = capacity_ - count_;
    if (length <= room) {
        if (length) memcpy(buffer_.get() + count_, data, length);
        count_ += length;
        if (count_ == capacity_) flush();
        return;
    }
    if (count_ > 0) {
        memcpy(buffer_.get() + count_, data, room);
        count_ += room;
        data += room;
        length -= room;
        flush();
    }
    if (length == 0) return;
    // With a capacity of 8 and 5 bytes held, a write of 20 sends 8 and leaves 17, which go out
    // directly; a write of 6 leaves 3 here.
    if (length < capacity_) {
        memcpy(buffer_.get(), data, length);
        count_ = length;
        return;
    }
    total_.fetch_add(length, std::memory_order_relaxed);
    target_->write(data, length);
    target_->flush();
}

void ZelBufferedOutputStream::flush() {
    total_.fetch_add(count_, std::memory_order_relaxed);
    uint32_t n = count_;
    // Emptied before the target is called, so that bytes whose write throws are not sent again by
    // a later flush.
    count_ = 0;
    target_->write(buffer_.get(), n);
    target_->flush();
}
