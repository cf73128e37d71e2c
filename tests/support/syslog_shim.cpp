// The syslog calls of test binaries and of programs under test: every record
// is kept (in memory, and in the file named by ZR_TEST_SYSLOG when set)
// instead of going to the system's log.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "syslog_record.h"

namespace {

std::mutex mu;
std::string ident;
int option_bits = 0;
int facility_bits = LOG_USER;

// One record, one line: PRIORITY|FACILITY|OPTION|IDENT|MESSAGE|WHEN, with
// '\\', '\n' and '|' in the texts escaped so that a record never spans
// lines; WHEN is "HH:MM:SS.mmm PID HOST" (UTC, the logging process and
// its host name: the nodes of a cluster test share one file, and their pid
// namespaces), for reading a failed test's log.
std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '|')
            out += "\\p";
        else
            out += c;
    }
    return out;
}

void append_to_file(const zrtest_syslog_raw &r)
{
    const char *path = getenv("ZR_TEST_SYSLOG");
    if (path == nullptr || *path == '\0')
        return;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    gmtime_r(&ts.tv_sec, &tm);
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    char when[64];
    snprintf(when, sizeof when, "%02d:%02d:%02d.%03ld %d ", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000,
             static_cast<int>(getpid()));
    std::string line = std::to_string(r.priority) + "|" + std::to_string(r.facility) + "|" +
                       std::to_string(r.option) + "|" + escape(r.ident) + "|" + escape(r.message) + "|" + when + escape(host) + "\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per record: O_APPEND keeps records of several processes whole.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

void record(int pri, const char *fmt, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(mu);
    zrtest_syslog_raw r;
    r.priority = LOG_PRI(pri);
    r.facility = (pri & LOG_FACMASK) != 0 ? (pri & LOG_FACMASK) : facility_bits;
    r.option = option_bits;
    r.ident = ident;
    r.message = buf;
    zrtest_syslog_keep(r);
    append_to_file(r);
}

} // namespace

extern "C" {

void openlog(const char *id, int option, int facility)
{
    std::lock_guard<std::mutex> lock(mu);
    ident = id != nullptr ? id : "";
    option_bits = option;
    facility_bits = facility;
}

void closelog(void)
{
    std::lock_guard<std::mutex> lock(mu);
    ident.clear();
}

void vsyslog(int pri, const char *fmt, va_list ap) { record(pri, fmt, ap); }

void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(pri, fmt, ap);
    va_end(ap);
}

void __syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(pri, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int pri, int, const char *fmt, va_list ap) { record(pri, fmt, ap); }

} // extern "C"
