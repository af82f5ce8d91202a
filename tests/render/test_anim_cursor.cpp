// Animated cursors on a core screen, stepped by a fake timer.
#include "render/AnimCursor.h"

#include "CoreFixture.h"

#include <catch2/catch.hpp>

#include <cstdlib>
#include <vector>

using namespace kvlc::render;
using namespace kvlc::xserver;
using kvlc::xserver::test::CoreScreen;

namespace {

// What the fake timer and the screen's own cursor procedures saw.
struct Seen {
    std::vector<uint32_t> set;  // periods, in order
    std::vector<uint32_t> killed;
    std::vector<CursorRecord*> shown;
    std::vector<CursorRecord*> limited;  // cursors the limits procedure was asked about
    CursorRecord* refused = nullptr;     // the screen cannot show this one
    std::vector<std::pair<CursorRecord*, bool>> recoloured;
    uint32_t nextId = 1;
};
Seen* Log = nullptr;

CursorRecord* NewCursor() {
    auto* c = static_cast<CursorRecord*>(std::calloc(1, sizeof(CursorRecord)));
    c->refCount = 1;
    return c;
}

struct Scene {
    CoreScreen core;
    Seen seen;
    AnimCursorTimerHooks saved = GetAnimCursorTimerHooks();
    std::vector<CursorRecord*> frames{NewCursor(), NewCursor(), NewCursor()};
    Scene() {
        Log = &seen;
        ScreenProcedures& p = core.screen()->procs;
        p.showCursor = [](ScreenRecord*, CursorRecord* c) {
            if (c && c == Log->refused) return false;
            Log->shown.push_back(c);
            return true;
        };
        p.unnamedCursorProcedure = [](ScreenRecord*, CursorRecord* c, void*, void*) { Log->limited.push_back(c); };
        p.cursorRecolored = [](ScreenRecord*, CursorRecord* c, bool displayed) {
            Log->recoloured.push_back({c, displayed});
        };
        REQUIRE(InitAnimCursorScreen(core.screen()));
        AnimCursorTimerHooks hooks;
        hooks.set = [](uint32_t ms) {
            Log->set.push_back(ms);
            return Log->nextId++;
        };
        hooks.kill = [](uint32_t id) { Log->killed.push_back(id); };
        SetAnimCursorTimerHooks(hooks);
    }
    ~Scene() {
        SetAnimCursorTimerHooks(saved);
        for (CursorRecord* c : frames) FreeCursor(c, 0);
    }
    bool show(CursorRecord* c) { return core.screen()->procs.showCursor(core.screen(), c); }
};

}  // namespace

TEST_CASE("Animated cursors: creation checks", "[render][cursor]") {
    Scene s;
    const uint32_t delays[3] = {100, 100, 300};
    CursorRecord* out = nullptr;
    CHECK(CreateAnimCursor(s.frames.data(), delays, 0, &out, s.core.screen()) == BadValue);
    CursorRecord* withNone[2] = {nullptr, s.frames[0]};
    CHECK(CreateAnimCursor(withNone, delays, 2, &out, s.core.screen()) == BadValue);
    REQUIRE(CreateAnimCursor(s.frames.data(), delays, 3, &out, s.core.screen()) == Success);
    CHECK(IsAnimCursor(out));
    CHECK(s.frames[0]->refCount == 2);
    CursorRecord* nested[2] = {s.frames[0], out};
    CursorRecord* other = nullptr;
    CHECK(CreateAnimCursor(nested, delays, 2, &other, s.core.screen()) == BadMatch);
    // Freed: its frames lose their references.
    FreeCursor(out, 0);
    CHECK(s.frames[0]->refCount == 1);
}

