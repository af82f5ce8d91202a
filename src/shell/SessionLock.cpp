/*
 * Asks for a password in a loop, derives a PBKDF2 key from launch text plus password and compares
 * it with the hash stored in the lock data. RunSessionLockGate drives the loop and reaches the
 * screen only through the SessionLockUi it is given, while verifySessionLockPassword does the
 * check without keeping any state. Each typed password is wiped before the next step is chosen.
 */
#include "shell/SessionLock.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "shell/Base64.h"
#include "shell/DialogTexts.h"

// The whole text must be a number: "15" gives 15, while "15m" and "3000000000" (above INT32_MAX)
// give 0.
int32_t ParseLockTimeout(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    // strtoll reports overflow through errno but never resets it, so an older error would spoil
    // the test.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return 0;
    return int32_t(value);
}

bool verifySessionLockPassword(const char* password, const char* launchText, const char* lockData) {
    if (!password || !launchText || !lockData) return false;
    const std::string data = lockData;
    const size_t colon = data.find(':');
    if (colon == std::string::npos) return false;
    std::vector<uint8_t> salt, hash;
    // An empty hash is refused because comparing zero bytes would match every password.
    if (!base64Decode(std::string_view(data).substr(0, colon), salt) ||
        !base64Decode(std::string_view(data).substr(colon + 1), hash) || hash.empty())
        return false;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    bool match = false;
    if (context) {
        std::string pass = std::string(launchText) + password;
        char digest[] = "SHA2-256";
        unsigned int iterations = 1000;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass.data(), pass.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
            OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
            OSSL_PARAM_construct_end(),
        };
        // The stored hash sets the key length: 32 decoded bytes ask for a 32-byte key.
        std::vector<uint8_t> derived(hash.size());
        if (EVP_KDF_CTX_set_params(context, params) == 1 &&
            EVP_KDF_derive(context, derived.data(), derived.size(), nullptr) == 1)
            match = CRYPTO_memcmp(derived.data(), hash.data(), hash.size()) == 0;
        OPENSSL_cleanse(derived.data(), derived.size());
        WipeText(pass);
    }
    // Both frees accept null, so this also covers a failed fetch or context.
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    return match;
}

SessionLockOutcome RunSessionLockGate(const std::string& launchText, const std::string& lockData,
                                      const SessionLockPrompt& prompt, const std::string& dashboardUrl,
                                      SessionLockUi& ui) {
    // Failures one and two show the wrong-password box and ask again; the third offers the
    // dashboard and ends the gate.
    for (int failures = 0;;) {
        std::string password;
        if (!ui.askPassword(prompt, password)) {
            WipeText(password);
            return SessionLockOutcome::Left;
        }
        const bool match = verifySessionLockPassword(password.c_str(), launchText.c_str(), lockData.c_str());
        WipeText(password);
        if (match) return SessionLockOutcome::Passed;
        if (++failures >= 3) {
            if (ui.showThirdFailure(prompt.title)) ui.openDashboard(dashboardUrl);
            return SessionLockOutcome::ThirdFailure;
        }
        ui.showWrongPassword(prompt.title);
    }
}

std::string LockPromptText(const std::string& format, const SessionLockPrompt& prompt) {
    return FillText(format, {prompt.sessionName, std::to_string(prompt.timeout), prompt.userGroup}, 1023);
}
