// The end of a program whose own teardown is done: C streams are flushed and the process ends with
// `code` at once, without the libraries' exit work (static destructors, atexit handlers). Under
// Wine that work draws SIGKILL from wineserver when it takes more than a fraction of a second (a
// loaded machine is enough), which turned an orderly end into exit status 137. Any thread, once.
// Portable.
#pragma once

[[noreturn]] void EndProcess(int code);