TEST_CASE("Animated cursors step through their frames on the timer", "[render][cursor]") {
    Scene s;
    const uint32_t delays[3] = {100, 100, 300};
    CursorRecord* anim = nullptr;
    REQUIRE(CreateAnimCursor(s.frames.data(), delays, 3, &anim, s.core.screen()) == Success);
    s.show(anim);
    CHECK(s.seen.shown == std::vector<CursorRecord*>{s.frames[0]});
    CHECK(s.seen.set == std::vector<uint32_t>{100});
    const uint32_t first = 1;
    AnimCursorTimer(first);  // frame 1, same delay: the timer runs on
    CHECK(s.seen.shown.back() == s.frames[1]);
    CHECK(s.seen.set.size() == 1);
    AnimCursorTimer(first);  // frame 2: re-armed with 300
    CHECK(s.seen.shown.back() == s.frames[2]);
    CHECK(s.seen.set == std::vector<uint32_t>{100, 300});
    CHECK(s.seen.killed == std::vector<uint32_t>{first});
    AnimCursorTimer(2);  // back to frame 0: re-armed with 100
    CHECK(s.seen.shown.back() == s.frames[0]);
    CHECK(s.seen.set == std::vector<uint32_t>{100, 300, 100});

    // Showing it again does not restart it.
    AnimCursorTimer(3);
    s.show(anim);
    CHECK(s.seen.shown.back() == s.frames[1]);
    CHECK(s.seen.set.size() == 3);

    // Recolouring recolours every frame, the current one as displayed.
    s.core.screen()->procs.cursorRecolored(s.core.screen(), anim, true);
    REQUIRE(s.seen.recoloured.size() == 3);
    CHECK(s.seen.recoloured[0] == std::pair{s.frames[0], false});
    CHECK(s.seen.recoloured[1] == std::pair{s.frames[1], true});
    CHECK(s.seen.recoloured[2] == std::pair{s.frames[2], false});

    // An ordinary cursor stops it; a tick of the old timer only kills that timer.
    CursorRecord* plain = s.frames[2];
    s.show(plain);
    CHECK(s.seen.killed.back() == 3);
    const size_t shown = s.seen.shown.size();
    AnimCursorTimer(3);
    CHECK(s.seen.shown.size() == shown);
    CHECK(s.seen.killed.back() == 3);

    // Freed while running: the animation stops and no tick reaches the freed record.
    s.show(anim);
    FreeCursor(anim, 0);
    const size_t after = s.seen.shown.size();
    AnimCursorTimer(4);
    CHECK(s.seen.shown.size() == after);
}

TEST_CASE("Animated cursors: a first frame the screen refuses, and the first frame's limits", "[render][cursor]") {
    Scene s;
    const uint32_t delays[3] = {100, 100, 300};
    CursorRecord* anim = nullptr;
    REQUIRE(CreateAnimCursor(s.frames.data(), delays, 3, &anim, s.core.screen()) == Success);
    ScreenRecord* screen = s.core.screen();
    screen->procs.unnamedCursorProcedure(screen, anim, nullptr, nullptr);
    CHECK(s.seen.limited == std::vector<CursorRecord*>{s.frames[0]});

    // Refused: the animation stays idle (no timer, no tick shows a frame) and a later show starts it.
    s.seen.refused = s.frames[0];
    CHECK_FALSE(s.show(anim));
    CHECK(s.seen.set.empty());
    AnimCursorTimer(1);
    CHECK(s.seen.shown.empty());
    s.seen.refused = nullptr;
    CHECK(s.show(anim));
    CHECK(s.seen.shown == std::vector<CursorRecord*>{s.frames[0]});
    CHECK(s.seen.set == std::vector<uint32_t>{100});

    // Another animation whose first frame is refused stops the running one as well.
    CursorRecord* second[2] = {s.frames[1], s.frames[2]};
    CursorRecord* other = nullptr;
    REQUIRE(CreateAnimCursor(second, delays, 2, &other, screen) == Success);
    s.seen.refused = s.frames[1];
    s.seen.killed.clear();
    CHECK_FALSE(s.show(other));
    CHECK(s.seen.killed == std::vector<uint32_t>{1});
    AnimCursorTimer(1);
    CHECK(s.seen.shown.size() == 1);
    FreeCursor(other, 0);
    FreeCursor(anim, 0);
}
