// Running a method program: exit statuses, signals, time-outs of a hanging
// or stopped method and of one that ignores SIGTERM, its whole process
// group ended, its output collected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zr_origin.h"
#include "zrgmd_method.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

using rgm::Outcome;

class TempDir : public zrtest::TempDir {
public:
    TempDir() : zrtest::TempDir("rgmm") {}

    // Writes an executable shell script and returns its path.
    std::string script(const std::string &name, const std::string &body) const
    {
        std::string p = path() + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), 0755);
        return p;
    }

private:
    std::string path_;
};

using zrtest::read_file;

// Ended: no such process, or a zombie waiting for whoever reaps orphans.
bool gone(pid_t pid)
{
    if (kill(pid, 0) == -1 && errno == ESRCH)
        return true;
    return zrtest::proc_state(pid) == 'Z';
}

bool wait_gone(pid_t pid, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (gone(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gone(pid);
}

TEST(RgmMethod, OutcomesOfAMethodThatEndsInTime)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *body;
        Outcome outcome;
        int code;
        const char *text;
    } cases[] = {
        {"ok", "exit 0", Outcome::Exited, 0, "exit status 0"},
        {"fails", "exit 3", Outcome::Exited, 3, "exit status 3"},
        {"minus1", "exit 255", Outcome::Exited, 255, "exit status 255"},
        {"killed", "kill -9 $$", Outcome::Signaled, 9, "killed by signal 9 (Killed)"},
        {"segv", "kill -SEGV $$", Outcome::Signaled, SIGSEGV, "killed by signal 11 (Segmentation fault)"},
    };
    for (const auto &c : cases) {
        std::string prog = dir.script(c.name, c.body);
        rgm::MethodResult r = rgm::run_method({prog}, 10);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.describe(), c.text) << c.name;
        EXPECT_EQ(r.ok(), c.code == 0 && c.outcome == Outcome::Exited) << c.name;
    }
}

TEST(RgmMethod, PassesTheCommandLineAndCollectsBothOutputs)
{
    TempDir dir;
    std::string prog = dir.script("args", "echo \"args: $*\"; echo oops >&2; read x && echo \"got $x\"; exit 0");
    rgm::MethodResult r = rgm::run_method({prog, "-R", "r1", "-T", "T.x", "-G", "rg1", "-x", "A=b c"}, 10);
    ASSERT_TRUE(r.ok()) << r.describe();
    // Standard input is /dev/null: read finds nothing.
    EXPECT_EQ(r.output, "args: -R r1 -T T.x -G rg1 -x A=b c\noops\n");
}

TEST(RgmMethod, AProgramThatCannotRunIsNotRun)
{
    TempDir dir;
    std::string plain = dir.path() + "/plain";
    std::ofstream(plain) << "echo hi\n"; // no execute permission
    struct Case {
        std::string prog;
        std::string text;
    } cases[] = {
        {dir.path() + "/missing", "not run: cannot execute " + dir.path() + "/missing: No such file or directory"},
        {plain, "not run: cannot execute " + plain + ": Permission denied"},
        {"relative/prog", "not run: the program is not an absolute path"},
    };
    for (const auto &c : cases) {
        rgm::MethodResult r = rgm::run_method({c.prog}, 5);
        EXPECT_EQ(r.outcome, Outcome::NotRun) << c.prog;
        EXPECT_EQ(r.describe(), c.text);
    }
}

// A hanging method, one that ignores SIGTERM and one that stopped itself:
// each ends at its deadline, with every process of its group.
TEST(RgmMethod, AMethodPastItsTimeOutIsEndedWithItsGroup)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *body;
    } cases[] = {
        {"hangs", "sleep 300 & echo $! > \"$1\"; wait"},
        {"deaf", "trap '' TERM; sleep 300 & echo $! > \"$1\"; while :; do wait; done"},
        {"stopped", "sleep 300 & echo $! > \"$1\"; kill -STOP $$"},
    };
    for (const auto &c : cases) {
        std::string pidfile = dir.path() + "/" + c.name + ".pid";
        std::string prog = dir.script(c.name, c.body);
        auto t0 = std::chrono::steady_clock::now();
        rgm::MethodResult r = rgm::run_method({prog, pidfile}, 1, {}, 1);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.outcome, Outcome::TimedOut) << c.name;
        EXPECT_EQ(r.describe(), "timed out after 1 s") << c.name;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        pid_t child = static_cast<pid_t>(std::atoi(read_file(pidfile).c_str()));
        ASSERT_GT(child, 0) << c.name;
        EXPECT_TRUE(wait_gone(child, 10000)) << c.name << ": the method's child outlived it";
    }
}

TEST(RgmMethod, TheTickRunsWhileAMethodRuns)
{
    TempDir dir;
    std::string flag = dir.path() + "/flag";
    std::string prog = dir.script("waits", "while [ ! -e \"$1\" ]; do sleep 0.05; done");
    int ticks = 0;
    rgm::MethodResult r = rgm::run_method({prog, flag}, 20, [&] {
        if (++ticks == 3)
            std::ofstream(flag) << "go";
    });
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_GE(ticks, 3);
}

} // namespace

