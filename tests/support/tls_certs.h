// tls_certs.h - certificates made in a test with the OpenSSL API: a CA of
// the test's own, server certificates it signs or that sign themselves,
// valid over any window of days around now (also one that has ended).
// Keys are EC P-256, so that making them is quick.
#ifndef ZRTEST_TLS_CERTS_H
#define ZRTEST_TLS_CERTS_H

#include <string>

namespace zrtest {

// A key and its certificate, both PEM.
struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    explicit TestCa(const std::string &name = "zrtest CA");
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    const std::string &cert_pem() const { return cert_pem_; }

    // A server certificate for CN=localhost signed by this CA, valid from
    // `from_days` to `to_days` days from now (negative: in the past).
    TlsIdentity issue(long from_days = -1, long to_days = 365) const;

private:
    void *key_ = nullptr;  // EVP_PKEY
    void *cert_ = nullptr; // X509
    std::string cert_pem_;
};

// A server certificate for CN=localhost that signs itself.
TlsIdentity self_signed(long from_days = -1, long to_days = 365);

} // namespace zrtest

#endif // ZRTEST_TLS_CERTS_H
