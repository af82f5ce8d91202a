// One Catch2 main for both worlds (under winelib, the narrow main is the program's entry).
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>
