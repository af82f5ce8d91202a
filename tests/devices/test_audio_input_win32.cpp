// The audio input channel's waveIn backend under Wine, capturing from the test command's sound
// server (its default source plays a tone): a packet the channel cannot take is recorded in the
// channel context the backend was given, and capture goes on.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "devices/AudioInput.h"
#include "devices/FreeRdpBridge.h"

namespace {

std::atomic<int> g_packets{0};

// Refuses the first packet as the channel does when it cannot send it.
uint32_t RefuseFirst(const AudioFormat&, const uint8_t*, size_t size, void*) {
    return g_packets++ == 0 && size ? 1359u : 0u;
}

}  // namespace

TEST_CASE("a packet the channel refuses is recorded in the channel context; capture goes on") {
    if (!getenv("PULSE_SERVER")) {
        // Skipped by hand without the sound server; under the test command its absence fails.
        if (getenv("KVLC_TEST_COMMAND")) FAIL("the test command's sound server is not running");
        WARN("SKIPPED: no PULSE_SERVER");
        return;
    }
    void* context = FreeRdpChannelContextNew();
    REQUIRE(context);
    std::unique_ptr<CaptureBackend> backend;
    REQUIRE(audin_wavein_entry("default", context, &backend) == 0);
    REQUIRE(backend);
    AudioFormat pcm;
    pcm.wFormatTag = 1;
    pcm.nChannels = 1;
    pcm.nSamplesPerSec = 22050;
    pcm.nAvgBytesPerSec = 44100;
    pcm.nBlockAlign = 2;
    pcm.wBitsPerSample = 16;
    REQUIRE(backend->FormatSupported(pcm));
    REQUIRE(backend->SetFormat(pcm, 220) == 0);
    CHECK(FreeRdpChannelError(context, nullptr) == 0);

    g_packets = 0;
    REQUIRE(backend->Open(RefuseFirst, nullptr) == 0);
    for (int i = 0; i < 1000 && g_packets < 10; ++i) Sleep(10);
    CHECK(backend->Close() == 0);
    CHECK(g_packets >= 10);
    std::string text;
    CHECK(FreeRdpChannelError(context, &text) == 1359);
    CHECK(text == "waveInProc reported an error");

    backend.reset();
    FreeRdpChannelContextFree(context);
}
