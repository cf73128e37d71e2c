// svc_probe.cpp - the HTTP probe of one instance.
#include "cvn_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cvn_cert.h"
#include "cvn_checks.h"
#include "cvn_tls.h"

namespace {

// The request: the request line and two line feeds, no carriage returns.
constexpr char kRequest[] = "HEAD / HTTP/1.0\n\n";
constexpr int kRequestLen = sizeof kRequest - 1;

// Each read asks for at most this much; a full read means there may be more.
constexpr int kReadChars = 1023;

// The start of a reply that the status line must fit in.
constexpr std::size_t kHeadChars = kReadChars;

// How much of an unexpected reply a message shows.
constexpr std::size_t kShownChars = 64;

// The checks of this process (all off until a program sets them).
svc_checks_t checks_in_force{};

int probe_timeout(const zrds_ptable_t *ptable)
{
    if (ptable == nullptr || ptable->r_info == nullptr || ptable->r_info->extprop == nullptr)
        return PROP_UNSET;
    return ptable->r_info->extprop->probe_timeout;
}

// The configuration directory of the instance on port, or "" when no
// Port_list entry has it.
const char *instance_of(const zrds_ptable_t *ptable, int port)
{
    const zrds_r_info_t *r = ptable != nullptr ? ptable->r_info : nullptr;
    if (r == nullptr || r->sysdef == nullptr || r->extprop == nullptr || r->sysdef->port_list == nullptr ||
        r->sysdef->port_entries == nullptr || r->extprop->confdir_list == nullptr)
        return "";
    const zrha_str_array_t *dirs = r->extprop->confdir_list;
    for (uint32_t k = 0; k < r->sysdef->port_list->count && k < dirs->count; ++k)
        if (r->sysdef->port_entries[k].port == port)
            return dirs->values[k] != nullptr ? dirs->values[k] : "";
    return "";
}

// Bytes as a message shows them: printable ASCII as it is, the rest as
// \xHH, at most kShownChars of them, "..." when cut.
std::string shown(const std::string &bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < kShownChars; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > kShownChars)
        out += "...";
    return out;
}

// Adds a partial failure (in double precision, stored back in single);
// true once the result is a complete failure, then exactly 1.0.
bool add_partial(float *result)
{
    double sum = static_cast<double>(*result) + 0.5;
    *result = static_cast<float>(sum);
    if (static_cast<double>(*result) >= 1.0) {
        *result = 1.0f;
        return true;
    }
    return false;
}

// The conversation's transport: the timed TCP client, or TLS over it.
class Io {
public:
    virtual ~Io() = default;
    // As zrds_write and zrds_read; on -1, why holds the reason.
    virtual int write(const char *data, int len, int limit, std::string *why) = 0;
    virtual int read(char *buf, int size, int limit, std::string *why) = 0;
    // Before the connection is closed in an orderly way.
    virtual void closing() {}
};

class PlainIo : public Io {
public:
    int write(const char *data, int len, int limit, std::string *why) override
    {
        int n = zrds_write(data, len, limit);
        if (n < 0)
            *why = strerror(errno);
        return n;
    }
    int read(char *buf, int size, int limit, std::string *why) override
    {
        int n = zrds_read(buf, size, limit);
        if (n < 0)
            *why = strerror(errno);
        return n;
    }
};

class TlsIo : public Io {
public:
    explicit TlsIo(cvn_tls::Session *s) : s_(s) {}
    int write(const char *data, int len, int limit, std::string *why) override
    {
        return s_->write(data, len, limit, why);
    }
    int read(char *buf, int size, int limit, std::string *why) override { return s_->read(buf, size, limit, why); }
    void closing() override { s_->close_notify(); }

private:
    cvn_tls::Session *s_;
};

// One probe: the address text, the budget and the remaining time last
// computed, for the closing summary.
struct Probe {
    const zrds_ptable_t *ptable;
    const svc_checks_t *checks;
    const char *rname;
    char host[ZRDS_PATH_BUF];
    int port;
    int log_errors;
    int t0;
    int timeout;
    int remaining;

