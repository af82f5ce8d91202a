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

struct IWTSListener : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConfiguration(void** propertyBag) = 0;
};

struct IWTSVirtualChannelCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDataReceived(ULONG size, BYTE* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnClose() = 0;
};

struct IWTSListenerCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnNewChannelConnection(IWTSVirtualChannel* channel, BSTR data, BOOL* accept,
                                                             IWTSVirtualChannelCallback** callback) = 0;
};

struct IWTSVirtualChannelManager : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateListener(const char* channelName, ULONG flags,
                                                     IWTSListenerCallback* listenerCallback,
                                                     IWTSListener** listener) = 0;
};

struct IWTSVirtualChannel : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Write(ULONG size, BYTE* buffer, IUnknown* reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct IWTSPlugin : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IWTSVirtualChannelManager* manager) = 0;
    virtual HRESULT STDMETHODCALLTYPE Connected() = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnected(DWORD code) = 0;
    virtual HRESULT STDMETHODCALLTYPE Terminated() = 0;
};
