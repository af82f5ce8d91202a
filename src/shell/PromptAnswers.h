// What the host prompts send back to the server, and what the startup prompt checks of the typed
// fields before it answers. Portable; any thread (the request writer's queue is thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/HostPrompt.h"

class WQPRequestWriter;
class ZelDispatcher;

// How a startup prompt ends: its answers, the start of the X clients without answers, or help.
enum class StartupAnswer : int32_t { Answers = 0, StartClients = 1, Help = 2 };

// Answers sends the seven flags and texts (XMorvoStartupPrompt); StartClients sends the number of
// text 5 (0 when empty; XMorvoStartClients); Help opens the prompts' help page. Nothing is sent
// without a writer.
void AnswerStartupPrompt(WQPRequestWriter* writer, StartupAnswer kind, const HostPromptMessage& answer);
// Text 5 as the number sent with XMorvoStartClients (0 when empty or not a number).
uint16_t PromptCancelNumber(const std::string& text);

// The startup prompt's OK: takes the typed texts of fields 0 to 3 into `answer` (a field not asked
// gets an empty text; the password is encrypted; a text that differs from the message's is
// trimmed). Returns 0, or the refusal shown while the dialog stays open: 216 for an empty field
// other than the password, 207 / 222 for a host / user name over 255 bytes. The typed password
// is wiped.
int32_t TakeStartupFields(HostPromptMessage& answer, std::string typed[4], const PromptKeyPair& key);

// The string elements of the setting "RecentHosts".
std::vector<std::string> RecentHostsSetting();

// The numeric local address of the session connection ("%c%" of text 4); empty without one.
std::string SessionLocalAddress(ZelDispatcher* dispatcher);
