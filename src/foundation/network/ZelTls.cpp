/*
 * Keeps the TLS client context of the process and decides whether a server's certificate is
 * acceptable. InitTlsContext builds the context and stores the pin; a connection then gets its
 * host through TlsSetExpectedHost before the handshake, and TlsCheckPeer judges the certificate
 * after it. That decision first tries the pin, the learned root or the trust store, and then the
 * fallback, which asks the user through the socket's callback and remembers a yes by the
 * certificate's digest. A pin match can also teach the process the service's root, which changes
 * what later connections offer and accept. The rest formats certificates and ciphers for display.
 */
#include "foundation/network/ZelTls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/network/NetPlatform.h"
#include "foundation/network/ZelSocket.h"
#include "foundation/util/CpuFeatures.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"

const char kTlsServiceRootName[] = "KvlMgrRoot";
// ALPN wire format: each name follows its own length byte, so 1 + 3 + 1 + 5 gives the 10 bytes.
const unsigned char kTlsAlpnList[10] = {3, 'K', 'V', 'L', 5, 'K', 'V', 'L', 'a', 'r'};

namespace {

bool g_initialised = false;
bool g_ready = false;
SSL_CTX* g_ctx = nullptr;
std::vector<uint8_t> g_pin;
int32_t g_pinLength = 0;
X509* g_root = nullptr;
TlsFallbackFn g_fallback = nullptr;
int g_socketIndex = -1;
// Not recursive: CertificateSha256 and TlsSocketIndex lock it themselves, so neither may be called
// while it is held.
std::mutex g_stateLock;
std::string g_lastSigAlg;
int g_lastDigestAlg = 0;
std::function<bool(X509*, const std::string&)> g_warningHandler;
std::set<std::vector<uint8_t>> g_userAccepted;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Checks nothing itself; callers run allDigits over the range first.
int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool allDigits(const char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// The learned root: the first self-signed certificate of the chain with the service's root name.
void learnRoot(SSL* ssl) {
    // Learning happens once, and only on TLS 1.3 or later; a root already held is never replaced
    // here.
    if (g_root || SSL_version(ssl) < TLS1_3_VERSION) return;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (!chain) return;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        EVP_PKEY* key = X509_get0_pubkey(c);
        // A certificate that verifies with its own public key is self-signed; the others are
        // passed over.
        if (!key || X509_verify(c, key) != 1) continue;
        char cn[20] = {0};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn) < 0) continue;
        if (strcmp(cn, kTlsServiceRootName) != 0) continue;
        // The chain belongs to the connection, so an extra reference keeps the root alive after
        // that connection is freed.
        X509_up_ref(c);
        g_root = c;
        // Set on the context, so it reaches connections created from now on; the current one keeps
        // its settings.
        SSL_CTX_set_alpn_protos(g_ctx, kTlsAlpnList, sizeof kTlsAlpnList);
        LogPrint(LOG_INFO, "Learned the service root certificate\n");
        return;
    }
}

}  // namespace

bool TlsCpuHasAes() { return (GetCpuFeatures() & CPU_AES) != 0; }

int32_t TlsParsePin(const char* text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (!text || !*text) return 0;
    size_t len = strlen(text);
    // Two hex digits make one byte, so an odd length is refused: "a1b2" gives the two bytes A1 and
    // B2, while "a1b" returns -1 with bytes left empty.
    if ((len & 1) || len > 32767) return -1;
    for (size_t i = 0; i < len; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        bytes->push_back(static_cast<uint8_t>(strtol(pair, nullptr, 16)));
    }
    return static_cast<int32_t>(len / 2);
}