    // What the reply began with, while the status is looked at.
    std::string head;
    int verdict = SVC_HTTP_MORE;
    int status = 0;
    bool ended = false; // the server ended the stream
    Io *io = nullptr;   // the conversation's transport, once there is one

    int update_remaining()
    {
        remaining = timeout - (zrds_fm_timesec() - t0);
        return remaining;
    }

    bool expecting() const { return checks->expect.count > 0; }

    // "HOST port N (resource R, instance D)" for the checks' messages.
    std::string where() const
    {
        char buf[ZRDS_PATH_BUF * 2];
        snprintf(buf, sizeof buf, "%s port %d (resource %s, instance %s)", host, port, rname,
                 instance_of(ptable, port));
        return buf;
    }

    void error(const std::string &text) const
    {
        if (log_errors != 0)
            zrds_syslog(LOG_ERR, "%s", text.c_str());
    }

    void communication_failed(const std::string &why) const
    {
        if (log_errors != 0)
            zrds_syslog(LOG_ERR, "Failed to communicate with server %s port %d: %s.", host, port, why.c_str());
    }

    // Closes within what is left of the budget, if anything is.
    void close_in_time()
    {
        if (io != nullptr)
            io->closing();
        if (update_remaining() > 0)
            (void)zrds_disconnect(remaining);
    }

    // Keeps the start of the reply until its status line is judged.
    void observe(const char *data, int n)
    {
        if (!expecting() || verdict != SVC_HTTP_MORE)
            return;
        head.append(data, std::min<std::size_t>(static_cast<std::size_t>(n), kHeadChars - head.size()));
        verdict = svc_http_status_line(head.data(), head.size(), &status);
        if (verdict == SVC_HTTP_MORE && head.size() >= kHeadChars)
            verdict = SVC_HTTP_NOT_HTTP; // a status line longer than a read is none
    }

    // Whether another read follows a successful one of n bytes: after a
    // full buffer, and while the status line is still being waited for.
    bool more_to_read(int n) const
    {
        return n == kReadChars || (n > 0 && expecting() && verdict == SVC_HTTP_MORE);
    }

    // Reads the reply until a read returns fewer than a full buffer; the
    // result after the reads.
    float read_reply(Io &io)
    {
        float result = 0.0f;
        char reply[kReadChars + 1];
        int last = 0;
        for (;;) {
            if (update_remaining() < 1) {
                if (add_partial(&result))
                    return result;
                if (last == kReadChars)
                    continue; // finds the time up again: a complete failure
                close_in_time();
                return result;
            }
            zrds_syslog_debug(9, "Waiting to receive data from the server for resource %s.", rname);
            std::string why;
            last = io.read(reply, kReadChars, remaining, &why);
            if (last < 0) {
                communication_failed(why);
                if (!add_partial(&result))
                    close_in_time();
                return result;
            }
            reply[last] = '\0';
            zrds_syslog_debug(9, "Received %d bytes from the server for resource %s.", last, rname);
            observe(reply, last);
            if (last == 0)
                ended = true;
            if (!more_to_read(last)) {
                close_in_time();
                return result;
            }
        }
    }

    // The status check after the reads: a complete failure for a status
    // outside the accepted ones, a reply that is not HTTP, or a stream that
    // ended before a whole status line; otherwise the reads' result.
    float judge_status(float result) const
    {
        if (!expecting())
            return result;
        switch (verdict) {
        case SVC_HTTP_STATUS:
            if (svc_status_accepted(&checks->expect, status) != 0)
                return result;
            error("Status " + std::to_string(status) + " from " + where() + " is not in Probe_expect_status " +
                  checks->expect_text + ".");
            return 1.0f;
        case SVC_HTTP_NOT_HTTP:
            error("Reply from " + where() + " is not HTTP: \"" + shown(head) + "\".");
            return 1.0f;
        case SVC_HTTP_MORE:
            if (!ended)
                return result; // the time ran out or a read failed: graded as always
            error(where() + " closed the connection before a status line: \"" + shown(head) + "\".");
            return 1.0f;
        }
        return result;
    }

