// syslog_record.h - the raw record the syslog shim keeps.
#ifndef ZRTEST_SYSLOG_RECORD_H
#define ZRTEST_SYSLOG_RECORD_H

#include <string>

struct zrtest_syslog_raw {
    int priority;
    int facility;
    int option;
    std::string ident;
    std::string message;
};

// Keeps a record in memory (a no-op in the preload library).
void zrtest_syslog_keep(const zrtest_syslog_raw &r);

#endif
