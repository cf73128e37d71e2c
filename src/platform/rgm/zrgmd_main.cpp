// zrgmd: the resource group manager of this node (see zrgmd_daemon.h).
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zrgmd_daemon.h"

// Reads the options from left to right; -f and -p only set fields of opts, so their order is free,
// and nothing starts before the last one is read. Help and version leave at once: zrgmd -f
// --version starts no daemon.
int main(int argc, char **argv)
{
    rgm::DaemonOptions opts;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-f") == 0) {
            opts.foreground = true;
        } else if (strcmp(argv[i], "-p") == 0) {
            opts.restart_pmfd = true;
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            puts("usage: zrgmd [-f] [-p] | zrgmd --help | zrgmd --version\n"
                 "The resource group manager of this node for the cluster store of ZR_ROOT.\n"
                 "-f stays in the foreground; without it zrgmd detaches once it is ready.\n"
                 "-p starts the node's pmfd again within a second when it is gone (zrctl node start\n"
                 "   runs zrgmd so; a service manager that restarts pmfd itself does without).\n"
                 "Exit status: 0 ended by SIGTERM (or detached and ready), 1 could not start, 2 usage.");
            return rgm::kExitOk;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("zrgmd (zrcluster) %s\n", ZR_VERSION);
            return rgm::kExitOk;
        } else {
            // Goes to standard error, as the log is opened only once the options are settled.
            fprintf(stderr, "zrgmd: unknown option %s (zrgmd -h for help)\n", argv[i]);
            return rgm::kExitUsage;
        }
    }
    // openlog may keep the pointer to the name, so it must outlive the call, as a literal does.
    openlog("zrgmd", LOG_PID, LOG_DAEMON);
    return rgm::run_daemon(opts);
}
