// What another local user can do to a node's platform: nothing to the
// store (it cannot open, read or lock its files), nothing to pmfd; and each
// refusal says "permission denied" and what to do. pmfd's own clients
// cannot keep others out by holding connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "zr_logtext.h"
#include "zrha.h"
#include "zrtest_root.h"
#include "zrtest_user.h"

namespace {

using zrtest::OtherUser;
using zrtest::PrivateRoot;

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A private root laid out as a real one: every user may walk down to the
// platform's folders (mkdtemp makes it 0700), so the store's own modes are
// what keeps the other user out.
class LocalUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::optional<OtherUser> u = zrtest::other_user();
        if (!u)
            GTEST_SKIP() << "needs root to run programs as another local user";
        user = *u;
        // Whatever the umask, the store is owner-only.
        mode_t old = umask(0);
        root = std::make_unique<PrivateRoot>();
        umask(old);
        chmod(root->path().c_str(), 0755);
        for (const char *d : {"/var", "/var/cluster", "/var/cluster/run", "/usr", "/usr/cluster", "/usr/cluster/bin"})
            chmod(root->rooted(d).c_str(), 0755);
    }
    std::string store() const { return root->rooted("/var/cluster/zr/cluster.db"); }
    // The other user runs copies of the program, of the libraries it loads
    // from the build and of the test's preloaded libraries, kept in the
    // private root: the build folder may lie under a folder that only its
    // owner can enter (a clone in a mktemp folder).
    zrtest::RunResult as_user(const std::string &prog, std::vector<std::string> args) const
    {
        namespace fs = std::filesystem;
        std::string dir = root->rooted("/usr/cluster/other-user");
        std::error_code ec;
        fs::create_directories(dir, ec);
        chmod(dir.c_str(), 0755);
        auto copy_in = [&](const fs::path &from) {
            fs::path to = dir / from.filename();
            fs::copy_file(fs::canonical(from, ec), to, fs::copy_options::overwrite_existing, ec);
            chmod(to.c_str(), 0755);
            return to.string();
        };
        // libzrha under every name it is loaded by (libzrha.so.N).
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            size_t at = line.find('/');
            if (at == std::string::npos || line.find("/libzrha", at) == std::string::npos)
                continue;
            fs::path lib = line.substr(at);
            for (const auto &e : fs::directory_iterator(lib.parent_path(), ec))
                if (e.path().filename().string().rfind("libzrha", 0) == 0)
                    copy_in(e.path());
        }
        std::string preload;
        if (const char *p = getenv("LD_PRELOAD")) {
            std::string list = p;
            for (size_t from = 0; from < list.size();) {
                size_t to = list.find_first_of(": ", from);
                std::string one = list.substr(from, to == std::string::npos ? std::string::npos : to - from);
                if (!one.empty())
                    preload += (preload.empty() ? "" : ":") + copy_in(one);
                from = to == std::string::npos ? list.size() : to + 1;
            }
        }
        std::string copy = copy_in(root->rooted("/usr/cluster/bin/" + prog));
        // And every library of the build the program loads (pmfd's system log
        // library, say): those outside the system's own folders.
        if (FILE *ldd = popen(("ldd " + copy + " 2>/dev/null").c_str(), "r")) {
            char buf[4096];
            while (fgets(buf, sizeof buf, ldd) != nullptr) {
                std::string line = buf;
                size_t at = line.find("=> /");
                if (at == std::string::npos)
                    continue;
                std::string lib = line.substr(at + 3, line.find(' ', at + 3) - (at + 3));
                if (lib.rfind("/lib", 0) != 0 && lib.rfind("/usr/lib", 0) != 0)
                    copy_in(lib);
            }
            pclose(ldd);
        }
        args.insert(args.begin(), copy);
        return zrtest::run_as(user, args, 30, {"LD_LIBRARY_PATH=" + dir, "LD_PRELOAD=" + preload});
    }

    OtherUser user{};
    std::unique_ptr<PrivateRoot> root;
};

