// What a call throws as the layer's LibraryException (thrown by pointer): the exception, owned by
// the caller, or null when the call returned. Other exceptions pass through.
#pragma once

#include "foundation/util/LibraryException.h"

#include <memory>

template <typename F>
std::unique_ptr<LibraryException> Thrown(F&& call) {
    try {
        call();
    } catch (LibraryException* e) {
        return std::unique_ptr<LibraryException>(e);
    }
    return nullptr;
}

// The code of what the call throws; -1 when it returned.
template <typename F>
int ThrownCode(F&& call) {
    const auto e = Thrown(call);
    return e ? e->code() : -1;
}
