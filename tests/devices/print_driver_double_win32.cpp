// A printer driver's configuration module for tests, installed as the driver of a test printer:
// the capability, DEVMODE conversion and PDEV adjustment exports and a print-ticket provider, all
// answering from the script in PrintDriverDoubleState.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>

#include "PrintDriverDouble.h"
#include "platform/PrintTicketProviderWin32.h"

namespace {

// Acts as a printer driver module: plain exports answer the spooler's calls, and a COM class
// factory creates Provider objects for print tickets. All of them share g_state, which tests reach
// through DriverDoubleState. It is script and record in one: result codes and sizes in it steer
// the answers, while the bound printer, the last ticket's root name, sizes received and the number
// of live providers are written back. Arrays and strings that Provider returns are allocated with
// the COM allocators and become the caller's to free.
PrintDriverDoubleState g_state;

// The root element's name of a document, kept as ASCII.
void KeepRoot(IXMLDOMDocument2* document) {
    // Cleared first, so a null document or a failed call leaves an empty name, not that of an
    // earlier ticket.
    g_state.ticketRoot[0] = 0;
    IXMLDOMElement* root = nullptr;
    if (!document || FAILED(document->get_documentElement(&root)) || !root) return;
    BSTR name = nullptr;
    if (SUCCEEDED(root->get_nodeName(&name)) && name) {
        size_t i = 0;
        // Stops one short of the array to leave room for the terminator; longer names are cut.
        // Each UTF-16 unit is narrowed to a char, which keeps ASCII names intact.
        for (; name[i] && i + 1 < sizeof g_state.ticketRoot; ++i) g_state.ticketRoot[i] = char(name[i]);
        g_state.ticketRoot[i] = 0;
        SysFreeString(name);
    }
    root->Release();
}

struct Provider : IPrintTicketProvider {
    // A new object starts with its creator's reference, which CreateInstance gives up after its
    // query.
    LONG references = 1;
    // Counts live objects together with the destructor, so a value above 0 at the end means that a
    // reference is still held.
    Provider() { ++g_state.providers; }
    virtual ~Provider() { --g_state.providers; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, kIidPrintTicketProvider)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&references)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references);
        // The count was copied to a local because the member is gone after the delete.
        if (left == 0) delete this;
        return ULONG(left);
    }

    HRESULT STDMETHODCALLTYPE GetSupportedVersions(HANDLE, INT** versions, INT* count) override {
        *versions = nullptr;
        *count = 0;
        // The outputs are already null and 0 here, so a scripted failure leaves nothing to free.
        if (FAILED(g_state.versionsResult)) return g_state.versionsResult;
        *versions = static_cast<INT*>(CoTaskMemAlloc(2 * sizeof(INT)));
        (*versions)[0] = 1;
        (*versions)[1] = 2;
        *count = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BindPrinter(HANDLE printer, INT, PrintTicketShimOptions* options, DWORD* flags,
                                          INT* count, BSTR** namespaces) override {
        // Kept so that a test can compare it with the handle it passed in.
        g_state.boundPrinter = printer;
        *options = PrintTicketShimNoSnapshot;
        *flags = 5;
        *count = 2;
        *namespaces = static_cast<BSTR*>(CoTaskMemAlloc(2 * sizeof(BSTR)));
        (*namespaces)[0] = SysAllocString(L"http://kvlc.test/a");
        (*namespaces)[1] = SysAllocString(L"http://kvlc.test/b");
        return S_OK;
    }
    // The string is newly allocated on each call, and the caller frees it with SysFreeString.
    HRESULT STDMETHODCALLTYPE QueryDeviceNamespace(BSTR* uri) override {
        *uri = SysAllocString(L"http://kvlc.test/device");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConvertPrintTicketToDevMode(IXMLDOMDocument2* ticket, ULONG inSize, DEVMODEW* in,
                                                          ULONG* outSize, DEVMODEW** out) override {
        KeepRoot(ticket);
        auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(g_state.convertedSize));
        // The pattern marks the bytes that the input does not cover: with convertedSize 300 and an
        // input of 220, bytes 220 to 299 stay 0x5A.
        memset(bytes, 0x5A, g_state.convertedSize);
        // The smaller size wins, so a longer input is cut to convertedSize instead of running past
        // the allocation.
        if (in) memcpy(bytes, in, std::min<ULONG>(inSize, g_state.convertedSize));
        *out = reinterpret_cast<DEVMODEW*>(bytes);
        *outSize = g_state.convertedSize;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConvertDevModeToPrintTicket(ULONG, DEVMODEW*, IXMLDOMDocument2*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetPrintCapabilities(IXMLDOMDocument2* ticket, IXMLDOMDocument2** out) override {
        KeepRoot(ticket);
        *out = nullptr;
        IXMLDOMDocument2* document = nullptr;
        // Needs COM to be initialised on the calling thread; otherwise the failure is returned and
        // the output stays null.
        HRESULT hr = CoCreateInstance(kClsidDomDocument60, nullptr, CLSCTX_INPROC_SERVER, kIidXmlDomDocument2,
                                      reinterpret_cast<void**>(&document));
        if (FAILED(hr)) return hr;
        BSTR xml = SysAllocString(L"<PrintCapabilities version=\"1\"><Feature name=\"Copies\"/></PrintCapabilities>");
        VARIANT_BOOL loaded = VARIANT_FALSE;
        hr = document->loadXML(xml, &loaded);
        SysFreeString(xml);
        // loadXML answers malformed text with S_FALSE, which FAILED does not catch, so the flag is
        // tested as well.
        if (FAILED(hr) || loaded != VARIANT_TRUE) {
            document->Release();
            return E_FAIL;
        }
        *out = document;
        // The reference from CoCreateInstance passes to the caller, so there is no Release on this
        // path.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ValidatePrintTicket(IXMLDOMDocument2* ticket) override {
        KeepRoot(ticket);
        IXMLDOMElement* root = nullptr;
        // A document without a root gives a success code and a null pointer, hence both tests.
        if (FAILED(ticket->get_documentElement(&root)) || !root) return E_INVALIDARG;
        BSTR name = SysAllocString(L"validated");
        VARIANT value;
        VariantInit(&value);
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = SysAllocString(L"yes");
        // Changes the caller's document in place, so validated="yes" on the root shows that the
        // call got through.
        const HRESULT hr = root->setAttribute(name, value);
        // Also frees the BSTR held in the value, so only the name needs its own SysFreeString.
        VariantClear(&value);
        SysFreeString(name);
        root->Release();
        return hr;
    }
};

// Has a single static instance, so the reference counts are constants and Release never deletes.
struct Factory : IClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* provider = new Provider;
        const HRESULT hr = provider->QueryInterface(iid, out);
        // Drops the creator's reference. After a successful query the count goes from 2 to 1, the
        // caller's; after a failed one it goes from 1 to 0 and the object is deleted.
        provider->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;

}  // namespace

extern "C" {

// Returns the live state, not a copy, so what a test writes applies to the next call into this
// module.
PrintDriverDoubleState* WINAPI DriverDoubleState() { return &g_state; }

// The spooler's install and removal events: nothing to do.
BOOL WINAPI DrvDriverEvent(DWORD, DWORD, BYTE*, LPARAM) { return TRUE; }

// Document properties without a dialog (what the spooler asks of every driver): the size of the
// driver's DEVMODE, or a copy of the default merged with the input.
struct DocumentPropertyHeader {
    WORD cbSize, reserved;
    HANDLE printer;
    WCHAR* printerName;
    DEVMODEW* in;
    DEVMODEW* out;
    DWORD outSize, mode;
};

LONG WINAPI DrvDocumentPropertySheets(void* sheets, LPARAM parameter) {
    auto* header = reinterpret_cast<DocumentPropertyHeader*>(parameter);
    // One private byte after the public structure, so the full size is sizeof(DEVMODEW) + 1 and
    // differs from that of a plain DEVMODEW.
    constexpr WORD kExtra = 1;
    if (sheets || !header) return -1;
    // Without a buffer or DM_COPY the call is a size query, and the answer includes the extra
    // byte.
    if (!header->out || !(header->mode & DM_COPY)) return LONG(sizeof(DEVMODEW) + kExtra);
    DEVMODEW mode = {};
    // Cuts a long name to CCHDEVICENAME - 1 characters and terminates it.
    if (header->printerName) lstrcpynW(mode.dmDeviceName, header->printerName, CCHDEVICENAME);
    mode.dmSpecVersion = DM_SPECVERSION;
    mode.dmSize = sizeof(DEVMODEW);
    mode.dmDriverExtra = kExtra;
    mode.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES;
    mode.dmOrientation = DMORIENT_PORTRAIT;
    mode.dmPaperSize = DMPAPER_A4;
    mode.dmCopies = 1;
    // Only copies and paper size are merged, each only if dmFields marks it as set; the
    // orientation stays portrait.
    if (header->in && (header->mode & DM_MODIFY)) {
        if (header->in->dmFields & DM_COPIES) mode.dmCopies = header->in->dmCopies;
        if (header->in->dmFields & DM_PAPERSIZE) mode.dmPaperSize = header->in->dmPaperSize;
    }
    memcpy(header->out, &mode, sizeof mode);
    // The cast makes the index count bytes, which puts the zero in the extra byte right behind the
    // structure.
    reinterpret_cast<BYTE*>(header->out)[sizeof mode] = 0;
    return IDOK;
}

// Returns the number of entries, not bytes. A null output asks for the count alone, so a caller
// can size its buffer first; other capabilities give -1.
DWORD WINAPI DrvDeviceCapabilities(HANDLE, WCHAR*, WORD index, void* output, DEVMODEW*) {
    switch (index) {
        case DC_PAPERS: {
            if (output) {
                const WORD papers[] = {DMPAPER_LETTER, DMPAPER_A4};
                memcpy(output, papers, sizeof papers);
            }
            return 2;
        }
        case DC_ENUMRESOLUTIONS: {
            // Three resolutions of two LONGs each.
            if (output) {
                const LONG pairs[] = {300, 300, 600, 600, 1200, 1200};
                memcpy(output, pairs, sizeof pairs);
            }
            return 3;
        }
        default: return DWORD(-1);
    }
}

DWORD WINAPI DrvSplDeviceCaps(HANDLE, WCHAR*, WORD index, void* output, DWORD outputSize, DEVMODEW*) {
    if (index != DC_PAPERNAMES) return DWORD(-1);
    if (output) {
        // Recorded only when there is a buffer, so a count query does not overwrite it.
        g_state.splOutputSize = outputSize;
        WCHAR names[2][64] = {};
        lstrcpyW(names[0], L"Letter");
        lstrcpyW(names[1], L"A4");
        // The table is 256 bytes, two names of 64 two-byte characters. A buffer of 128 receives
        // only "Letter", yet the count returned is still 2.
        memcpy(output, names, std::min<DWORD>(outputSize, sizeof names));
    }
    return 2;
}

BOOL WINAPI DrvConvertDevMode(WCHAR*, DEVMODEW* in, DEVMODEW* out, LONG* size, DWORD) {
    const LONG needed = LONG(g_state.convertedSize);
    // A missing or short buffer reports the size needed and fails, so the caller can allocate and
    // call again.
    if (!out || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memset(out, 0, size_t(needed));
    // The input's length is its public part plus its driver extra: 220 + 1 with convertedSize 300
    // copies 221 bytes and leaves 79 zero.
    if (in) memcpy(out, in, std::min<size_t>(size_t(needed), size_t(in->dmSize) + in->dmDriverExtra));
    *size = needed;
    return TRUE;
}

HRESULT WINAPI MxdcGetPDEVAdjustment(HANDLE, DWORD devmodeSize, DEVMODEW*, void*, void*, DWORD size, DWORD* count) {
    // Both sizes are recorded as received, while the count comes from the script and does not
    // depend on them.
    g_state.mxdcDevModeSize = devmodeSize;
    g_state.mxdcSize = size;
    *count = g_state.adjustedCount;
    return S_OK;
}

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    *out = nullptr;
    // A scripted failure takes precedence over the answer for an unknown class.
    if (!IsEqualCLSID(clsid, kClsidPrintTicketProvider) || FAILED(g_state.classObject))
        return FAILED(g_state.classObject) ? g_state.classObject : CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, out);
}

}  // extern "C"
