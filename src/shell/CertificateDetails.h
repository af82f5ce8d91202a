// What the certificate dialogs show of a server certificate. Portable (OpenSSL); stateless apart
// from the TLS layer's record of the last signature algorithm; callable from any thread.
#pragma once

#include <string>

typedef struct x509_st X509;

// The fields of the details dialog; a field the certificate lacks is empty.
struct CertificateFields {
    std::string subjectCommonName, subjectOrganisation, subjectUnit;
    std::string serialNumber;  // upper-case hexadecimal, no separators
    std::string issuerCommonName, issuerOrganisation, issuerUnit;
    std::string notBefore, notAfter;  // "Mon dd hh:mm:ss yyyy GMT"
    std::string fingerprint;          // SHA-256, 32 upper-case pairs joined by ":"
    std::string signatureAlgorithm;   // "Unknown" when none is known
};

// All fields empty for a null certificate.
CertificateFields DescribeCertificate(X509* certificate);

// The peer certificate of the dispatcher's session connection: false when it does not run over
// TLS (or has no certificate).
class ZelDispatcher;
bool SessionCertificateFields(ZelDispatcher* dispatcher, CertificateFields* fields);

// The security warning's dialog: shown with the node name and the certificate's fields; true
// only when the user accepted the certificate. Set by the Win32 side.
typedef bool (*CertificateWarningDialog)(const std::string& node, const CertificateFields& fields);
// Makes `dialog` the TLS layer's security-warning handler (after the launch's TLS set-up).
void InstallCertificateWarning(CertificateWarningDialog dialog);
