/*
 * Scans a configuration file line by line for the first Security directive that has a value and
 * reports whether secure mode is on. That first match decides and ends the scan, so later ones
 * have no effect. Reaching the end of the file without a match counts as insecure and is still a
 * success.
 */
#include "zrds_net_secure.h"

#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include "zrds_own.h"

namespace {

// One read takes at most this many characters; a longer line is read in
// pieces, each treated as a line of its own.
constexpr int kLineChars = 1023;

void log_verdict(const char *path, int secure)
{
    if (secure != 0)
        zrds_syslog_debug(9, "Tessaly service with config file <%s> is secure\n", path);
    else
        zrds_syslog_debug(9, "Tessaly service with config file <%s> is insecure\n", path);
}

} // namespace

int zrds_qv_is_secure(const char *path, int32_t *secure)
{
    *secure = 0;
    zrds::File file(fopen(path, "r"));
    if (file.get() == nullptr) {
        zrds_syslog(LOG_ERR, "File %s is not readable: %s.", path, strerror(errno));
        return -1;
    }

    char line[kLineChars + 1];
    for (;;) {
        if (fgets(line, sizeof line, file.get()) == nullptr) {
            // fgets returns null both at the end of the file and on a read error; only the error
            // makes the answer unknown.
            if (ferror(file.get()))
                return -1;
            log_verdict(path, 0);
            return 0;
        }
        char word[kLineChars + 1];
        char value[kLineChars + 1];
        // Both words are required, so blank lines and a bare "Security" are passed over. Words
        // after the second are ignored: "security OFF now" gives 0.
        if (sscanf(line, "%1023s %1023s", word, value) != 2)
            continue;
        if (strcasecmp(word, "Security") != 0)
            continue;
        *secure = strcasecmp(value, "off") == 0 ? 0 : 1;
        log_verdict(path, *secure);
        return 0;
    }
}
