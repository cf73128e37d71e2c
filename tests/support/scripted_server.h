// scripted_server.h - a small TCP server on 127.0.0.1 (port 0) that plays a
// fixed script with every connection it accepts, for probe tests: accept
// and close at once, answer a number of bytes then close or hang, never
// answer, accept only after a delay, reset the connection. Helpers give a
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

    // The bytes received on each connection served so far (or being served).
    std::vector<std::string> received() const;
    // Waits until n connections are done (closed by the server), at most timeout_ms.
    bool wait_done(int n, int timeout_ms) const;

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
