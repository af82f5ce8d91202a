/*
 * Carries the user's answers from the startup prompt to the request writer, and supplies the
 * recent hosts and the local address. TakeStartupFields checks and stores the typed texts first;
 * AnswerStartupPrompt then sends the whole message, so a refused message must not be passed on.
 */
#include "shell/PromptAnswers.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <vector>

#include "foundation/network/ZelSocket.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/WQPSocketTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DialogTexts.h"

// Leading digits are enough: "12x" gives 12, while "70000" does not fit 16 bits and gives 0.
uint16_t PromptCancelNumber(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return text.empty() || value < 0 || value > 0xFFFF ? 0 : uint16_t(value);
}

void AnswerStartupPrompt(WQPRequestWriter* writer, StartupAnswer kind, const HostPromptMessage& answer) {
    // Help comes before the writer check, so it opens without a connection too.
    if (kind == StartupAnswer::Help) {
        OpenHelpTopic("prompts-passive");
        return;
    }
    if (!writer) return;
    if (kind == StartupAnswer::StartClients) {
        writer->sendStartClients(PromptCancelNumber(answer.texts[kPromptCancelNumber]));
        return;
    }
    std::vector<uint32_t> flags(answer.flags, answer.flags + kPromptTexts);
    std::vector<std::string> texts(answer.texts, answer.texts + kPromptTexts);
    writer->sendStartupPromptReply(flags, texts);
}

namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

int32_t TakeStartupFields(HostPromptMessage& answer, std::string typed[4], const PromptKeyPair& key) {
    int32_t refusal = 0;
    // This pass only checks, and it stops at the first refusal; `answer` is changed in the second
    // pass alone, so a refusal leaves the message as it was.
    for (int i = kPromptHost; i <= kPromptCommand && !refusal; ++i) {
        if (!answer.flags[i]) continue;
        if (typed[i].size() > 4095) typed[i].resize(4095);
        if (i != kPromptPassword && typed[i].empty())
            refusal = 216;
        else if (i == kPromptHost && typed[i].size() > 255)
            refusal = 207;
        else if (i == kPromptUser && typed[i].size() > 255)
            refusal = 222;
    }
    if (!refusal)
        for (int i = kPromptHost; i <= kPromptCommand; ++i) {
            if (!answer.flags[i]) {
                answer.texts[i].clear();
                continue;
            }
            std::string text = typed[i];
            if (i == kPromptPassword) {
                text = key.encrypt(typed[i]);
                if (text.size() > 12287) text.resize(12287);
            }
            // A text equal to the message's own is left untouched, blanks included; only a changed
            // one is trimmed.
            if (text != answer.texts[i]) answer.texts[i] = Trimmed(text);
        }
    // The wipe also follows a refusal, so the caller must read the password field again before the
    // next try.
    WipeText(typed[kPromptPassword]);
    return refusal;
}

std::vector<std::string> RecentHostsSetting() {
    std::vector<std::string> hosts;
    // `list` and its items point into this document, which must outlive the loop; the strings are
    // copied out.
    SettingsDocument store = SettingsStore();
    if (const cJSON* list = store.get() ? cJSON_GetObjectItem(store.get(), "RecentHosts") : nullptr)
        for (const cJSON* item = list->child; item; item = item->next)
            if (cJSON_IsString(item)) hosts.push_back(item->valuestring);
    return hosts;
}

std::string SessionLocalAddress(ZelDispatcher* dispatcher) {
    ZelSocket* socket = dispatcher ? TransportSocket(dispatcher->sessionSocket) : nullptr;
    return socket && socket->localAddress.isValid() ? socket->localAddress.toNumericString(false) : std::string();
}
