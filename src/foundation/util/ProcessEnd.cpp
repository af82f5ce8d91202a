/*
 * Flushes the C streams first, because _Exit may drop buffered output.
 */
#include "foundation/util/ProcessEnd.h"

#include <cstdio>
#include <cstdlib>

void EndProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}
