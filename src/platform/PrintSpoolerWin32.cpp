// The printing seams over the Win32 spooler, the printer driver's configuration module (its
// exports and print-ticket provider), prntvpt and xpsprint.dll. Where the system lacks a piece
// (Wine: no XPS print job, drivers without the proxy's exports or a provider) the calls give the
// failure values a machine without it gives.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>
#include <prntvpt.h>
#include <shlwapi.h>
#include <winspool.h>
#include <xpsobjectmodel.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ComApartmentWin32.h"
#include "platform/PrintSpooler.h"
#include "platform/PrintTicketProviderWin32.h"

namespace {

// Relies on WCHAR being 16 bits wide, as on Windows. The pointer belongs to `text` and is good
// only while that string lives unchanged.
const WCHAR* W(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }
std::u16string U(const WCHAR* text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

// Level-2 information of an open printer (empty on failure).
std::vector<BYTE> PrinterInfo2(HANDLE printer) {
    // The first call, without a buffer, only yields the size. The strings and the DEVMODE that the
    // structure points to lie in the same buffer, so callers must copy what they need before the
    // vector goes.
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    if (!needed || !GetPrinterW(printer, 2, info.data(), needed, &needed)) info.clear();
    return info;
}

bool EnumPrintersLevel2(std::vector<SpoolerPrinter>* printers) {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    // At least one byte, so that data() is a real pointer even when there are no printers and
    // `needed` is 0.
    std::vector<BYTE> buffer(needed ? needed : 1);
    const bool ok = EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count) != FALSE;
    // If the list grew between the two calls, the second one fails for lack of room; the zero
    // count then keeps the loop off an unfilled buffer. Printers are appended, so earlier entries
    // of the vector stay.
    if (!ok) count = 0;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) printers->push_back({U(info[i].pPrinterName), U(info[i].pDriverName)});
    return ok;
}

bool DefaultPrinter(std::u16string* name) {
    DWORD size = 0;
    // The size counts characters with the terminating null: a printer named "Office" needs 7. It
    // stays 0 when there is no default printer.
    GetDefaultPrinterW(nullptr, &size);
    if (!size) return false;
    std::vector<WCHAR> buffer(size);
    if (!GetDefaultPrinterW(buffer.data(), &size)) return false;
    *name = U(buffer.data());
    return true;
}

void* Open(const std::u16string& name) {
    HANDLE printer = nullptr;
    if (!OpenPrinterW(const_cast<WCHAR*>(W(name)), &printer, nullptr)) return nullptr;
    return printer;
}

void Close(void* printer) { ClosePrinter(static_cast<HANDLE>(printer)); }

bool DriverName(void* printer, std::u16string* driver) {
    const std::vector<BYTE> info = PrinterInfo2(static_cast<HANDLE>(printer));
    if (info.empty()) return false;
    *driver = U(reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pDriverName);
    return true;
}

uint32_t StartDoc(void* printer, const std::u16string& documentName) {
    // Zeroing leaves the output file and the data type null: the document goes to the printer's
    // port, with the data type left to the spooler.
    DOC_INFO_1W doc = {};
    doc.pDocName = const_cast<WCHAR*>(W(documentName));
    return StartDocPrinterW(static_cast<HANDLE>(printer), 1, reinterpret_cast<BYTE*>(&doc));
}

bool StartPage(void* printer) { return StartPagePrinter(static_cast<HANDLE>(printer)) != FALSE; }
bool EndPage(void* printer) { return EndPagePrinter(static_cast<HANDLE>(printer)) != FALSE; }
bool EndDoc(void* printer) { return EndDocPrinter(static_cast<HANDLE>(printer)) != FALSE; }

bool Write(void* printer, const uint8_t* bytes, uint32_t length, uint32_t* written) {
    // The count is handed back on failure too, so a caller can tell how much of a partial write
    // was taken.
    DWORD done = 0;
    const bool ok = WritePrinter(static_cast<HANDLE>(printer), const_cast<uint8_t*>(bytes), length, &done) != FALSE;
    *written = done;
    return ok;
}

