// zrtest_etcd: etcd members for a CTest fixture.
//   zrtest_etcd start DIR N   starts N members (data in DIR), writes
//                             DIR/endpoints and DIR/pids, and returns
//   zrtest_etcd stop DIR      ends the members DIR/pids names, removes DIR
// Exit status: 0 done, 1 failed (the reason on standard error), 2 usage.
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "zrtest_etcd.h"
#include "zrtest_util.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// Whether pid is an etcd whose data lies in dir (a pid file may be stale).
bool is_member(pid_t pid, const std::string &dir)
{
    std::string cmd = zrtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmd.rfind("etcd", 0) == 0 && cmd.find("--data-dir=" + dir + "/") != std::string::npos;
}

void stop(const std::string &dir)
{
    std::stringstream pids(zrtest::read_file(dir + "/pids"));
    pid_t pid;
    while (pids >> pid) {
        if (pid <= 0 || !is_member(pid, dir))
            continue;
        kill(pid, SIGTERM);
        for (int i = 0; i < 500 && kill(pid, 0) == 0 && is_member(pid, dir); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (kill(pid, 0) == 0 && is_member(pid, dir))
            kill(pid, SIGKILL);
    }
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || (strcmp(argv[1], "start") == 0 && argc != 4) || (strcmp(argv[1], "stop") == 0 && argc != 3)) {
        fprintf(stderr, "usage: zrtest_etcd start DIR N | stop DIR\n");
        return 2;
    }
    std::string dir = argv[2];
    if (strcmp(argv[1], "stop") == 0) {
        stop(dir);
        return 0;
    }
    if (strcmp(argv[1], "start") != 0) {
        fprintf(stderr, "usage: zrtest_etcd start DIR N | stop DIR\n");
        return 2;
    }
    stop(dir); // members a run that was cut short left behind
    try {
        zrtest::EtcdMembers m(dir, atoi(argv[3]));
        std::ofstream(dir + "/endpoints") << m.endpoints() << "\n";
        std::ofstream pids(dir + "/pids");
        for (int i = 0; i < m.size(); ++i)
            pids << m.pid(i) << "\n";
        m.release();
        printf("%s\n", m.endpoints().c_str());
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "zrtest_etcd: %s\n", e.what());
        return 1;
    }
}
