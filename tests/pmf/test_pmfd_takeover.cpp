// A pmfd killed with SIGKILL, and the one started after it: the tags'
// processes are taken over and kept as before, never started twice, and
// what cannot be taken over is ended.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pmf_fixture.h"

namespace {

using pmftest::alive;
using pmftest::read_lines;
using pmftest::Root;
using pmftest::wait_until;

class PmfdTakeover : public ::testing::Test {
protected:
    void SetUp() override { root.start_pmfd(); }

    // A new pmfd, once it has taken over what the last one left: it reads
    // no request before.
    void restart_pmfd()
    {
        root.start_pmfd();
        root.pmfadm({"-q", "none"});
    }

    std::string records() const { return root.file("var/cluster/run/pmfd-tags"); }

    std::vector<std::string> record_files() const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(records().c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] != '.')
                    out.push_back(records() + "/" + e->d_name);
            }
            closedir(d);
        }
        return out;
    }

    // The pids a tag's command wrote, one per run.
    std::vector<pid_t> pids(const std::string &file) const
    {
        std::vector<pid_t> out;
        for (const auto &l : read_lines(file))
            out.push_back(static_cast<pid_t>(std::stoi(l)));
        return out;
    }

    // Tag t: a sleep that writes its pid into file, restarted up to 5 times.
    void start_sleeper(const std::string &file, pid_t *first)
    {
        auto r = root.pmfadm({"-c", "t", "-n", "5", "/bin/sh", "-c", "echo $$ >> " + file + "; exec sleep 300"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_runs(file, 1));
        *first = pids(file)[0];
    }

    bool wait_runs(const std::string &file, size_t n) const
    {
        return wait_until([&] { return pids(file).size() >= n; }, 10000);
    }

    Root root;
};

TEST_F(PmfdTakeover, TagsOfEveryKindAreTakenOverAndRestartedAsBefore)
{
    struct Case {
        std::string tag;
        std::vector<std::string> options;
        std::string script; // writes the pid to kill into $1
    };
    const std::vector<Case> cases = {
        {"plain", {}, "echo $$ >> \"$1\"; exec sleep 300"},
        {"level0", {"-C", "0"}, "echo $$ >> \"$1\"; exec sleep 300"},
        {"level1", {"-C", "1"}, "sleep 300 & echo $! >> \"$1\"; wait"},
        {"daemon", {}, "(exec sleep 300) & echo $! >> \"$1\""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-c", c.tag, "-n", "5", "-t", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const auto &w : {std::string("/bin/sh"), std::string("-c"), c.script, std::string("sh"),
                              root.file(c.tag + ".pids")})
            args.push_back(w);
        auto r = root.pmfadm(args);
        ASSERT_EQ(r.status, 0) << c.tag << ": " << r.err;
        ASSERT_TRUE(wait_runs(root.file(c.tag + ".pids"), 1)) << c.tag;
    }
    // Owner-only, one record per tag.
    struct stat st {};
    ASSERT_EQ(stat(records().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(record_files().size(), cases.size());
    for (const auto &f : record_files()) {
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }

    root.kill_pmfd();
    for (const auto &c : cases)
        EXPECT_TRUE(alive(pids(root.file(c.tag + ".pids"))[0])) << c.tag << ": the crash left it running";
    root.start_pmfd();
    EXPECT_TRUE(root.wait_logged("5|pmfd|tags taken over from an earlier pmfd: 4", 5000));

    for (const auto &c : cases) {
        std::string file = root.file(c.tag + ".pids");
        EXPECT_EQ(root.pmfadm({"-q", c.tag}).status, 0) << c.tag;
        EXPECT_TRUE(root.logged("5|pmfd|tag <" + c.tag + ">: took over the run of keeper ")) << c.tag;
        // Taken over, not started again.
        EXPECT_EQ(pids(file).size(), 1u) << c.tag;
        pid_t first = pids(file)[0];
        kill(first, SIGKILL);
        ASSERT_TRUE(wait_runs(file, 2)) << c.tag << ": not restarted after the takeover";
        pid_t second = pids(file)[1];
        EXPECT_TRUE(wait_until([&] { return !alive(first); }, 5000)) << c.tag;
        EXPECT_TRUE(alive(second)) << c.tag;
        EXPECT_TRUE(root.wait_logged("5|pmfd|tag <" + c.tag + ">: restarting (restart 1)", 5000)) << c.tag;
        auto r = root.pmfadm({"-s", c.tag, "-w", "10", "TERM"});
        EXPECT_EQ(r.status, 0) << c.tag << ": " << r.err;
        EXPECT_FALSE(alive(second)) << c.tag;
        EXPECT_EQ(root.pmfadm({"-q", c.tag}).status, 1) << c.tag;
    }
    EXPECT_TRUE(wait_until([&] { return record_files().empty(); }, 5000)) << "records of stopped tags stay";
}

TEST_F(PmfdTakeover, ProcessesWhoseKeeperIsGoneAreEndedAndTheTagStartedAgain)
{
    std::string file = root.file("pids");
    pid_t first = 0;
    ASSERT_NO_FATAL_FAILURE(start_sleeper(file, &first));
    pid_t keeper = pmftest::parent_of(first);
    ASSERT_EQ(pmftest::comm_of(keeper), "pmfd-keeper");
    root.kill_pmfd();
    kill(keeper, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return pmftest::parent_of(first) != keeper; }, 5000));

    restart_pmfd();
    EXPECT_FALSE(alive(first)) << "a process nobody can follow is left running";
    EXPECT_TRUE(root.logged("3|pmfd|tag <t>: the keeper of its run is gone, so its 1 processes cannot be taken "
                            "over: ending them"));
    EXPECT_TRUE(root.logged("5|pmfd|tag <t>: its processes could not be taken over from an earlier pmfd"));
    ASSERT_TRUE(wait_runs(file, 2)) << "not started again as after a death";
    EXPECT_TRUE(alive(pids(file)[1]));
    EXPECT_EQ(root.pmfadm({"-s", "t", "-w", "10", "KILL"}).status, 0);
    EXPECT_FALSE(alive(pids(file)[1]));
}

