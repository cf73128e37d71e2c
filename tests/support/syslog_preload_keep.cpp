// The preload library keeps records only in the capture file.
#include "syslog_record.h"

void zrtest_syslog_keep(const zrtest_syslog_raw &) {}
