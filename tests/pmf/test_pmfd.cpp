// pmfd and pmfadm as a user runs them: start, query, stop of whole trees,
// deaths and restarts, the action program's answer, retry limits, levels.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "pmf_fixture.h"

namespace {

using pmftest::alive;
using pmftest::read_lines;
using pmftest::read_pid;
using pmftest::Root;
using pmftest::wait_until;

class Pmfd : public ::testing::Test {
protected:
    void SetUp() override { root.start_pmfd(); }
    bool registered(const std::string &tag) const { return root.pmfadm({"-q", tag}).status == 0; }
    Root root;
};

// A start script that puts its server in the background and exits, as
// daemons do: the tag stays while the server lives, -s ends all of it.
TEST_F(Pmfd, DaemonizingScriptIsFollowedAndStoppedWhole)
{
    std::string bg = root.file("bg.pid");
    std::string start = root.script("start", "sleep 300 &\necho $! > " + bg + "\nexit 0");
    auto r = root.pmfadm({"-c", "rg1,rs1,0.svc", "/bin/sh", "-c", start + " 2>/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0; }, 5000));
    pid_t server = read_pid(bg);
    // The script is gone; its orphan came back to the tag's keeper (a pmfd
    // process), not to PID 1.
    ASSERT_TRUE(wait_until([&] { return pmftest::comm_of(pmftest::parent_of(server)) == "pmfd-keeper"; }, 5000));
    EXPECT_TRUE(registered("rg1,rs1,0.svc"));
    EXPECT_NE(getsid(server), getsid(0)); // its own session

    r = root.pmfadm({"-s", "rg1,rs1,0.svc", "-w", "10", "TERM"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(pmftest::exists(server)); // gone and reaped: no zombie
    EXPECT_FALSE(registered("rg1,rs1,0.svc"));
    EXPECT_TRUE(root.logged("5|pmfd|tag <rg1,rs1,0.svc>: stopped: all its processes are gone"));
}

TEST_F(Pmfd, DeadProcessIsRestartedWhenTheActionAllows)
{
    std::string pids = root.file("pids");
    std::string calls = root.file("calls");
    std::string action = root.script("action", "echo \"$1 $2\" >> " + calls + "\nexit 0");
    auto r = root.pmfadm({"-c", "t.svc", "-a", action, "/bin/sh", "-c", "echo $$ >> " + pids + "; exec sleep 300"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return read_lines(pids).size() == 1; }, 5000));
    pid_t first = std::stoi(read_lines(pids)[0]);
    kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return read_lines(pids).size() == 2; }, 5000));
    EXPECT_EQ(read_lines(calls), std::vector<std::string>{"failed t.svc"});
    pid_t second = std::stoi(read_lines(pids)[1]);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    EXPECT_TRUE(registered("t.svc"));
    for (const char *line : {"6|pmfd|tag <t.svc>: registered: /bin/sh -c echo $$ >> ",
                             "5|pmfd|tag <t.svc>: all its processes are gone",
                             "6|pmfd|tag <t.svc>: running the action program: ",
                             "6|pmfd|tag <t.svc>: the action program ended with exit status 0",
                             "5|pmfd|tag <t.svc>: restarting (restart 1)"})
        EXPECT_TRUE(root.logged(line)) << line;
    EXPECT_EQ(root.pmfadm({"-s", "t.svc", "-w", "10", "KILL"}).status, 0);
    EXPECT_FALSE(pmftest::exists(second));
}

TEST_F(Pmfd, ActionAnsweringOneEndsTheMonitoring)
{
    std::string pids = root.file("pids");
    std::string action = root.script("action", "exit 1");
    ASSERT_EQ(root.pmfadm({"-c", "t.svc", "-a", action, "/bin/sh", "-c", "echo $$ >> " + pids + "; exec sleep 300"})
                  .status,
              0);
    ASSERT_TRUE(wait_until([&] { return read_lines(pids).size() == 1; }, 5000));
    kill(std::stoi(read_lines(pids)[0]), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !registered("t.svc"); }, 5000));
    EXPECT_TRUE(root.wait_logged(
        "5|pmfd|tag <t.svc>: the action program answered with exit status 1; monitoring ends", 2000));
    EXPECT_EQ(read_lines(pids).size(), 1u);
}