// The value is per thread and later system calls may overwrite it, so ask on the same thread
// straight after the call that failed.
uint32_t LastError() { return GetLastError(); }

bool PrinterDevMode(void* printer, std::vector<uint8_t>* devmode) {
    const std::vector<BYTE> info = PrinterInfo2(static_cast<HANDLE>(printer));
    if (info.empty()) return false;
    const DEVMODEW* mode = reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->pDevMode;
    if (!mode) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(mode);
    // The driver's private data follows the public part directly, so both lengths count: a dmSize
    // of 220 with a dmDriverExtra of 1000 copies 1220 bytes. Copying is needed because `info` dies
    // on return.
    devmode->assign(bytes, bytes + mode->dmSize + mode->dmDriverExtra);
    return true;
}

int32_t DocumentProperties(void* parent, void* printer, const std::u16string& name, uint8_t* output,
                           const uint8_t* input, uint32_t mode) {
    return DocumentPropertiesW(static_cast<HWND>(parent), static_cast<HANDLE>(printer), const_cast<WCHAR*>(W(name)),
                               reinterpret_cast<DEVMODEW*>(output),
                               reinterpret_cast<DEVMODEW*>(const_cast<uint8_t*>(input)), mode);
}

// ---- the driver's configuration module ----

constexpr uint32_t kModuleSlots = 40;
// Guards the slots of g_modules. Modules are not unloaded here, which keeps an export's address
// valid after the lock is released.
std::mutex g_modulesLock;
HMODULE g_modules[kModuleSlots] = {};

// GetDriverDllEntry: the export of the printer's configuration module, loaded once per id.
FARPROC DriverEntry(uint32_t printerId, void* printer, const char* name) {
    // The id indexes g_modules, so 39 is the last one accepted; 40 and above get no export.
    if (printerId >= kModuleSlots) return nullptr;
    HANDLE handle = static_cast<HANDLE>(printer);
    DWORD needed = 0;
    // The driver information is fetched on each call, even when the module is already loaded, so
    // `printer` must be an open handle every time.
    GetPrinterDriverW(handle, nullptr, 3, nullptr, 0, &needed);
    if (!needed) {
        printf("GetPrinterDriver failed to get buffer size\n");
        return nullptr;
    }
    std::vector<BYTE> info(needed);
    if (!GetPrinterDriverW(handle, nullptr, 3, info.data(), needed, &needed)) {
        printf("GetPrinterDriver failed\n");
        return nullptr;
    }
    const auto* driver = reinterpret_cast<const DRIVER_INFO_3W*>(info.data());
    HMODULE module = nullptr;
    {
        // Test and load share one lock, so two threads cannot both load the module for an id. A
        // failed load leaves the slot null and the next call tries again. The altered search path
        // makes Windows look for the module's own dependencies in the driver's folder first.
        std::lock_guard<std::mutex> guard(g_modulesLock);
        if (!g_modules[printerId] && driver->pConfigFile)
            g_modules[printerId] = LoadLibraryExW(driver->pConfigFile, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        module = g_modules[printerId];
    }
    if (!module) {
        printf("LoadLibraryEx failed\n");
        return nullptr;
    }
    FARPROC entry = GetProcAddress(module, name);
    if (!entry) printf("GetProcAddress failed\n");
    return entry;
}

// Turns the untyped export into the wanted signature; null stays null, so callers test the result
// after the cast. The step through void* avoids compiler warnings about casts between unlike
// function types.
template <typename Fn>
Fn As(FARPROC entry) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(entry));
}

// Not a mere query: the first question about an id loads the driver's module, and a missing export
// prints a message.
bool HasExport(uint32_t printerId, void* printer, const char* name) {
    return DriverEntry(printerId, printer, name) != nullptr;
}

