// svc_cert.cpp - a probed certificate's end of validity.
#include "cvn_cert.h"

#include <syslog.h>

#include <cstdio>
#include <map>

namespace cvn_cert {

namespace {

constexpr int kSecondsPerDay = 86400;

// When each address and port last had its certificate warning, in the
// library's seconds: the warning is repeated once a day.
std::map<std::string, int> warned_at;

// The soonest certificate end found since the fault monitor last asked.
struct Notice {
    bool has = false;
    std::time_t when = 0;
    std::string text;
} notice;

std::string date_of(std::time_t t)
{
    struct tm tm;
    char buf[32] = "";
    if (gmtime_r(&t, &tm) != nullptr)
        strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

} // namespace

// True means the probe fails, which happens only for an ended certificate while tls_verify is on.
// One near its end, or an ended one without verification, only feeds the notice and the daily log.
bool expiry_fails(const Seen &cert, const svc_checks_t &checks, int log_errors)
{
    std::time_t end = cert.not_after;
    std::time_t now = std::time(nullptr);
    std::string date = date_of(end);
    if (end <= now && checks.tls_verify != 0) {
        if (log_errors != 0)
            zrds_syslog(LOG_ERR, "Certificate of %s expired on %s.", cert.where.c_str(), date.c_str());
        return true;
    }
    int days = checks.cert_warn_days;
    // With 30 days the limit is 2592000 seconds, and an end exactly that far off is still quiet.
    // An ended certificate gives a difference of zero or less and goes on.
    if (days <= 0 || end - now >= static_cast<std::time_t>(days) * kSecondsPerDay)
        return false;
    // Whole days, rounded down: 100000 seconds left count as 1 day, 3600 as 0.
    long left = static_cast<long>((end - now) / kSecondsPerDay);
    std::string host_port = std::string(cert.host) + " port " + std::to_string(cert.port);
    // On equal ends the first one found stays.
    if (!notice.has || end < notice.when) {
        notice.has = true;
        notice.when = end;
        notice.text = end <= now ? "The certificate of " + host_port + " expired on " + date + "."
                                 : "The certificate of " + host_port + " expires on " + date + " (in " +
                                       std::to_string(left) + " days).";
    }
    // A quiet probe still records the notice above but leaves warned_at alone, so it does not use
    // up the day's warning.
    if (log_errors == 0)
        return false;
    int now_s = zrds_fm_timesec();
    auto it = warned_at.find(host_port);
    if (it != warned_at.end() && now_s - it->second < kSecondsPerDay)
        return false;
    warned_at[host_port] = now_s;
    if (end <= now)
        zrds_syslog(LOG_WARNING, "Certificate of %s expired on %s.", cert.where.c_str(), date.c_str());
    else
        zrds_syslog(LOG_WARNING, "Certificate of %s expires on %s, in %ld days.", cert.where.c_str(), date.c_str(),
                    left);
    return false;
}

} // namespace cvn_cert

int svc_probe_take_cert_notice(char *buf, size_t size)
{
    if (!cvn_cert::notice.has)
        return 0;
    if (buf != nullptr && size > 0)
        snprintf(buf, size, "%s", cvn_cert::notice.text.c_str());
    // Emptying it lets the next round collect afresh, so a renewed certificate drops out of the
    // next notice.
    cvn_cert::notice = cvn_cert::Notice{};
    return 1;
}
