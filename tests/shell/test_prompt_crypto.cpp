// Base64 and the prompt answers' encryption, checked against the openssl command line.
#include <catch2/catch.hpp>

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/util/Log.h"
#include "shell/Base64.h"
#include "shell/HostPrompt.h"
#include "shell/PromptCrypto.h"

namespace {

// The first tests check the encoder, the decoder and the encryption against fixed cases and
// limits. Later ones let the openssl tool play the server: it makes a P-256 key, derives the
// shared secret from its own side and decrypts what the program sealed, with the bytes passed as
// files in a Folder. A sealed answer is base64 of a 16-byte IV followed by AES-256-CBC ciphertext,
// so the decoded bytes are cut at offset 16. LogCapture owns the one global log sink while it
// lives, so two of them must not overlap.
std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct LogCapture {
    static std::string& text() {
        static std::string t;
        return t;
    }
    LogCapture() {
        text().clear();
        // The lambda captures nothing, so that it converts to the plain function the sink holds;
        // the text therefore goes to a static buffer, cleared at the start of each capture.
        LogSink.store([](const char* line, int64_t length) { text().append(line, size_t(length)); });
    }
    ~LogCapture() { LogSink.store(nullptr); }
};

struct Folder {
    std::string path;
    Folder() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to the literal.
        char dir[] = "/tmp/kvlc-prompt-XXXXXX";
        path = mkdtemp(dir) ? dir : "/tmp";
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const char* name) const { return path + "/" + name; }
};

// A file that can't be opened gives an empty vector, not an error, so callers have to check for
// content where it matters.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, which flushes it: an openssl command started next finds the
// whole file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Two lowercase digits a byte, high half first, as openssl takes them for -K and -iv: 0xAF becomes
// "af".
std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

int Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// Starts from an empty vector because base64Decode appends, and ends the test case if the text is
// refused.
std::vector<uint8_t> Decoded(const std::string& text) {
    std::vector<uint8_t> bytes;
    REQUIRE(base64Decode(text, bytes));
    return bytes;
}

}  // namespace

TEST_CASE("base64 of the RFC 4648 vectors, both ways", "[base64]") {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        INFO(plain);
        CHECK(base64Encode(B(plain)) == coded);
        std::vector<uint8_t> out = {0xEE};  // decoded bytes are appended
        CHECK(base64Decode(coded, out));
        CHECK(out == B(std::string("\xEE") + plain));
    }
    // Covers all byte values, starting with FF FE FD, which codes to "//79". 256 bytes are 85
    // groups of three and one byte over, so 86 groups of four characters: 344.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(255 - i);
    const std::string coded = base64Encode(all);
    CHECK(coded.size() == 344);
    CHECK(Decoded(coded) == all);
}

TEST_CASE("base64 decoding refuses what is not strict base64", "[base64]") {
    const char* refused[] = {
        "Zm9",     // length not a multiple of 4
        "Zm9 ",    // blank
        "Zm9v\n",  // line end
        "Zm9v\r\nZm9v",
        "Zm-v",  // URL-safe alphabet
        "Zm_v",
        "Zm=v",  // "=" before a data character
        "Z===",  // padding in second place
        "=AAA",
        "Zg==Zm9v",  // padding in a group that is not the last
        "Zm8=Zm8=",     "Zg=a",
    };
    for (const char* text : refused) {
        INFO(text);
        // The two bytes already there must survive a refusal, even when a valid group comes before
        // the bad one, as in "Zm8=Zm8=".
        std::vector<uint8_t> out = {1, 2};
        CHECK_FALSE(base64Decode(text, out));
        CHECK(out == std::vector<uint8_t>{1, 2});
    }
    std::vector<uint8_t> out;
    // The explicit length keeps the zero byte inside the text. As a C string it would end after
    // "Zm" and be refused for its length instead.
    CHECK_FALSE(base64Decode(std::string_view("Zm\0v", 4), out));
    CHECK(base64Decode("", out));
    CHECK(out.empty());
}