TEST_F(PmfdTakeover, ARecordRewrittenAtEachRestartHoldsOnlyItsNewestState)
{
    std::string file = root.file("pids");
    pid_t first = 0;
    ASSERT_NO_FATAL_FAILURE(start_sleeper(file, &first));
    // Each death and restart writes the tag's record again.
    for (size_t runs = 2; runs <= 3; ++runs) {
        kill(pids(file).back(), SIGKILL);
        ASSERT_TRUE(wait_runs(file, runs));
        ASSERT_TRUE(root.wait_logged("6|pmfd|tag <t>: started process " + std::to_string(pids(file).back()), 5000));
    }
    // One owner-only file, nothing left at a temporary name.
    auto entries = [&] {
        std::vector<std::string> out;
        if (DIR *d = opendir(records().c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    out.push_back(e->d_name);
            }
            closedir(d);
        }
        return out;
    };
    EXPECT_TRUE(wait_until([&] { return entries().size() == 1 && entries()[0][0] != '.'; }, 5000))
        << testing::PrintToString(entries());
    ASSERT_EQ(record_files().size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(record_files()[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The pmfd after a crash takes over the newest run and goes on counting
    // restarts from the newest state.
    root.kill_pmfd();
    restart_pmfd();
    EXPECT_TRUE(root.logged("5|pmfd|tag <t>: took over the run of keeper "));
    pid_t third = pids(file).back();
    EXPECT_TRUE(alive(third));
    kill(third, SIGKILL);
    ASSERT_TRUE(wait_runs(file, 4));
    EXPECT_TRUE(root.wait_logged("5|pmfd|tag <t>: restarting (restart 3)", 5000));
    EXPECT_EQ(root.pmfadm({"-s", "t", "-w", "10", "KILL"}).status, 0);
}

TEST_F(PmfdTakeover, APidNowOfAnotherProcessIsNeverTaken)
{
    std::string file = root.file("pids");
    pid_t first = 0;
    ASSERT_NO_FATAL_FAILURE(start_sleeper(file, &first));
    pid_t keeper = pmftest::parent_of(first);
    root.kill_pmfd();
    kill(keeper, SIGKILL);
    kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !pmftest::exists(keeper) && !alive(first); }, 5000));
    // Another process now has the recorded pids (as a reused pid would).
    zrtest::Background sleeper({"/bin/sleep", "300"});
    pid_t other = sleeper.pid();
    ASSERT_EQ(record_files().size(), 1u);
    std::string text = pmftest::read_file(record_files()[0]);
    for (const char *field : {"keeper", "cmd"})
        text = std::regex_replace(text, std::regex(std::string("\"") + field + "\":[0-9]+"),
                                  std::string("\"") + field + "\":" + std::to_string(other));
    std::ofstream(record_files()[0]) << text;

    restart_pmfd();
    EXPECT_TRUE(alive(other)) << "a process that only has a recorded pid was signalled";
    EXPECT_TRUE(root.logged("4|pmfd|tag <t>: the keeper of its run is gone, and no process of that run is left"));
    EXPECT_TRUE(root.logged("5|pmfd|tag <t>: all its processes ended while no pmfd watched them"));
    ASSERT_TRUE(wait_runs(file, 2));
    EXPECT_EQ(root.pmfadm({"-s", "t", "-w", "10", "KILL"}).status, 0);
    EXPECT_TRUE(alive(other));
}