void InitTlsContext(const char* pin) {
    std::lock_guard<std::mutex> g(g_stateLock);
    g_initialised = true;
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (settings) OPENSSL_INIT_set_config_appname(settings, "orvanekolvix");
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, settings);
    if (settings) OPENSSL_INIT_free(settings);

    unsigned char seed[512];
    if (NetSystemRandom(seed, sizeof seed)) {
        RAND_seed(seed, sizeof seed);
        // Wipes the stack copy once OpenSSL has mixed it in; a plain memset could be optimised
        // away.
        OPENSSL_cleanse(seed, sizeof seed);
        const SSL_METHOD* method = TLS_client_method();
        if (!method) {
            g_ready = false;
            throw new LibraryException(3, "", "ZelSocket", 386, 178);
        }
        // Drops only this reference; connections already made from the old context hold their own
        // and go on working.
        if (g_ctx) SSL_CTX_free(g_ctx);
        g_ctx = SSL_CTX_new(method);
        if (!g_ctx) {
            g_ready = false;
            throw new LibraryException(3, "", "ZelSocket", 388, 179);
        }
        SSL_CTX_set_min_proto_version(g_ctx, TLS1_2_VERSION);
        int ok;
        // With AES instructions the TLS 1.3 suites keep OpenSSL's default order. Without them
        // ChaCha20 goes first, since AES in software is slow. TLS 1.3 suites and the older cipher
        // list are set by separate calls, hence two in the other branch.
        if (TlsCpuHasAes()) {
            ok = SSL_CTX_set_cipher_list(g_ctx, "HIGH:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-ECDSA-AES128-GCM-SHA256");
        } else {
            SSL_CTX_set_ciphersuites(g_ctx,
                                     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
            ok = SSL_CTX_set_cipher_list(g_ctx, "CHACHA20:AES128:AES256:!AESCCM:!SHA1:!aNULL");
        }
        if (!ok) SSL_CTX_set_cipher_list(g_ctx, "ALL:!COMPLEMENTOFDEFAULT:!eNULL");
        SSL_CTX_set_options(g_ctx, SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                                       SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_TLSEXT_PADDING);
        // The chain is checked against the system's trust store when no pin is given; the
        // decision itself is made after the handshake (TlsCheckPeer).
        SSL_CTX_set_default_verify_paths(g_ctx);
        // A bad chain does not stop the handshake in this mode, but its result is still recorded,
        // and TlsAutoAccept reads it later through SSL_get_verify_result.
        SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr);
    } else if (g_ctx) {
        // No seed, no context: a later start of TLS fails (detail 167).
        SSL_CTX_free(g_ctx);
        g_ctx = nullptr;
    }
    // A root learned earlier stays for the process: a new context offers its ALPN list too.
    if (g_ctx && g_root) SSL_CTX_set_alpn_protos(g_ctx, kTlsAlpnList, sizeof kTlsAlpnList);
    g_pinLength = TlsParsePin(pin, &g_pin);
    g_fallback = TlsAskUser;
    g_ready = true;
}

void ShutdownTlsContext() {
    std::lock_guard<std::mutex> g(g_stateLock);
    if (g_ctx) SSL_CTX_free(g_ctx);
    g_ctx = nullptr;
    // Forgetting the root also ends acceptance by its signature, until a later pin match learns it
    // again.
    if (g_root) X509_free(g_root);
    g_root = nullptr;
    g_pin.clear();
    g_pinLength = 0;
    g_ready = false;
    g_initialised = false;
    g_userAccepted.clear();
}

bool TlsReady() { return g_initialised && g_ready; }
SSL_CTX* TlsContext() { return g_ctx; }
int32_t TlsPinLength() { return g_pinLength; }
const std::vector<uint8_t>& TlsPinBytes() { return g_pin; }
X509* TlsRememberedRoot() { return g_root; }
void TlsSetFallback(TlsFallbackFn fn) { g_fallback = fn; }

int TlsSocketIndex() {
    std::lock_guard<std::mutex> g(g_stateLock);
    // The slot is allocated on first use and shared by all connections; storing and fetching the
    // socket must both go through this index.
    if (g_socketIndex < 0) g_socketIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return g_socketIndex;
}

