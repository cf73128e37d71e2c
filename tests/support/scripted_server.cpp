/*
 * Runs a scripted TCP or TLS server on its own thread, plus two helpers for ports that refuse or
 * stall. The constructor prepares the TLS context, listener and stop pipe before it starts the
 * thread; run then accepts one connection at a time and hands it to serve, which reads, answers,
 * hangs and closes as the script says. Blocking waits go through poll with the stop pipe beside
 * them, so one byte from the destructor ends them. The test's thread and the server's share the
 * received bytes and the counters under one mutex, and a condition variable announces finished
 * connections.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zrtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Less than a millisecond
// left also gives 0.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int loopback_listener(int backlog, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it took.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// The server's TLS context from PEM texts; nullptr without them.
SSL_CTX *server_context(const ServerScript &script)
{
    if (script.tls_cert_pem.empty() || script.tls_key_pem.empty())
        return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    BIO *cb = BIO_new_mem_buf(script.tls_cert_pem.data(), static_cast<int>(script.tls_cert_pem.size()));
    BIO *kb = BIO_new_mem_buf(script.tls_key_pem.data(), static_cast<int>(script.tls_key_pem.size()));
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    bool ok = ctx != nullptr && cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references to the certificate and key, so these can go whether or
    // not the setup worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot make the test server's TLS context");
    }
    // A peer that closes without a close_notify then counts as a normal end of stream, which
    // tls_call reports as 0, not as an error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

} // namespace

// The state behind ScriptedServer. mu guards received, done and handshakes, which both threads
// use. The script, descriptors, port and tls are set before the thread starts and stay unchanged
// while it runs, so they are read without the lock; ssl belongs to the serving thread alone.
struct ScriptedServer::Impl {
    ServerScript script;
    int listener = -1;
    int port = 0;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> received;
    int done = 0;
    int handshakes = 0;
    SSL_CTX *tls = nullptr; // a TLS server when set
    SSL *ssl = nullptr;     // the TLS connection being served

    // One TLS call on the current connection, repeated while it waits for
    // the socket, until the deadline or stop: its result, or -1.
    template <typename F> int tls_call(int fd, Clock::time_point deadline, F call)
    {
        for (int round = 0; round < 100000; ++round) {
            int rc = call();
            if (rc > 0)
                return rc;
            // Must directly follow the failed call: SSL_get_error also looks at errno and at this
            // thread's OpenSSL error queue.
            int e = SSL_get_error(ssl, rc);
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return -1;
            // The direction comes from OpenSSL, not from the kind of call: a handshake needs both,
            // and a read or write may have to wait for either.
            if (!wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return -1;
        }
        return -1;
    }

    // Reads what comes (plain or TLS): the count, 0 at end of stream, -1
    // on an error, stop or the deadline.
    ssize_t receive(int fd, char *buf, std::size_t size, Clock::time_point deadline)
    {
        // SSL_read is tried before any poll, because decrypted bytes may already wait inside ssl,
        // where poll on the socket cannot see them.
        if (ssl != nullptr)
            return tls_call(fd, deadline, [&] { return SSL_read(ssl, buf, static_cast<int>(size)); });
        for (;;) {
            if (!wait_fd(fd, POLLIN, deadline))
                return -1;
            ssize_t n = recv(fd, buf, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    // Sends one piece and returns its size, which for a plain socket may be less than asked;
    // send_all loops over the rest. In TLS a waiting SSL_write is repeated with the same buffer
    // and length, as OpenSSL requires.
    ssize_t transmit(int fd, const char *data, std::size_t size, Clock::time_point deadline)
    {
        if (ssl != nullptr)
            return tls_call(fd, deadline, [&] { return SSL_write(ssl, data, static_cast<int>(size)); });
        for (;;) {
            if (!wait_fd(fd, POLLOUT, deadline))
                return -1;
            // With MSG_NOSIGNAL a peer that has gone yields an error here, not a SIGPIPE.
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    // Waits for fd to become ready for events, or the stop pipe, or the
    // deadline: true when fd is ready.
    bool wait_fd(int fd, short events, Clock::time_point deadline) const
    {
        struct pollfd p[2] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            int n = poll(p, 2, ms_left(deadline));
            if (n < 0 && errno == EINTR)
                continue;
            // Stop wins over a ready fd. The stop byte is never read from the pipe, so after it
            // each later wait fails at once too. A hangup or error on fd counts as ready, and the
            // next call on fd reports it.
            if (n <= 0 || (p[1].revents & POLLIN) != 0)
                return false;
            return true;
        }
    }

    // Waits without a descriptor: false when the server is stopped.
    bool pause(int ms) const
    {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        struct pollfd p = {stop_pipe[0], POLLIN, 0};
        while (ms_left(deadline) > 0) {
            int n = poll(&p, 1, ms_left(deadline));
            if (n > 0)
                return false;
        }
        return true;
    }

    // The lock is held only for the copy, not while waiting for bytes, so received() can run while
    // a connection hangs.
    void append(std::size_t index, const char *data, std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mu);
        received[index].append(data, n);
    }

    // Reads into the record until the predicate on what was read holds, end
    // of stream, an error, stop or the deadline. true at end of stream.
    bool read_until(int fd, std::size_t index, bool want_blank_line, Clock::time_point deadline,
                    bool once = false)
    {
        char buf[4096];
        for (;;) {
            if (want_blank_line) {
                std::lock_guard<std::mutex> lock(mu);
                // The whole record is searched, not just the last piece, so a blank line split
                // between two reads is found: "GET /\n" followed by "\n" ends the wait.
                if (received[index].find("\n\n") != std::string::npos)
                    return false;
            }
            ssize_t n = receive(fd, buf, sizeof buf, deadline);
            // Only a clean end of stream gives true. An error, stop or the deadline gives false,
            // just as a found blank line does, so false does not prove that the request arrived.
            if (n <= 0)
                return n == 0;
            append(index, buf, static_cast<std::size_t>(n));
            if (once)
                return false;
        }
    }

    // Gives up silently when the peer is gone, the server stops or time runs out; serve carries on
    // with its next step.
    void send_all(int fd, const std::string &data, Clock::time_point deadline)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = transmit(fd, data.data() + sent, data.size() - sent, deadline);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Repeats the 16-byte status line until count is reached and cuts it there: 20 bytes are one
    // full line followed by "HTTP".
    static std::string pattern_of(std::size_t count)
    {
        std::string data;
        data.reserve(count);
        static const char pattern[] = "HTTP/1.0 200 OK\n";
        for (std::size_t i = 0; i < count; ++i)
            data.push_back(pattern[i % (sizeof pattern - 1)]);
        return data;
    }

    // The TLS handshake of a new connection: true when it completed.
    bool tls_accept(int fd, Clock::time_point deadline)
    {
        // Non-blocking mode makes the TLS calls return "want read" or "want write", so tls_call
        // can wait in poll, where the deadline and stop apply.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ssl = SSL_new(tls);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
            return false;
        // On failure ssl stays set; the caller must run end_tls before the next connection.
        if (tls_call(fd, deadline, [&] { return SSL_accept(ssl); }) != 1)
            return false;
        std::lock_guard<std::mutex> lock(mu);
        ++handshakes;
        return true;
    }

    void end_tls()
    {
        if (ssl == nullptr)
            return;
        SSL_free(ssl);
        ssl = nullptr;
        // Errors left in this thread's queue would mislead SSL_get_error on the next connection.
        ERR_clear_error();
    }

    // Plays the script on one connection; run closes fd afterwards. read_request takes precedence
    // over read_some, and reply over answer_bytes. A peer that ended its stream early still gets
    // the answer, but the hang, the close_notify and the drain are skipped.
    void serve(int fd, std::size_t index)
    {
        if (script.reset) {
            // Lingering with a time of 0 makes the close in run send a reset. This comes before
            // any TLS handshake, so reset works the same with a certificate set.
            struct linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            return;
        }
        // One budget of 5 seconds covers handshake, request and answer together; the hang and the
        // drain have their own.
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(5000);
        if (tls != nullptr && !tls_accept(fd, deadline)) {
            end_tls();
            return;
        }
        bool eof = false;
        if (script.read_request)
            eof = read_until(fd, index, true, deadline);
        else if (script.read_some)
            eof = read_until(fd, index, false, deadline, true);
        if (!script.reply.empty())
            send_all(fd, script.reply, deadline);
        else if (script.answer_bytes > 0)
            send_all(fd, pattern_of(script.answer_bytes), deadline);
        if (script.hang && !eof)
            eof = read_until(fd, index, false,
                             Clock::now() + std::chrono::milliseconds(script.hang_ms));
        if (ssl != nullptr && !eof)
            (void)SSL_shutdown(ssl); // the close_notify, without waiting for the peer's
        end_tls();
        if (eof)
            return;
        // Close gracefully: end of stream first, then take what the peer
        // still sends, so that unread bytes do not turn the close into a reset.
        shutdown(fd, SHUT_WR);
        drain(fd, index, Clock::now() + std::chrono::milliseconds(2000));
    }

    // After our end of stream: what the peer still sends, kept for a plain
    // connection, dropped (still encrypted) after TLS.
    void drain(int fd, std::size_t index, Clock::time_point deadline)
    {
        // Tests tls, not ssl: end_tls has already cleared ssl by the time serve calls this.
        if (tls == nullptr) {
            read_until(fd, index, false, deadline);
            return;
        }
        char buf[4096];
        for (int round = 0; round < 10000 && wait_fd(fd, POLLIN, deadline); ++round) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }

    // Ends at stop, at the end of the lifetime or after 1000 rounds. The lifetime is checked
    // between connections, so one being served is first brought to its end.
    void run()
    {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(script.lifetime_ms);
        for (int served = 0; served < 1000 && ms_left(end) > 0; ++served) {
            if (!wait_fd(listener, POLLIN, end))
                return;
            // The delay starts once a connection is waiting: the kernel has already completed the
            // peer's connect, which therefore succeeds while the accept is held back.
            if (script.accept_delay_ms > 0 && !pause(script.accept_delay_ms))
                return;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mu);
                index = received.size();
                // The record exists before serving starts, so a connection that sends nothing,
                // fails its handshake or is reset still has an empty entry, in accept order.
                received.emplace_back();
            }
            serve(fd, index);
            close(fd);
            {
                std::lock_guard<std::mutex> lock(mu);
                // Counted only after the close, so wait_done returning true means those
                // descriptors are closed.
                ++done;
            }
            cv.notify_all();
        }
    }
};

ScriptedServer::ScriptedServer(const ServerScript &script) : impl_(std::make_unique<Impl>())
{
    impl_->script = script;
    impl_->tls = server_context(script);
    impl_->listener = loopback_listener(16, &impl_->port);
    if (pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
        close(impl_->listener);
        throw std::runtime_error("pipe failed");
    }
    // The thread starts with every signal blocked: the alarm of the code
    // under test must interrupt the test's own blocking call.
    sigset_t all, old;
    // A new thread inherits its creator's mask, so everything is blocked just around the creation
    // and the old mask is put back after it.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    impl_->thread = std::thread([this] { impl_->run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ScriptedServer::~ScriptedServer()
{
    char c = 's';
    ssize_t ignored = write(impl_->stop_pipe[1], &c, 1);
    (void)ignored;
    // The join must come before the closes and the free, since the thread uses these descriptors
    // and the context until run returns.
    impl_->thread.join();
    close(impl_->listener);
    close(impl_->stop_pipe[0]);
    close(impl_->stop_pipe[1]);
    SSL_CTX_free(impl_->tls);
}

int ScriptedServer::handshakes() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->handshakes;
}

int ScriptedServer::port() const { return impl_->port; }

std::vector<std::string> ScriptedServer::received() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->received;
}

// Counts from the server's start, including reset connections and failed handshakes. Returns true
// at once if n is already reached, false when the time runs out.
bool ScriptedServer::wait_done(int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return impl_->done >= n; });
}

int refused_port()
{
    int port = 0;
    int fd = loopback_listener(1, &port);
    close(fd);
    return port;
}

FullBacklog::FullBacklog()
{
    // On Linux a backlog of 0 still admits one finished connection, which is why a single filler
    // is enough to fill the queue.
    listener_ = loopback_listener(0, &port_);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // The first connection fills the accept queue; the second, left pending,
    // makes sure of it. Neither is ever accepted.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because the second connect is meant to stay pending and would otherwise
        // hang the constructor.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        (void)connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        // Kept open until the destructor. Waiting for the first connect to finish makes sure it
        // holds the queue's place before the second one starts.
        fillers_.push_back(fd);
        if (i == 0) {
            struct pollfd p = {fd, POLLOUT, 0};
            (void)poll(&p, 1, 2000);
        }
    }
}

FullBacklog::~FullBacklog()
{
    for (int fd : fillers_)
        close(fd);
    close(listener_);
}

} // namespace zrtest
