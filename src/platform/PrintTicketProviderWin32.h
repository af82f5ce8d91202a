// Win32: the printer driver's print-ticket provider interface, declared by its documented method
// order (Wine's headers lack it), with its class and interface ids. Used by the printing seams and
// by drivers' configuration modules.
#pragma once

#include <windows.h>
// Wine's header declares the SAX filter before the reader it derives from, which C++ rejects; the
// DOM interfaces used here do not need it.
#define __ISAXXMLFilter_INTERFACE_DEFINED__
#include <msxml2.h>

// The provider's shim options (BindPrinter).
typedef enum { PrintTicketShimDefault = 0, PrintTicketShimNoSnapshot = 1 } PrintTicketShimOptions;

// Arrays and DEVMODEs that the provider gives are allocated with CoTaskMemAlloc, namespaces as BSTRs.
struct IPrintTicketProvider : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSupportedVersions(HANDLE printer, INT** versions, INT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE BindPrinter(HANDLE printer, INT version, PrintTicketShimOptions* options,
                                                  DWORD* devmodeFlags, INT* namespaceCount, BSTR** namespaces) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDeviceNamespace(BSTR* defaultNamespace) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertPrintTicketToDevMode(IXMLDOMDocument2* ticket, ULONG devmodeInSize,
                                                                  DEVMODEW* devmodeIn, ULONG* devmodeOutSize,
                                                                  DEVMODEW** devmodeOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertDevModeToPrintTicket(ULONG devmodeSize, DEVMODEW* devmode,
                                                                  IXMLDOMDocument2* ticket) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPrintCapabilities(IXMLDOMDocument2* ticket,
                                                           IXMLDOMDocument2** capabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE ValidatePrintTicket(IXMLDOMDocument2* ticket) = 0;
};

// The class a driver's DllGetClassObject makes providers of, and the provider's interface.
constexpr CLSID kClsidPrintTicketProvider = {
    0x46ac151b, 0x8490, 0x4531, {0x96, 0xcc, 0x55, 0xbf, 0x2b, 0xf1, 0x9e, 0x11}};
constexpr IID kIidPrintTicketProvider = {0xbb5116db, 0x0a23, 0x4c3a, {0xa6, 0xb6, 0x89, 0xe5, 0x55, 0x8d, 0xfb, 0x5d}};

// The XML documents the provider takes and gives (the uuid library lacks these ids).
constexpr CLSID kClsidDomDocument60 = {0x88d96a05, 0xf192, 0x11d4, {0xa6, 0x5f, 0x00, 0x40, 0x96, 0x32, 0x51, 0xe5}};
constexpr IID kIidXmlDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
