/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. A fresh P-256
 * key goes through make_cert, which fills in the fields, adds the extensions and signs last;
 * pem_of then copies the result into strings. TestCa holds its key and certificate until it is
 * destroyed, because issue signs with them, while self_signed uses one key as both subject and
 * signer. Serial numbers come from a single counter in make_cert. Failures of key making,
 * extensions and signing surface as std::runtime_error.
 */
#include "tls_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace zrtest {

namespace {

constexpr long kSecondsPerDay = 86400;

EVP_PKEY *new_key()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr)
        throw std::runtime_error("cannot make an EC key");
    return key;
}

std::string pem_of(X509 *cert)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char *data = nullptr;
    // data points into the BIO's own buffer and has no terminating null, so the text is copied by
    // length before BIO_free releases it.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

std::string pem_of(EVP_PKEY *key)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        throw std::runtime_error("cannot make a certificate extension");
    // The certificate takes a copy (-1 appends it), so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named cn, signed by issuer_key (issuer: its
// certificate, or nullptr when it signs itself).
X509 *make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, long from_days, long to_days,
                bool ca)
{
    static long serial = 1;
    X509 *cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Offsets are seconds from now: from_days -1 gives -86400, a start one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), from_days * kSecondsPerDay);
    X509_gmtime_adj(X509_getm_notAfter(cert), to_days * kSecondsPerDay);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // A self-signed certificate copies its own name here, so the CN entry must already be in
    // place.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer != nullptr ? issuer : cert;
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "CA:FALSE");
        add_ext(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come first.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    // The signature covers all fields and extensions set above; anything changed after this would
    // invalidate it.
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
        X509_free(cert);
        throw std::runtime_error("cannot sign a certificate");
    }
    return cert;
}

} // namespace

TestCa::TestCa(const std::string &name)
{
    EVP_PKEY *key = new_key();
    X509 *cert = make_cert(key, name.c_str(), nullptr, key, -1, 3650, true);
    key_ = key;
    cert_ = cert;
    cert_pem_ = pem_of(cert);
}

TestCa::~TestCa()
{
    X509_free(static_cast<X509 *>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key_));
}

TlsIdentity TestCa::issue(long from_days, long to_days) const
{
    EVP_PKEY *key = new_key();
    X509 *cert = make_cert(key, "localhost", static_cast<X509 *>(cert_), static_cast<EVP_PKEY *>(key_), from_days,
                           to_days, false);
    TlsIdentity id{pem_of(cert), pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

TlsIdentity self_signed(long from_days, long to_days)
{
    EVP_PKEY *key = new_key();
    X509 *cert = make_cert(key, "localhost", nullptr, key, from_days, to_days, false);
    TlsIdentity id{pem_of(cert), pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

} // namespace zrtest