void TlsSetExpectedHost(SSL* ssl, const std::string& host) {
    std::string h = host;
    // IPv6 literals arrive in URL form; "[::1]" becomes "::1", which inet_pton can parse. An
    // address is then matched against the certificate's IP entries, any other text against its DNS
    // names. This has to run before the handshake, because the chain is verified during it.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    unsigned char buf[16];
    if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str());
    else
        SSL_set1_host(ssl, h.c_str());
}

// Decides without any prompt. With a pin set the system's trust store is not consulted, and
// certificates the user accepted earlier are not looked up here; a caller that wants those asks
// TlsUserAccepted.
bool TlsAutoAccept(SSL* ssl, const std::string& host, bool learn) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return false;
    if (g_pinLength == 0) {
        // No pin: the chain must lead to a trusted root and name the host.
        return SSL_get_verify_result(ssl) == X509_V_OK;
    }
    // An invalid pin (-1) or one of another length refuses every server instead of falling back to
    // the trust store.
    if (g_pinLength != 32 || g_pin.size() != 32) return false;
    std::vector<uint8_t> digest = CertificateSha256(cert);
    if (digest.size() != 33) return false;
    // The digest vector holds 33 bytes, the last a zero, so only the first 32 are compared.
    if (memcmp(digest.data(), g_pin.data(), 32) == 0) {
        if (learn) learnRoot(ssl);
        return true;
    }
    // Accepts a certificate signed directly by the learned root's key, so a server certificate
    // that no longer matches the pin can still pass; intermediates are not followed.
    if (g_root) {
        EVP_PKEY* key = X509_get0_pubkey(g_root);
        if (key && X509_verify(cert, key) == 1) return true;
    }
    return false;
}

// Runs the silent checks with learning on, then hands the certificate and the ZelSocket stored on
// the connection to the fallback. The certificate is borrowed from the connection and must not be
// freed.
bool TlsCheckPeer(SSL* ssl, const std::string& host) {
    if (TlsAutoAccept(ssl, host, true)) return true;
    X509* cert = SSL_get0_peer_certificate(ssl);
    auto* socket = static_cast<ZelSocket*>(SSL_get_ex_data(ssl, TlsSocketIndex()));
    if (!g_fallback) return false;
    return g_fallback(cert, socket);
}

bool TlsAskUser(X509* cert, ZelSocket* socket) {
    // A certificate nobody vouched for is never accepted silently: without a socket or a
    // security callback the answer is no.
    if (!socket || !socket->securityCallback) return false;
    std::string host = socket->destination.toString(true);
    // A refusal by the callback throws, whereas having nobody to ask only returns false, so
    // callers must handle both.
    if (!cert || !socket->securityCallback(cert, host))
        throw new LibraryException(3, host.c_str(), "ZelSocket", 362, kTlsCertificateRefused);
    // Computed before taking the lock, which CertificateSha256 takes itself; the other order would
    // deadlock.
    std::vector<uint8_t> digest = CertificateSha256(cert);
    std::lock_guard<std::mutex> g(g_stateLock);
    if (!digest.empty()) g_userAccepted.insert(digest);
    return true;
}

bool TlsUserAccepted(X509* cert) {
    std::vector<uint8_t> digest = CertificateSha256(cert);
    std::lock_guard<std::mutex> g(g_stateLock);
    return !digest.empty() && g_userAccepted.count(digest) > 0;
}

void SetSecurityWarningHandler(std::function<bool(X509*, const std::string&)> handler) {
    std::lock_guard<std::mutex> g(g_stateLock);
    g_warningHandler = std::move(handler);
}

bool ShowSecurityWarning(X509* cert, const std::string& host) {
    std::function<bool(X509*, const std::string&)> handler;
    {
        std::lock_guard<std::mutex> g(g_stateLock);
        // The handler is copied and called outside the lock, because it may wait long for an
        // answer and may call functions here that lock, such as TlsLastSignatureAlgorithm.
        handler = g_warningHandler;
    }
    LogPrint(LOG_WARN, "The certificate of %s is not trusted\n", host.c_str());
    return handler ? handler(cert, host) : false;
}

