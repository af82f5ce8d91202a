// The server's host prompt (message 54) as the client reads and answers it: the payload read
// within its bounds, the prompt's own P-256 key agreed with the server's key (text 6), the
// password encrypted under the agreed key, environment references expanded, and the host lists of
// the startup prompt's host box. Portable; one prompt is handled by one thread at a time; no
// state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

constexpr uint8_t kReplyPromptKind = 7;
constexpr int kPromptTexts = 7;
// Indexes of the prompt's texts.
enum : int {
    kPromptHost = 0,
    kPromptUser = 1,
    kPromptPassword = 2,
    kPromptCommand = 3,
    kPromptEnvironment = 4,
    kPromptCancelNumber = 5,
    kPromptKey = 6
};

struct HostPromptMessage {
    uint8_t kind = 0;
    int32_t flags[kPromptTexts] = {};
    std::string texts[kPromptTexts];  // text 6 holds DER bytes
};

// Reads the payload: false when it has 7 bytes or fewer, or a text's length runs past its end
// (nothing is read beyond the payload; the caller answers error 16).
bool ParseHostPrompt(const uint8_t* data, size_t size, HostPromptMessage* message);

// The prompt's own key: made on construction and agreed with the server's key (text 6); freed
// with the object. `derivedKey` is empty when either step failed.
class PromptKeyPair {
public:
    explicit PromptKeyPair(const std::string& serverKeyDer);
    ~PromptKeyPair();
    PromptKeyPair(const PromptKeyPair&) = delete;
    PromptKeyPair& operator=(const PromptKeyPair&) = delete;
    const std::string& derivedKey() const { return derived_; }
    // The own public key in DER (empty without a key), sent back in place of the server's.
    std::string publicKeyDer() const;
    // Base64 of IV and ciphertext of `text` under the agreed key; empty when it cannot be
    // encrypted.
    std::string encrypt(const std::string& text) const;

private:
    EVP_PKEY* key_ = nullptr;
    std::string derived_;
};

// Text 4 ("A,B") answered as "A=<expansion>,B=<expansion>": empty items skipped, "%c%" (any
// case) is the session's local address; `expand` gives the system's expansion ("" on failure).
std::string ExpandPromptVariables(const std::string& references, const std::string& localAddress,
                                  const std::function<std::string(const std::string&)>& expand);

// A kind-2 prompt that asks no field would answer without showing anything; the client asks the
// user first when it would send environment values.
bool PromptAnswersUnasked(const HostPromptMessage& message);

// The host box of the startup prompt: its text and drop-down entries from the ';' list of text 0
// and the recent hosts.
struct HostChoices {
    std::string text;
    std::vector<std::string> entries;
};
HostChoices SplitHostList(const std::string& list, const std::vector<std::string>& recentHosts);

// The "RecentHosts" to keep after a host was chosen: the chosen one (at most 255 bytes) first,
// then of the first 15 entries those that differ from it; at most 16.
std::vector<std::string> RecentHostsAfterChoice(const std::string& chosen, const std::vector<std::string>& entries);

// The remote host's prompt text as the reply prompt shows it (at most 16,383 bytes): tab, line
// feed and bytes 32 to 127 stay, CR LF stays, a lone CR becomes CR LF, every other byte a blank.
std::string CleanPromptText(const std::string& text);

// The reply prompt's buttons and the reply each sends (before encryption).
enum : int32_t {
    kReplyRetry = 1,
    kReplyCancel = 2,
    kReplySendReply = 24106,
    kReplySendCommand = 24107,
};
// The reply of a button: Retry "retry\r\n", Cancel "\r\n", Send Reply the typed text (a typed
// text of two or more bytes that begins with a backslash and 'n' is a line feed alone) + "\r\n",
// Send Command the offered command + "\r\n".
std::string PromptReply(int32_t button, const std::string& typed, const std::string& command);
// The reply prompt's answer: the seven texts with the reply encrypted as text 3 and the own key as
// text 6; flags 2, 2, 2, 2, 2, 2, 3 (0 for an empty text).
void BuildReplyAnswer(const HostPromptMessage& message, const PromptKeyPair& key, const std::string& reply,
                      std::vector<uint32_t>* flags, std::vector<std::string>* texts);

// The launch prompt's text: every backslash followed by 'n' becomes CR LF.
std::string LaunchPromptText(const std::string& text);