// Signatures of the driver's exports. They must match what the driver was built with, since
// GetProcAddress checks only the name.
typedef DWORD(WINAPI* DeviceCapabilitiesFn)(HANDLE, WCHAR*, WORD, void*, DEVMODEW*);
typedef DWORD(WINAPI* SplDeviceCapsFn)(HANDLE, WCHAR*, WORD, void*, DWORD, DEVMODEW*);
typedef BOOL(WINAPI* ConvertDevModeFn)(WCHAR*, DEVMODEW*, DEVMODEW*, LONG*, DWORD);
typedef HRESULT(WINAPI* MxdcAdjustmentFn)(HANDLE, DWORD, DEVMODEW*, void*, void*, DWORD, DWORD*);

// Drops const because the driver and system calls take plain pointers. Null passes through as
// null, which is how an absent DEVMODE reaches them.
DEVMODEW* Mode(const uint8_t* bytes) { return reinterpret_cast<DEVMODEW*>(const_cast<uint8_t*>(bytes)); }

int32_t DeviceCapabilities(uint32_t printerId, void* printer, const std::u16string& device, uint16_t index,
                           uint8_t* output, const uint8_t* devmode) {
    auto fn = As<DeviceCapabilitiesFn>(DriverEntry(printerId, printer, "DrvDeviceCapabilities"));
    if (!fn) return -3;
    // The driver's DWORD is read as signed, so 0xFFFFFFFF comes back as -1, distinct from the -3
    // for a missing export.
    return int32_t(fn(static_cast<HANDLE>(printer), const_cast<WCHAR*>(W(device)), index, output, Mode(devmode)));
}

int32_t SplDeviceCaps(uint32_t printerId, void* printer, const std::u16string& device, uint16_t index, uint8_t* output,
                      uint32_t outputSize, const uint8_t* devmode) {
    auto fn = As<SplDeviceCapsFn>(DriverEntry(printerId, printer, "DrvSplDeviceCaps"));
    if (!fn) return -3;
    return int32_t(
        fn(static_cast<HANDLE>(printer), const_cast<WCHAR*>(W(device)), index, output, outputSize, Mode(devmode)));
}

int32_t ConvertDevMode(uint32_t printerId, void* printer, const std::u16string& name, const uint8_t* input,
                       uint8_t* output, uint32_t* needed, uint32_t mode, uint32_t* error) {
    auto fn = As<ConvertDevModeFn>(DriverEntry(printerId, printer, "DrvConvertDevMode"));
    if (!fn) {
        *error = ERROR_PATH_NOT_FOUND;
        return 65535;
    }
    // The size goes both ways: the room in `output` on entry, what the driver reports on return.
    // It is handed back on failure too, so a caller can enlarge the buffer and call again.
    LONG size = LONG(*needed);
    const BOOL ok = fn(const_cast<WCHAR*>(W(name)), Mode(input), Mode(output), &size, mode);
    *needed = uint32_t(size);
    *error = ok ? 0 : GetLastError();
    return ok ? 1 : 0;
}

uint32_t MxdcAdjustment(uint32_t printerId, void* printer, const uint8_t* devmode, uint32_t devmodeSize,
                        uint32_t* count) {
    auto fn = As<MxdcAdjustmentFn>(DriverEntry(printerId, printer, "MxdcGetPDEVAdjustment"));
    if (!fn) return 0;
    DWORD c = *count;
    // The size argument follows from the count: 3 properties give 32 * 3 + 16 = 112.
    fn(static_cast<HANDLE>(printer), devmodeSize, Mode(devmode), nullptr, nullptr, 32 * c + 16, &c);
    // Only a smaller count is taken over, so the caller's own arrays are never overrun by a larger
    // one. The 1 returned says that the export was called; its HRESULT is not passed on.
    if (c < *count) *count = c;
    return 1;
}

