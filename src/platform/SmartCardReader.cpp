/*
 * Keeps the reader hooks in one seam and fills null members as the set is read, so callers can use
 * each function pointer without testing it.
 */
#include "platform/SmartCardReader.h"

#include <cstring>

#include "foundation/util/Seam.h"

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;

Seam<SmartCardReaderHooks> g_readers;

// No reader interface: the list is its terminating zero alone.
uint32_t NoListSize(uint32_t* chars) {
    *chars = 1;
    return 0;
}
uint32_t NoList(char16_t* buffer, uint32_t chars) {
    // The whole buffer is zeroed, so its first character already ends the empty list; with a
    // length of zero the buffer is not touched.
    if (chars) memset(buffer, 0, chars * sizeof(char16_t));
    return 0;
}
void* NoOpen(const char16_t*, uint32_t* error) {
    *error = kErrorFileNotFound;
    return nullptr;
}
bool NoIoctl(void*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* returned, uint32_t* error) {
    *returned = 0;
    *error = kErrorInvalidHandle;
    return false;
}
void NoClose(void*) {}

}  // namespace

void SetSmartCardReaderHooks(const SmartCardReaderHooks& hooks) { g_readers.set(hooks); }

SmartCardReaderHooks GetSmartCardReaderHooks() {
    // The stored set keeps its nulls; the defaults go into this copy.
    SmartCardReaderHooks h = g_readers.get();
    if (!h.listSize) h.listSize = NoListSize;
    if (!h.list) h.list = NoList;
    if (!h.open) h.open = NoOpen;
    if (!h.ioctl) h.ioctl = NoIoctl;
    if (!h.close) h.close = NoClose;
    return h;
}