TEST_F(PmfdTakeover, MalformedOrStaleRecordsAreRemovedAndSaidSo)
{
    root.stop_pmfd();
    mkdir(records().c_str(), 0700);
    std::ofstream(records() + "/7") << "{\"boot\":";
    std::ofstream(records() + "/8") << "{\"boot\":\"another boot\",\"id\":8,\"runs\":[]}";
    std::ofstream(records() + "/.9.tmp") << "{";
    restart_pmfd();
    EXPECT_TRUE(root.logged("3|pmfd|the record " + records() + "/7 cannot be read ("));
    EXPECT_TRUE(root.logged("5|pmfd|the record " + records() + "/8 is from before the machine or node started: removed"));
    EXPECT_TRUE(record_files().empty());
    EXPECT_NE(access((records() + "/.9.tmp").c_str(), F_OK), 0) << "an unfinished write is left";
}

// Records of processes that ended with their machine or node are removed,
// the tags and the dead-man switch with them: a pmfd of a node started
// again starts nothing by itself, even when the node's new pid namespace
// has the number of the one that ended (the kernel hands numbers out again).
// A record that does not name its namespace's start (an earlier pmfd's) is
// taken over by the namespace's number.
TEST_F(PmfdTakeover, RecordsOfAnotherBootOrOfANodeStartedAgainAreRemovedAndStartNothing)
{
    struct Case {
        const char *tag;
        const char *field; // of both records, rewritten as the other boot or namespace would have written it
        const char *value; // JSON; nullptr: the field left out
        bool taken;
    } cases[] = {
        {"boot", "boot", "\"another boot\"", false},
        {"started-again", "pidns_start", "1", false},
        {"earlier-pmfd", "pidns_start", nullptr, true},
    };
    const std::string deadman = records() + "/deadman";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        std::string file = root.file(std::string(c.tag) + ".pids");
        auto r = root.pmfadm({"-c", c.tag, "/bin/sh", "-c", "echo $$ >> " + file + "; exec sleep 300"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_runs(file, 1));
        pid_t cmd = pids(file)[0];
        pid_t keeper = pmftest::parent_of(cmd);
        ASSERT_EQ(root.pmfadm({"-D", "300", "/bin/true"}).status, 0);
        root.kill_pmfd();
        if (!c.taken) {
            // Gone with the machine or the node.
            kill(keeper, SIGKILL);
            kill(cmd, SIGKILL);
            ASSERT_TRUE(wait_until([&] { return !pmftest::exists(keeper) && !alive(cmd); }, 5000));
        }
        std::vector<std::string> files = record_files();
        ASSERT_EQ(files.size(), 2u); // the tag's and the switch's
        for (const auto &f : files) {
            nlohmann::json rec = nlohmann::json::parse(pmftest::read_file(f));
            ASSERT_TRUE(rec.contains("pidns_start")) << f << ": " << rec.dump();
            if (c.value == nullptr)
                rec.erase(c.field);
            else
                rec[c.field] = nlohmann::json::parse(c.value);
            std::ofstream(f) << rec.dump();
        }
        size_t before = root.log().size();
        restart_pmfd();
        std::vector<std::string> log = root.log();
        auto said = [&](const std::string &needle) {
            return std::count_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())), log.end(),
                                 [&](const std::string &l) { return l.find(needle) != std::string::npos; });
        };
        EXPECT_EQ(root.pmfadm({"-q", c.tag}).status, c.taken ? 0 : 1);
        EXPECT_EQ(pids(file).size(), 1u) << "started again";
        EXPECT_EQ(said("5|pmfd|dead-man switch taken over from an earlier pmfd"), c.taken ? 1 : 0);
        for (const auto &f : files)
            EXPECT_EQ(said("5|pmfd|the record " + f + " is from before the machine or node started: removed"),
                      c.taken ? 0 : 1);
        if (c.taken) {
            EXPECT_EQ(said("5|pmfd|tag <" + std::string(c.tag) + ">: took over the run of keeper " +
                           std::to_string(keeper)), 1);
            EXPECT_EQ(root.pmfadm({"-D", "0"}).status, 0);
            EXPECT_EQ(root.pmfadm({"-s", c.tag, "-w", "10", "KILL"}).status, 0);
            EXPECT_FALSE(alive(cmd));
        }
        EXPECT_TRUE(wait_until([&] { return record_files().empty(); }, 5000)) << "records are left";
    }
}

