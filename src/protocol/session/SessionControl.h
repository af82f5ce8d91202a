// Helpers of the session-control operations that the dispatcher, the desktop and tests share.
// Portable; any thread.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

// A string-table pattern with its conversions (%s, %d, %.2f, ...) replaced in order by `values`,
// never through printf: "%%" stays one "%", a conversion without a value becomes empty.
std::string FillText(const std::string& pattern, const std::vector<std::string>& values);
// The text a server notice (message 47) shows; `payload` holds at least its two fixed bytes.
// Kinds 18 and 248 also hide the main window's full-screen parts. `now` replaces the local time
// (null: the clock).
std::string serverMessageText(const uint8_t* payload, uint32_t length, const std::tm* now);
// The status icon's tip after a ping answer: traffic in Mbit/s (Kbit/s when it prints as 0.00)
// from the bytes of the last second, and the latency in ms.
std::string PingTooltip(double bytesPerSecond, double latencyMs);
// The watermark text the server set last (empty at start).
std::string CurrentWatermarkText();
// After the server reported the session's target host (operation 49): "WindowsHostSignOut" is
// turned off in the store when the target is not "localhost" and its first label differs from that
// of the server's host name (letter case aside). The desktop calls it where it stores the target.
void ApplyTargetHostSignOut(const std::string& serverHostName, const std::string& targetHost);
// Back to the state at start: watermark, status text, pending log lines, warning shown.
void ResetSessionControlState();
