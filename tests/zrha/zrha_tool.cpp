// zrha_tool: HA API calls from a separate process, for the store's tests.
//   zrha_tool get R TAG             open R, read the int TAG, print "rc value"
//   zrha_tool read R SECONDS        open/read/close R in a loop; exit 1 on any
//                                   answer but 0 and ZRHA_ERR_SEQID
//   zrha_tool status R RG FROM TO   set status messages "m<FROM>".."m<TO>"
//   zrha_tool client R TAG          as get, then "etcd-client 1" when this
//                                   process loaded the etcd client module, else 0
//   zrha_tool follow R TAG LAST     read the int TAG in one process, every 10 ms,
//                                   printing each new value (a change between
//                                   its open and get is read again); exit 0
//                                   once it read LAST, 1 after 60 s
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrha.h"

static int get(const char *r, const char *tag)
{
    zrha_resource_t h = nullptr;
    int rc = zrha_resource_open(r, nullptr, &h);
    int v = -1;
    if (rc == 0)
        rc = zrha_resource_get(h, tag, &v);
    printf("%d %d\n", rc, v);
    zrha_resource_close(h);
    return 0;
}

// Whether the etcd client module is mapped into this process.
static bool etcd_client_loaded()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    bool found = false;
    while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr)
        found = found || strstr(line, "libzrha_etcd.so") != nullptr;
    if (maps != nullptr)
        fclose(maps);
    return found;
}

static int read_loop(const char *r, int seconds)
{
    time_t end = time(nullptr) + seconds;
    long reads = 0;
    while (time(nullptr) < end) {
        zrha_resource_t h = nullptr;
        int rc = zrha_resource_open(r, nullptr, &h);
        int v = 0;
        char *msg = nullptr;
        if (rc == 0)
            rc = zrha_resource_get(h, "Retry_count", &v);
        if (rc == 0)
            rc = zrha_resource_get(h, "Status_msg", &msg);
        zrha_resource_close(h);
        if (rc != 0 && rc != ZRHA_ERR_SEQID) {
            fprintf(stderr, "read answered %d: %s\n", rc, zrha_strerror(rc));
            return 1;
        }
        ++reads;
    }
    printf("%ld\n", reads);
    return 0;
}

static int follow(const char *r, const char *tag, const char *last)
{
    time_t end = time(nullptr) + 60;
    std::string shown;
    while (time(nullptr) < end) {
        zrha_resource_t h = nullptr;
        int v = 0;
        int rc = zrha_resource_open(r, nullptr, &h);
        if (rc == 0)
            rc = zrha_resource_get(h, tag, &v);
        zrha_resource_close(h);
        std::string now = rc == 0 ? std::to_string(v) : "error " + std::to_string(rc);
        if (rc != ZRHA_ERR_SEQID && now != shown) { // SEQID: a change between open and get
            printf("%s\n", now.c_str());
            fflush(stdout);
            shown = now;
        }
        if (now == last)
            return 0;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return 1;
}

static int status_loop(const char *r, const char *rg, int from, int to)
{
    for (int i = from; i <= to; ++i) {
        std::string msg = "m" + std::to_string(i);
        int rc = zrha_resource_setstatus(r, rg, ZRHA_RSTATUS_OK, msg.c_str());
        if (rc != 0) {
            fprintf(stderr, "setstatus answered %d: %s\n", rc, zrha_strerror(rc));
            return 1;
        }
        printf("%d\n", i);
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "get") == 0)
        return get(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "client") == 0) {
        get(argv[2], argv[3]);
        printf("etcd-client %d\n", etcd_client_loaded() ? 1 : 0);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "read") == 0)
        return read_loop(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "follow") == 0)
        return follow(argv[2], argv[3], argv[4]);
    if (argc == 6 && strcmp(argv[1], "status") == 0)
        return status_loop(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "usage: zrha_tool get R TAG | client R TAG | follow R TAG LAST | read R SECONDS | "
                    "status R RG FROM TO\n");
    return 2;
}
