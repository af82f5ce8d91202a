// The printer-driver double's script and what it saw: a configuration module (print_driver_double)
// with the exports the printing seams call and a print-ticket provider. Tests reach its one
// instance through the module's export "DriverDoubleState". Win32; the test's thread only.
#pragma once

#include <windows.h>

struct PrintDriverDoubleState {
    // Script.
    HRESULT classObject = S_OK;     // DllGetClassObject's answer for the provider class
    HRESULT versionsResult = S_OK;  // GetSupportedVersions
    DWORD convertedSize = 221;      // the DEVMODE both conversions give
    DWORD adjustedCount = 1;        // MxdcGetPDEVAdjustment's count after the call
    // Seen.
    int providers = 0;        // providers alive
    DWORD splOutputSize = 0;  // DrvSplDeviceCaps's buffer size
    DWORD mxdcSize = 0;       // MxdcGetPDEVAdjustment's size argument
    DWORD mxdcDevModeSize = 0;
    HANDLE boundPrinter = nullptr;  // BindPrinter's printer
    char ticketRoot[64] = {};       // the root element of the last ticket handed over
};

typedef PrintDriverDoubleState*(WINAPI* DriverDoubleStateFn)();
