// Connects the portable foundation to the Win32 world (files by Win32 path, threads made by the
// Win32 API, the native machine query, string-table texts, the exception report; event tracing
// is the platform layer's InstallEventTrace).
// A Win32 program calls it first thing; it only stores function pointers and may run again.
// Neutral header; Win32 implementation.
#pragma once

void InstallWin32Foundation();
