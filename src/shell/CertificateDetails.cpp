/*
 * Turns an OpenSSL certificate into the plain strings that the dialogs show. DescribeCertificate
 * does the conversion for both users: the security-warning handler, which passes the fields on to
 * the installed dialog, and the query for the certificate of a running session. The signature
 * algorithm is the exception, as it comes from the TLS layer's last record and not from the
 * certificate itself.
 */
#include "shell/CertificateDetails.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <vector>

#include "foundation/network/ZelSocket.h"
#include "foundation/network/ZelTls.h"
#include "protocol/session/WQPSocketTransport.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

// The first entry of `nid` in the name, as UTF-8.
std::string NameEntry(const X509_NAME* name, int nid) {
    if (!name) return {};
    // Starting at -1 searches from the first entry; a negative result means the name has no such
    // entry.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the converted text and returns its length, negative on failure. It is
    // copied into the string and has to be released with OPENSSL_free.
    const int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length < 0 || !utf8) return {};
    std::string text(reinterpret_cast<const char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return text;
}

std::string SerialHex(X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = number ? BN_bn2hex(number) : nullptr;
    std::string text = hex ? hex : "";
    // Both releases accept null, so they also serve the paths where a conversion failed.
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

}  // namespace

CertificateFields DescribeCertificate(X509* certificate) {
    CertificateFields fields;
    if (!certificate) return fields;
    // Both names belong to the certificate: they are not freed here and are valid only as long as
    // it is.
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    fields.subjectCommonName = NameEntry(subject, NID_commonName);
    fields.subjectOrganisation = NameEntry(subject, NID_organizationName);
    fields.subjectUnit = NameEntry(subject, NID_organizationalUnitName);
    fields.serialNumber = SerialHex(certificate);
    fields.issuerCommonName = NameEntry(issuer, NID_commonName);
    fields.issuerOrganisation = NameEntry(issuer, NID_organizationName);
    fields.issuerUnit = NameEntry(issuer, NID_organizationalUnitName);
    fields.notBefore = Asn1TimeToString(X509_get0_notBefore(certificate));
    fields.notAfter = Asn1TimeToString(X509_get0_notAfter(certificate));
    const std::vector<uint8_t> digest = CertificateSha256(certificate);
    // Without a full digest the fingerprint stays empty and the algorithm becomes "Unknown" below.
    if (digest.size() >= 32) {
        static const char kHex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < 32; ++i) {
            if (i) fields.fingerprint += ':';
            // The high half of the byte comes first: 0x3F gives "3F".
            fields.fingerprint += kHex[digest[i] >> 4];
            fields.fingerprint += kHex[digest[i] & 15];
        }
        fields.signatureAlgorithm = TlsLastSignatureAlgorithm();
    }
    if (fields.signatureAlgorithm.empty()) fields.signatureAlgorithm = "Unknown";
    return fields;
}

void InstallCertificateWarning(CertificateWarningDialog dialog) {
    // A null dialog leaves the present handler in place.
    if (!dialog) return;
    // The handler keeps its own copy of the dialog pointer and returns the dialog's answer as the
    // decision on the certificate.
    SetSecurityWarningHandler([dialog](X509* certificate, const std::string& node) {
        return dialog(node, DescribeCertificate(certificate));
    });
}

bool SessionCertificateFields(ZelDispatcher* dispatcher, CertificateFields* fields) {
    // Each step gives null when the one before it did, so a missing dispatcher, socket, TLS
    // connection or certificate all end in the same false, with `*fields` untouched.
    ZelSocket* socket = dispatcher ? TransportSocket(dispatcher->sessionSocket) : nullptr;
    SSL* ssl = socket ? socket->tlsConnection() : nullptr;
    X509* certificate = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (!certificate) return false;
    *fields = DescribeCertificate(certificate);
    // SSL_get1_peer_certificate handed over a reference of its own, which is given back once the
    // fields are copied out.
    X509_free(certificate);
    return true;
}
