/*
 * Runs the WebAuthn channel device against a plug-in scripted in this process, through replaceable
 * library hooks. The device's Init obtains the plug-in, which asks for its listener and is offered
 * a channel; blocks given to DataRaw then reach it on a delivery thread, and what it writes comes
 * out as raw chunks in the output queue. The log, the plug-in pointer and the hooks are global, so
 * each case builds a Fixture first and sets g_plugin before Init. Devices are declared after the
 * fixture and plug-in, so they are destroyed while both still stand.
 */
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../protocol/CaptureStream.h"
#include "devices/VirtualChannel.h"
#include "devices/WtsInterfaces.h"
#include "foundation/util/Log.h"
#include "platform/WebAuthnLibrary.h"
#include "protocol/XMorvoRequests.h"

// Declared at global scope on purpose: inside the unnamed namespace below it would name a
// different function, local to this file.
void InstallWebAuthnChannel();

namespace {

std::vector<std::string> g_log;
void Sink(const char* text, int64_t) { g_log.push_back(text); }

// A scripted plug-in: asks for a listener (first under a wrong name), keeps the channel it gets,
// and records each block with the thread it came on.
struct ScriptedPlugin : IWTSPlugin, IWTSListenerCallback, IWTSVirtualChannelCallback {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ++released;
        return 1;
    }
    // Keeps the result of the wrong name for the test to check and returns that of the right one,
    // so the refused first listener does not fail the start.
    HRESULT STDMETHODCALLTYPE Initialize(IWTSVirtualChannelManager* manager) override {
        calls.push_back("Initialize");
        wrongName = manager->CreateListener("Other", 0, this, nullptr);
        return manager->CreateListener("WebAuthN_Channel", 0, this, nullptr);
    }
    HRESULT STDMETHODCALLTYPE Connected() override { return calls.push_back("Connected"), S_OK; }
    HRESULT STDMETHODCALLTYPE Disconnected(DWORD code) override {
        return calls.push_back("Disconnected " + std::to_string(code)), S_OK;
    }
    HRESULT STDMETHODCALLTYPE Terminated() override { return calls.push_back("Terminated"), S_OK; }
    // Handing back this object as the callback brings the channel's blocks to OnDataReceived. With
    // acceptChannel FALSE the channel is turned down although the call itself succeeds.
    HRESULT STDMETHODCALLTYPE OnNewChannelConnection(IWTSVirtualChannel* ch, BSTR, BOOL* accept,
                                                     IWTSVirtualChannelCallback** callback) override {
        channel = ch;
        *accept = acceptChannel;
        *callback = this;
        return S_OK;
    }
    // Runs on the delivery thread. The event is set only after the fourth block and its thread id
    // are stored, so the test may read both lists once its wait returns. The text is built from
    // size, which lets an empty block be recorded as "".
    HRESULT STDMETHODCALLTYPE OnDataReceived(ULONG size, BYTE* buffer) override {
        blocks.emplace_back(reinterpret_cast<char*>(buffer), size);
        threads.push_back(GetCurrentThreadId());
        if (blocks.size() == 4) SetEvent(done);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnClose() override { return S_OK; }

    std::vector<std::string> calls, blocks;
    std::vector<DWORD> threads;
    IWTSVirtualChannel* channel = nullptr;
    HRESULT wrongName = S_OK;
    BOOL acceptChannel = TRUE;
    int released = 0;
    // Manual-reset and initially unset, so it stays signalled even if the fourth block arrives
    // before the test starts waiting.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// The hook lambdas capture nothing and reach the current case's plug-in through this pointer.
ScriptedPlugin* g_plugin = nullptr;

struct Fixture {
    Fixture() {
        // Lines logged by an earlier case would otherwise satisfy logged() here.
        g_log.clear();
        LogSink.store(Sink);
        InstallWebAuthnChannel();
    }
    ~Fixture() {
        LogSink.store(nullptr);
        SetWebAuthnLibraryHooks(WebAuthnLibraryHooks{});
    }
    void scripted() {
        WebAuthnLibraryHooks hooks;
        hooks.load = [] { return int32_t(2); };
        // Offers one object, and only for the plug-in interface. The cast picks the base that the
        // untyped pointer must address, whatever the order of the bases.
        hooks.getInstance = [](const void* iid, uint32_t* count, void** objects) {
            if (!IsEqualIID(*static_cast<const IID*>(iid), kIID_IWTSPlugin)) return int32_t(E_NOINTERFACE);
            *count = 1;
            *objects = static_cast<IWTSPlugin*>(g_plugin);
            return int32_t(S_OK);
        };
        SetWebAuthnLibraryHooks(hooks);
    }
    bool logged(const std::string& text) {
        for (const std::string& line : g_log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST_CASE("without webauthn.dll the device is not made") {
    Fixture f;
    InstallWebAuthnLibrary();  // Wine's system directory has no such library
    std::unique_ptr<DeviceRedirect> device(CreateVirtualChannelDevice(7, 4, "WebAuthN_Channel", nullptr));
    // Creation succeeds even without the library; the failure shows only in Init.
    REQUIRE(device);
    CHECK_FALSE(device->Init());
    CHECK(f.logged("VirtualChannelDeviceWebAuthn::Init: Failed to load webauthn.dll."));
}

TEST_CASE("a scripted plug-in: one listener, blocks (an empty one too) in order on one thread, writes as raw output") {
    Fixture f;
    ScriptedPlugin plugin;
    g_plugin = &plugin;
    f.scripted();
    CurrentWriter w;
    {
        std::unique_ptr<DeviceRedirect> device(CreateVirtualChannelDevice(9, 4, "WebAuthN_Channel", nullptr));
        REQUIRE(device->Init());
        // Connected comes before Initialize, so the listener does not exist yet when the plug-in
        // hears that it is connected.
        CHECK(plugin.calls == std::vector<std::string>{"Connected", "Initialize"});
        CHECK(plugin.wrongName == E_INVALIDARG);
        REQUIRE(plugin.channel);

        // The empty block comes last, when the delivery thread may find the queue empty after it.
        for (const char* text : {"one", "two", "three", ""}) {
            DeviceRawData block;
            block.deviceId = 9;
            // Points at string literals, which remain valid however late the delivery thread reads
            // them.
            block.data = reinterpret_cast<const uint8_t*>(text);
            block.length = uint32_t(strlen(text));
            device->DataRaw(block);
        }
        REQUIRE(WaitForSingleObject(plugin.done, 10000) == WAIT_OBJECT_0);
        CHECK(plugin.blocks == std::vector<std::string>{"one", "two", "three", ""});
        CHECK((plugin.threads[0] == plugin.threads[1] && plugin.threads[1] == plugin.threads[2] &&
               plugin.threads[2] == plugin.threads[3]));
        CHECK(plugin.threads[0] != GetCurrentThreadId());

        BYTE answer[3] = {1, 2, 3};
        REQUIRE(plugin.channel->Write(3, answer, nullptr) == S_OK);
        REQUIRE(plugin.channel->Close() == S_OK);
        // Writing after Close still returns S_OK, but the chunk no longer carries the device's id:
        // the two writes give ids 9 and 0.
        REQUIRE(plugin.channel->Write(3, answer, nullptr) == S_OK);
        std::vector<uint32_t> ids;
        while (w.writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            if (!w.writer.queue()->pop(r) || !r) continue;
            auto* chunk = dynamic_cast<XMorvoDeviceRedirectDataRawChunk*>(r);
            REQUIRE(chunk);
            CHECK(chunk->dataLength == 3);
            ids.push_back(chunk->deviceId);
            delete r;
        }
        CHECK(ids == std::vector<uint32_t>{9, 0});

        void* unknown = nullptr;
        CHECK(plugin.channel->QueryInterface(kIID_IWTSVirtualChannel, &unknown) == S_OK);
        // A successful query hands out a reference, which is given back at once.
        static_cast<IUnknown*>(unknown)->Release();
        CHECK(plugin.channel->QueryInterface(kIID_IWTSPlugin, &unknown) == E_NOINTERFACE);
    }
    // Leaving the block above destroyed the device, which disconnects the plug-in, terminates it
    // and releases it exactly once.
    CHECK(plugin.calls == std::vector<std::string>{"Connected", "Initialize", "Disconnected 3", "Terminated"});
    CHECK(plugin.released == 1);
}

TEST_CASE("a plug-in that refuses its channel fails the creation") {
    Fixture f;
    ScriptedPlugin plugin;
    plugin.acceptChannel = FALSE;
    g_plugin = &plugin;
    f.scripted();
    std::unique_ptr<DeviceRedirect> device(CreateVirtualChannelDevice(10, 4, "WebAuthN_Channel", nullptr));
    CHECK_FALSE(device->Init());
    CHECK(f.logged("New channel rejected"));
    // 0x80070057 is E_INVALIDARG, the code that the listener with the wrong name also gets.
    CHECK(f.logged("Failed to init. 0x80070057"));
}
