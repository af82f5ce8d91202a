// Win32: COM for the platform's device seams. Each calling thread enters a single-threaded
// apartment once (a thread already in another apartment keeps it); false when COM cannot start.
#pragma once

#include <windows.h>
#include <objbase.h>

inline bool EnterComApartment() {
    static thread_local int state = 0;  // 0 not tried, 1 entered, -1 failed
    if (state == 0) {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        state = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE ? 1 : -1;
    }
    return state == 1;
}