// A command that ends at once, restarted within its limits, then dropped.
TEST_F(Pmfd, RetryLimitsRunOut)
{
    struct Case {
        std::vector<std::string> opts;
        size_t runs;
        const char *last_line;
    } cases[] = {
        {{"-n", "2", "-t", "1"}, 3, "tag <c0>: retry limit reached (2 restarts within 1 minute); monitoring ends"},
        {{}, 1, "tag <c1>: retry limit reached (0 restarts in all); monitoring ends"},
        {{"-n", "1"}, 2, "tag <c2>: retry limit reached (1 restarts in all); monitoring ends"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string tag = "c" + std::to_string(i);
        std::string runs = root.file("runs" + tag);
        std::vector<std::string> args = {"-c", tag};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.insert(args.end(), {"/bin/sh", "-c", "echo x >> " + runs});
        ASSERT_EQ(root.pmfadm(args).status, 0) << tag;
        EXPECT_TRUE(wait_until([&] { return !registered(tag); }, 10000)) << tag;
        EXPECT_TRUE(root.wait_logged(c.last_line, 2000)) << tag;
        EXPECT_EQ(read_lines(runs).size(), c.runs) << tag;
    }
}

TEST_F(Pmfd, StopEscalatesToKillForAProcessThatIgnoresTerm)
{
    std::string ready = root.file("ready");
    ASSERT_EQ(root.pmfadm({"-c", "stubborn", "/bin/sh", "-c",
                           "trap '' TERM; echo $$ > " + ready + "; while :; do sleep 0.05; done"})
                  .status,
              0);
    ASSERT_TRUE(wait_until([&] { return read_pid(ready) > 0; }, 5000));
    auto r = root.pmfadm({"-s", "stubborn", "-w", "1", "15"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pmfadm: tag stubborn: processes still running after 1 seconds\n");
    EXPECT_TRUE(registered("stubborn")); // still there: the caller escalates
    EXPECT_TRUE(alive(read_pid(ready)));
    r = root.pmfadm({"-s", "stubborn", "-w", "10", "9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(registered("stubborn"));
    EXPECT_FALSE(pmftest::exists(read_pid(ready)));
}

TEST_F(Pmfd, SignalReachesTheTreeAndMonitoringGoesOn)
{
    std::string pids = root.file("pids");
    std::string hup = root.file("hup");
    ASSERT_EQ(root.pmfadm({"-c", "k", "-n", "1", "/bin/sh", "-c",
                           "trap 'echo hup >> " + hup + "' HUP; echo $$ >> " + pids +
                               "; while :; do sleep 0.05; done"})
                  .status,
              0);
    ASSERT_TRUE(wait_until([&] { return read_lines(pids).size() == 1; }, 5000));
    EXPECT_EQ(root.pmfadm({"-k", "k", "HUP"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return read_lines(hup).size() == 1; }, 5000));
    // -k with -w waits until the tree is gone; -n 1 restarts it once.
    EXPECT_EQ(root.pmfadm({"-k", "k", "-w", "10", "KILL"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return read_lines(pids).size() == 2; }, 5000));
    EXPECT_TRUE(registered("k"));
    auto r = root.pmfadm({"-k", "nosuch", "TERM"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pmfadm: tag nosuch is not registered\n");
}

// -C 0: only the command itself counts; without -C the whole tree does.
TEST_F(Pmfd, LevelLimitsWhichProcessesCount)
{
    struct Case {
        const char *tag;
        std::vector<std::string> level;
        const char *spawn; // how the command leaves a process behind
        bool stays;
    } cases[] = {{"whole", {}, "sleep 300 &", true},
                 {"level0", {"-C", "0"}, "sleep 300 &", false},
                 {"level1", {"-C", "1"}, "sleep 300 &", true},
                 {"deep1", {"-C", "1"}, "(sleep 300 &)", false}, // a grandchild: beyond level 1
                 {"deep", {}, "(sleep 300 &)", true}};
    std::vector<pid_t> leftovers;
    for (const auto &c : cases) {
        std::string bg = root.file(std::string(c.tag) + ".pid");
        std::vector<std::string> args = {"-c", c.tag};
        args.insert(args.end(), c.level.begin(), c.level.end());
        // The command outlives its child by a second, time enough for
        // pmfd's scan (every 100 ms) to see the child as its own even on a
        // loaded machine; a child seen by no scan counts for no tag.
        args.insert(args.end(), {"/bin/sh", "-c", std::string(c.spawn) + "\npgrep -n -x sleep -s 0 > " + bg + "\nsleep 1"});
        ASSERT_EQ(root.pmfadm(args).status, 0) << c.tag;
        ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0; }, 5000)) << c.tag;
        leftovers.push_back(read_pid(bg));
    }
    for (const auto &c : cases) {
        if (!c.stays) {
            EXPECT_TRUE(wait_until([&] { return !registered(c.tag); }, 10000)) << c.tag;
        }
    }
    usleep(500 * 1000); // let a wrong drop of the others show: they must stay
    for (const auto &c : cases) {
        EXPECT_EQ(registered(c.tag), c.stays) << c.tag;
        EXPECT_TRUE(alive(leftovers[&c - cases])) << c.tag;
    }
    for (pid_t p : leftovers)
        kill(p, SIGKILL);
}

TEST_F(Pmfd, CommandThatCannotBeExecutedIsReported)
{
    auto r = root.pmfadm({"-c", "bad", "/nonexistent/prog", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pmfadm: cannot execute /nonexistent/prog: No such file or directory\n");
    EXPECT_FALSE(registered("bad"));
    r = root.pmfadm({"-c", "good", "/bin/sleep", "300"});
    EXPECT_EQ(r.status, 0);
    r = root.pmfadm({"-c", "good", "/bin/sleep", "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pmfadm: tag good is already registered\n");
}

// A command is found and run as the shell runs one: by name in PATH, and a
// script without "#!" through /bin/sh; what runs owes nothing to pmfd: its
// own session, standard input from /dev/null, working directory /, no
// signal ignored or blocked. A file that cannot run is reported.
TEST_F(Pmfd, CommandsRunAsTheShellRunsThemAndOweNothingToPmfd)
{
    std::string pids = root.file("pids");
    std::string plain = root.file("no-interpreter-line");
    std::ofstream(plain) << "echo $$ >> " << pids << "\nexec sleep 300\n";
    chmod(plain.c_str(), 0755);
    std::string unrunnable = root.file("not-executable");
    std::ofstream(unrunnable) << "exit 0\n";
    chmod(unrunnable.c_str(), 0644);
    struct Case {
        std::vector<std::string> command;
        bool runs;
        std::string err;
    } const cases[] = {
        {{plain}, true, ""},
        {{"sh", "-c", "echo $$ >> " + pids + "; exec sleep 300"}, true, ""},
        {{unrunnable}, false, "pmfadm: cannot execute " + unrunnable + ": Permission denied\n"},
    };
    for (const auto &c : cases) {
        std::string tag = "t" + std::to_string(&c - cases);
        std::vector<std::string> words{"-c", tag};
        words.insert(words.end(), c.command.begin(), c.command.end());
        size_t before = read_lines(pids).size();
        auto r = root.pmfadm(words);
        EXPECT_EQ(r.err, c.err) << c.command[0];
        EXPECT_EQ(r.status, c.runs ? 0 : 1) << c.command[0];
        EXPECT_EQ(registered(tag), c.runs) << c.command[0];
        if (!c.runs)
            continue;
        ASSERT_TRUE(wait_until([&] { return read_lines(pids).size() == before + 1; }, 5000)) << c.command[0];
        pid_t p = std::stoi(read_lines(pids).back());
        ASSERT_TRUE(wait_until([&] { return pmftest::comm_of(p) == "sleep"; }, 5000)) << c.command[0];
        std::string proc = "/proc/" + std::to_string(p);
        EXPECT_EQ(getsid(p), p) << c.command[0];
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null") << c.command[0];
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/") << c.command[0];
        // The signals a program can use (the C library keeps 32 and 33 for
        // itself and sets them up in each program it starts).
        std::string status = zrtest::read_file(proc + "/status");
        auto mask = [&](const std::string &field) {
            size_t at = status.find("\n" + field + ":\t");
            return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
        };
        constexpr unsigned long long kLibcOwn = 3ULL << 31;
        EXPECT_EQ(mask("SigBlk") & ~kLibcOwn, 0U) << c.command[0] << status;
        EXPECT_EQ(mask("SigIgn") & ~kLibcOwn, 0U) << c.command[0] << status;
        EXPECT_EQ(root.pmfadm({"-s", tag, "-w", "10", "KILL"}).status, 0) << c.command[0];
    }
}

TEST_F(Pmfd, SigtermEndsPmfdAndEveryTreeOfIt)
{
    std::string bg = root.file("bg.pid");
    ASSERT_EQ(root.pmfadm({"-c", "t", "/bin/sh", "-c", "sleep 300 & echo $! > " + bg}).status, 0);
    ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0; }, 5000));
    EXPECT_EQ(root.stop_pmfd(), 0);
    EXPECT_FALSE(pmftest::exists(read_pid(bg)));
    auto r = root.pmfadm({"-q", "t"});
    EXPECT_EQ(r.status, 3);
}

} // namespace

namespace {

// pmfadm -l: every tag with the process at the top of its current run, the
// run's uptime and the restarts counted in the tag's window.
TEST_F(Pmfd, ListShowsEachTagsServerUptimeAndRestarts)
{
    auto empty = root.pmfadm({"-l"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "TAG  STATE         PID    UPTIME  RESTARTS\n");
    std::string bg = root.file("bg.pid");
    std::string start = root.script("start", "sleep 300 &\necho $! > " + bg + "\nexit 0");
    ASSERT_EQ(root.pmfadm({"-c", "rg1,web,0.svc", "-a", "/bin/true", "-n", "3", "-t", "5", "/bin/sh", "-c", start})
                  .status,
              0);
    ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0; }, 5000));
    pid_t server = read_pid(bg);
    // Once the script is gone, the daemon it left is the top of the tree.
    ASSERT_TRUE(wait_until([&] { return pmftest::comm_of(pmftest::parent_of(server)) == "pmfd-keeper"; }, 5000));
    auto once = root.pmfadm({"-l"});
    EXPECT_EQ(once.status, 0);
    std::string pid = std::to_string(server);
    // The uptime column is " +[0-9]+s", whatever it reads.
    std::string head = "TAG            STATE         PID    UPTIME  RESTARTS\n"
                       "rg1,web,0.svc  running   " +
                       std::string(7 - pid.size(), ' ') + pid;
    std::string tail = "s  0\n";
    ASSERT_GT(once.out.size(), head.size() + tail.size()) << once.out;
    EXPECT_EQ(once.out.substr(0, head.size()), head) << once.out;
    EXPECT_EQ(once.out.substr(once.out.size() - tail.size()), tail) << once.out;
    std::string uptime = once.out.substr(head.size(), once.out.size() - head.size() - tail.size());
    size_t digits = uptime.find_first_not_of(' ');
    EXPECT_TRUE(digits > 0 && digits != std::string::npos &&
                uptime.find_first_not_of("0123456789", digits) == std::string::npos)
        << once.out;
    unlink(bg.c_str());
    kill(server, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return read_pid(bg) > 0 && read_pid(bg) != server; }, 5000));
    pid_t again = read_pid(bg);
    ASSERT_TRUE(wait_until([&] { return root.pmfadm({"-l"}).out.find(" " + std::to_string(again) + " ") !=
                                        std::string::npos; },
                           5000));
    EXPECT_NE(root.pmfadm({"-l"}).out.find("  1\n"), std::string::npos) << "one restart";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } misuse[] = {
        {{"-l", "-q", "x"}, 2, "pmfadm: -l takes no other option or argument\nTry 'pmfadm --help'.\n"},
        {{"-q", "x", "-l"}, 2, "pmfadm: -l takes no other option or argument\nTry 'pmfadm --help'.\n"},
    };
    for (const auto &c : misuse) {
        auto r = root.pmfadm(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    auto v = root.pmfadm({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "pmfadm (zrcluster) " ZR_VERSION "\n");
    EXPECT_EQ(root.pmfadm({"-s", "rg1,web,0.svc", "-w", "10", "KILL"}).status, 0);
}

} // namespace

namespace {

// Starts n tags whose processes write their pids into files and whose
// action would restart them; returns the pid files.
std::vector<std::string> start_restartable(const Root &root, int n)
{
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
        std::string pid = root.file("p" + std::to_string(i));
        files.push_back(pid);
        auto r = root.pmfadm({"-c", "rg,r" + std::to_string(i) + ",0.svc", "-a", "/bin/true", "/bin/sh", "-c",
                              "echo $$ > " + pid + "; exec sleep 300"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const auto &f : files)
        EXPECT_TRUE(wait_until([&] { return read_pid(f) > 0; }, 5000)) << f;
    return files;
}

// -K: every tag at once, SIGKILL to every tree, nothing restarted though
// the action would allow it.
TEST_F(Pmfd, KillAllEndsEveryTagAtOnceAndRestartsNothing)
{
    std::vector<std::string> files = start_restartable(root, 3);
    std::vector<pid_t> pids;
    for (const auto &f : files)
        pids.push_back(read_pid(f));
    // A tag of no resource group (zrgmd kept by pmfd) stays.
    ASSERT_EQ(root.pmfadm({"-c", "zrgmd.node1", "/bin/sleep", "300"}).status, 0);
    auto r = root.pmfadm({"-K", "-w", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (pid_t p : pids)
        EXPECT_FALSE(pmftest::exists(p)) << p;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(registered("rg,r" + std::to_string(i) + ",0.svc"));
    EXPECT_TRUE(registered("zrgmd.node1"));
    EXPECT_TRUE(root.logged("4|pmfd|every tag is killed by request"));
    EXPECT_TRUE(root.logged("5|pmfd|ending every tag of a resource group: signal 9 sent to 3 processes"));
    for (const auto &line : root.log())
        EXPECT_EQ(line.find("restarting"), std::string::npos) << line;
    // With nothing left, it is done at once; pmfd still serves.
    EXPECT_EQ(root.pmfadm({"-K"}).status, 0);
    EXPECT_EQ(root.pmfadm({"-c", "after", "/bin/sleep", "300"}).status, 0);
    EXPECT_TRUE(registered("after"));
}

// -D: armed again in time, nothing happens; left alone, every tag is
// killed once its time passes; -D 0 disarms.
TEST_F(Pmfd, DeadManSwitchKillsEveryTagUnlessArmedAgainInTime)
{
    std::vector<std::string> files = start_restartable(root, 2);
    ASSERT_EQ(root.pmfadm({"-D", "0.4"}).status, 0);
    EXPECT_TRUE(root.logged("5|pmfd|dead-man switch armed: every tag is killed unless it is armed again within 400 ms"));
    // Armed again every 0.1 s for a second: the tags live on.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(root.pmfadm({"-D", "0.4"}).status, 0);
        EXPECT_TRUE(pmftest::alive(read_pid(files[0])));
        usleep(100 * 1000); // the pace of the renewals that arm it
    }
    EXPECT_TRUE(registered("rg,r0,0.svc"));
    // The last arming names what runs once the tags are killed.
    std::string fired = root.file("fired");
    auto armed = std::chrono::steady_clock::now();
    ASSERT_EQ(root.pmfadm({"-D", "0.4", "/bin/sh", "-c", "echo fired > " + fired}).status, 0);
    ASSERT_TRUE(wait_until([&] { return !registered("rg,r0,0.svc") && !registered("rg,r1,0.svc"); }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(400));
    for (const auto &f : files)
        EXPECT_FALSE(pmftest::exists(read_pid(f))) << f;
    EXPECT_TRUE(root.logged("3|pmfd|dead-man switch not armed again within 400 ms: killing every tag"));
    ASSERT_TRUE(wait_until([&] { return read_lines(fired) == std::vector<std::string>{"fired"}; }, 5000));
    // pmfd says so once the command is started, which may be after the
    // command wrote its file.
    EXPECT_TRUE(root.wait_logged("5|pmfd|dead-man switch: running /bin/sh -c echo fired > " + fired, 5000));
    EXPECT_TRUE(root.wait_logged("5|pmfd|dead-man switch: its command ended with", 5000));

    // Disarmed, it does nothing (armed for long enough that the disarming
    // arrives in time on a loaded machine, then watched past that time).
    files = start_restartable(root, 1);
    ASSERT_EQ(root.pmfadm({"-D", "1.5"}).status, 0);
    ASSERT_EQ(root.pmfadm({"-D", "0"}).status, 0);
    EXPECT_TRUE(root.logged("5|pmfd|dead-man switch disarmed"));
    EXPECT_FALSE(wait_until([&] { return !registered("rg,r0,0.svc"); }, 2000));
    EXPECT_TRUE(pmftest::alive(read_pid(files[0])));
}

// Once the switch fired, every arming says so (and still arms it) until
// it is disarmed: an arming that was sent in time but came after the
// deadline learns that the processes it guarded are gone, and so does the
// next one if that answer was lost.
TEST_F(Pmfd, ArmingsAfterTheSwitchFiredSaySoUntilItIsDisarmed)
{
    start_restartable(root, 1);
    ASSERT_EQ(root.pmfadm({"-D", "0.2"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return !registered("rg,r0,0.svc"); }, 5000));
    const std::string fired = "pmfadm: the dead-man switch fired before this arming: every tag was killed\n";
    struct Step {
        const char *what;
        const char *seconds;
        const std::string err; // what pmfadm says; it exits 0 each time
    } steps[] = {
        {"the first arming after it fired", "300", fired},
        {"the next one", "300", fired},
        {"the disarming", "0", ""},
        {"an arming after that", "300", ""},
        {"and its disarming", "0", ""},
    };
    for (const auto &s : steps) {
        pmftest::Result r = root.pmfadm({"-D", s.seconds});
        EXPECT_EQ(r.status, 0) << s.what;
        EXPECT_EQ(r.err, s.err) << s.what;
    }
    EXPECT_TRUE(root.logged("5|pmfd|dead-man switch armed: every tag is killed unless it is armed again within "
                            "300000 ms"));
}

} // namespace
