// Win32: the "TavmerHTMLWindow" child window, which hosts the browser control (src/platform/
// WebView.h), loads the performance panel's page and carries the page's messages: its requests
// are acted on (statistics, experience and bandwidth requests, the panel's size), updates go back
// as JSON envelopes. Everything runs on the thread of the window, which must pump messages.
// Win32 header.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

struct HtmlWindowRecord;

// Registers the class (at start-up; false when it fails and is not registered already).
bool RegisterHtmlWindowClass(HINSTANCE instance);
LRESULT CALLBACK htmlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The record of an HTML window (its user data); null for another window or before WM_CREATE ended.
HtmlWindowRecord* HtmlWindowOf(HWND window);
// Posts {type, payload} to the page; dropped with a warning while the view does not exist.
void postUpdate(HtmlWindowRecord* record, const char* type, const char* payload);

// The panel's page (UTF-8): the program's page, or in developer builds the one the environment
// names (a file, its name itself when it cannot be read, or "debug" for the diagnostic page).
std::string loadPerformancePanelHtml();
// The data of "PERFCLIENT" resource `id`, or the "Unsupported Platform" page when it is missing.
std::string loadPanelResource(int id);

// The performance panel's dialog while it exists (set by the panel; "setWindowSize" sizes it).
extern std::atomic<HWND> PerformancePanelDialog;
