/*
 * Turns a prompt payload into fields, prepares what the prompts show and builds the values that go
 * back. A parsed message supplies the server's key to PromptKeyPair, whose agreed secret then
 * encrypts the reply that PromptReply composed, and BuildReplyAnswer joins both into the outgoing
 * flags and texts. The list functions work as a pair: SplitHostList fills the host box and
 * RecentHostsAfterChoice reduces it again to what is kept.
 */
#include "shell/HostPrompt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "foundation/util/WireReader.h"
#include "shell/DialogTexts.h"
#include "shell/PromptCrypto.h"

bool ParseHostPrompt(const uint8_t* data, size_t size, HostPromptMessage* message) {
    // The kind and the seven flags take 8 bytes, so anything shorter cannot hold the fixed part.
    if (!data || size <= 7 || !message) return false;
    WireReader reader(data, size);
    HostPromptMessage parsed;
    parsed.kind = reader.u8();
    for (int i = 0; i < kPromptTexts; ++i) parsed.flags[i] = reader.u8();
    for (int i = 0; i < kPromptTexts; ++i) {
        // A zero flag means that neither a length nor bytes follow for this text; reading them
        // anyway would shift all later texts.
        if (!parsed.flags[i]) continue;
        const uint16_t length = reader.u16();
        const uint8_t* text = reader.bytes(length);
        // Checked before the bytes are used, as the length comes from the payload. The caller's
        // message is written only after the whole payload was read, so a failure leaves it
        // unchanged.
        if (!reader.ok()) return false;
        parsed.texts[i].assign(reinterpret_cast<const char*>(text), length);
    }
    *message = std::move(parsed);
    return true;
}

PromptKeyPair::PromptKeyPair(const std::string& serverKeyDer) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key_ && !serverKeyDer.empty())
        derived_ = Derive(key_, reinterpret_cast<const uint8_t*>(serverKeyDer.data()), serverKeyDer.size());
}

PromptKeyPair::~PromptKeyPair() {
    WipeText(derived_);
    EVP_PKEY_free(key_);
}

std::string PromptKeyPair::publicKeyDer() const {
    const std::vector<uint8_t> der = exportPublicKeyDer(key_);
    return std::string(der.begin(), der.end());
}

std::string PromptKeyPair::encrypt(const std::string& text) const {
    // Without an agreed key the result is empty, which BuildReplyAnswer then marks with flag 0.
    if (derived_.empty()) return {};
    std::optional<std::string> sealed = KVL_EncryptRaw(text.data(), text.size(), derived_.c_str());
    return sealed ? *sealed : std::string();
}

std::string ExpandPromptVariables(const std::string& references, const std::string& localAddress,
                                  const std::function<std::string(const std::string&)>& expand) {
    std::string out;
    size_t start = 0;
    // The item keeps its spelling and only the comparison is in lower case: "%C%,,%X%" with local
    // address L and expansion V gives "%C%=L,%X%=V".
    while (start <= references.size()) {
        size_t comma = references.find(',', start);
        if (comma == std::string::npos) comma = references.size();
        const std::string item = references.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        std::string lower = item;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (!out.empty()) out += ',';
        out += item + "=" + (lower == "%c%" ? localAddress : (expand ? expand(item) : std::string()));
    }
    return out;
}

bool PromptAnswersUnasked(const HostPromptMessage& message) {
    if (message.kind != 2) return false;
    // Only host, user, password and command count as questions; flags of the later texts do not
    // make the prompt ask.
    for (int i = kPromptHost; i <= kPromptCommand; ++i)
        if (message.flags[i]) return false;
    return true;
}

namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

void AddOnce(std::vector<std::string>& entries, const std::string& item) {
    if (!item.empty() && std::find(entries.begin(), entries.end(), item) == entries.end()) entries.push_back(item);
}

}  // namespace

// The first item becomes the box's text, even when empty, and is not added to the entries by that.
// The list "a; b;a" with recent hosts b and c gives the text "a" and the entries b, a, c.
HostChoices SplitHostList(const std::string& list, const std::vector<std::string>& recentHosts) {
    HostChoices choices;
    size_t start = 0;
    bool first = true;
    while (start <= list.size()) {
        size_t semicolon = list.find(';', start);
        if (semicolon == std::string::npos) semicolon = list.size();
        const std::string item = Trim(list.substr(start, semicolon - start));
        start = semicolon + 1;
        if (first)
            choices.text = item;
        else
            AddOnce(choices.entries, item);
        first = false;
    }
    for (const std::string& host : recentHosts) AddOnce(choices.entries, host);
    return choices;
}

std::vector<std::string> RecentHostsAfterChoice(const std::string& chosen, const std::vector<std::string>& entries) {
    std::vector<std::string> hosts;
    hosts.push_back(chosen.substr(0, 255));
    // Comparison is with the shortened first entry. Choosing b from a, b, c keeps b, a, c.
    for (size_t i = 0; i < entries.size() && i < 15; ++i)
        if (entries[i] != hosts.front()) hosts.push_back(entries[i]);
    return hosts;
}

std::string CleanPromptText(const std::string& text) {
    constexpr size_t kLimit = 16383;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        std::string piece;
        if (c == '\r')
            piece = "\r\n";
        else if (c == '\t' || c == '\n' || (c >= 32 && c <= 127))
            piece = char(c);
        else
            piece = " ";
        // The LF of a CR LF pair was already written with its CR and is skipped here; otherwise
        // "a\r\n" would show an additional line break.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        // A CR LF that no longer fits whole is left out whole.
        if (out.size() + piece.size() > kLimit) break;
        out += piece;
    }
    return out;
}

std::string PromptReply(int32_t button, const std::string& typed, const std::string& command) {
    switch (button) {
        case kReplyRetry: return "retry\r\n";
        case kReplySendReply: {
            std::string reply = typed.substr(0, 16383);
            // The whole typed text is replaced, not only its first two characters, so the reply
            // sent is a line feed followed by CR LF.
            if (reply.size() > 1 && reply[0] == '\\' && reply[1] == 'n') reply = "\n";
            return reply + "\r\n";
        }
        case kReplySendCommand: return command + "\r\n";
        default: return "\r\n";
    }
}

void BuildReplyAnswer(const HostPromptMessage& message, const PromptKeyPair& key, const std::string& reply,
                      std::vector<uint32_t>* flags, std::vector<std::string>* texts) {
    texts->assign(std::begin(message.texts), std::end(message.texts));
    (*texts)[kPromptCommand] = key.encrypt(reply);
    (*texts)[kPromptKey] = key.publicKeyDer();
    flags->assign(kPromptTexts, 2);
    (*flags)[kPromptKey] = 3;
    // Runs last because it looks at the final texts: a reply that could not be encrypted gets flag
    // 0 instead of 2.
    for (int i = 0; i < kPromptTexts; ++i)
        if ((*texts)[i].empty()) (*flags)[i] = 0;
}

std::string LaunchPromptText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the end or before another character stays as it is.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