TEST_F(LocalUser, StoreFilesCannotBeOpenedReadOrLocked)
{
    root->start_pmfd();
    // An open connection keeps the -wal and -shm files in place.
    zrha_cluster_t cl = nullptr;
    ASSERT_EQ(zrha_cluster_open(&cl), 0);
    char *name = nullptr;
    ASSERT_EQ(zrha_cluster_get(cl, "Clustername", &name), 0);
    EXPECT_EQ(mode_of(root->rooted("/var/cluster/zr")), 0700u);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::string f = store() + suffix;
        ASSERT_EQ(access(f.c_str(), F_OK), 0) << f;
        EXPECT_EQ(mode_of(f), 0600u) << f;
        // The lock that stalled every write needs the -shm file open.
        int rc = zrtest::as_user(user, [&] {
            int fd = open(f.c_str(), O_RDONLY);
            if (fd >= 0) {
                struct flock lk {};
                lk.l_type = F_RDLCK;
                lk.l_start = 120;
                lk.l_len = 8;
                return fcntl(fd, F_SETLK, &lk) == 0 ? 2 : 3;
            }
            return errno == EACCES ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << f << ": 0 refused, 2 locked, 3 opened";
    }
    // The owner's writes go on.
    EXPECT_EQ(root->zrctl("group create rgw").status, 0);
    zrha_cluster_close(cl);
}

TEST_F(LocalUser, StoreMadeWithWiderModesIsNarrowedByItsOwner)
{
    chmod(root->rooted("/var/cluster/zr").c_str(), 0755);
    chmod(store().c_str(), 0644);
    ASSERT_EQ(root->zrctl("status").status, 0);
    EXPECT_EQ(mode_of(root->rooted("/var/cluster/zr")), 0700u);
    EXPECT_EQ(mode_of(store()), 0600u);
}

// Each refusal says it is one, and what to do; the HA API answers its code
// for a permission problem.
TEST_F(LocalUser, RefusalsSayPermissionDenied)
{
    root->start_pmfd();
    std::string hint = ": run as root or as the cluster's owner\n";
    struct Case {
        const char *prog;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"zrctl", {"status"}, 1, "zrctl: permission denied: cannot open the cluster store " + store() + hint},
        {"zrctl", {"group", "create", "x"}, 1,
         "zrctl: permission denied: cannot open the cluster store " + store() + hint},
        {"pmfadm", {"-q", "a,b,0.svc"}, 3,
         "pmfadm: permission denied: cannot reach pmfd at " + root->rooted("/var/cluster/run/pmfd.sock") + hint},
        {"pmfd", {"-f"}, 1,
         "pmfd: permission denied: cannot open " + root->rooted("/var/cluster/run/pmfd.lock") +
             ": Permission denied" + hint},
        {"zrgmd", {"-f"}, 1,
         "zrgmd: permission denied: cannot open " + root->rooted("/var/cluster/run/zrgmd." + zrtest::hostname() +
                                                                   ".lock") +
             ": Permission denied" + hint},
    };
    for (const Case &c : cases) {
        zrtest::RunResult res = as_user(c.prog, c.args);
        EXPECT_EQ(res.status, c.status) << c.prog << " " << c.args[0] << ": " << res.err;
        EXPECT_EQ(res.err, c.err) << c.prog << " " << c.args[0];
        EXPECT_EQ(res.out, "") << c.prog;
    }
    int rc = zrtest::as_user(user, [] {
        zrha_cluster_t cl = nullptr;
        return zrha_cluster_open(&cl);
    });
    EXPECT_EQ(rc, ZRHA_ERR_ACCESS);
    EXPECT_STREQ(zrha_strerror(ZRHA_ERR_ACCESS), "Permission denied");
}

