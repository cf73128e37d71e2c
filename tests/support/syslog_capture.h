// syslog_capture.h - what programs and the code under test send to the
// system log, record by record.
//
// Test binaries that link zrtest_syslog get openlog/syslog/vsyslog/closelog
// of their own, which keep every record in memory. Programs run as separate
// processes get the same calls from the preloaded libzrtest_syslog_preload.so;
// both also append each record as one line to the file named by the
// environment variable ZR_TEST_SYSLOG when it is set.
#ifndef ZRTEST_SYSLOG_CAPTURE_H
#define ZRTEST_SYSLOG_CAPTURE_H

#include <string>
#include <vector>

namespace zrtest {

struct LogRecord {
    int priority;      // LOG_ERR, LOG_INFO, LOG_DEBUG, ... (without the facility)
    int facility;      // LOG_LOCAL7, ... as passed to openlog (or with the priority)
    int option;        // openlog's option bits (LOG_CONS, ...)
    std::string ident; // the tag given to openlog
    std::string message; // the formatted message, as given (a trailing "\n" kept)
};

// Records this process logged since the last clear, in order.
std::vector<LogRecord> syslog_records();
void syslog_clear();

// Records read back from a capture file (ZR_TEST_SYSLOG of a child).
std::vector<LogRecord> syslog_read_file(const std::string &path);

// "priority|ident|message" per record, for readable assertions.
std::vector<std::string> syslog_lines(const std::vector<LogRecord> &records);

// Path of the preload library (for LD_PRELOAD of programs under test).
std::string syslog_preload_path();

} // namespace zrtest

#endif // ZRTEST_SYSLOG_CAPTURE_H
