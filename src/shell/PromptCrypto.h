// Answers that only the server can read: an ephemeral P-256 key agrees a secret with the
// server's key (ECDH); the raw 32-byte secret is the AES-256-CBC key of each answer, sent as
// base64 of IV + ciphertext. The server relies on this exact form (no key derivation, no MAC).
// Portable; stateless, run on the calling thread; failures are logged at level 0 and returned as
// an empty result, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// Largest plaintext, and largest DER key accepted.
constexpr size_t kPromptCryptoMaxBytes = 0xA0000;

// Base64 of a fresh 16-byte IV followed by the AES-256-CBC (PKCS#7) ciphertext of `size` bytes at
// `data`, under the 32-byte key given as base64. Nothing for a null argument, a bad key, more than
// kPromptCryptoMaxBytes, or an OpenSSL failure.
std::optional<std::string> KVL_EncryptRaw(const void* data, size_t size, const char* keyBase64);

// The key's public half as DER SubjectPublicKeyInfo; empty on any failure (silently).
std::vector<uint8_t> exportPublicKeyDer(EVP_PKEY* key);

// Base64 of the 32-byte P-256 ECDH secret of `key` and the peer's DER public key; empty on failure.
std::string Derive(EVP_PKEY* key, const uint8_t* peerDer, size_t peerLength);
