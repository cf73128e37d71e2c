// zrctl node start|stop (this node's pmfd and zrgmd), and the help of the commands that go through zrgmd.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zr_api.h"
#include "zr_daemon.h"
#include "zr_paths.h"
#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrctl_rgm.h"
#include "zrgmd_method.h"
#include "zrha.h"

namespace zrctl {

namespace {

constexpr int kStartSeconds = 30;   // a daemon answers within this, or it failed
constexpr int kStopMs = 30 * 1000;  // after SIGTERM, before SIGKILL
constexpr int kZrgmdRestarts = 10;  // restarts of a dying zrgmd allowed within a minute

void pause_ms(int ms)
{
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

using zr::lock_holder;

int start_daemon(const std::string &name, const std::string &lock)
{
    pid_t pid = lock_holder(lock);
    if (pid != 0) {
        printf("%s runs already (pid %d)\n", name.c_str(), static_cast<int>(pid));
        return kExitOk;
    }
    rgm::MethodResult res = rgm::run_method({zr::bin_dir() + "/" + name}, kStartSeconds);
    if (!res.ok()) {
        fputs(res.output.c_str(), stderr);
        return complain(kExitRefused, name + " did not start (" + res.describe() + ")");
    }
    printf("%s started (pid %d)\n", name.c_str(), static_cast<int>(lock_holder(lock)));
    return kExitOk;
}

// The process monitor's tag under which this node's zrgmd runs.
std::string zrgmd_tag(const std::string &node) { return "zrgmd." + node; }

// Starts zrgmd in the foreground under pmfd, which starts it again when it
// dies (up to kZrgmdRestarts times a minute; -C 0: only zrgmd itself counts,
// so that a method it ran does not hold its tag up). Waits until it holds its
// lock and listens on its socket.
int start_supervised_zrgmd(const std::string &node)
{
    const std::string lock = zr::rgm_lock(node), tag = zrgmd_tag(node);
    if (pid_t pid = lock_holder(lock); pid != 0) {
        printf("zrgmd runs already (pid %d)\n", static_cast<int>(pid));
        return kExitOk;
    }
    const std::string pmfadm = zr::bin_dir() + "/pmfadm";
    // A tag left by a zrgmd whose monitoring ended (retry limit) goes first.
    rgm::run_method({pmfadm, "-s", tag}, kStartSeconds);
    rgm::MethodResult res = rgm::run_method({pmfadm, "-c", tag, "-n", std::to_string(kZrgmdRestarts), "-t", "1",
                                             "-C", "0", zr::bin_dir() + "/zrgmd", "-f", "-p"},
                                            kStartSeconds);
    if (!res.ok()) {
        fputs(res.output.c_str(), stderr);
        return complain(kExitRefused, "zrgmd did not start under pmfd (pmfadm -c " + tag + ": " + res.describe() + ")");
    }
    pid_t pid = 0;
    for (int waited = 0; waited < kStartSeconds * 1000; waited += 20) {
        pid = lock_holder(lock);
        if (pid > 0 && access(zr::rgm_socket(node).c_str(), F_OK) == 0)
            break;
        pid = 0;
        pause_ms(20);
    }
    if (pid == 0) {
        rgm::run_method({pmfadm, "-s", tag, "KILL"}, kStartSeconds);
        return complain(kExitRefused, "zrgmd did not start under pmfd within " + std::to_string(kStartSeconds) +
                                          " s (its reason is in the system log)");
    }
    printf("zrgmd started (pid %d)\n", static_cast<int>(pid));
    printf("zrgmd is supervised by pmfd (tag %s): started again at once when it dies\n", tag.c_str());
    printf("pmfd is watched by zrgmd: started again within a second when it dies\n");
    return kExitOk;
}

int stop_daemon(const std::string &name, const std::string &lock)
{
    pid_t pid = lock_holder(lock);
    if (pid == 0) {
        printf("%s does not run\n", name.c_str());
        return kExitOk;
    }
    if (pid < 0 || kill(pid, SIGTERM) != 0)
        return complain(kExitRefused, "cannot end " + name + " (pid " + std::to_string(pid) + ")");
    for (int waited = 0; waited < kStopMs && lock_holder(lock) != 0; waited += 20)
        pause_ms(20);
    if (lock_holder(lock) != 0) {
        kill(pid, SIGKILL);
        for (int waited = 0; waited < 5000 && lock_holder(lock) != 0; waited += 20)
            pause_ms(20);
    }
    printf("%s stopped\n", name.c_str());
    return kExitOk;
}

} // namespace

int node_daemons_cmd(const Args &args)
{
    if (args.size() != 1 || (args[0] != "start" && args[0] != "stop"))
        return complain(kExitUsage, "usage: zrctl node start | zrctl node stop");
    std::string node;
    if (zr::local_node(node) != 0)
        return complain(kExitRefused, "cannot read this node's host name");
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    if (std::string why; args[0] == "start" && zr::check_store(*s, why) != 0)
        return complain(kExitRefused, why + ": the node is not started");
    int id = 0;
    if (int rc = s->read([&] { return s->node_id(node, id); }); rc != 0)
        return complain(kExitRefused, "node " + node + " is not a member of the cluster (zrctl node add)");
    std::string pmfd_lock = zr::run_dir() + "/pmfd.lock";
    if (args[0] == "start") {
        if (int rc = start_daemon("pmfd", pmfd_lock); rc != 0)
            return rc;
        return start_supervised_zrgmd(node);
    }
    // Stop: this node's groups go offline first, so that nothing is left running.
    bool up = false;
    std::vector<std::string> groups, mine, several;
    s->read([&] {
        if (int rc = zr::rgm_up(*s, node, zr::wall_ms(), up); rc != 0)
            return rc;
        if (int rc = s->objects(zr::Kind::Group, groups); rc != 0)
            return rc;
        for (const auto &g : groups) {
            int st = 0;
            if (int rc = zr::rgm_state(*s, zr::Kind::Group, g, node, st); rc != 0)
                return rc;
            if (st == ZRHA_RGSTATE_OFFLINE || st == ZRHA_RGSTATE_UNMANAGED)
                continue;
            mine.push_back(g);
            zr::Primaries prim;
            if (int rc = zr::rgm_primaries(*s, g, prim); rc != 0)
                return rc;
            if (prim.several)
                several.push_back(g);
        }
        return 0;
    });
    int status = kExitOk;
    // A group with several primaries goes offline on this node only, and
    // a group others depend on goes too: the node stops.
    for (const auto &g : mine) {
        bool here_only = std::find(several.begin(), several.end(), g) != several.end();
        if (up && offline_group(*s, g, here_only ? node : "", false) != kExitOk)
            status = kExitRefused;
    }
    // pmfd lets go of zrgmd first (no signal: it keeps running), so that the
    // SIGTERM below ends it for good.
    if (lock_holder(pmfd_lock) != 0)
        rgm::run_method({zr::bin_dir() + "/pmfadm", "-s", zrgmd_tag(node)}, kStartSeconds);
    if (int rc = stop_daemon("zrgmd", zr::rgm_lock(node)); rc != 0)
        status = rc;
    if (int rc = stop_daemon("pmfd", pmfd_lock); rc != 0)
        status = rc;
    return status;
}

const char *rgm_help_for(const std::string &cmd)
{
    if (cmd == "online")
        return "usage: zrctl online GROUP [--progress|--no-progress] [--cancel-on-interrupt]\n"
               "Brings the group online on the first node of its Nodelist whose resource group\n"
               "manager runs (or again on the node it is faulted on) and waits until it is;\n"
               "a scalable group (RG_mode=Scalable, Maximum_primaries above 1) on its first\n"
               "Desired_primaries such nodes. The groups of its RG_dependencies come first.\n"
               "--progress (the default on a terminal) prints each method as it starts and\n"
               "ends, and a failed method's last log lines. Ctrl-C asks, a second Ctrl-C\n"
               "cancels the request (the first one with --cancel-on-interrupt). The same\n"
               "options go with offline, switch, enable, disable, monitor and unmonitor.\n";
    if (cmd == "offline")
        return "usage: zrctl offline GROUP [NODE]\n"
               "Takes the group offline on every node that holds it (on NODE only, when\n"
               "given) and waits until it is. Refused while a group that names it in its\n"
               "RG_dependencies is online and it would be left online nowhere.\n";
    if (cmd == "switch")
        return "usage: zrctl switch GROUP NODE...\n"
               "Takes the group offline where it is and brings it online on NODE. A\n"
               "scalable group: the nodes named become its primaries, at most\n"
               "Maximum_primaries of them: offline on the other nodes first, then online\n"
               "on each named node where it is not online; a refill of a lost primary ends,\n"
               "and the nodes named are spares again though a START failed there.\n";
    if (cmd == "enable" || cmd == "disable")
        return "usage: zrctl enable RESOURCE | zrctl disable RESOURCE\n"
               "Sets On_off_switch; a resource of an online group is started or stopped there.\n";
    if (cmd == "monitor" || cmd == "unmonitor")
        return "usage: zrctl monitor RESOURCE | zrctl unmonitor RESOURCE\n"
               "Sets Monitored_switch; the fault monitor of an online resource is started or stopped.\n";
    return nullptr;
}

} // namespace zrctl
