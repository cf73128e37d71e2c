// zrgmd_fixture.h - what the tests of zrgmd under a private root share:
// zrctl calls, a zrgmd run as the test's child, and the per-node values
// zrctl shows.
#ifndef ZRGMD_FIXTURE_H
#define ZRGMD_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "zr_rgm.h"
#include "zr_store_config.h"
#include "zrha.h"
#include "zrtest_root.h"

namespace rgmtest {

class ZrgmdTest : public ::testing::Test {
protected:
    void must(const std::string &args)
    {
        zrtest::RunResult res = root->zrctl(args);
        ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.out << res.err;
    }
    zrtest::RunResult zrctl(const std::string &args) { return root->zrctl(args); }

    // Starts zrgmd in the foreground as this test's child, in a process
    // group of its own (zrtest::kOwnGroup says why); waits until it listens.
    void start_zrgmd()
    {
        std::string prog = root->rooted("/usr/cluster/bin/zrgmd");
        zrgmd = zrtest::spawn({prog, "-f"}, zrtest::kOwnGroup);
        std::string sock = root->rooted("/var/cluster/run/zrgmd." + host + ".sock");
        ASSERT_TRUE(zrtest::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 10000))
            << "zrgmd did not come up";
    }
    // Ends the test's zrgmd with sig and reaps it; its exit status (128 + signal when killed).
    int stop_zrgmd(int sig = SIGTERM)
    {
        if (zrgmd <= 0)
            return -1;
        kill(zrgmd, sig);
        int st = 0;
        bool gone = zrtest::wait_until([&] { return waitpid(zrgmd, &st, WNOHANG) == zrgmd; }, 30000);
        if (!gone) {
            kill(zrgmd, SIGKILL);
            waitpid(zrgmd, &st, 0);
        }
        zrgmd = 0;
        return zrtest::exit_status(st);
    }

    // A request for this node's zrgmd, recorded in the store as zrctl
    // records it, not waited for: its id; 0, and a failure, when it could
    // not be recorded.
    int64_t ask(const std::string &what, const std::string &group, const std::string &resource = "")
    {
        std::unique_ptr<zr::Store> s;
        int64_t id = 0;
        if (int rc = zr::open_store(false, s); rc != 0)
            ADD_FAILURE() << "cannot open the cluster store: " << zrha_strerror(rc);
        else if (int rc = zr::rgm_ask(*s, host, what, group, resource, id); rc != 0)
            ADD_FAILURE() << "cannot record " << what << " of " << group << " " << resource << ": "
                          << zrha_strerror(rc);
        return id;
    }
    // The state a request ended in ("done", "failed", "refused", ...),
    // waited for up to 20 s; "", and a failure, when it did not end.
    std::string ended(int64_t id)
    {
        std::unique_ptr<zr::Store> s;
        std::string st;
        if (int rc = zr::open_store(false, s); rc != 0)
            ADD_FAILURE() << "cannot open the cluster store: " << zrha_strerror(rc);
        else if (int rc = zr::rgm_wait(*s, id, 20000, st); rc != 0)
            ADD_FAILURE() << "request " << id << " did not end within 20 s: " << zrha_strerror(rc);
        return st;
    }

    // A per-node value on this node as zrctl shows it ("ONLINE", "START_FAILED", ...).
    std::string state(const std::string &kind, const std::string &name, const std::string &prop)
    {
        return state(kind, name, prop, host);
    }
    // The same on another node.
    std::string state(const std::string &kind, const std::string &name, const std::string &prop,
                      const std::string &node)
    {
        std::istringstream in(zrctl(kind + " show " + name).out);
        std::string line, key = "-p " + prop + "@" + node + "=";
        while (std::getline(in, line))
            if (size_t at = line.find(key); at != std::string::npos)
                return line.substr(at + key.size());
        return "";
    }

    std::string host;
    std::unique_ptr<zrtest::PrivateRoot> root;
    pid_t zrgmd = 0;
};

} // namespace rgmtest

#endif // ZRGMD_FIXTURE_H