// The driver's print-ticket provider, made by the class object of its configuration module.
typedef HRESULT(WINAPI* GetClassObjectFn)(REFCLSID, REFIID, void**);

// Null has two meanings, told apart by *hr: 0 when the module has no DllGetClassObject, a failure
// code when it has one but no provider came of it. A caller owns the returned provider and gives
// it to CloseProvider.
void* OpenProvider(uint32_t printerId, void* printer, int32_t* hr) {
    *hr = 0;
    auto getClassObject = As<GetClassObjectFn>(DriverEntry(printerId, printer, "DllGetClassObject"));
    if (!getClassObject) return nullptr;
    if (!EnterComApartment()) {
        *hr = CO_E_NOTINITIALIZED;
        return nullptr;
    }
    IClassFactory* factory = nullptr;
    *hr = getClassObject(kClsidPrintTicketProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(*hr) || !factory) {
        // Success without an object must become a failure here, or the caller would read null with
        // *hr 0 as a missing export.
        if (SUCCEEDED(*hr)) *hr = kPrintNoClass;
        return nullptr;
    }
    IPrintTicketProvider* provider = nullptr;
    *hr = factory->CreateInstance(nullptr, kIidPrintTicketProvider, reinterpret_cast<void**>(&provider));
    // The factory is needed for one instance only; the provider carries its own reference, so the
    // factory goes whether or not creation worked.
    factory->Release();
    if (FAILED(*hr) || !provider) {
        if (SUCCEEDED(*hr)) *hr = E_NOINTERFACE;
        return nullptr;
    }
    return provider;
}

IPrintTicketProvider* Provider(void* provider) { return static_cast<IPrintTicketProvider*>(provider); }

// Drops the reference that OpenProvider handed out; the pointer must not be used afterwards.
void CloseProvider(void* provider) { Provider(provider)->Release(); }

int32_t SupportedVersions(void* provider, void* printer, std::vector<int32_t>* versions) {
    INT* list = nullptr;
    INT count = 0;
    const HRESULT hr = Provider(provider)->GetSupportedVersions(static_cast<HANDLE>(printer), &list, &count);
    if (SUCCEEDED(hr) && list)
        for (INT i = 0; i < count; ++i) versions->push_back(list[i]);
    // The array is the caller's to free. CoTaskMemFree accepts null, so this also covers a
    // provider that failed without giving a list.
    CoTaskMemFree(list);
    return hr;
}

// Takes ownership: the BSTR is freed here and must not be used again. Its stored length is used,
// so embedded nulls survive; null gives an empty string.
std::u16string TakeBstr(BSTR text) {
    std::u16string out = text ? std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text))
                              : std::u16string();
    SysFreeString(text);
    return out;
}

int32_t BindPrinter(void* provider, void* printer, int32_t version, uint32_t* options, uint32_t* devmodeFlags,
                    std::vector<std::u16string>* namespaces) {
    PrintTicketShimOptions shim = PrintTicketShimDefault;
    DWORD flags = 0;
    INT count = 0;
    BSTR* list = nullptr;
    const HRESULT hr = Provider(provider)->BindPrinter(static_cast<HANDLE>(printer), version, &shim, &flags, &count,
                                                       &list);
    // Goes by the list and not by the result, so strings that came with a failure are freed as
    // well. TakeBstr frees each string first, then the array that held them goes.
    if (list)
        for (INT i = 0; i < count; ++i) namespaces->push_back(TakeBstr(list[i]));
    CoTaskMemFree(list);
    *options = uint32_t(shim);
    *devmodeFlags = flags;
    return hr;
}

int32_t DeviceNamespace(void* provider, std::u16string* uri) {
    BSTR text = nullptr;
    const HRESULT hr = Provider(provider)->QueryDeviceNamespace(&text);
    *uri = TakeBstr(text);
    return hr;
}

