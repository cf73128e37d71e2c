// scripted_server.h - a small TCP server on 127.0.0.1 (port 0) that plays a
// fixed script with every connection it accepts, for probe tests: accept
// and close at once, answer a number of bytes then close or hang, never
// answer, accept only after a delay, reset the connection, answer a given
// text; each also inside TLS, after the server's handshake with a given
// certificate (tls_certs.h makes them). Helpers give a
// port that refuses and a listener whose backlog is full (connects hang).
//
// One thread serves the connections one after another; it blocks every
// signal, so the alarm of the code under test reaches the test's thread.
// Everything is bounded: the server stops by itself after its lifetime, and
// its destructor stops it at once.
#ifndef ZRTEST_SCRIPTED_SERVER_H
#define ZRTEST_SCRIPTED_SERVER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zrtest {

struct ServerScript {
    int accept_delay_ms = 0;      // wait this long before each accept
    bool read_request = false;    // read up to a blank line ("\n\n") or end of stream first
    std::size_t answer_bytes = 0; // then send this many bytes in one piece
    bool hang = false;            // then keep the connection open, reading, until the peer
                                  // closes, the server stops, or hang_ms passes
    bool reset = false;           // close at once with a reset (RST) instead
    int hang_ms = 10000;
    int lifetime_ms = 60000; // the server stops by itself after this
    std::string reply;       // when not empty: sent instead of answer_bytes of the pattern
    bool read_some = false;  // read whatever comes first (one piece) before answering
    // Both set: a TLS server. The handshake comes first (a connection whose
    // handshake fails is closed), then the script runs inside TLS.
    std::string tls_cert_pem;
    std::string tls_key_pem;

    // Accept and close at once.
    static ServerScript close_at_once() { return {}; }
    // Read the request, answer n bytes, then close (or hang).
    static ServerScript answer(std::size_t n, bool then_hang)
    {
        ServerScript s;
        s.read_request = true;
        s.answer_bytes = n;
        s.hang = then_hang;
        return s;
    }
    // Read the request, answer text, then close (or hang).
    static ServerScript says(const std::string &text, bool then_hang = false)
    {
        ServerScript s;
        s.read_request = true;
        s.reply = text;
        s.hang = then_hang;
        return s;
    }
    // The same script inside TLS with this certificate and key.
    ServerScript over_tls(const std::string &cert_pem, const std::string &key_pem) const
    {
        ServerScript s = *this;
        s.tls_cert_pem = cert_pem;
        s.tls_key_pem = key_pem;
        return s;
    }
    // Accept and never answer (but read what comes).
    static ServerScript silent()
    {
        ServerScript s;
        s.hang = true;
        return s;
    }
};

class ScriptedServer {
public:
    explicit ScriptedServer(const ServerScript &script);
    ~ScriptedServer(); // stops the server and joins its thread
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const;

    // The bytes received on each connection served so far (or being
    // served); inside TLS, the decrypted bytes.
    std::vector<std::string> received() const;
    // Waits until n connections are done (closed by the server), at most timeout_ms.
    bool wait_done(int n, int timeout_ms) const;
    // TLS: the handshakes that completed so far.
    int handshakes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 with no listener: bound, then closed.
int refused_port();

// A listener on 127.0.0.1 that never accepts and whose accept queue is
// already full, so that a further connect waits (its SYN is dropped).
class FullBacklog {
public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;
    int port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
};

} // namespace zrtest

#endif // ZRTEST_SCRIPTED_SERVER_H
