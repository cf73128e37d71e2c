// svc_probe.cpp - the HTTP probe of one instance.
#include "cvn_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The request: the request line and two line feeds, no carriage returns.
constexpr char kRequest[] = "HEAD / HTTP/1.0\n\n";
constexpr int kRequestLen = sizeof kRequest - 1;

// Each read asks for at most this much; a full read means there may be more.
constexpr int kReadChars = 1023;

int probe_timeout(const zrds_ptable_t *ptable)
{
    if (ptable == nullptr || ptable->r_info == nullptr || ptable->r_info->extprop == nullptr)
        return PROP_UNSET;
    return ptable->r_info->extprop->probe_timeout;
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

// One probe: the address text, the budget and the remaining time last
// computed, for the closing summary.
struct Probe {
    const char *rname;
    char host[ZRDS_PATH_BUF];
    int port;
    int log_errors;
    int t0;
    int timeout;
    int remaining;

    int update_remaining()
    {
        remaining = timeout - (zrds_fm_timesec() - t0);
        return remaining;
    }

    void communication_failed() const
    {
        if (log_errors != 0)
            zrds_syslog(LOG_ERR, "Failed to communicate with server %s port %d: %s.", host, port,
                        strerror(errno));
    }

    // Closes within what is left of the budget, if anything is.
    void close_in_time()
    {
        if (update_remaining() > 0)
            (void)zrds_disconnect(remaining);
    }

    // Reads the reply until a read returns fewer than a full buffer; the
    // result after the reads.
    float read_reply()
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
            last = zrds_read(reply, kReadChars, remaining);
            if (last < 0) {
                communication_failed();
                if (!add_partial(&result))
                    close_in_time();
                return result;
            }
            reply[last] = '\0';
            zrds_syslog_debug(9, "Received %d bytes from the server for resource %s.", last, rname);
            if (last != kReadChars) {
                close_in_time();
                return result;
            }
        }
    }
};

} // namespace

float svc_probe(uint32_t ip, int port, int connect_only, zrds_ptable_t *ptable, int log_errors)
{
    Probe p;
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
    } else if (connect_only != 0) {
        (void)zrds_disconnect(p.remaining);
        return 0.0f;
    } else if (zrds_write(kRequest, kRequestLen, p.remaining) < 0) {
        result = 1.0f;
        p.communication_failed();
    } else {
        result = p.read_reply();
    }

    (void)zrds_disconnect(1);
    zrds_syslog_debug(7, "Probe for resource %s with port %d, probe_remaining_time %d, returned %1.1f.",
                      p.rname, port, p.remaining, static_cast<double>(result));
    return result;
}