// An XML document read from the bytes through a memory stream (an empty one without bytes).
HRESULT LoadDocument(const std::vector<uint8_t>* bytes, IXMLDOMDocument2** document) {
    *document = nullptr;
    // The COM apartment must be entered on the calling thread before any object is created on it.
    if (!EnterComApartment()) return CO_E_NOTINITIALIZED;
    HRESULT hr = CoCreateInstance(kClsidDomDocument60, nullptr, CLSCTX_INPROC_SERVER, kIidXmlDomDocument2,
                                  reinterpret_cast<void**>(document));
    if (FAILED(hr)) return hr;
    // Null or empty bytes still give a usable document, only without content. On success the
    // caller must release the document.
    if (!bytes || bytes->empty()) return S_OK;
    IStream* memory = SHCreateMemStream(bytes->data(), UINT(bytes->size()));
    if (!memory) hr = E_OUTOFMEMORY;
    VARIANT source;
    VariantInit(&source);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    if (memory) {
        // The variant borrows the stream without adding a reference. That is why it is not
        // cleared: VariantClear would release the stream a second time, after the Release below.
        V_VT(&source) = VT_UNKNOWN;
        V_UNKNOWN(&source) = memory;
        (*document)->put_async(VARIANT_FALSE);
        // With async switched off, loading has finished when this returns, so `loaded` is final
        // and the stream can be released.
        hr = (*document)->load(source, &loaded);
        memory->Release();
    }
    // Malformed XML makes load return S_FALSE, which counts as success; only `loaded` shows it. It
    // is turned into E_INVALIDARG so that callers need to test the HRESULT alone.
    if (SUCCEEDED(hr) && loaded != VARIANT_TRUE) hr = E_INVALIDARG;
    // On failure the half-made document is released and the pointer nulled, so callers can return
    // at once with nothing to clean up.
    if (FAILED(hr)) {
        (*document)->Release();
        *document = nullptr;
    }
    return hr;
}

// The document's bytes as it saves itself to a stream.
HRESULT SaveDocument(IXMLDOMDocument2* document, std::vector<uint8_t>* bytes) {
    bytes->clear();
    IStream* memory = SHCreateMemStream(nullptr, 0);
    if (!memory) return E_OUTOFMEMORY;
    VARIANT target;
    VariantInit(&target);
    V_VT(&target) = VT_UNKNOWN;
    // Borrowed without an extra reference, as in LoadDocument, so the variant is left uncleared.
    V_UNKNOWN(&target) = memory;
    HRESULT hr = document->save(target);
    STATSTG stat = {};
    LARGE_INTEGER zero = {};
    // Saving leaves the position behind the last byte written. The size is taken from Stat, then
    // the position goes back to 0, without which Read would find nothing.
    if (SUCCEEDED(hr)) hr = memory->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) hr = memory->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) {
        bytes->assign(size_t(stat.cbSize.QuadPart), 0);
        ULONG read = 0;
        hr = memory->Read(bytes->data(), ULONG(bytes->size()), &read);
        bytes->resize(SUCCEEDED(hr) ? read : 0);
    }
    memory->Release();
    return hr;
}

int32_t TicketToDevMode(void* provider, const std::vector<uint8_t>& ticket, const std::vector<uint8_t>& devmode,
                        std::vector<uint8_t>* converted) {
    IXMLDOMDocument2* document = nullptr;
    HRESULT hr = LoadDocument(&ticket, &document);
    if (FAILED(hr)) return hr;
    ULONG size = 0;
    DEVMODEW* out = nullptr;
    // An empty input DEVMODE is passed as null with size 0. The provider allocates the result and
    // reports its size separately.
    hr = Provider(provider)->ConvertPrintTicketToDevMode(document, ULONG(devmode.size()),
                                                         devmode.empty() ? nullptr : Mode(devmode.data()), &size, &out);
    // `converted` is written only on success, so after a failure it still holds what the caller
    // put there.
    if (SUCCEEDED(hr) && out) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(out);
        converted->assign(bytes, bytes + size);
    }
    CoTaskMemFree(out);
    document->Release();
    return hr;
}