namespace {

// A method leads a session of its own, sees the settings given for its
// environment over zrgmd's own, and one killed by a signal (as an operator's
// kill -9 does) takes what it started in its group with it.
TEST(RgmMethod, AMethodRunsInItsOwnSessionAndAKilledOneEndsItsGroup)
{
    TempDir dir;
    setenv("RGM_TEST_KEPT", "kept", 1);
    setenv("RGM_TEST_OVER", "zrgmd's", 1);
    std::string prog = dir.script("session", "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $RGM_TEST_KEPT $RGM_TEST_OVER\"");
    int started = 0;
    rgm::MethodExtras extras;
    extras.env = {"RGM_TEST_OVER=the method's"};
    extras.started = [&](int pid) { started = pid; };
    rgm::MethodResult r = rgm::run_method({prog}, 10, {}, rgm::kGraceSeconds, {}, extras);
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_GT(started, 0);
    std::string me = std::to_string(started);
    EXPECT_EQ(r.output, me + " " + me + " kept the method's\n");
    EXPECT_STREQ(getenv("RGM_TEST_OVER"), "zrgmd's"); // the caller's environment is left as it was

    std::string pidfile = dir.path() + "/child.pid";
    std::string killed = dir.script("killed", "sleep 300 & echo $! > \"$1\"; kill -9 $$");
    r = rgm::run_method({killed, pidfile}, 10);
    EXPECT_EQ(r.describe(), "killed by signal 9 (Killed)");
    pid_t child = static_cast<pid_t>(std::atoi(read_file(pidfile).c_str()));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(wait_gone(child, 10000)) << "the killed method's child outlived it";
}

// What a killed zrgmd's methods left running is ended by the next one from
// their run records; a record of a method that ended, or of a process that
// is not the one recorded, ends nothing.
TEST(RgmMethod, LeftMethodsOfAKilledManagerAreEndedFromTheirRecords)
{
    TempDir dir;
    std::string runs = dir.path() + "/methods";
    mkdir(runs.c_str(), 0700);
    std::string pidfile = dir.path() + "/left.pid";
    // Left running: a session of its own, as a method is, with a child.
    std::string prog = dir.script("left", "sleep 300 & echo $! > \"$1\"; wait");
    pid_t left = zrtest::spawn({prog, pidfile}, {.group = zrtest::Spawn::Group::Session});
    ASSERT_GE(left, 0);
    ASSERT_TRUE(zrtest::wait_until([&] { return !read_file(pidfile).empty(); }, 10000));
    pid_t child = static_cast<pid_t>(std::atoi(read_file(pidfile).c_str()));
    rgm::note_method_run(runs + "/web.run", static_cast<int>(left));
    // Another process recorded with a start time it does not have.
    std::ofstream(runs + "/other.run") << getpid() << " 1\n";
    std::ofstream(runs + "/gone.run") << "999999999 1\n";
    EXPECT_EQ(rgm::end_left_methods(runs), 1);
    int ws = 0;
    EXPECT_EQ(waitpid(left, &ws, 0), left);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
    EXPECT_TRUE(wait_gone(child, 10000)) << "the left method's child still runs";
    EXPECT_EQ(kill(getpid(), 0), 0);
    for (const char *f : {"/web.run", "/other.run", "/gone.run"})
        EXPECT_NE(access((runs + f).c_str(), F_OK), 0) << f << " is still there";
}

// A run record of another boot, or of the node before it was killed and
// started again in a new pid namespace (where the same pids come back),
// names processes that ended with it: the process that has its pid here now
// is left alone, and the record goes.
TEST(RgmMethod, LeftRecordsOfAnotherBootOrNamespaceEndNothing)
{
    TempDir dir;
    std::string runs = dir.path() + "/methods";
    mkdir(runs.c_str(), 0700);
    // A session of its own, as a method is: what the recorded pid names here.
    pid_t here = zrtest::spawn({"sleep", "300"}, {.group = zrtest::Spawn::Group::Session});
    ASSERT_GT(here, 0);
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    } left{here}; // on an early return
    ASSERT_TRUE(zrtest::wait_until([&] { return getpgid(here) == here; }, 10000));
    std::string started = zr::start_time_of(here);
    ASSERT_FALSE(started.empty());
    std::string boot = zr::boot_id(), ns = zr::pid_namespace();
    std::string start = std::to_string(zr::pid_namespace_start());
    struct Row {
        const char *what;
        std::string origin;
    } rows[] = {
        {"another boot", "0" + boot + "/" + ns + "/" + start},
        {"the same namespace number, another start", boot + "/" + ns + "/" + start + "0"},
        {"another namespace", boot + "/pid:[1]/" + start},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::ofstream(runs + "/web.run") << here << ' ' << started << ' ' << row.origin << '\n';
        EXPECT_EQ(rgm::end_left_methods(runs), 0);
        EXPECT_EQ(kill(here, 0), 0) << "a process of this namespace was ended";
        EXPECT_NE(access((runs + "/web.run").c_str(), F_OK), 0) << "the record is still there";
    }
    // Of this boot and namespace, as note_method_run writes it: ended.
    rgm::note_method_run(runs + "/web.run", static_cast<int>(here));
    EXPECT_EQ(rgm::end_left_methods(runs), 1);
    int ws = 0;
    EXPECT_EQ(waitpid(here, &ws, 0), here);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
    left.pid = 0;
}

} // namespace
