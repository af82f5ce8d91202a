// The Win32 waits of the batch queues: a consumer sleeps on an event and dispatches its thread's
// window messages meanwhile. Neutral header; InstallWQPWin32Platform installs them.
#pragma once

struct WQPQueueWaits;

const WQPQueueWaits* WQPQueueWin32Waits();
