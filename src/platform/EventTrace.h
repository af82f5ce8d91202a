// Event tracing: a self-describing event provider named "Brevanta-KVL", registered on the
// system's event calls, for timing events with a 32-bit "Frame" field. Registered at most once,
// never unregistered. Neutral header; Win32 implementation.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes the provider the profiling layer's event tracing: its registrar and its event writer
// (start-up, before any thread starts).
void InstallEventTrace();
// Registers the provider (once; later calls return the first result). True on success.
bool EventTraceRegister();
// The registration handle (0 before a successful registration).
uint64_t EventTraceHandle();
// True while a trace session listens to the provider.
bool EventTraceEnabled();

enum EventTraceOpcode : uint8_t { TRACE_OPCODE_INFO = 0, TRACE_OPCODE_START = 1, TRACE_OPCODE_STOP = 2 };
// Writes one event of that name with a "Frame" field, when a session listens (or to the sink).
void EventTraceWriteFrame(const char* eventName, uint32_t frame, uint8_t opcode);

// Test double: when set, events go to the sink (whether or not a session listens) with their
// event metadata bytes, instead of the system.
typedef void (*EventTraceSink)(const char* eventName, uint8_t opcode, uint32_t frame, const unsigned char* metadata,
                               size_t metadataSize);
void EventTraceSetSink(EventTraceSink sink);
// The provider metadata (size word and name) as registered.
size_t EventTraceProviderMetadata(unsigned char* out, size_t room);