int32_t PrintCapabilities(void* provider, const std::vector<uint8_t>* ticket, std::vector<uint8_t>* capabilities) {
    IXMLDOMDocument2* document = nullptr;
    // A null ticket and an empty one differ: null passes no document to the provider, an empty
    // vector passes a document without content.
    if (ticket) {
        const HRESULT hr = LoadDocument(ticket, &document);
        if (FAILED(hr)) return hr;
    }
    IXMLDOMDocument2* result = nullptr;
    HRESULT hr = Provider(provider)->GetPrintCapabilities(document, &result);
    if (SUCCEEDED(hr) && result) hr = SaveDocument(result, capabilities);
    // Both documents are released on every way out from here, including a failed query or save.
    if (result) result->Release();
    if (document) document->Release();
    return hr;
}

// Works in place: `ticket` is the input and, on success, is replaced by the document as the
// provider left it, with any corrections it made.
int32_t ValidateTicket(void* provider, std::vector<uint8_t>* ticket) {
    IXMLDOMDocument2* document = nullptr;
    HRESULT hr = LoadDocument(ticket, &document);
    if (FAILED(hr)) return hr;
    hr = Provider(provider)->ValidatePrintTicket(document);
    if (SUCCEEDED(hr)) {
        // The save's result replaces hr only when it failed. A success code other than S_OK, by
        // which a provider can say that it changed the ticket, thus reaches the caller.
        const HRESULT saved = SaveDocument(document, ticket);
        if (FAILED(saved)) hr = saved;
    } else {
        // A ticket that fails validation is emptied, whereas one that could not be loaded as XML
        // is left as it was.
        ticket->clear();
    }
    document->Release();
    return hr;
}

int32_t DevModeToTicket(const std::u16string& printer, const std::vector<uint8_t>& devmode,
                        std::vector<uint8_t>* stream) {
    if (!EnterComApartment()) return CO_E_NOTINITIALIZED;
    // The conversion writes from the start of the stream, over its initial bytes; the stream ends
    // where the ticket ends, so that no bytes of a longer initial content follow it.
    IStream* memory = SHCreateMemStream(stream->empty() ? nullptr : stream->data(), UINT(stream->size()));
    if (!memory) return E_OUTOFMEMORY;
    LARGE_INTEGER zero = {};
    HPTPROVIDER provider = nullptr;
    // Version 1 is the highest print-schema version asked for. The provider is opened and closed
    // within this call, so nothing is kept per printer.
    HRESULT hr = PTOpenProvider(W(printer), 1, &provider);
    if (SUCCEEDED(hr)) {
        hr = PTConvertDevModeToPrintTicket(provider, ULONG(devmode.size()),
                                           devmode.empty() ? nullptr : Mode(devmode.data()), kPTJobScope, memory);
        PTCloseProvider(provider);
    }
    ULARGE_INTEGER end = {};
    // A move by 0 from the current position only reports it, which is where the ticket ended. With
    // 5000 initial bytes and a ticket of 3000, `end` is 3000 and SetSize drops the other 2000.
    if (SUCCEEDED(hr)) hr = memory->Seek(zero, STREAM_SEEK_CUR, &end);
    if (SUCCEEDED(hr)) hr = memory->SetSize(end);
    STATSTG stat = {};
    // Back to the start for the Read below; without it reading would begin at the ticket's end and
    // return no bytes.
    if (SUCCEEDED(hr)) hr = memory->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) hr = memory->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) {
        stream->assign(size_t(stat.cbSize.QuadPart), 0);
        ULONG read = 0;
        hr = memory->Read(stream->data(), ULONG(stream->size()), &read);
        if (SUCCEEDED(hr)) stream->resize(read);
    }
    memory->Release();
    return hr;
}

