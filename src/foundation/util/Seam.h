// A run-time seam: the one set of function pointers through which a layer reaches a platform
// piece or a dialog that is chosen when the program runs (the Win32 one, or a test's). One rule
// for every seam: `set` replaces the whole set (a null member means the piece is absent), `get`
// reads a copy. Installers read the set, put in their own members and set it again; the program
// installs once at start-up before any thread starts, a test before it starts threads (and it
// sets the defaults back). Thread-safe. Portable.
#pragma once

#include <mutex>

template <typename Hooks>
class Seam {
public:
    // constexpr: a seam at namespace scope is ready before any static initialiser runs.
    constexpr explicit Seam(const Hooks& defaults = Hooks{}) : hooks_(defaults) {}
    void set(const Hooks& hooks) {
        std::lock_guard<std::mutex> guard(lock_);
        hooks_ = hooks;
    }
    Hooks get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return hooks_;
    }

private:
    mutable std::mutex lock_;
    Hooks hooks_;
};
