// Win32: the sampling timer of the client counters.
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ClientCounters.h"
#include "shell/SystemSampler.h"

namespace {

StatCounter g_cpuOwn, g_cpuAll, g_bytesSent, g_responseDelay, g_receiveBuffer, g_sendBuffer;
std::vector<StatCounter> g_cpuEach;  // "client cpu %d", used by the sampling only

// The sampled dispatcher with its sampler and timer; guarded by g_lock.
std::mutex g_lock;
ZelDispatcher* g_dispatcher = nullptr;
SystemSampler* g_sampler = nullptr;
HANDLE g_timer = nullptr;

// Runs on a timer-queue thread, where an exception that got out would end the process. It is
// logged instead, and the next period samples again.
VOID CALLBACK SampleTimerProc(PVOID dispatcher, BOOLEAN) {
    try {
        sampleClientCounters(static_cast<ZelDispatcher*>(dispatcher));
    } catch (...) {
        LogPrint(LOG_ERROR, "Sampling the client counters failed\n");
    }
}

// The queries are closed before the object that holds them is freed. Null is accepted, since the
// settings may ask for no sampler.
void CloseSampler(SystemSampler* sampler) {
    if (!sampler) return;
    closePerformanceQueries(sampler);
    delete sampler;
}

}  // namespace

void registerClientCounters(ZelDispatcher* dispatcher) {
    if (!dispatcher) return;
    // The previous sampling ends first: the assignments below overwrite g_sampler and g_timer, and
    // the old timer could no longer be stopped.
    stopClientCounters(g_dispatcher);
    RegisterClientCounter(g_cpuOwn, "client cpu kvlc");
    RegisterClientCounter(g_cpuAll, "client cpu all");
    RegisterClientCounter(g_bytesSent, "bytes sent", CounterCumulative);
    RegisterClientCounter(g_responseDelay, "response delay", CounterGauge);
    if (SettingsGetInt("SocketGraphs", 0)) {
        RegisterClientCounter(g_receiveBuffer, "cli_SO_RCVBUF", CounterUnknownWhenIdle);
        RegisterClientCounter(g_sendBuffer, "cli_SO_SNDBUF", CounterUnknownWhenIdle);
    }
    bool makeSampler = false;
    const int32_t request = ClientSamplingRequest(&makeSampler);
    SystemSampler* sampler = nullptr;
    if (makeSampler) {
        sampler = new SystemSampler();
        sampler->queries = newSamplerQueries();
        // When the queries cannot be made or opened, the sampling goes on without CPU figures; the
        // bytes sent and the socket sizes are still stored.
        if (!sampler->queries || !openSystemCounters(sampler, request)) {
            CloseSampler(sampler);
            sampler = nullptr;
        }
    }
    // Held until the timer's handle is stored. The first callback is due at once and takes g_lock
    // to find its sampler, so it waits until dispatcher, sampler and timer are all set.
    std::lock_guard<std::mutex> guard(g_lock);
    g_dispatcher = dispatcher;
    g_sampler = sampler;
    if (!CreateTimerQueueTimer(&g_timer, nullptr, SampleTimerProc, dispatcher, 0, 1000, WT_EXECUTEDEFAULT))
        g_timer = nullptr;
}

void stopClientCounters(ZelDispatcher* dispatcher) {
    HANDLE timer;
    SystemSampler* sampler;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!dispatcher || dispatcher != g_dispatcher) return;
        // The handle is taken out under the lock, so a second caller finds null and does not
        // delete the timer twice. The lock is released before the wait below because a running
        // callback takes g_lock itself, and holding it would deadlock.
        timer = g_timer;
        g_timer = nullptr;
    }
    // Waits for a running callback; none starts afterwards.
    if (timer) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    {
        // The sampler is taken away after the wait, because a running callback goes on using the
        // pointer after it has released g_lock.
        std::lock_guard<std::mutex> guard(g_lock);
        sampler = g_sampler;
        g_sampler = nullptr;
        g_dispatcher = nullptr;
    }
    CloseSampler(sampler);
}

void sampleClientCounters(ZelDispatcher* dispatcher) {
    std::unique_lock<std::mutex> sampling(dispatcher->samplingLock, std::try_to_lock);
    const bool sample = sampling.owns_lock();
    if (!sample) sampling.lock();  // another sample overran the period: only tick
    if (sample) {
        SystemSampler* sampler;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // A sample for a dispatcher that is not the registered one gets no sampler, but still
            // stores its bytes and ticks.
            sampler = dispatcher == g_dispatcher ? g_sampler : nullptr;
        }
        if (sampler && sampleSystemCounters(sampler)) {
            StatCounter::store(g_cpuOwn, sampler->ownCpu);
            StatCounter::store(g_cpuAll, sampler->machineCpu);
            // The first sample on 4 processors registers counters 0 to 3; later ones find four in
            // the vector and add none.
            for (int32_t i = int32_t(g_cpuEach.size()); i < sampler->processorCount; ++i) {
                char name[32];
                snprintf(name, sizeof name, "client cpu %d", i);
                g_cpuEach.emplace_back();
                RegisterClientCounter(g_cpuEach.back(), name);
            }
            for (int32_t i = 0; i < sampler->processorCount; ++i)
                StatCounter::store(g_cpuEach[size_t(i)], sampler->processorCpu[i]);
        }
        if (WQPRequestWriter* writer = dispatcher->requestWriter)
            StatCounter::store(g_bytesSent, double(writer->bytesWritten()));
        if (g_receiveBuffer.registered()) {
            int32_t receive, send;
            ReadSocketBufferSizes(dispatcher->sessionSocket ? dispatcher->sessionSocket->socketHandle() : -1, &receive,
                                  &send);
            StatCounter::store(g_receiveBuffer, receive);
            StatCounter::store(g_sendBuffer, send);
        }
    }
    // Taken while samplingLock is still held, so code that needs both locks has to take them in
    // this order.
    std::unique_lock<std::shared_mutex> statistics(StatisticsLock());
    StatisticsSet::tick(ClientStatistics());
}
