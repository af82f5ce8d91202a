// What printing asks of the system: the spooler (printers, RAW documents, document properties),
// the printer driver's configuration module (its exports and its print-ticket provider), the
// system's print-ticket functions and the XPS print API. Run-time seams (foundation/util/Seam.h);
// the Win32 side installs them (InstallPrintSpoolerWin32). A null member behaves as a machine
// without the piece: no printers, no driver export, no XPS print job. Neutral header, portable;
// any thread (each caller uses its own handles). Texts are UTF-16; DEVMODEs are opaque bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SpoolerPrinter {
    std::u16string name;
    std::u16string driverName;
};

// HRESULTs of the layers.
constexpr int32_t kPrintNotImplemented = int32_t(0x80004001);  // E_NOTIMPL
constexpr int32_t kPrintNoClass = int32_t(0x80040111);         // CLASS_E_CLASSNOTAVAILABLE

struct PrintSpoolerHooks {
    // The local and connected printers at information level 2, in the spooler's order; false when
    // the list cannot be fetched (what was fetched stays).
    bool (*enumPrinters)(std::vector<SpoolerPrinter>* printers) = nullptr;
    // The user's default printer; false when there is none.
    bool (*defaultPrinter)(std::u16string* name) = nullptr;
    // An opened printer, or null.
    void* (*openPrinter)(const std::u16string& name) = nullptr;
    void (*closePrinter)(void* printer) = nullptr;
    // The driver name of the printer's level-2 information; false when it cannot be read.
    bool (*driverName)(void* printer, std::u16string* driver) = nullptr;
    // A RAW-style document (no data type): its id, 0 on failure.
    uint32_t (*startDoc)(void* printer, const std::u16string& documentName) = nullptr;
    bool (*startPage)(void* printer) = nullptr;
    bool (*endPage)(void* printer) = nullptr;
    bool (*endDoc)(void* printer) = nullptr;
    // Writes the bytes; false on failure, *written what the spooler took.
    bool (*write)(void* printer, const uint8_t* bytes, uint32_t length, uint32_t* written) = nullptr;
    // The calling thread's last system error.
    uint32_t (*lastError)() = nullptr;
    // The printer's own DEVMODE (level-2 information); false when it has none.
    bool (*printerDevMode)(void* printer, std::vector<uint8_t>* devmode) = nullptr;
    // DocumentProperties over a parent window: the result as the spooler gives it (a size for
    // mode 0, IDOK or a negative value otherwise). `output` and `input` may be null.
    int32_t (*documentProperties)(void* parent, void* printer, const std::u16string& name, uint8_t* output,
                                  const uint8_t* input, uint32_t mode) = nullptr;
};

// The driver's configuration module of a printer, found by its level-3 driver information and
// loaded once per printer id (ids 0 to 39). Every call opens nothing itself: `printer` is an open
// printer of the id.
struct PrintDriverHooks {
    // Whether the module has the export ("DrvDeviceCapabilities", "DrvSplDeviceCaps",
    // "DrvConvertDevMode", "MxdcGetPDEVAdjustment", "DllGetClassObject").
    bool (*hasExport)(uint32_t printerId, void* printer, const char* name) = nullptr;
    // DrvDeviceCapabilities / DrvSplDeviceCaps (the latter with the buffer size); -3 without the
    // export. `devmode` may be null, `output` null for the count.
    int32_t (*deviceCapabilities)(uint32_t printerId, void* printer, const std::u16string& device, uint16_t index,
                                  uint8_t* output, const uint8_t* devmode) = nullptr;
    int32_t (*splDeviceCaps)(uint32_t printerId, void* printer, const std::u16string& device, uint16_t index,
                             uint8_t* output, uint32_t outputSize, const uint8_t* devmode) = nullptr;
    // DrvConvertDevMode: 1 converted, 0 failed (*error the last error), 65535 and *error 3 without
    // the export. *needed holds cbOut before the call.
    int32_t (*convertDevMode)(uint32_t printerId, void* printer, const std::u16string& name, const uint8_t* input,
                              uint8_t* output, uint32_t* needed, uint32_t mode, uint32_t* error) = nullptr;
    // MxdcGetPDEVAdjustment over serialised properties (the driver's own reading of them is not
    // kept); the count may shrink. 0 without the export.
    uint32_t (*mxdcAdjustment)(uint32_t printerId, void* printer, const uint8_t* devmode, uint32_t devmodeSize,
                               uint32_t* count) = nullptr;
    // The driver's print-ticket provider: an opaque object; null with *hr 0 when the module has
    // no class-object export, or the failing HRESULT when no class object or provider is made.
    void* (*openProvider)(uint32_t printerId, void* printer, int32_t* hr) = nullptr;
    void (*closeProvider)(void* provider) = nullptr;
    int32_t (*supportedVersions)(void* provider, void* printer, std::vector<int32_t>* versions) = nullptr;
    int32_t (*bindPrinter)(void* provider, void* printer, int32_t version, uint32_t* options, uint32_t* devmodeFlags,
                           std::vector<std::u16string>* namespaces) = nullptr;
    int32_t (*deviceNamespace)(void* provider, std::u16string* uri) = nullptr;
    // The ticket and capability documents are XML bytes.
    int32_t (*ticketToDevMode)(void* provider, const std::vector<uint8_t>& ticket, const std::vector<uint8_t>& devmode,
                               std::vector<uint8_t>* converted) = nullptr;
    int32_t (*printCapabilities)(void* provider, const std::vector<uint8_t>* ticket,
                                 std::vector<uint8_t>* capabilities) = nullptr;
    int32_t (*validateTicket)(void* provider, std::vector<uint8_t>* ticket) = nullptr;
    // The system's print-ticket functions: open the printer's provider at version 1, convert the
    // DEVMODE to a job-scope ticket written into a stream made with `stream`'s bytes, from its
    // start over those bytes, and give the stream back up to the ticket's end.
    int32_t (*devModeToTicket)(const std::u16string& printer, const std::vector<uint8_t>& devmode,
                               std::vector<uint8_t>* stream) = nullptr;
};

// An XPS print job: started on a printer, the collected package submitted at its end.
struct XpsPrintHooks {
    // Starts a job named `jobName` and makes the object-model factory; null with *hr the failure
    // and *factoryFailed when the job started but the factory could not be made.
    void* (*startJob)(const std::u16string& printer, const std::u16string& jobName, int32_t* hr,
                      bool* factoryFailed) = nullptr;
    // Parses the package from a read-only memory stream over the bytes and writes it into the
    // job's document stream, which is then closed: 0, else the step that failed (1 memory stream,
    // 2 package, 3 write) with *hr.
    int32_t (*submit)(void* job, const uint8_t* bytes, size_t length, int32_t* hr) = nullptr;
    // Waits at most `timeoutMs` for the job's completion: false on time-out. *hr the job status
    // query's result.
    bool (*waitCompleted)(void* job, uint32_t timeoutMs, int32_t* hr) = nullptr;
    // Releases the job and what belongs to it.
    void (*release)(void* job) = nullptr;
};

void SetPrintSpoolerHooks(const PrintSpoolerHooks& hooks);
PrintSpoolerHooks GetPrintSpoolerHooks();
void SetPrintDriverHooks(const PrintDriverHooks& hooks);
PrintDriverHooks GetPrintDriverHooks();
void SetXpsPrintHooks(const XpsPrintHooks& hooks);
XpsPrintHooks GetXpsPrintHooks();
// The Win32 spooler, driver modules, prntvpt and xpsprint.dll (PrintSpoolerWin32.cpp).
void InstallPrintSpoolerWin32();