// ---- XPS print jobs (xpsprint.dll) ----

// The two job interfaces of xpsprint.dll, declared by their documented method order.
struct IXpsJobStream : ISequentialStream {
    // Comes right after the methods of ISequentialStream in the call table. Adding or reordering
    // methods would make calls land on the wrong one.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};
// Filled in by the system through GetJobStatus, so the order and width of the fields are fixed by
// xpsprint.dll.
struct XpsJobStatus {
    UINT32 jobId;
    INT32 currentDocument, currentPage, currentPageTotal;
    INT32 completion;
    HRESULT jobStatus;
};
// The order of declaration fixes each method's slot, so Cancel must stay before GetJobStatus.
struct IXpsJob : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetJobStatus(XpsJobStatus* status) = 0;
};
typedef HRESULT(WINAPI* StartXpsPrintJobFn)(const WCHAR*, const WCHAR*, const WCHAR*, HANDLE, HANDLE, UINT32*, UINT32,
                                            IXpsJob**, IXpsJobStream**, IXpsJobStream**);

// The factory's class and interface ids (the uuid library lacks them).
const CLSID kClsidXpsFactory = {0xe974d26d, 0x3d9b, 0x4d47, {0x88, 0xcc, 0x38, 0x72, 0xf2, 0xdc, 0x35, 0x85}};
const IID kIidXpsFactory = {0xf9b2a685, 0xa50d, 0x4fc2, {0xb7, 0x64, 0xb5, 0x6e, 0x09, 0x3e, 0xa0, 0xca}};

// What the opaque job handle of the hooks points to. Each member starts null, so ReleaseJob can
// also take apart a job whose start stopped halfway.
struct XpsJob {
    IXpsJob* job = nullptr;
    IXpsJobStream* document = nullptr;
    IXpsOMObjectFactory* factory = nullptr;
    HANDLE completed = nullptr;
};

// Takes null and partly built jobs alike. The handle is deleted, so it must be released once,
// after the last Submit or WaitCompleted.
void ReleaseJob(void* handle) {
    auto* job = static_cast<XpsJob*>(handle);
    if (!job) return;
    if (job->document) job->document->Release();
    if (job->job) job->job->Release();
    if (job->factory) job->factory->Release();
    if (job->completed) CloseHandle(job->completed);
    delete job;
}

void* StartJob(const std::u16string& printer, const std::u16string& jobName, int32_t* hr, bool* factoryFailed) {
    *factoryFailed = false;
    // Wine's xpsprint.dll exports StartXpsPrintJob as a stub that ends the process when called.
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    // Tested and loaded once for the process. On Wine the library is not even loaded, so `start`
    // stays null and the caller gets E_NOTIMPL.
    static HMODULE library = wine ? nullptr : LoadLibraryW(L"xpsprint.dll");
    auto start = library ? As<StartXpsPrintJobFn>(GetProcAddress(library, "StartXpsPrintJob")) : nullptr;
    if (!start) {
        *hr = E_NOTIMPL;
        return nullptr;
    }
    if (!EnterComApartment()) {
        *hr = CO_E_NOTINITIALIZED;
        return nullptr;
    }
    auto* job = new XpsJob;
    // Manual reset and initially unsignalled: once the job completes the event stays set, so a
    // repeated wait returns at once instead of timing out.
    job->completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    *hr = start(W(printer), W(jobName), nullptr, nullptr, job->completed, nullptr, 0, &job->job, &job->document,
                nullptr);
    if (FAILED(*hr)) {
        ReleaseJob(job);
        return nullptr;
    }
    *hr = CoCreateInstance(kClsidXpsFactory, nullptr, CLSCTX_INPROC_SERVER, kIidXpsFactory,
                           reinterpret_cast<void**>(&job->factory));
    // The job is already running in the spooler at this point, so it is cancelled before its
    // interfaces are released. *factoryFailed lets the caller tell this from a job that never
    // started.
    if (FAILED(*hr)) {
        *factoryFailed = true;
        job->job->Cancel();
        ReleaseJob(job);
        return nullptr;
    }
    return job;
}

