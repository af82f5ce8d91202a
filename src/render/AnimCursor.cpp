/*
 * Lets a cursor made of frames pass through a screen's cursor procedures like an ordinary one. The
 * wrappers recognise it by its display data and act on its frames; ordinary cursors go down
 * through Saved to the procedure that was there before. Showing an animated cursor fills Current
 * and starts a timer, and AnimCursorTimer then shows the following frames by the same path.
 * Current is shared by the screens and holds plain pointers, so unrealizing the cursor or closing
 * its screen has to stop the animation first. InitAnimCursorScreen must have succeeded on a screen
 * before cursors can be created for it.
 */
#include "render/AnimCursor.h"

#include "foundation/util/Seam.h"
#include "xserver/Privates.h"
#include "xserver/Resource.h"

#include <cstdlib>
#include <new>
#include <type_traits>

namespace kvlc::render {

using namespace xserver;

namespace {

// Its address is what identifies an animated cursor; the value is not read.
const char Marker = 0;
PrivateStorageKey AnimCursorScreenKey{};
Seam<AnimCursorTimerHooks> Timers;

// The saved procedures, by what they do: cursorLimits is the core's unnamedCursorProcedure,
// displayCursor its showCursor, setCursorPosition movePointer, realizeCursor cursorCreated,
// unrealizeCursor cursorFreed, recolorCursor cursorRecolored.
struct AnimCursorScreen {
    bool (*shutdownScreen)(ScreenRecord* screen);
    void (*cursorLimits)(ScreenRecord* screen, CursorRecord* cursor, void* hotBox, void* topLeftBox);
    bool (*displayCursor)(ScreenRecord* screen, CursorRecord* cursor);
    bool (*setCursorPosition)(ScreenRecord* screen, int x, int y);
    bool (*realizeCursor)(ScreenRecord* screen, CursorRecord* cursor);
    bool (*unrealizeCursor)(ScreenRecord* screen, CursorRecord* cursor);
    void (*recolorCursor)(ScreenRecord* screen, CursorRecord* cursor, bool displayed);
};

// The running animation.
struct {
    // Not counted as a reference: AnimUnrealizeCursor clears it before the cursor goes away. Null
    // while nothing is animated.
    AnimCursorRecord* cursor = nullptr;
    ScreenRecord* screen = nullptr;
    int frame = 0;
    // 0 while no timer runs, which is also what SetTimer gives when no hook is installed.
    uint32_t timer = 0;
} Current;

// Null before InitAnimCursorScreen has stored the private and again once AnimCursorCloseScreen has
// cleared it.
AnimCursorScreen* ScreenOf(ScreenRecord* screen) {
    if (!screen || !AnimCursorScreenKey.initialized || !screen->privateArea) return nullptr;
    return *static_cast<AnimCursorScreen**>(PrivateSlice(screen->privateArea, &AnimCursorScreenKey));
}

// The cast relies on CursorRecord being the first member of AnimCursorRecord. Null and ordinary
// cursors give null.
AnimCursorRecord* Animated(CursorRecord* cursor) {
    return IsAnimCursor(cursor) ? reinterpret_cast<AnimCursorRecord*>(cursor) : nullptr;
}

void KillTimer(uint32_t id) {
    const AnimCursorTimerHooks hooks = Timers.get();
    // Id 0 means no timer, so callers can pass Current.timer without looking at it first.
    if (id && hooks.kill) hooks.kill(id);
}

uint32_t SetTimer(uint32_t delay) {
    const AnimCursorTimerHooks hooks = Timers.get();
    return hooks.set ? hooks.set(delay) : 0;
}

// Calls the saved procedure with the slot set back to it, then puts the wrapper in again.
template <typename Fn, typename... Args>
auto Saved(ScreenRecord* screen, Fn ScreenProcedures::*slot, Fn AnimCursorScreen::*saved, Fn self, Args... args) {
    AnimCursorScreen* as = ScreenOf(screen);
    screen->procs.*slot = as->*saved;
    struct Restore {
        ScreenRecord* screen;
        AnimCursorScreen* as;
        Fn ScreenProcedures::*slot;
        Fn AnimCursorScreen::*saved;
        Fn self;
        // Runs after the call below has produced its result. It reads the slot again rather than
        // keeping the old value, so a procedure that the callee put into the slot becomes the
        // saved one and is not lost.
        ~Restore() {
            as->*saved = screen->procs.*slot;
            screen->procs.*slot = self;
        }
    } restore{screen, as, slot, saved, self};
    using R = decltype((screen->procs.*slot)(args...));
    if constexpr (std::is_void_v<R>) {
        if (screen->procs.*slot) (screen->procs.*slot)(args...);
    } else {
        // A screen without this procedure reports success, so the wrappers can sit in front of an
        // empty slot.
        return screen->procs.*slot ? (screen->procs.*slot)(args...) : R(true);
    }
}

bool AnimDisplayCursor(ScreenRecord* screen, CursorRecord* cursor);

void StopAnimation() {
    KillTimer(Current.timer);
    Current.timer = 0;
    Current.cursor = nullptr;
    Current.screen = nullptr;
}

bool AnimDisplayCursor(ScreenRecord* screen, CursorRecord* cursor) {
    AnimCursorRecord* animated = Animated(cursor);
    // Showing the running cursor again must not throw the animation back to frame 0 or restart its
    // delay.
    if (animated && animated == Current.cursor) return true;
    // A null cursor lands here too: it stops the animation and is passed down as it is.
    if (!animated) {
        StopAnimation();
        return Saved(screen, &ScreenProcedures::showCursor, &AnimCursorScreen::displayCursor, AnimDisplayCursor, screen,
                     cursor);
    }
    // A first frame that cannot be shown leaves the animation idle.
    if (!Saved(screen, &ScreenProcedures::showCursor, &AnimCursorScreen::displayCursor, AnimDisplayCursor, screen,
               animated->frames[0].cursor)) {
        StopAnimation();
        return false;
    }
    Current.frame = 0;
    Current.cursor = animated;
    Current.screen = screen;
    // When one animated cursor replaces another, the old timer is still running at this point. Its
    // id has to be killed before the next line overwrites it.
    KillTimer(Current.timer);
    Current.timer = SetTimer(animated->frames[0].delay);
    return true;
}

// An animated cursor's limits are its first frame's.
void AnimCursorLimits(ScreenRecord* screen, CursorRecord* cursor, void* hotBox, void* topLeftBox) {
    if (AnimCursorRecord* animated = Animated(cursor)) cursor = animated->frames[0].cursor;
    Saved(screen, &ScreenProcedures::unnamedCursorProcedure, &AnimCursorScreen::cursorLimits, AnimCursorLimits, screen,
          cursor, hotBox, topLeftBox);
}

bool AnimSetCursorPosition(ScreenRecord* screen, int x, int y) {
    // The next tick draws on Current.screen, so the animation follows the pointer to another
    // screen.
    if (Current.cursor) Current.screen = screen;
    return Saved(screen, &ScreenProcedures::movePointer, &AnimCursorScreen::setCursorPosition, AnimSetCursorPosition,
                 screen, x, y);
}

bool AnimRealizeCursor(ScreenRecord* screen, CursorRecord* cursor) {
    // Only ordinary cursors are handed down. The animated record has no image of its own; its
    // frames are separate cursors.
    if (IsAnimCursor(cursor)) return true;
    return Saved(screen, &ScreenProcedures::cursorCreated, &AnimCursorScreen::realizeCursor, AnimRealizeCursor, screen,
                 cursor);
}

bool AnimUnrealizeCursor(ScreenRecord* screen, CursorRecord* cursor) {
    if (AnimCursorRecord* animated = Animated(cursor)) {
        // The timer has to stop before the frames are released, or a later tick would show a freed
        // cursor.
        if (animated == Current.cursor) StopAnimation();
        // This runs once for each screen the cursor is unrealized on, but a frame holds one
        // reference for the whole record, so a single screen is picked to drop it.
        if (screen->index == 0)
            for (int i = 0; i < animated->count; ++i) FreeCursor(animated->frames[i].cursor, 0);
        return true;
    }
    return Saved(screen, &ScreenProcedures::cursorFreed, &AnimCursorScreen::unrealizeCursor, AnimUnrealizeCursor,
                 screen, cursor);
}

void AnimRecolorCursor(ScreenRecord* screen, CursorRecord* cursor, bool displayed) {
    if (AnimCursorRecord* animated = Animated(cursor)) {
        // The frames carry the images, so each is recoloured. The displayed flag is passed on for
        // just the frame now on screen: with frame 2 of the running animation showing, i == 2 gets
        // it and the others get false.
        for (int i = 0; i < animated->count; ++i)
            Saved(screen, &ScreenProcedures::cursorRecolored, &AnimCursorScreen::recolorCursor, AnimRecolorCursor,
                  screen, animated->frames[i].cursor, displayed && animated == Current.cursor && i == Current.frame);
        return;
    }
    Saved(screen, &ScreenProcedures::cursorRecolored, &AnimCursorScreen::recolorCursor, AnimRecolorCursor, screen,
          cursor, displayed);
}

bool AnimCursorCloseScreen(ScreenRecord* screen) {
    AnimCursorScreen* as = ScreenOf(screen);
    ScreenProcedures& p = screen->procs;
    // The saved procedures go back before the saved shutdown runs, so that it finds the screen as
    // it was before the wrapping and can undo its own layer in turn.
    p.shutdownScreen = as->shutdownScreen;
    p.unnamedCursorProcedure = as->cursorLimits;
    p.showCursor = as->displayCursor;
    p.movePointer = as->setCursorPosition;
    p.cursorCreated = as->realizeCursor;
    p.cursorFreed = as->unrealizeCursor;
    p.cursorRecolored = as->recolorCursor;
    *static_cast<AnimCursorScreen**>(PrivateSlice(screen->privateArea, &AnimCursorScreenKey)) = nullptr;
    // A tick after this point would reach a screen that is being taken down.
    if (Current.screen == screen) StopAnimation();
    const bool result = p.shutdownScreen ? p.shutdownScreen(screen) : true;
    delete as;
    return result;
}

}  // namespace

bool IsAnimCursor(const CursorRecord* cursor) { return cursor && cursor->displayData == &Marker; }

void SetAnimCursorTimerHooks(const AnimCursorTimerHooks& hooks) { Timers.set(hooks); }
AnimCursorTimerHooks GetAnimCursorTimerHooks() { return Timers.get(); }

int CreateAnimCursor(CursorRecord* const* cursors, const uint32_t* delays, int count, CursorRecord** out,
                     ScreenRecord* screen) {
    if (count <= 0) return BadValue;
    if (!ScreenOf(screen)) return BadImplementation;
    // All frames are checked before anything is allocated or counted, so a refusal leaves the
    // reference counts untouched. Refusing animated frames also keeps Saved from being handed a
    // nested animation.
    for (int i = 0; i < count; ++i) {
        // A frame that is none has nothing to show (nor colours to lend the record).
        if (!cursors[i]) return BadValue;
        if (IsAnimCursor(cursors[i])) return BadMatch;
    }
    // The frames follow the record in the same block: with count 3, record + 1 is the address of
    // the first of three AnimCursorFrame entries.
    const size_t bytes = sizeof(AnimCursorRecord) + sizeof(AnimCursorFrame) * size_t(count);
    auto* record = static_cast<AnimCursorRecord*>(std::calloc(1, bytes));
    if (!record) return BadAlloc;
    record->cursor.refCount = 1;
    record->cursor.displayData = const_cast<char*>(&Marker);
    const CursorRecord* first = cursors[0];
    record->cursor.foreRed = first->foreRed;
    record->cursor.foreGreen = first->foreGreen;
    record->cursor.foreBlue = first->foreBlue;
    record->cursor.backRed = first->backRed;
    record->cursor.backGreen = first->backGreen;
    record->cursor.backBlue = first->backBlue;
    record->count = count;
    record->frames = reinterpret_cast<AnimCursorFrame*>(record + 1);
    for (int i = 0; i < count; ++i) {
        record->frames[i] = {cursors[i], delays[i]};
        // Counted per entry, not per distinct cursor: a cursor used for two frames gains two
        // references, matching the one FreeCursor per entry in AnimUnrealizeCursor.
        ++cursors[i]->refCount;
    }
    *out = &record->cursor;
    return Success;
}

bool InitAnimCursorScreen(ScreenRecord* screen) {
    if (!RegisterPrivate(&AnimCursorScreenKey, PrivateScreen, 0) || !screen->privateArea) return false;
    // Wrapping twice would save the wrappers as the procedures below them, and Saved would then
    // call the wrapper from itself without end.
    if (ScreenOf(screen)) return true;
    auto* as = new (std::nothrow) AnimCursorScreen{};
    if (!as) return false;
    ScreenProcedures& p = screen->procs;
    as->shutdownScreen = p.shutdownScreen;
    p.shutdownScreen = AnimCursorCloseScreen;
    as->cursorLimits = p.unnamedCursorProcedure;
    p.unnamedCursorProcedure = AnimCursorLimits;
    as->displayCursor = p.showCursor;
    p.showCursor = AnimDisplayCursor;
    as->setCursorPosition = p.movePointer;
    p.movePointer = AnimSetCursorPosition;
    as->realizeCursor = p.cursorCreated;
    p.cursorCreated = AnimRealizeCursor;
    as->unrealizeCursor = p.cursorFreed;
    p.cursorFreed = AnimUnrealizeCursor;
    as->recolorCursor = p.cursorRecolored;
    p.cursorRecolored = AnimRecolorCursor;
    *static_cast<AnimCursorScreen**>(PrivateSlice(screen->privateArea, &AnimCursorScreenKey)) = as;
    return true;
}

void AnimCursorTimer(uint32_t timerId) {
    // A tick from a timer that has since been replaced or stopped: it must not advance the present
    // animation, and killing it ends its repeats.
    if (timerId != Current.timer) {
        KillTimer(timerId);
        return;
    }
    AnimCursorRecord* animated = Current.cursor;
    ScreenRecord* screen = Current.screen;
    AnimCursorScreen* as = ScreenOf(screen);
    if (!animated || !as) return;
    // Wraps to the first frame: with count 3, frame 2 gives (2 + 1) % 3 = 0.
    const int next = (Current.frame + 1) % animated->count;
    Saved(screen, &ScreenProcedures::showCursor, &AnimCursorScreen::displayCursor, AnimDisplayCursor, screen,
          animated->frames[next].cursor);
    // The timer repeats, so it is replaced only when the period changes. With delays 100, 100, 50
    // the step from frame 0 to 1 keeps it, 1 to 2 sets one of 50, and 2 to 0 sets one of 100
    // again.
    if (animated->frames[next].delay != animated->frames[Current.frame].delay) {
        KillTimer(Current.timer);
        Current.timer = SetTimer(animated->frames[next].delay);
    }
    Current.frame = next;
}

}  // namespace kvlc::render
