// The program exports del_device_dont_close_channel by name, callable as a system function: the
// program's module (kvlc.exe.so) loaded under Wine and the export looked up in it.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>

TEST_CASE("the program exports del_device_dont_close_channel") {
    std::string path = std::string("Z:") + KVLC_PROGRAM;
    for (char& c : path)
        if (c == '/') c = '\\';
    HMODULE program = LoadLibraryA(path.c_str());
    REQUIRE(program);
    using DelDevice = int(__cdecl*)(void*, UINT32, BYTE, BYTE, UINT16, UINT16);
    const auto export_ = reinterpret_cast<DelDevice>(GetProcAddress(program, "del_device_dont_close_channel"));
    REQUIRE(export_);
    // Without a device manager it finds nothing.
    CHECK(export_(nullptr, 12, 0, 0, 0x046D, 0xC52B) == 0);
}