// Besides returning the digest, each successful call overwrites the recorded signature and digest
// algorithms, so those describe the certificate hashed last, whichever thread did it.
std::vector<uint8_t> CertificateSha256(X509* cert) {
    std::vector<uint8_t> out;
    if (!cert) return out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, EVP_sha256(), md, &len) || len != 32) return out;
    out.assign(md, md + 32);
    out.push_back(0);
    int sigNid = X509_get_signature_nid(cert);
    int digestNid = 0, keyNid = 0;
    OBJ_find_sigid_algs(sigNid, &digestNid, &keyNid);
    std::lock_guard<std::mutex> g(g_stateLock);
    const char* ln = OBJ_nid2ln(sigNid);
    g_lastSigAlg = ln ? ln : "";
    g_lastDigestAlg = digestNid;
    return out;
}

std::string TlsLastSignatureAlgorithm() {
    std::lock_guard<std::mutex> g(g_stateLock);
    return g_lastSigAlg;
}

int TlsLastDigestAlgorithm() { return g_lastDigestAlg; }

// Reads the digits by position, without a calendar conversion. The UTCTime "240305142530Z" gives
// year 24, so 2024, then month 03, and ends as "Mar  5 14:25:30 2024 GMT", the day padded to two
// columns.
std::string Asn1TimeToString(const ASN1_TIME* time) {
    if (!time) return std::string();
    const char* v = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    int len = ASN1_STRING_length(time);
    if (!v || len < 0) return std::string();
    int year, pos;
    if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
        if (len < 10 || !allDigits(v, 10)) return std::string();
        year = twoDigits(v);
        // Two-digit years pivot at 50: 49 means 2049 and 50 means 1950.
        year += year < 50 ? 2000 : 1900;
        pos = 2;
    } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
        if (len < 12 || !allDigits(v, 12)) return std::string();
        year = twoDigits(v) * 100 + twoDigits(v + 2);
        pos = 4;
    } else {
        return std::string();
    }
    int month = twoDigits(v + pos);
    // The month indexes kMonths, so it must be 1 to 12 before it is used.
    if (month < 1 || month > 12) return std::string();
    int day = twoDigits(v + pos + 2);
    int hour = twoDigits(v + pos + 4);
    int minute = twoDigits(v + pos + 6);
    int second = 0;
    // Seconds are optional; without two digits in that place they stay 0.
    if (len >= pos + 10 && allDigits(v + pos + 8, 2)) second = twoDigits(v + pos + 8);
    bool gmt = v[len - 1] == 'Z';
    char buf[64];
    snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %d%s", kMonths[month - 1], day, hour, minute, second, year,
             gmt ? " GMT" : "");
    return buf;
}

std::string TlsCipherLine(SSL* ssl) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    int group = static_cast<int>(SSL_get_negotiated_group(ssl));
    const char* groupName = group ? OBJ_nid2ln(group) : nullptr;
    const char* keyType = nullptr;
    X509* own = SSL_get_certificate(ssl);
    EVP_PKEY* key = own ? X509_get0_pubkey(own) : nullptr;
    // Without a certificate of our own, the usual case for a client, the key type comes from the
    // server's.
    if (!key) {
        X509* peer = SSL_get0_peer_certificate(ssl);
        key = peer ? X509_get0_pubkey(peer) : nullptr;
    }
    if (key) keyType = EVP_PKEY_get0_type_name(key);
    char buf[256];
    snprintf(buf, sizeof buf, "%-30s %-7s Kx=%-8s Au=%s\n", cipher ? SSL_CIPHER_get_name(cipher) : "unknown",
             cipher ? SSL_CIPHER_get_version(cipher) : "unknown", groupName ? groupName : "unknown",
             keyType ? keyType : "unknown");
    return buf;
}
