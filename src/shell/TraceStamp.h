// Request-trace stamps: with the setting "TimestampTrace" on, the notifier thread records when it
// starts (id = operation) and finishes (id = operation + 128) each server message, in a file of
// the current folder named "KVL_trace_<local date and time>.stamp": a signature, then CBOR (a
// header map with the counter frequency and the names of ids 0-255, then an indefinite map of
// {id: counter ticks since the previous stamp}, closed by a break byte when the file is closed).
//
// Portable. Opening, stamping and closing run on the notifier thread only; no lock. Every failure
// while opening leaves stamping off; write errors are not checked. Until closed, stamps reach the
// file in 64 KiB pieces.
#pragma once

#include <cstdint>

// Writes the head of a CBOR item (`major` already in the top three bits: 0x00 unsigned integer,
// 0x60 text) with `value` in its shortest form; returns the byte after it (at most 9 bytes).
uint8_t* putCborHead(uint8_t major, uint8_t* out, uint64_t value);

// Opens the stamp file when "TimestampTrace" is non-zero and no file is open.
void openTraceStampFile();
// Whether a stamp file is open.
bool TraceStampsOn();
// Appends one stamp; nothing while no file is open.
void writeTraceStamp(uint32_t id);
// Ends the stamp map, writes what is buffered and closes the file; nothing while none is open.
void closeTraceStampFile();
