// Logs as the data service's programs do: openlog(TAG, LOG_CONS,
// LOG_LOCAL7), then each MESSAGE at LOG_ERR. Linked with libzrha.
#include <syslog.h>

#include "zrha.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    openlog(argv[1], LOG_CONS, LOG_LOCAL7);
    for (int i = 2; i < argc; ++i)
        syslog(LOG_ERR, "%s", argv[i]);
    (void)zrha_strerror(0); // libzrha is what this program is linked with
    return 0;
}