TEST_CASE("answers encrypt under a 32-byte key only, up to 655,360 bytes", "[prompt]") {
    std::vector<uint8_t> key(32, 7);
    const std::string keyText = base64Encode(key);
    struct Case {
        std::string key;
        size_t size;
        const char* logged;  // nullptr: encrypted
    };
    // The logged key length is in bits: 16 bytes give 128, 33 give 264. An empty key text is valid
    // base64 of no bytes, so it fails on length 0 and not on the encoding.
    const Case cases[] = {
        {base64Encode(std::vector<uint8_t>(16, 1)), 5, "Error: KVL_EncryptRaw: Invalid key length 128"},
        {base64Encode(std::vector<uint8_t>(31, 1)), 5, "Error: KVL_EncryptRaw: Invalid key length 248"},
        {base64Encode(std::vector<uint8_t>(33, 1)), 5, "Error: KVL_EncryptRaw: Invalid key length 264"},
        {"", 5, "Error: KVL_EncryptRaw: Invalid key length 0"},
        {"not base64!", 5, "Error: KVL_EncryptRaw: Invalid base64 encoding of key"},
        {keyText, 655361, "Error: KVL_EncryptRaw: Data to encrypt too large: 655361"},
        {keyText, 655360, nullptr},
        {keyText, 0, nullptr},
    };
    // One byte over the limit, so that the refused size of 655361 still describes a real buffer.
    const std::vector<uint8_t> data(655361, 'a');
    for (const Case& c : cases) {
        INFO(c.key << " " << c.size);
        LogCapture log;
        const auto result = KVL_EncryptRaw(data.data(), c.size, c.key.c_str());
        if (c.logged) {
            CHECK_FALSE(result);
            CHECK(LogCapture::text().find(c.logged) == 0);
        } else {
            REQUIRE(result);
            CHECK(LogCapture::text().empty());
            // Padding adds 1 to 16 bytes, a whole block when the size is already a multiple of 16.
            // 655360 bytes become 40961 blocks, 655392 bytes with the IV.
            CHECK(Decoded(*result).size() == 16 + (c.size / 16 + 1) * 16);
        }
    }
    LogCapture log;
    // Null data is refused even for size 0, and a null key as well, both without a log line.
    CHECK_FALSE(KVL_EncryptRaw(nullptr, 0, keyText.c_str()));
    CHECK_FALSE(KVL_EncryptRaw("x", 1, nullptr));
    CHECK(LogCapture::text().empty());
    // An empty answer is the IV and one block of padding: 44 characters.
    CHECK(KVL_EncryptRaw("", 0, keyText.c_str())->size() == 44);
    // A fresh IV each time.
    CHECK(*KVL_EncryptRaw("same", 4, keyText.c_str()) != *KVL_EncryptRaw("same", 4, keyText.c_str()));
}

TEST_CASE("the server's side, done by the openssl command line, reads the answers", "[prompt]") {
    Folder folder;
    // The server's own P-256 key.
    REQUIRE(Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + (folder / "server.pem")) == 0);
    REQUIRE(Run("openssl pkey -in " + (folder / "server.pem") + " -pubout -outform DER -out " +
                (folder / "server.der")) == 0);
    const std::vector<uint8_t> serverDer = ReadFile(folder / "server.der");
    REQUIRE(!serverDer.empty());

    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    REQUIRE(own);
    // Derive returns the secret as base64, the form in which KVL_EncryptRaw takes its key.
    const std::string secret = Derive(own, serverDer.data(), serverDer.size());
    REQUIRE(Decoded(secret).size() == 32);
    const std::vector<uint8_t> ownDer = exportPublicKeyDer(own);
    REQUIRE(!ownDer.empty());
    WriteFile(folder / "own.der", ownDer);
    REQUIRE(Run("openssl pkeyutl -derive -inkey " + (folder / "server.pem") + " -peerkey " + (folder / "own.der") +
                " -peerform DER -out " + (folder / "secret.bin")) == 0);
    // Both sides must agree on the raw ECDH value: pkeyutl applies no key derivation function
    // here, so Derive must not add one.
    CHECK(ReadFile(folder / "secret.bin") == Decoded(secret));

    const std::vector<uint8_t> key = Decoded(secret);
    // 15, 16 and 17 lie around the block edge, where the padding changes from one byte to a full
    // block and then to 15 bytes.
    for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(1000), size_t(655360)}) {
        INFO(size);
        std::vector<uint8_t> plain(size + 1);  // never a null pointer, even for no bytes
        plain.resize(size);
        // The values 7, 38, 69 and so on repeat after 256 bytes, so a lost block or two swapped
        // neighbours would show.
        for (size_t i = 0; i < size; ++i) plain[i] = uint8_t(i * 31 + 7);
        const auto answer = KVL_EncryptRaw(plain.data(), plain.size(), secret.c_str());
        REQUIRE(answer);
        const std::vector<uint8_t> bytes = Decoded(*answer);
        REQUIRE(bytes.size() == 16 + (size / 16 + 1) * 16);
        WriteFile(folder / "answer.bin", std::vector<uint8_t>(bytes.begin() + 16, bytes.end()));
        // Without this, a run that wrote nothing could leave the previous size's plain text to be
        // compared.
        std::remove((folder / "plain.bin").c_str());
        REQUIRE(Run("openssl enc -d -aes-256-cbc -K " + Hex(key.data(), 32) + " -iv " + Hex(bytes.data(), 16) +
                    " -in " + (folder / "answer.bin") + " -out " + (folder / "plain.bin")) == 0);
        CHECK(ReadFile(folder / "plain.bin") == plain);
    }
    EVP_PKEY_free(own);
}

