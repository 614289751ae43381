/*
 * Builds a small certificate chain in memory with OpenSSL and hands it over as Qt objects.
 * shared() makes a key and a self-signed CA, then a second key and a server certificate signed
 * with the first one. PEM text is the bridge between the two libraries, and the CA's PEM is also
 * written to a file. A failed step that goes through check() throws, which ends the setup.
 */
#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace
{

// Turns an OpenSSL free function into a stateless deleter type, so the smart pointers below stay
// the size of a plain pointer.
template<auto Free>
struct Deleter {
    template<typename T>
    void operator()(T *pointer) const
    {
        Free(pointer);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

KeyPtr makeKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    // Extension values such as "hash" and "keyid:always" are worked out from the subject and
    // issuer certificates given here.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

CertPtr makeCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, long serial)
{
    CertPtr certificate(X509_new());
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from an hour ago until seven days ahead, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME *name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509 *signer = issuer ? issuer : certificate.get();
    // With no issuer the signer is the certificate itself, so its subject name has to be filled in
    // before it is copied here.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    if (!issuer) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken over the public key set above. The server certificate's authority key
        // identifier is in turn copied from this extension, so the CA needs it.
        addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set before it.
    check(X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return certificate;
}

QByteArray toPem(X509 *certificate)
{
    std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data pointer refers to the BIO's own memory, so the bytes are copied before the BIO is
    // freed on return.
    return QByteArray(data, length);
}

QByteArray toPem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, length);
}

} // namespace

const TestCertificates &TestCertificates::shared()
{
    static QTemporaryDir folder;
    // Built on the first call, with the folder above already in place. If the lambda throws, the
    // static stays unset and the next call tries again.
    static const TestCertificates certificates = [] {
        const KeyPtr caKey = makeKey();
        const CertPtr ca = makeCertificate(caKey.get(), "Quorvinex Test CA", nullptr, nullptr, 1);
        const KeyPtr serverKey = makeKey();
        const CertPtr server = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);

        TestCertificates result;
        const QByteArray caPem = toPem(ca.get());
        result.caCertificate = QSslCertificate(caPem, QSsl::Pem);
        result.serverCertificate = QSslCertificate(toPem(server.get()), QSsl::Pem);
        result.serverKey = QSslKey(toPem(serverKey.get()), QSsl::Ec, QSsl::Pem);
        result.caFile = folder.filePath(QStringLiteral("test-ca.pem"));
        QFile file(result.caFile);
        check(file.open(QIODevice::WriteOnly) && file.write(caPem) == caPem.size(), "write CA file");
        return result;
    }();
    return certificates;
}
