// The remote-desktop dynamic-channel plug-in interfaces, declared from their published interface
// ids (Wine's headers lack them). Win32 world.
#pragma once

#include <windows.h>
#include <unknwn.h>

struct IWTSVirtualChannelManager;
struct IWTSVirtualChannel;
struct IWTSVirtualChannelCallback;

// {A1230201-1439-4E62-A414-190D0AC3D40E}
constexpr GUID kIID_IWTSPlugin = {0xA1230201, 0x1439, 0x4E62, {0xA4, 0x14, 0x19, 0x0D, 0x0A, 0xC3, 0xD4, 0x0E}};
// {A1230205-D6A7-11D8-B9FD-000BDBD1F198}
constexpr GUID kIID_IWTSVirtualChannelManager = {
    0xA1230205, 0xD6A7, 0x11D8, {0xB9, 0xFD, 0x00, 0x0B, 0xDB, 0xD1, 0xF1, 0x98}};
// {A1230207-D6A7-11D8-B9FD-000BDBD1F198}
constexpr GUID kIID_IWTSVirtualChannel = {0xA1230207, 0xD6A7, 0x11D8, {0xB9, 0xFD, 0x00, 0x0B, 0xDB, 0xD1, 0xF1, 0x98}};
// {D3E07363-087C-476C-86A7-DBB15F46DDB4}
constexpr GUID kIID_IWTSPluginServiceProvider = {
    0xD3E07363, 0x087C, 0x476C, {0x86, 0xA7, 0xDB, 0xB1, 0x5F, 0x46, 0xDD, 0xB4}};
// The bitmap render service's id: {E4CC08CB-942E-4B19-8504-BD5A89A747F5}
constexpr GUID kRDCLIENT_BITMAP_RENDER_SERVICE = {
    0xE4CC08CB, 0x942E, 0x4B19, {0x85, 0x04, 0xBD, 0x5A, 0x89, 0xA7, 0x47, 0xF5}};

// A plug-in and its host are built separately and call each other by position in the method table.
// The IUnknown base, the calling convention and the order of the methods must therefore stay as
// they are in these interfaces: QueryInterface, AddRef and Release fill slots 0 to 2, so
// GetConfiguration is slot 3.
struct IWTSListener : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConfiguration(void** propertyBag) = 0;
};

// The plug-in's receiving end: the host calls OnDataReceived with data that came from the server.
struct IWTSVirtualChannelCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDataReceived(ULONG size, BYTE* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnClose() = 0;
};

// Both accept and callback are outputs: the plug-in can refuse the channel through accept, and
// gives in callback the object that will get the channel's data.
struct IWTSListenerCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnNewChannelConnection(IWTSVirtualChannel* channel, BSTR data, BOOL* accept,
                                                             IWTSVirtualChannelCallback** callback) = 0;
};

// Implemented by the host and handed to IWTSPlugin::Initialize; a plug-in names here the channels
// it wants to hear of.
struct IWTSVirtualChannelManager : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateListener(const char* channelName, ULONG flags,
                                                     IWTSListenerCallback* listenerCallback,
                                                     IWTSListener** listener) = 0;
};

struct IWTSVirtualChannel : public IUnknown {
    // The buffer is the caller's, so an implementation that sends later has to copy it first.
    virtual HRESULT STDMETHODCALLTYPE Write(ULONG size, BYTE* buffer, IUnknown* reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct BITMAP_RENDERER_STATISTICS {
    DWORD dwFramesDelivered;
    DWORD dwFramesDropped;
};

struct IWTSBitmapRendererCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnTargetSizeChanged(RECT newSize) = 0;
};

struct IWTSBitmapRenderer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Render(GUID imageFormat, DWORD width, DWORD height, LONG stride, DWORD bufferSize,
                                             BYTE* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRendererStatistics(BITMAP_RENDERER_STATISTICS* statistics) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveMapping() = 0;
};

struct IWTSBitmapRenderService : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetMappedRenderer(UINT64 mappingId, IWTSBitmapRendererCallback* callback,
                                                        IWTSBitmapRenderer** renderer) = 0;
};

// The serviceId picks the service, for example kRDCLIENT_BITMAP_RENDER_SERVICE, and the answer
// comes as a plain IUnknown that the caller queries for the interface it needs.
struct IWTSPluginServiceProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetService(GUID serviceId, IUnknown** object) = 0;
};

// The host drives a plug-in through slots 3 to 6, in the order declared here.
struct IWTSPlugin : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IWTSVirtualChannelManager* manager) = 0;
    virtual HRESULT STDMETHODCALLTYPE Connected() = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnected(DWORD code) = 0;
    virtual HRESULT STDMETHODCALLTYPE Terminated() = 0;
};