TEST_CASE("key agreement failures give empty results with their messages", "[prompt]") {
    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    // The inner parentheses are needed: Catch can't take apart an expression with && in it.
    REQUIRE((own && other));
    const std::vector<uint8_t> p384 = exportPublicKeyDer(other);
    std::vector<uint8_t> cut = exportPublicKeyDer(own);
    // The DER header still announces the full length, so the decoder runs out of bytes.
    cut.resize(cut.size() - 5);
    std::vector<uint8_t> offCurve = exportPublicKeyDer(own);
    offCurve.back() ^= 1;  // the point is no longer on the curve
    const std::vector<uint8_t> garbage = B("not a key");
    struct Case {
        const char* what;
        const std::vector<uint8_t>* der;
        const char* logged;
    };
    // The P-384 key decodes properly and fails a step later, as a peer on another curve than the
    // P-256 key.
    const Case cases[] = {
        {"garbage", &garbage, "Error: Derive: Error decoding public key"},
        {"cut", &cut, "Error: Derive: Error decoding public key"},
        {"P-384", &p384, "Error: Derive: Failed to set ECC derive peer"},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        LogCapture log;
        CHECK(Derive(own, c.der->data(), c.der->size()).empty());
        CHECK(LogCapture::text().find(c.logged) == 0);
    }
    {
        LogCapture log;
        CHECK(Derive(own, offCurve.data(), offCurve.size()).empty());
        // Any message will do: the test leaves open whether decoding or setting the peer turns the
        // point down.
        CHECK(!LogCapture::text().empty());
        CHECK(Derive(own, nullptr, 10).empty());
    }
    CHECK(exportPublicKeyDer(nullptr).empty());
    EVP_PKEY_free(own);
    EVP_PKEY_free(other);
}

TEST_CASE("a prompt's password, sealed for the server, is opened by the openssl command line", "[prompt]") {
    Folder folder;
    REQUIRE(Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + (folder / "server.pem")) == 0);
    REQUIRE(Run("openssl pkey -in " + (folder / "server.pem") + " -pubout -outform DER -out " +
                (folder / "server.der")) == 0);
    const std::vector<uint8_t> serverDer = ReadFile(folder / "server.der");
    // Text 6 of the prompt: the server's key; the answer carries the prompt's own key instead.
    const PromptKeyPair keys(std::string(serverDer.begin(), serverDer.end()));
    REQUIRE(!keys.derivedKey().empty());
    const std::string own = keys.publicKeyDer();
    REQUIRE(!own.empty());
    WriteFile(folder / "own.der", std::vector<uint8_t>(own.begin(), own.end()));
    REQUIRE(Run("openssl pkeyutl -derive -inkey " + (folder / "server.pem") + " -peerkey " + (folder / "own.der") +
                " -peerform DER -out " + (folder / "secret.bin")) == 0);
    const std::vector<uint8_t> secret = ReadFile(folder / "secret.bin");
    REQUIRE(secret.size() == 32);
    const std::string sealed = keys.encrypt("p\xC3\xA4ss w0rd");
    const std::vector<uint8_t> bytes = Decoded(sealed);
    // The password is 10 bytes in UTF-8, so it fills one padded block: 16 for the IV and 16 of
    // ciphertext.
    REQUIRE(bytes.size() == 32);
    WriteFile(folder / "answer.bin", std::vector<uint8_t>(bytes.begin() + 16, bytes.end()));
    // Decrypts with the secret openssl derived, not with derivedKey(), so both sides must have
    // reached the same key.
    REQUIRE(Run("openssl enc -d -aes-256-cbc -K " + Hex(secret.data(), 32) + " -iv " + Hex(bytes.data(), 16) + " -in " +
                (folder / "answer.bin") + " -out " + (folder / "plain.bin")) == 0);
    CHECK(ReadFile(folder / "plain.bin") == B("p\xC3\xA4ss w0rd"));

    // Without a usable server key nothing is sealed: the password is sent empty.
    LogCapture log;
    const PromptKeyPair broken("not a key");
    CHECK(broken.derivedKey().empty());
    CHECK(broken.encrypt("secret").empty());
    // The prompt's own key pair doesn't depend on the server's key, so its public half is there
    // even when the agreement failed.
    CHECK(!broken.publicKeyDer().empty());
    CHECK(LogCapture::text().find("secret") == std::string::npos);
}
