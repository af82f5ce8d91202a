/*
 * Works out from the settings which CPU figures the sampler is to open, and reads the buffer sizes
 * that the sampling shows as socket graphs.
 */
#include "shell/ClientCounters.h"

#include <sys/socket.h>

#include "foundation/util/SettingsStore.h"

int32_t ClientSamplingRequest(bool* makeSampler) {
    const bool panelOffered = SettingsGetInt("PerformancePanelShowInMenu", 1) != 0 ||
                              SettingsGetInt("PerformancePanelShowInTray", 1) != 0;
    const int32_t offered = panelOffered ? 7 : 0;
    const int32_t collect = SettingsGetInt("CollectPerfStats", offered);
    *makeSampler = collect != 0;
    // With the panel offered and "CollectPerfStats" 5 this is 7 & 5 = 5; with neither setting on
    // it is 0, though *makeSampler is still true.
    return offered & collect;
}

void ReadSocketBufferSizes(int64_t socket, int32_t* receive, int32_t* send) {
    int32_t* values[] = {receive, send};
    const int options[] = {SO_RCVBUF, SO_SNDBUF};
    for (int i = 0; i < 2; ++i) {
        int value = 0;
        socklen_t size = sizeof value;
        if (socket < 0 || getsockopt(int(socket), SOL_SOCKET, options[i], &value, &size) != 0 || size != sizeof value)
            value = 0;
        *values[i] = value;
    }
}