    // The transport ends with its caller's scope: nothing may reach it after.
    void io_done() { io = nullptr; }

    // The HTTP request and its reply over io.
    float converse(Io &transport)
    {
        io = &transport;
        std::string why;
        if (transport.write(kRequest, kRequestLen, remaining, &why) < 0) {
            communication_failed(why);
            return 1.0f;
        }
        return judge_status(read_reply(transport));
    }

    // A secure instance through TLS: the handshake (graded as the plain
    // probe grades its reads: a time-out is a partial failure, a refusal
    // a complete one), the certificate checks, then the same request.
    float converse_tls()
    {
        cvn_tls::Session session(zrds_probe, checks->tls_verify != 0, checks->ca_file);
        std::string why;
        switch (session.handshake(remaining, &why)) {
        case cvn_tls::Handshake::TimedOut:
            error("TLS handshake with " + where() + " timed out.");
            return 0.5f;
        case cvn_tls::Handshake::Failed:
            error("TLS handshake with " + where() + " failed: " + why + ".");
            return 1.0f;
        case cvn_tls::Handshake::Done:
            break;
        }
        std::time_t end = 0;
        if (session.not_after(&end) &&
            cvn_cert::expiry_fails(cvn_cert::Seen{end, host, port, where()}, *checks, log_errors))
            return 1.0f;
        if (checks->tls_verify != 0 && !session.trusted(&why)) {
            error("Certificate of " + where() + " is not trusted: " + why + ".");
            return 1.0f;
        }
        if (update_remaining() < 1) {
            error("TLS handshake with " + where() + " used up the whole Probe_timeout.");
            return 1.0f;
        }
        TlsIo io(&session);
        float result = converse(io);
        io_done();
        return result;
    }
};

} // namespace

void svc_probe_set_checks(const svc_checks_t *checks)
{
    if (checks == nullptr)
        checks_in_force = svc_checks_t{};
    else
        checks_in_force = *checks;
}

float svc_probe(uint32_t ip, int port, int connect_only, zrds_ptable_t *ptable, int log_errors)
{
    Probe p;
    p.ptable = ptable;
    p.checks = &checks_in_force;
    p.rname = ptable != nullptr && ptable->r_name != nullptr ? ptable->r_name : "";
    p.port = port;
    p.log_errors = log_errors;
    p.t0 = zrds_fm_timesec();
    p.timeout = probe_timeout(ptable);
    p.remaining = p.timeout;
    struct in_addr addr;
    addr.s_addr = ip;
    snprintf(p.host, sizeof p.host, "%s", inet_ntoa(addr));

    if (zrds_connect(p.host, port, p.timeout) != 0) {
        if (log_errors != 0)
            zrds_syslog(LOG_ERR, "Failed to connect to %s port %d.", p.host, port);
        return 1.0f;
    }
    zrds_syslog_debug(1, "Successfully connected to %s port %d for resource %s.", p.host, port,
                      p.rname);

    float result;
    if (p.update_remaining() < 1) {
        result = 1.0f;
    } else if (connect_only != 0 && p.checks->tls == 0) {
        (void)zrds_disconnect(p.remaining);
        return 0.0f;
    } else if (connect_only != 0) {
        result = p.converse_tls();
    } else {
        PlainIo io;
        result = p.converse(io);
        p.io_done();
    }

    (void)zrds_disconnect(1);
    zrds_syslog_debug(7, "Probe for resource %s with port %d, probe_remaining_time %d, returned %1.1f.",
                      p.rname, port, p.remaining, static_cast<double>(result));
    return result;
}
