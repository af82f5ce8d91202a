// One Catch2 main for both worlds (under winelib, the narrow main is the program's entry). Win32
// test programs end through EndProcess once Catch has reported, so that the libraries' exit work
// cannot turn a passed run into a SIGKILL; native ones return (the sanitizers' exit checks run).
#ifdef KVLC_TEST_END_PROCESS
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>

#include "foundation/util/ProcessEnd.h"

int main(int argc, char* argv[]) { EndProcess(Catch::Session().run(argc, argv)); }
#else
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>
#endif
