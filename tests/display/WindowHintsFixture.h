// Top-levels with window-manager properties for the hints and placement tests, and the frame sizes
// Wine gives (checked against the system by test_native_frames_win32).
#pragma once

#include "DisplayFixture.h"
#include "WineFrames.h"
#include "display/NativeFrames.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/XErrors.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <initializer_list>
#include <string>

namespace kvlc::display::test {

// One session of X client 1 with Wine's frame sizes on one monitor (UseWineFramesOnOneMonitor).
class HintsSession : public DisplaySession {
public:
    HintsSession() : DisplaySession(64, 64) {
        WindowHintsResetForTest();
        NativeFramesResetForTest();
        UseWineFramesOnOneMonitor();
    }
    ~HintsSession() {
        WindowHintsResetForTest();
        NativeFramesResetForTest();
        SetNativeFrameHooks(NativeFrameHooks{});
        RootRect = RootRectRecord{};
        MonitorLayouts[1].monitors.clear();
        AppliedSettings = AppliedSettingsRecord{};
    }

    // A top-level (or a child of `parent`) of client 1, with a border when given.
    xs::WindowRecord* Window(uint32_t id, int x = 0, int y = 0, int w = 100, int h = 80, bool overrideRedirect = false,
                             uint32_t parent = RootId, int border = 0) {
        Bytes m;
        m.u32(id).u32(parent).u8(0).u16(x).u16(y).u16(w).u16(h).u16(border).u32(0);
        if (overrideRedirect)
            m.u32(0x202).u32(0x80).u8(1);
        else
            m.u32(0x2).u32(0x80);
        REQUIRE(HandleCreateWindow(m.bytes.data(), uint32_t(m.bytes.size())) == Success);
        xs::WindowRecord* w_ = LookupWindowId(id);
        REQUIRE(w_);
        return w_;
    }
    void Map(uint32_t id) { Message(HandleMapWindow, Bytes().u32(id)); }
    void Free(uint32_t id) { Message(HandleFreeDrawable, Bytes().u32(id)); }
    // A 32-bit property; an empty list deletes it.
    void Property32(uint32_t id, int32_t atom, std::initializer_list<uint32_t> values) {
        Bytes m;
        m.u8(32).u32(id).u32(uint32_t(atom)).u32(6);
        for (uint32_t v : values) m.u32(v);
        Message(HandleChangeProperty, m);
    }
    void Text(uint32_t id, int32_t atom, const std::string& text) {
        Bytes m;
        m.u8(8).u32(id).u32(uint32_t(atom)).u32(31);
        for (char c : text) m.u8(uint8_t(c));
        Message(HandleChangeProperty, m);
    }
    void Text16(uint32_t id, int32_t atom, const std::string& text) {
        Bytes m;
        m.u8(16).u32(id).u32(uint32_t(atom)).u32(31);
        for (char c : text) m.u16(uint16_t(uint8_t(c)));
        Message(HandleChangeProperty, m);
    }

private:
    static void Message(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
        REQUIRE(handler(m.bytes.data(), uint32_t(m.bytes.size())) == Success);
    }
};

}  // namespace kvlc::display::test
