// The process-wide TLS client context, the certificate decision and certificate formatting.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ZelSocket;

// Common name of the service's own root certificate, shared with the proxy manager.
extern const char kTlsServiceRootName[];
// The ALPN list offered once the service's root is known: "KVL", "KVLar".
extern const unsigned char kTlsAlpnList[10];

// Sets up OpenSSL and the client context and parses the pin (hex SHA-256 of the server's
// certificate, or null). A root learned earlier is kept. Throws code 3 (178, 179) when no context
// can be made.
void InitTlsContext(const char* pin);
// Releases the context, the pin and the remembered root (process exit).
void ShutdownTlsContext();
bool TlsReady();
SSL_CTX* TlsContext();
// Pin state: 0 none, -1 invalid text, else the number of bytes.
int32_t TlsPinLength();
const std::vector<uint8_t>& TlsPinBytes();
// The remembered service root (null until learned).
X509* TlsRememberedRoot();

// The certificate decision after a successful handshake. host is the name the connection was
// made to (checked against the certificate when no pin is given).
bool TlsCheckPeer(SSL* ssl, const std::string& host);
// The decision without asking anybody: pin match, a certificate signed by the learned root,
// or (without a pin) a chain the system's trust store and the host name accept, or a certificate
// the user accepted earlier in this process.
bool TlsAutoAccept(SSL* ssl, const std::string& host, bool learnRoot);
// Binds the host name the chain must match to a connection (IP literal or DNS name).
void TlsSetExpectedHost(SSL* ssl, const std::string& host);

// The detail of code 3 when the security callback refused the server's certificate.
constexpr int32_t kTlsCertificateRefused = 169;
// Fallback decision: asks the socket's security callback; throws code 3 (169) on refusal.
bool TlsAskUser(X509* cert, ZelSocket* socket);
typedef bool (*TlsFallbackFn)(X509* cert, ZelSocket* socket);
void TlsSetFallback(TlsFallbackFn fn);

// The default security callback: shows the security warning through the handler the shell
// installs; refuses when none is installed or the user does not accept.
bool ShowSecurityWarning(X509* cert, const std::string& host);
void SetSecurityWarningHandler(std::function<bool(X509*, const std::string&)> handler);

// True when the user accepted this certificate earlier in the process (through TlsAskUser).
bool TlsUserAccepted(X509* cert);

// Application-data slot under which each connection carries its ZelSocket.
int TlsSocketIndex();

// SHA-256 of the certificate followed by a zero byte (33 bytes); empty when it fails. Records
// the signature and digest algorithm names for the certificate dialog.
std::vector<uint8_t> CertificateSha256(X509* cert);
std::string TlsLastSignatureAlgorithm();
int TlsLastDigestAlgorithm();
// "Mon dd hh:mm:ss yyyy[ GMT]" of a certificate time; empty for a malformed one.
std::string Asn1TimeToString(const ASN1_TIME* time);
// "%-30s %-7s Kx=%-8s Au=%s\n" of the negotiated cipher.
std::string TlsCipherLine(SSL* ssl);
// Parses a pin text into bytes; returns the pin length (0, -1 or bytes).
int32_t TlsParsePin(const char* text, std::vector<uint8_t>* bytes);
// True when the processor has AES instructions (selects the cipher lists).
bool TlsCpuHasAes();