// The dead-man switch outlives a pmfd killed while it is armed: the next
// one goes on with the same deadline (and command), so a node whose
// pmfd was restarted is still fenced in time; one disarmed stays so.
TEST_F(PmfdTakeover, TheDeadManSwitchIsTakenOverWithItsDeadline)
{
    struct Case {
        const char *name;
        const char *arm;   // -D SECONDS given to the pmfd that is killed
        bool disarm;       // then -D 0
        bool late;         // the next pmfd starts only after the deadline passed
    } cases[] = {
        {"disarmed", "3", true, false}, // first: nothing was taken over before it
        {"armed", "3", false, false},
        {"deadline passed while no pmfd ran", "0.3", false, true},
    };
    std::string record = records() + "/deadman";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pid_file = root.file(std::string("p.") + c.arm + (c.late ? ".late" : "") + (c.disarm ? ".off" : ""));
        std::string fired = pid_file + ".fired";
        auto r = root.pmfadm({"-c", "rg,r0,0.svc", "/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 300"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_until([&] { return pmftest::read_pid(pid_file) > 0; }, 5000));
        pid_t server = pmftest::read_pid(pid_file);
        auto armed = std::chrono::steady_clock::now();
        int arm_ms = static_cast<int>(std::stod(c.arm) * 1000);
        ASSERT_EQ(root.pmfadm({"-D", c.arm, "/bin/sh", "-c", "echo fired > " + fired}).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(record.c_str(), &st), 0) << "armed, it is recorded";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (c.disarm) {
            ASSERT_EQ(root.pmfadm({"-D", "0"}).status, 0);
            EXPECT_NE(access(record.c_str(), F_OK), 0) << "disarmed, its record is gone";
        }
        root.kill_pmfd();
        if (c.late) {
            ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - armed >
                                                std::chrono::milliseconds(arm_ms + 200); }, 5000));
        }
        restart_pmfd();
        if (c.disarm) {
            EXPECT_EQ(root.pmfadm({"-q", "rg,r0,0.svc"}).status, 0) << "the tag itself is taken over";
            EXPECT_FALSE(root.logged("5|pmfd|dead-man switch taken over from an earlier pmfd"));
            EXPECT_FALSE(wait_until([&] { return !alive(server); }, 600)) << "a disarmed switch fired";
            EXPECT_EQ(root.pmfadm({"-s", "rg,r0,0.svc", "-w", "10", "KILL"}).status, 0);
            continue;
        }
        EXPECT_TRUE(root.logged("5|pmfd|dead-man switch taken over from an earlier pmfd: every tag is killed unless "
                                "it is armed again within "));
        ASSERT_TRUE(wait_until([&] { return !alive(server); }, 10000)) << "the switch did not fire after the restart";
        EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(arm_ms));
        EXPECT_TRUE(root.wait_logged("3|pmfd|dead-man switch not armed again within " + std::to_string(arm_ms) +
                                         " ms: killing every tag", 5000));
        EXPECT_TRUE(wait_until([&] { return read_lines(fired) == std::vector<std::string>{"fired"}; }, 5000))
            << "the command given with the arming runs";
        EXPECT_TRUE(wait_until([&] { return root.pmfadm({"-q", "rg,r0,0.svc"}).status == 1; }, 5000));
        EXPECT_NE(access(record.c_str(), F_OK), 0) << "fired, its record is gone";
    }
    // A pmfd started again after it fired does not fire a second time.
    root.kill_pmfd();
    restart_pmfd();
    EXPECT_TRUE(root.pmfadm({"-c", "rg,after,0.svc", "/bin/sleep", "300"}).status == 0);
    EXPECT_FALSE(wait_until([&] { return root.pmfadm({"-q", "rg,after,0.svc"}).status != 0; }, 600));
}

} // namespace
