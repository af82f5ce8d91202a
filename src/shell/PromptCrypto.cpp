/*
 * Provides the two halves of answer encryption: agreeing a key with the peer and encrypting under
 * it. exportPublicKeyDer gives the bytes the other side needs, Derive turns that side's key into a
 * base64 secret, and KVL_EncryptRaw takes such a text as its key. Each function frees its OpenSSL
 * objects through one common exit once they are all made, so a new failure branch should fall
 * through to it rather than return.
 */
#include "shell/PromptCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "foundation/util/Log.h"
#include "shell/Base64.h"

namespace {

// Wipes key bytes when they go out of scope.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    // OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimized
    // away. The destructor covers every return of the function holding the key.
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

std::optional<std::string> KVL_EncryptRaw(const void* data, size_t size, const char* keyBase64) {
    static const char kWho[] = "KVL_EncryptRaw";
    static const char kCipherName[] = "AES-256-CBC";
    if (!data || !keyBase64) return std::nullopt;
    WipedBytes key;
    if (!base64Decode(keyBase64, key.bytes)) {
        LogPrint(LOG_ERROR, "%s: Invalid base64 encoding of key", kWho);
        return std::nullopt;
    }
    if (key.bytes.size() != 32) {
        LogPrint(LOG_ERROR, "%s: Invalid key length %zu", kWho, key.bytes.size() * 8);
        return std::nullopt;
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, kCipherName, nullptr);
    if (!cipher) {
        LogPrint(LOG_ERROR, "%s: Unable to fetch %s", kWho, kCipherName);
        return std::nullopt;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::optional<std::string> result;
    if (!context) {
        LogPrint(LOG_ERROR, "%s: %s encryption failed", kWho, kCipherName);
    } else if (size > kPromptCryptoMaxBytes) {
        LogPrint(LOG_ERROR, "%s: Data to encrypt too large: %zu", kWho, size);
    } else {
        // 16 bytes for the IV and up to 16 of padding. For 20 bytes of data the buffer has 52, of
        // which 48 are used: the IV and two cipher blocks, giving 64 base64 characters.
        std::vector<uint8_t> out(size + 32);
        int updateLength = 0, finalLength = 0;
        // The random IV is written straight into the front of the output, where the init call
        // reads it and the receiver finds it.
        if (RAND_bytes(out.data(), 16) < 1) {
            LogPrint(LOG_ERROR, "%s: Random number generator failed", kWho);
        } else if (EVP_EncryptInit_ex2(context, cipher, key.bytes.data(), out.data(), nullptr) != 1 ||
                   EVP_EncryptUpdate(context, out.data() + 16, &updateLength, static_cast<const uint8_t*>(data),
                                     int(size)) != 1 ||
                   EVP_EncryptFinal_ex(context, out.data() + 16 + updateLength, &finalLength) != 1) {
            LogPrint(LOG_ERROR, "%s: %s encryption failed", kWho, kCipherName);
        } else {
            out.resize(16 + size_t(updateLength) + size_t(finalLength));
            result = base64Encode(out);
        }
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    return result;
}

std::vector<uint8_t> exportPublicKeyDer(EVP_PKEY* key) {
    std::vector<uint8_t> der;
    if (!key) return der;
    // The first call, without a buffer, only measures; the second writes and moves `cursor` past
    // the end, which is why `der.data()` is not passed itself.
    const int size = i2d_PUBKEY(key, nullptr);
    if (size < 1 || size_t(size) > kPromptCryptoMaxBytes) return der;
    der.resize(size_t(size));
    uint8_t* cursor = der.data();
    const int written = i2d_PUBKEY(key, &cursor);
    if (written < 1 || size_t(written) > kPromptCryptoMaxBytes || written > size) {
        der.clear();
        return der;
    }
    der.resize(size_t(written));
    return der;
}

std::string Derive(EVP_PKEY* key, const uint8_t* peerDer, size_t peerLength) {
    static const char kWho[] = "Derive";
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    if (!context) {
        LogPrint(LOG_ERROR, "%s: Failed to allocate EVP_PKEY_CTX", kWho);
        return {};
    }
    std::string result;
    EVP_PKEY* peer = nullptr;
    uint8_t secret[32];
    size_t secretLength = sizeof secret;
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy.
    const unsigned char* cursor = peerDer;
    if (EVP_PKEY_derive_init(context) <= 0) {
        LogPrint(LOG_ERROR, "%s: Failed to initialize EVP_PKEY_CTX", kWho);
    } else if (!peerDer || peerLength > kPromptCryptoMaxBytes ||
               !(peer = d2i_PUBKEY(nullptr, &cursor, long(peerLength)))) {
        LogPrint(LOG_ERROR, "%s: Error decoding public key", kWho);
    } else if (EVP_PKEY_derive_set_peer_ex(context, peer, 1) <= 0) {
        LogPrint(LOG_ERROR, "%s: Failed to set ECC derive peer", kWho);
    } else if (EVP_PKEY_derive(context, secret, &secretLength) <= 0 || secretLength != sizeof secret) {
        LogPrint(LOG_ERROR, "%s: Failed to derive AES shared secret with ECDH", kWho);
    } else {
        result = base64Encode(secret, sizeof secret);
    }
    // Reached from each branch above, so the raw secret does not stay on the stack. The free calls
    // accept the null `peer` of an early failure.
    OPENSSL_cleanse(secret, sizeof secret);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(context);
    return result;
}
