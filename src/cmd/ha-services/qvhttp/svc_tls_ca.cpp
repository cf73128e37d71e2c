// The check of a CA file named for the probe's TLS verification, made by
// VALIDATE and START. The crypto library is loaded only when a CA file is
// named, so that the programs that check the properties start without it
// (loading it costs about a millisecond); the probe links it as usual.
#include "cvn_tls.h"

#include <dlfcn.h>

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvn_tls {

namespace {

#define CVN_TLS_TEXT(x) #x
#define CVN_TLS_SONAME(v) "libcrypto.so." CVN_TLS_TEXT(v)

struct Crypto {
    decltype(&PEM_read_X509) read_cert = nullptr;
    decltype(&X509_free) free_cert = nullptr;
    decltype(&ERR_clear_error) clear_errors = nullptr;
    std::string failure; // why it could not be loaded
};

const Crypto &crypto()
{
    static const Crypto c = [] {
        Crypto out;
        void *h = dlopen(CVN_TLS_SONAME(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr) {
            out.read_cert = reinterpret_cast<decltype(out.read_cert)>(dlsym(h, "PEM_read_X509"));
            out.free_cert = reinterpret_cast<decltype(out.free_cert)>(dlsym(h, "X509_free"));
            out.clear_errors = reinterpret_cast<decltype(out.clear_errors)>(dlsym(h, "ERR_clear_error"));
        }
        if (out.read_cert == nullptr || out.free_cert == nullptr || out.clear_errors == nullptr) {
            const char *e = dlerror();
            out.failure = std::string("the crypto library cannot be loaded: ") + (e != nullptr ? e : "unknown error");
        }
        return out;
    }();
    return c;
}

} // namespace

bool ca_file_usable(const std::string &path, std::string *why)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        *why = strerror(errno);
        return false;
    }
    const Crypto &c = crypto();
    if (!c.failure.empty()) {
        fclose(f);
        *why = c.failure;
        return false;
    }
    X509 *cert = c.read_cert(f, nullptr, nullptr, nullptr);
    fclose(f);
    c.clear_errors();
    if (cert == nullptr) {
        *why = "it holds no PEM certificate";
        return false;
    }
    c.free_cert(cert);
    return true;
}

} // namespace cvn_tls