// Runs in three steps and returns the number of the one that failed, with its code in *hr. The job
// is not released here on failure; that stays with the caller.
int32_t Submit(void* handle, const uint8_t* bytes, size_t length, int32_t* hr) {
    auto* job = static_cast<XpsJob*>(handle);
    IStream* memory = SHCreateMemStream(bytes, UINT(length));
    if (!memory) {
        *hr = int32_t(GetLastError());
        return 1;
    }
    IXpsOMPackage* package = nullptr;
    *hr = job->factory->CreatePackageFromStream(memory, FALSE, &package);
    int32_t step = FAILED(*hr) ? 2 : 0;
    // Writing is tried only with a parsed package, so `package` is valid here.
    if (!step) {
        *hr = package->WriteToStream(job->document, FALSE);
        step = FAILED(*hr) ? 3 : 0;
    }
    // Closing marks the document as complete for the job. It is left out after a failure, since
    // the stream then does not hold a whole package.
    if (!step) job->document->Close();
    if (package) package->Release();
    memory->Release();
    return step;
}

bool WaitCompleted(void* handle, uint32_t timeoutMs, int32_t* hr) {
    auto* job = static_cast<XpsJob*>(handle);
    if (!job->completed) return true;
    // A time-out leaves *hr untouched, so the caller should read it only after true. The job goes
    // on and may be waited for again.
    if (WaitForSingleObject(job->completed, timeoutMs) != WAIT_OBJECT_0) return false;
    // *hr tells whether the status query worked, not how the print went: the fields of `status`
    // are not passed on.
    XpsJobStatus status = {};
    *hr = job->job->GetJobStatus(&status);
    return true;
}

}  // namespace

// Fills the three hook tables and installs them. Members start out null, so a hook added to a
// struct but not assigned here counts as a missing piece of the system. Call it before printing
// code asks for the hooks.
void InstallPrintSpoolerWin32() {
    PrintSpoolerHooks spooler;
    spooler.enumPrinters = EnumPrintersLevel2;
    spooler.defaultPrinter = DefaultPrinter;
    spooler.openPrinter = Open;
    spooler.closePrinter = Close;
    spooler.driverName = DriverName;
    spooler.startDoc = StartDoc;
    spooler.startPage = StartPage;
    spooler.endPage = EndPage;
    spooler.endDoc = EndDoc;
    spooler.write = Write;
    spooler.lastError = LastError;
    spooler.printerDevMode = PrinterDevMode;
    spooler.documentProperties = DocumentProperties;
    SetPrintSpoolerHooks(spooler);

    PrintDriverHooks driver;
    driver.hasExport = HasExport;
    driver.deviceCapabilities = DeviceCapabilities;
    driver.splDeviceCaps = SplDeviceCaps;
    driver.convertDevMode = ConvertDevMode;
    driver.mxdcAdjustment = MxdcAdjustment;
    driver.openProvider = OpenProvider;
    driver.closeProvider = CloseProvider;
    driver.supportedVersions = SupportedVersions;
    driver.bindPrinter = BindPrinter;
    driver.deviceNamespace = DeviceNamespace;
    driver.ticketToDevMode = TicketToDevMode;
    driver.printCapabilities = PrintCapabilities;
    driver.validateTicket = ValidateTicket;
    driver.devModeToTicket = DevModeToTicket;
    SetPrintDriverHooks(driver);

    XpsPrintHooks xps;
    xps.startJob = StartJob;
    xps.submit = Submit;
    xps.waitCompleted = WaitCompleted;
    xps.release = ReleaseJob;
    SetXpsPrintHooks(xps);
}
