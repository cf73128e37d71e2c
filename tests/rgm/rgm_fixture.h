// rgm_fixture.h - a private root with two small resource types whose
// methods are one shell script (it records each call and fails or hangs
// when a file says so), a group rg1 with a web resource and the logical
// address it uses, and a zrgmd run by the test.
#ifndef RGM_FIXTURE_H
#define RGM_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrgmd_fixture.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace rgmtest {

using zrtest::PrivateRoot;
using zrtest::RunResult;

// Every method program: appends "<program> <args>" to ROOT/calls; exits
// with the code in ROOT/fail.<program>.<resource>, sleeps while
// ROOT/hang.<program>.<resource> exists.
inline const char *kMethod = R"(#!/bin/sh
name=$(basename "$0"); r=$(echo " $* " | sed -n 's/.* -R \([^ ]*\) .*/\1/p')
echo "$name $*" >> "$ZR_ROOT/calls"
while [ -e "$ZR_ROOT/hang.$name.$r" ]; do sleep 0.05; done
if [ -e "$ZR_ROOT/fail.$name.$r" ]; then echo "$name of $r told to fail"; exit $(cat "$ZR_ROOT/fail.$name.$r"); fi
exit 0
)";

inline const char *kAppType = R"(type ZT.app
rt RT_basedir string /opt/zt/bin
rt START string start
rt STOP string stop
rt VALIDATE string validate
rt UPDATE string update
rt MONITOR_START string mstart
rt MONITOR_STOP string mstop
resource START_TIMEOUT int 20
resource STOP_TIMEOUT int 20
resource VALIDATE_TIMEOUT int 20
resource MONITOR_START_TIMEOUT int 20
resource MONITOR_STOP_TIMEOUT int 20
resource UPDATE_TIMEOUT int 20
resource Network_resources_used stringarray
extension Level int 1
)";

// A network address type: only START and STOP.
inline const char *kAddrType = R"(type ZT.addr
rt RT_basedir string /opt/zt/bin
rt START string start
rt STOP string stop
rt Is_Logical_hostname boolean TRUE
)";

using zrtest::read_file;

// Plays the zrgmd of another node that is up for as long as it lives: its
// presence (with this test's pid) is written now and renewed every 250 ms
// from a thread, for two minutes at most, however slow the machine is.
class PlayedNode {
public:
    explicit PlayedNode(std::string node) : node_(std::move(node))
    {
        std::unique_ptr<zr::Store> s;
        EXPECT_EQ(zr::open_store(false, s), 0);
        if (s) {
            EXPECT_EQ(beat(*s), 0) << "the presence of node " << node_;
        }
        renewer_ = std::thread([this] {
            std::unique_ptr<zr::Store> own;
            if (zr::open_store(false, own) != 0)
                return;
            for (int i = 0; i < 120 * 4 && !ending_; ++i) {
                for (int slice = 0; slice < 25 && !ending_; ++slice)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!ending_)
                    beat(*own);
            }
        });
    }
    ~PlayedNode()
    {
        ending_ = true;
        renewer_.join();
    }
    PlayedNode(const PlayedNode &) = delete;
    PlayedNode &operator=(const PlayedNode &) = delete;

private:
    int beat(zr::Store &s) const
    {
        return s.write([&] { return zr::rgm_beat(s, node_, getpid(), zr::wall_ms()); });
    }
    std::string node_;
    std::atomic<bool> ending_{false};
    std::thread renewer_;
};

class RgmTest : public ZrgmdTest {
protected:
    void SetUp() override
    {
        host = zrtest::hostname();
        root = std::make_unique<PrivateRoot>();
        std::string bin = root->rooted("/opt/zt/bin");
        zrtest::make_dirs(bin);
        std::ofstream(bin + "/m") << kMethod;
        chmod((bin + "/m").c_str(), 0755);
        for (const char *m : {"start", "stop", "validate", "update", "mstart", "mstop"})
            symlink("m", (bin + "/" + m).c_str());
        for (const auto &[name, text] : {std::pair{"app", kAppType}, std::pair{"addr", kAddrType}}) {
            std::string file = root->path() + "/" + name + ".reg";
            std::ofstream(file) << text;
            root->register_type(file);
        }
        must("group create rg1 -p Nodelist=" + host);
        // The web server first: the address it uses must still start before it.
        must("resource create web -g rg1 -t ZT.app -p Network_resources_used=lh");
        must("resource create lh -g rg1 -t ZT.addr");
        clear_calls();
    }

    void TearDown() override
    {
        stop_zrgmd(SIGKILL);
        root.reset();
    }

    std::vector<std::string> calls() const { return zrtest::read_lines(root->rooted("/calls")); }
    void clear_calls() const { std::ofstream(root->rooted("/calls"), std::ios::trunc); }
    bool wait_calls(size_t n, int timeout_ms = 20000) const
    {
        return zrtest::wait_until([&] { return calls().size() >= n; }, timeout_ms);
    }

    // Makes <program> of resource r exit with code (0: no longer fail).
    void fail(const std::string &prog, const std::string &r, int code) const
    {
        std::string f = root->rooted("/fail." + prog + "." + r);
        if (code == 0)
            unlink(f.c_str());
        else
            std::ofstream(f) << code;
    }
    void hang(const std::string &prog, const std::string &r, bool on) const
    {
        std::string f = root->rooted("/hang." + prog + "." + r);
        if (on)
            std::ofstream(f) << "";
        else
            unlink(f.c_str());
    }

    std::string rg_state() { return state("group", "rg1", "RG_state"); }
    std::string r_state(const std::string &r) { return state("resource", r, "Resource_state"); }

    // The messages zrgmd logged at a priority.
    std::vector<std::string> zrgmd_log(int priority)
    {
        std::vector<std::string> out;
        for (const auto &r : root->syslog())
            if (r.ident == "zrgmd" && r.priority == priority)
                out.push_back(r.message);
        return out;
    }
    bool logged(int priority, const std::string &msg)
    {
        for (const auto &m : zrgmd_log(priority))
            if (m == msg)
                return true;
        return false;
    }
    // Whether zrgmd logged a message that begins with prefix at the priority.
    bool logged_starting(int priority, const std::string &prefix)
    {
        for (const auto &m : zrgmd_log(priority))
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

};

} // namespace rgmtest

#endif // RGM_FIXTURE_H
