// The certificate dialog's fields, compared with what the openssl command line prints of the same
// certificates.
#include <catch2/catch.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "shell/CertificateDetails.h"

namespace {

// Owns a scratch directory for one test case and deletes it with its contents on destruction. It
// must not be copied, since the first copy to go would remove the files the other still names.
struct Folder {
    std::string path;
    Folder() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char dir[] = "/tmp/kvlc-cert-XXXXXX";
        path = mkdtemp(dir) ? dir : "/tmp";
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const char* name) const { return path + "/" + name; }
};

// Returns the status from std::system, which is 0 when the command succeeded; callers compare it
// with 0. Output is discarded to keep the test log short.
int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The line of `openssl x509 -noout <option>` after its "name=".
std::string OpensslField(const std::string& pem, const char* option) {
    // The option goes into the shell command unquoted, so it may hold several words, as
    // "-fingerprint -sha256" does.
    FILE* pipe = popen(("openssl x509 -noout " + std::string(option) + " -in " + pem).c_str(), "r");
    REQUIRE(pipe);
    std::array<char, 4096> buffer{};
    std::string out;
    while (fgets(buffer.data(), int(buffer.size()), pipe)) out += buffer.data();
    pclose(pipe);
    // Only the first equals sign separates name and value, so later ones stay in the value:
    // "serial=0A1B2C3D4E" gives "0A1B2C3D4E". Output without one is returned whole, less its
    // trailing newlines and spaces.
    const size_t equals = out.find('=');
    std::string value = equals == std::string::npos ? out : out.substr(equals + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

// The "Signature Algorithm:" of `openssl x509 -text`.
std::string OpensslSignatureAlgorithm(const std::string& pem) {
    FILE* pipe = popen(("openssl x509 -noout -text -in " + pem).c_str(), "r");
    REQUIRE(pipe);
    std::array<char, 4096> buffer{};
    std::string name;
    // Reads to the end even after the name is found, so openssl can finish writing before pclose
    // waits for it.
    while (fgets(buffer.data(), int(buffer.size()), pipe)) {
        std::string line = buffer.data();
        const size_t at = line.find("Signature Algorithm: ");
        // The text form prints this label twice, once in the signed part and once before the
        // signature; the empty check keeps the first. The 21 below is the label's length with its
        // trailing space.
        if (name.empty() && at != std::string::npos) {
            name = line.substr(at + 21);
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        }
    }
    pclose(pipe);
    return name;
}

// Never returns null, since a failed REQUIRE ends the test case. The caller owns the certificate
// and must release it with X509_free.
X509* Load(const std::string& pem) {
    FILE* file = fopen(pem.c_str(), "r");
    REQUIRE(file);
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    REQUIRE(certificate);
    return certificate;
}

}  // namespace

TEST_CASE("certificate fields as the openssl command line reads them", "[certificate]") {
    // Declared before everything that uses its files, and its destructor also runs when a REQUIRE
    // throws.
    Folder folder;
    const std::string ca = folder / "ca.pem", caKey = folder / "ca.key", key = folder / "node.key",
                      request = folder / "node.csr", node = folder / "node.pem", bare = folder / "bare.pem";
    REQUIRE(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Test Root/O=Root Org/OU=Root Unit' "
                "-keyout " +
                caKey + " -out " + ca) == 0);
    // The organisation holds a two-byte and a three-byte UTF-8 character; -utf8 stops openssl from
    // reading those bytes as Latin-1.
    REQUIRE(Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 "
                "-subj '/CN=node.example/O=\xC3\x96rg \xE6\x97\xA5/OU=Unit 7' -keyout " +
                key + " -out " + request) == 0);
    // The root's RSA key signs this elliptic-curve certificate, so its signature algorithm names
    // RSA. The fixed serial starts with a zero digit, which must survive formatting.
    REQUIRE(Run("openssl x509 -req -in " + request + " -CA " + ca + " -CAkey " + caKey +
                " -set_serial 0x0A1B2C3D4E -days 10 -sha384 -out " + node) == 0);
    // Only a common name, self-signed.
    REQUIRE(Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=bare' "
                "-keyout " +
                (folder / "bare.key") + " -out " + bare) == 0);

    struct Expected {
        std::string pem;
        // An empty string stands for a name part the certificate lacks.
        const char *cn, *o, *ou, *issuerCn, *issuerO, *issuerOu;
    };
    const Expected cases[] = {
        {node, "node.example", "\xC3\x96rg \xE6\x97\xA5", "Unit 7", "Test Root", "Root Org", "Root Unit"},
        {bare, "bare", "", "", "bare", "", ""},
    };
    for (const Expected& c : cases) {
        INFO(c.pem);
        X509* certificate = Load(c.pem);
        const CertificateFields f = DescribeCertificate(certificate);
        CHECK(f.subjectCommonName == c.cn);
        CHECK(f.subjectOrganisation == c.o);
        CHECK(f.subjectUnit == c.ou);
        CHECK(f.issuerCommonName == c.issuerCn);
        CHECK(f.issuerOrganisation == c.issuerO);
        CHECK(f.issuerUnit == c.issuerOu);
        // Serial, dates and fingerprint are compared with openssl's own output, as most of them
        // change with each run.
        CHECK(f.serialNumber == OpensslField(c.pem, "-serial"));
        CHECK(f.notBefore == OpensslField(c.pem, "-startdate"));
        CHECK(f.notAfter == OpensslField(c.pem, "-enddate"));
        CHECK(f.fingerprint == OpensslField(c.pem, "-fingerprint -sha256"));
        CHECK(f.signatureAlgorithm == OpensslSignatureAlgorithm(c.pem));
        X509_free(certificate);
    }
    X509* signedByRoot = Load(node);
    // Literal values here also catch the case where the helper and the tested function are wrong
    // in the same way, for example both empty.
    CHECK(DescribeCertificate(signedByRoot).serialNumber == "0A1B2C3D4E");
    CHECK(DescribeCertificate(signedByRoot).signatureAlgorithm == "sha384WithRSAEncryption");
    X509_free(signedByRoot);

    // A null certificate is accepted and yields empty fields.
    const CertificateFields none = DescribeCertificate(nullptr);
    for (const std::string* field :
         {&none.subjectCommonName, &none.serialNumber, &none.notAfter, &none.fingerprint, &none.signatureAlgorithm})
        CHECK(field->empty());
}
