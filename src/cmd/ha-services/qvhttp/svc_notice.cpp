#include "cvn_notice.h"

#include <cstdio>
#include <cstring>

#include "zrds.h"

int svc_notice_is_failure(const char *msg, char *detail, size_t size)
{
    // The message is at most ZRDS_FM_MSG_MAX bytes, so each word fits.
    char event[ZRDS_FM_MSG_MAX + 1] = "";
    char arg[ZRDS_FM_MSG_MAX + 1] = "";
    sscanf(msg, "%1023s %1023s", event, arg);
    if (strcmp(event, "failed") == 0)
        return 1;
    // Two long words do not fit: the text is cut at the end of the buffer.
    if (size > 0 &&
        snprintf(detail, size, "Unknown event %s, arg %s, received from process monitor facility action script",
                 event, arg) < 0)
        detail[0] = '\0';
    return 0;
}
