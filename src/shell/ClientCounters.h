// The client's own statistics: the counters registered when a session starts ("client cpu kvlc",
// "client cpu all", "bytes sent", "response delay", with "SocketGraphs" the session socket's
// buffer sizes, and one "client cpu %d" per processor) and their sampling every second on a
// timer-queue thread, which closes each second of the client statistics set.
//
// Neutral header: the setting rules and the socket read are portable, the timer and the system
// sampler Win32. One sampling at a time per process: registering for a new dispatcher stops the
// previous one. A sample that overruns the period makes the next call only tick (the dispatcher's
// sampling lock serialises them).
#pragma once

#include <cstdint>

class ZelDispatcher;

// Portable.
// The system measurements to open: 7 (own, machine and per-processor CPU), or 0 when
// "PerformancePanelShowInMenu" and "PerformancePanelShowInTray" are both 0, masked by
// "CollectPerfStats" (default: the same value). *makeSampler is whether "CollectPerfStats" asks
// for a sampler at all.
int32_t ClientSamplingRequest(bool* makeSampler);
// SO_RCVBUF and SO_SNDBUF of a socket; 0 for a value that cannot be read.
void ReadSocketBufferSizes(int64_t socket, int32_t* receive, int32_t* send);

// Win32.
// Registers the client counters, makes and opens the system sampler as the settings ask and
// starts the sampling timer (first sample at once, then every 1000 ms) for `dispatcher`.
void registerClientCounters(ZelDispatcher* dispatcher);
// Stops the timer, waiting for a running sample, and closes the sampler; call before the
// dispatcher is destroyed. Nothing when `dispatcher` is not the one sampled.
void stopClientCounters(ZelDispatcher* dispatcher);
// One sample of `dispatcher` (the timer's callback): the system figures, the bytes written and
// the socket's buffer sizes into their counters, then one tick of the client set.
void sampleClientCounters(ZelDispatcher* dispatcher);
