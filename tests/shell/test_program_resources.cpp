/*
 * Checks that the version resource linked into the running executable can be found and carries the
 * version numbers of version.h.
 */
#include <catch2/catch.hpp>

#include <windows.h>

#include <string>

#include "../../resources/version.h"

// The program's resources link into a winelib executable and are found by the system.
TEST_CASE("version resource") {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16) /* RT_VERSION */);
    REQUIRE(res);
    HGLOBAL data = LoadResource(self, res);
    REQUIRE(data);
    void* block = LockResource(data);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // The root block is returned as a pointer into the resource, so nothing is freed.
    REQUIRE(VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&info), &len));
    REQUIRE(info);
    CHECK(info->dwSignature == 0xFEEF04BD);
    // Each 32-bit field packs two numbers, the major one in the upper half.
    CHECK(HIWORD(info->dwFileVersionMS) == KVLC_VERSION_MAJOR);
    CHECK(LOWORD(info->dwFileVersionMS) == KVLC_VERSION_MINOR);
    CHECK(HIWORD(info->dwFileVersionLS) == KVLC_VERSION_PATCH);
}