// pmfd's socket with its mode opened: pmfd's own peer check refuses the
// other user, and pmfadm says what that means.
TEST_F(LocalUser, PmfdRefusalIsSaidAsOne)
{
    root->start_pmfd();
    std::string sock = root->rooted("/var/cluster/run/pmfd.sock");
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    zrtest::RunResult res = as_user("pmfadm", {"-q", "a,b,0.svc"});
    EXPECT_EQ(res.status, 3);
    EXPECT_EQ(res.err, "pmfadm: permission denied: pmfd refused the request: run as root or as the cluster's owner\n");
}

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connections that send nothing are dropped, and with the table full a new
// client takes the place of the one silent longest: pmfadm is answered at
// once while 300 connections are held open.
TEST(PmfdClients, HeldConnectionsDoNotKeepOthersOut)
{
    PrivateRoot root;
    root.start_pmfd();
    std::string sock = root.rooted("/var/cluster/run/pmfd.sock");
    std::vector<int> held;
    for (int i = 0; i < 300; i++) {
        int fd = connect_to(sock);
        if (fd >= 0)
            held.push_back(fd);
    }
    ASSERT_GE(held.size(), 256u);
    zrtest::RunResult q = root.run({root.rooted("/usr/cluster/bin/pmfadm"), "-q", "none,x,0.svc"}, "", 10);
    EXPECT_EQ(q.status, 1) << q.err; // answered: not registered
    EXPECT_EQ(q.err, "");
    // Every held connection is closed by pmfd within its idle limit.
    bool all_closed = zrtest::wait_until(
        [&] {
            for (int fd : held) {
                char c;
                if (recv(fd, &c, 1, MSG_DONTWAIT) != 0)
                    return false;
            }
            return true;
        },
        10000);
    EXPECT_TRUE(all_closed);
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(zrtest::wait_until(
        [&] {
            for (const std::string &l : zrtest::syslog_lines(root.syslog()))
                if (l == "4|pmfd|a client sent nothing for 2000 ms; dropped")
                    return true;
            return false;
        },
        5000));
}

// pmfd's settings file: a bad line stops it with the line named.
TEST(PmfdSettings, BadSettingStopsPmfdAndSaysWhere)
{
    PrivateRoot root;
    std::string conf = root.rooted("/etc/cluster/zr/pmfd.conf");
    std::filesystem::create_directories(root.rooted("/etc/cluster/zr"));
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {"# limits\naction_timeout = 0\n", conf + ":2: action_timeout must be a number of seconds from 1 to 86400"},
        {"action_timeout = 5s\n", conf + ":1: action_timeout must be a number of seconds from 1 to 86400"},
        {"\naction_timout = 5\n", conf + ":2: unknown setting \"action_timout\""},
        {"action_timeout\n", conf + ":1: not \"name = value\""},
    };
    for (const Case &c : cases) {
        std::ofstream(conf) << c.text;
        zrtest::RunResult res = root.run({root.rooted("/usr/cluster/bin/pmfd"), "-f"}, "", 10);
        EXPECT_EQ(res.status, 1) << c.text;
        EXPECT_NE(res.err.find("pmfd: " + c.err + "\n"), std::string::npos) << c.text << "\n" << res.err;
    }
}

// A command line from a request reaches pmfd's log on one line.
TEST(PmfdLog, CommandLineWithANewlineIsLoggedEscaped)
{
    PrivateRoot root;
    root.start_pmfd();
    std::string pmfadm = root.rooted("/usr/cluster/bin/pmfadm");
    zrtest::RunResult c = root.run({pmfadm, "-c", "nl.tag", "/bin/sh", "-c", "sleep 30\n: forged line"}, "", 10);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(zrtest::wait_until(
        [&] {
            for (const std::string &l : zrtest::syslog_lines(root.syslog()))
                if (l == "6|pmfd|tag <nl.tag>: registered: /bin/sh -c sleep 30#012: forged line")
                    return true;
            return false;
        },
        5000));
    EXPECT_EQ(root.run({pmfadm, "-s", "nl.tag", "-w", "10", "KILL"}, "", 20).status, 0);
}

TEST(PmfdLog, LogTextEscapesEveryControlCharacter)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a#012b"},
        {std::string("\0\t\r\x1b\x7f", 5), "#000#011#015#033#177"},
        {"caf\xc3\xa9", "caf\xc3\xa9"}, // bytes above 0x7f are not control characters
    };
    for (const Case &c : cases)
        EXPECT_EQ(zr::log_text(c.in), c.out) << c.in;
}

} // namespace
