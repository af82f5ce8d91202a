/*
 * Registers one event provider with the system and writes timing events that carry a frame number
 * and describe their own layout. InstallEventTrace hands the registrar and the writer to the
 * profiling layer. Registration builds the provider metadata that goes out with each system event,
 * and the system's enable callback switches a flag that the write path tests. A sink, when set,
 * takes the events before any of this is consulted.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/EventTrace.h"

#include <windows.h>
#include <evntprov.h>

#include <atomic>
#include <cstring>

#include "foundation/util/Profile.h"

namespace {

// {5B0C1E7A-3F2D-4C8E-9A61-7D2F40B3C915}
const GUID kProviderId = {0x5b0c1e7a, 0x3f2d, 0x4c8e, {0x9a, 0x61, 0x7d, 0x2f, 0x40, 0xb3, 0xc9, 0x15}};
const char kProviderName[] = "Brevanta-KVL";
constexpr UCHAR kTraceLoggingChannel = 11;
constexpr UCHAR kLevelVerbose = 5;
constexpr UCHAR kInTypeUInt32 = 8;
constexpr ULONG kDescriptorEventMetadata = 1;
constexpr ULONG kDescriptorProviderMetadata = 2;

INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
REGHANDLE g_handle = 0;
bool g_registered = false;
std::atomic<bool> g_enabled{false};
std::atomic<EventTraceSink> g_sink{nullptr};
// A 16-bit size that counts itself, then the name with its terminator: 2 + 13 = 15 bytes.
unsigned char g_providerMeta[2 + sizeof kProviderName];

// The system may call this from another thread, and even before EventRegister has returned, so it
// touches nothing but the atomic flag.
void NTAPI EnableCallback(LPCGUID, ULONG isEnabled, UCHAR, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
    g_enabled = isEnabled != 0;
}

BOOL CALLBACK RegisterOnce(PINIT_ONCE, PVOID, PVOID*) {
    uint16_t size = uint16_t(sizeof g_providerMeta);
    memcpy(g_providerMeta, &size, 2);
    memcpy(g_providerMeta + 2, kProviderName, sizeof kProviderName);
    if (EventRegister(&kProviderId, EnableCallback, nullptr, &g_handle) != ERROR_SUCCESS) {
        g_handle = 0;
        // TRUE even on failure: the one-time call then counts as done and is not tried again, and
        // g_registered stays false to tell the result.
        return TRUE;
    }
    // The provider's traits: its name only. A system that does not take them still traces.
    EventSetInformation(g_handle, EventProviderSetTraits, g_providerMeta, sizeof g_providerMeta);
    g_registered = true;
    return TRUE;
}

// Event metadata: size word, tags byte, event name, then the field "Frame" as unsigned 32-bit.
size_t BuildEventMetadata(const char* name, unsigned char* out, size_t room) {
    static const char field[] = "Frame";
    size_t nameLen = strlen(name);
    // For the name "Draw": 2 size + 1 tags + 4 name + 1 terminator + 6 for "Frame" with its
    // terminator + 1 type = 15 bytes.
    size_t total = 2 + 1 + nameLen + 1 + sizeof field + 1;
    // 0 means it does not fit. With the 300 bytes of EventTraceWriteFrame, a name may have up to
    // 289 characters; a longer one drops the event.
    if (total > room || total > 0xFFFF) return 0;
    uint16_t size = uint16_t(total);
    memcpy(out, &size, 2);
    out[2] = 0;
    memcpy(out + 3, name, nameLen + 1);
    memcpy(out + 3 + nameLen + 1, field, sizeof field);
    out[total - 1] = kInTypeUInt32;
    return total;
}

}  // namespace

bool EventTraceRegister() {
    InitOnceExecuteOnce(&g_once, RegisterOnce, nullptr, nullptr);
    return g_registered;
}

namespace {

void WriteTimingEvent(const char* name, uint32_t frame, bool start) {
    EventTraceWriteFrame(name, frame, start ? TRACE_OPCODE_START : TRACE_OPCODE_STOP);
}

}  // namespace

void InstallEventTrace() {
    SetTraceProviderRegistrar(EventTraceRegister);
    SetTraceEventWriter(WriteTimingEvent);
}

uint64_t EventTraceHandle() { return g_registered ? uint64_t(g_handle) : 0; }

bool EventTraceEnabled() { return g_enabled.load(); }

size_t EventTraceProviderMetadata(unsigned char* out, size_t room) {
    // The bytes are filled in during registration, so it has to run first; they are there even if
    // the system refused the provider.
    EventTraceRegister();
    if (room < sizeof g_providerMeta) return 0;
    memcpy(out, g_providerMeta, sizeof g_providerMeta);
    return sizeof g_providerMeta;
}

void EventTraceSetSink(EventTraceSink sink) { g_sink.store(sink); }

void EventTraceWriteFrame(const char* eventName, uint32_t frame, uint8_t opcode) {
    if (!eventName) return;
    EventTraceSink sink = g_sink.load();
    // Leaves early, before any metadata is built, when nobody listens. A sink needs neither
    // registration nor a session.
    if (!sink && (!g_registered || !g_enabled.load())) return;
    unsigned char meta[300];
    size_t metaSize = BuildEventMetadata(eventName, meta, sizeof meta);
    if (!metaSize) return;
    if (sink) {
        sink(eventName, opcode, frame, meta, metaSize);
        return;
    }
    EVENT_DESCRIPTOR descriptor = {};
    descriptor.Channel = kTraceLoggingChannel;
    descriptor.Level = kLevelVerbose;
    descriptor.Opcode = opcode;
    EVENT_DATA_DESCRIPTOR data[3] = {};
    // The provider's metadata comes first, then the event's, then the payload. Reserved marks the
    // first two as metadata; it stays 0 for the frame, which is plain data matching the one field
    // described.
    data[0].Ptr = ULONGLONG(reinterpret_cast<uintptr_t>(g_providerMeta));
    data[0].Size = ULONG(sizeof g_providerMeta);
    data[0].Reserved = kDescriptorProviderMetadata;
    data[1].Ptr = ULONGLONG(reinterpret_cast<uintptr_t>(meta));
    data[1].Size = ULONG(metaSize);
    data[1].Reserved = kDescriptorEventMetadata;
    data[2].Ptr = ULONGLONG(reinterpret_cast<uintptr_t>(&frame));
    data[2].Size = sizeof frame;
    EventWrite(g_handle, &descriptor, 3, data);
}
