// cvn_tls.h - the probe's TLS client (OpenSSL) over the timed TCP client's
// connection: a handshake, then writes and reads, each within a time
// limit in whole seconds, polled on a non-blocking descriptor (the alarm
// timer is not used, so OpenSSL is never interrupted in the middle of a
// record). The descriptor stays the timed TCP client's to close.
#ifndef CVN_TLS_H
#define CVN_TLS_H

#include <ctime>
#include <memory>
#include <string>

namespace cvn_tls {

enum class Handshake { Done, TimedOut, Failed };

class Session {
public:
    // A session on fd; verify loads the CA store (ca_file, or the system's
    // when empty) into the process's client context, built at first use.
    Session(int fd, bool verify, const std::string &ca_file);
    ~Session(); // the descriptor stays open

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Within seconds; on Failed, why says what went wrong.
    Handshake handshake(int seconds, std::string *why);
    // As the timed TCP client's calls: the count, 0 at end of stream, or -1
    // with why set ("Connection timed out" when the time ran out).
    int write(const char *data, int len, int seconds, std::string *why);
    int read(char *buf, int size, int seconds, std::string *why);
    // Sends a close_notify once, without waiting for the peer's; before
    // the descriptor is closed.
    void close_notify();

    // After a handshake: whether the chain checked out (the reason in why),
    // and the certificate's end of validity (false without a certificate).
    bool trusted(std::string *why) const;
    bool not_after(std::time_t *when) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether path can be read and holds at least one PEM certificate; why
// says what is wrong.
bool ca_file_usable(const std::string &path, std::string *why);

} // namespace cvn_tls

#endif // CVN_TLS_H
