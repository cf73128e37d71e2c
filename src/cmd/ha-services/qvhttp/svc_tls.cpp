/*
 * Runs a TLS client conversation over a socket that is already connected, with a time limit on the
 * handshake and on each read and write. A Session takes its SSL object from a context cached for
 * the process and makes the socket non-blocking; handshake must succeed before write or read will
 * work. Those three share one pattern: try the OpenSSL call, ask what it wants, wait in wait_ready
 * until the deadline, try again. Certificate questions are answered from what the handshake left
 * in the SSL object.
 */
#include "cvn_tls.h"

#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace cvn_tls {

namespace {

using Clock = std::chrono::steady_clock;

// The process's client context, rebuilt only when the CA choice changes.
struct Context {
    SSL_CTX *ctx = nullptr;
    bool verify = false;
    std::string ca_file;

    ~Context()
    {
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
    }
};

Context &context() // one per process: the probe runs one connection at a time
{
    static Context c;
    return c;
}

std::string openssl_error(const char *fallback)
{
    // Takes the oldest queued error, usually the root cause, then empties the queue so that the
    // rest is not blamed on a later call.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

SSL_CTX *client_context(bool verify, const std::string &ca_file, std::string *why)
{
    Context &c = context();
    if (c.ctx != nullptr && c.verify == verify && c.ca_file == ca_file)
        return c.ctx;
    // A live SSL object holds its own reference to its context, so dropping the cached one here
    // does not pull it from under an existing session.
    if (c.ctx != nullptr) {
        SSL_CTX_free(c.ctx);
        c.ctx = nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *why = openssl_error("cannot make a TLS context");
        return nullptr;
    }
    // The chain is checked after the handshake (SSL_get_verify_result), so
    // that an untrusted certificate is told apart from a failed handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A server that closes without close_notify ends the reply as a plain
    // server's end of stream does.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (verify) {
        int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                 : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
        if (ok != 1) {
            *why = openssl_error("cannot load the CA certificates");
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    // Cached only once fully set up: after a failure c.ctx stays null and the next session tries
    // again.
    c.ctx = ctx;
    c.verify = verify;
    c.ca_file = ca_file;
    return ctx;
}

// Waits until fd is ready for what OpenSSL wants, within the deadline.
bool wait_ready(int fd, int ssl_error, Clock::time_point deadline)
{
    // The direction comes from OpenSSL, not from the caller's operation: a TLS read may need the
    // socket writable, and a write may need it readable.
    short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    for (int round = 0; round < 100000; ++round) {
        // Recomputed each round, so interrupted polls do not extend the deadline. Fractions are
        // dropped: 0.6 ms left counts as 0 and ends the wait. The check below also keeps a
        // negative value from poll, which would wait forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // Also true for a hang-up or socket error; the retried SSL call then reports it.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Based on the steady clock, so setting the system time neither shortens nor stretches a wait.
Clock::time_point deadline_in(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

const char kTimedOut[] = "Connection timed out";

} // namespace

struct Session::Impl {
    int fd = -1;
    bool verify = false;
    SSL *ssl = nullptr;
    // True from a successful SSL_connect until close_notify; read and write refuse to run
    // otherwise.
    bool handshaken = false;
    std::string setup_error; // why there is no TLS connection to make

    // What one failed call left: the text for the caller.
    std::string failure(int ssl_error)
    {
        switch (ssl_error) {
        case SSL_ERROR_ZERO_RETURN:
            return "the connection was closed";
        case SSL_ERROR_SYSCALL: {
            // Saved first, because the OpenSSL error calls may change errno. The loops zero errno
            // before each SSL call, so 0 here means the system reported nothing.
            int err = errno;
            std::string e = openssl_error("");
            if (!e.empty())
                return e;
            return err != 0 ? strerror(err) : "the connection was closed";
        }
        default:
            return openssl_error("TLS protocol error");
        }
    }
};

Session::Session(int fd, bool verify, const std::string &ca_file) : impl_(std::make_unique<Impl>())
{
    impl_->fd = fd;
    impl_->verify = verify;
    SSL_CTX *ctx = client_context(verify, ca_file, &impl_->setup_error);
    if (ctx == nullptr)
        return;
    impl_->ssl = SSL_new(ctx);
    // A half-made object is freed and nulled, so a null ssl is the one sign of failed setup that
    // the other methods test. SSL_set_fd does not hand over ownership: SSL_free leaves fd open for
    // whoever connected it.
    if (impl_->ssl != nullptr && SSL_set_fd(impl_->ssl, fd) != 1) {
        SSL_free(impl_->ssl);
        impl_->ssl = nullptr;
    }
    if (impl_->ssl == nullptr)
        impl_->setup_error = openssl_error("cannot make a TLS connection");
    // Without O_NONBLOCK an SSL call could block inside the socket past the deadline instead of
    // returning WANT_READ or WANT_WRITE. The flag stays set on fd after the session ends.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Session::~Session()
{
    if (impl_->ssl != nullptr)
        SSL_free(impl_->ssl);
    ERR_clear_error();
}

void Session::close_notify()
{
    if (impl_->ssl == nullptr || !impl_->handshaken)
        return;
    // Cleared before the shutdown, so a second call does nothing and later reads and writes return
    // -1.
    impl_->handshaken = false;
    (void)SSL_shutdown(impl_->ssl); // one try: the close_notify is sent or not
    ERR_clear_error();
}

Handshake Session::handshake(int seconds, std::string *why)
{
    if (impl_->ssl == nullptr) {
        *why = impl_->setup_error;
        return Handshake::Failed;
    }
    // SSL_get_error also looks at the thread's error queue, so an old entry could make a mere
    // WANT_READ look like a failure.
    ERR_clear_error();
    Clock::time_point deadline = deadline_in(seconds);
    for (;;) {
        errno = 0;
        int rc = SSL_connect(impl_->ssl);
        if (rc == 1) {
            impl_->handshaken = true;
            return Handshake::Done;
        }
        int e = SSL_get_error(impl_->ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            *why = impl_->failure(e);
            return Handshake::Failed;
        }
        // The deadline is tested only after an attempt: with 0 seconds SSL_connect still runs once
        // before TimedOut is returned.
        if (!wait_ready(impl_->fd, e, deadline)) {
            *why = kTimedOut;
            return Handshake::TimedOut;
        }
    }
}

int Session::write(const char *data, int len, int seconds, std::string *why)
{
    if (impl_->ssl == nullptr || !impl_->handshaken || len <= 0) {
        *why = "no TLS connection";
        return -1;
    }
    ERR_clear_error();
    Clock::time_point deadline = deadline_in(seconds);
    for (;;) {
        errno = 0;
        // A retry must repeat the same data and len, as OpenSSL requires after WANT_READ or
        // WANT_WRITE. Partial writes are not enabled on the context, so a positive rc means all
        // len bytes were taken.
        int rc = SSL_write(impl_->ssl, data, len);
        if (rc > 0)
            return rc;
        int e = SSL_get_error(impl_->ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            *why = impl_->failure(e);
            return -1;
        }
        if (!wait_ready(impl_->fd, e, deadline)) {
            *why = kTimedOut;
            return -1;
        }
    }
}

int Session::read(char *buf, int size, int seconds, std::string *why)
{
    if (impl_->ssl == nullptr || !impl_->handshaken || size <= 0) {
        *why = "no TLS connection";
        return -1;
    }
    ERR_clear_error();
    Clock::time_point deadline = deadline_in(seconds);
    for (;;) {
        errno = 0;
        int rc = SSL_read(impl_->ssl, buf, size);
        if (rc > 0)
            return rc;
        int e = SSL_get_error(impl_->ssl, rc);
        // The server's close_notify is reported as 0, the end of stream; the context option for
        // unexpected EOF brings a bare close here too.
        if (e == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            *why = impl_->failure(e);
            return -1;
        }
        if (!wait_ready(impl_->fd, e, deadline)) {
            *why = kTimedOut;
            return -1;
        }
    }
}

bool Session::trusted(std::string *why) const
{
    // Must come before the verify result, which OpenSSL also gives as X509_V_OK when no
    // certificate was presented.
    if (impl_->ssl == nullptr || SSL_get0_peer_certificate(impl_->ssl) == nullptr) {
        *why = "the server sent no certificate";
        return false;
    }
    // Meaningful only for a session built with verify, since otherwise no CA certificates were
    // loaded to check the chain against.
    long rc = SSL_get_verify_result(impl_->ssl);
    if (rc == X509_V_OK)
        return true;
    *why = X509_verify_cert_error_string(rc);
    return false;
}

bool Session::not_after(std::time_t *when) const
{
    // A borrowed pointer that belongs to the SSL object, so it is not freed here.
    X509 *cert = impl_->ssl != nullptr ? SSL_get0_peer_certificate(impl_->ssl) : nullptr;
    if (cert == nullptr)
        return false;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // Yields broken-down UTC, hence timegm below: mktime would shift the expiry by the local zone.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1)
        return false;
    *when = timegm(&tm);
    return true;
}

} // namespace cvn_tls
