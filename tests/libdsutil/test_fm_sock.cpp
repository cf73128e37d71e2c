// The notification socket: its path, the bytes on the wire, both ends, and
// the refusal of peers of another uid.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_util.h"

namespace {

constexpr uid_t kNobody = 65534;

// A private root for this test process (ZR_ROOT), laid out as a real one:
// the root and ROOT/var/cluster/run open to every user, as pmfd makes it.
struct Root {
    zrtest::TempDir tmp{"zrfm"};
    std::string dir = tmp.path();
    Root()
    {
        chmod(dir.c_str(), 0755);
        std::filesystem::create_directories(dir + "/var/cluster/run");
        setenv("ZR_ROOT", dir.c_str(), 1);
    }
    std::string fm_dir() const { return dir + "/var/cluster/run/fm"; }
};

Root &root()
{
    static Root r;
    return r;
}

// Names unique to this test process, so that parallel tests never share a path.
struct Names {
    std::string rg;
    std::string r;
    std::string path;
    explicit Names(const char *what)
    {
        rg = "t" + std::to_string(getpid()) + "rg";
        r = what;
        path = root().fm_dir() + "/" + rg + "_" + r + ".sock";
    }
    ~Names() { unlink(path.c_str()); }
};

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (bounded by a deadline).
std::string read_all(int fd, int timeout_ms = 10000)
{
    std::string out;
    char buf[256];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return out + "<timeout>";
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string messages_at(int priority)
{
    std::string out;
    for (const auto &r : zrtest::syslog_records())
        if (r.priority == priority)
            out += r.message + "\n";
    return out;
}

TEST(FmSock, PathFollowsGroupAndResource)
{
    std::string dir = root().fm_dir();
    EXPECT_EQ(std::string(zrds_fm_sockname("rg1", "rs1")), dir + "/rg1_rs1.sock");
    EXPECT_EQ(std::string(zrds_fm_sockname("web-rg", "web-1")), dir + "/web-rg_web-1.sock");
}

// Two different (group, resource) pairs never share a path: every byte but
// letters, digits, '-' and '.' is written as %XX, the '_' between the two
// names among them.
TEST(FmSock, PairsThatWouldCollideGetPathsOfTheirOwn)
{
    std::string dir = root().fm_dir();
    struct Case {
        const char *rg, *r, *file;
    } cases[] = {
        {"g_a", "b", "g%5Fa_b.sock"},
        {"g", "a_b", "g_a%5Fb.sock"},
        {"g%5Fa", "b", "g%255Fa_b.sock"},
        {"web.rg", "web 1", "web.rg_web%201.sock"},
        {"..", "x", ".._x.sock"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string(zrds_fm_sockname(c.rg, c.r)), dir + "/" + c.file) << c.rg << " " << c.r;
}

// A path the socket address cannot hold whole is an error on both ends, not
// a cut name that two pairs might share.
TEST(FmSock, PathTooLongForTheAddressIsRefused)
{
    std::string dir = root().fm_dir();
    size_t room = 107 - dir.size() - std::string("/_r.sock").size();
    std::string fits(room, 'g');
    std::string longer(room + 1, 'g');
    EXPECT_EQ(std::string(zrds_fm_sockname(fits.c_str(), "r")), dir + "/" + fits + "_r.sock");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_sockname(longer.c_str(), "r"), nullptr);
    std::string path = dir + "/" + longer + "_r.sock";
    std::string msg = "Socket path " + path + " is too long: a socket address holds at most 107 characters.\n";
    EXPECT_EQ(messages_at(LOG_ERR), msg);
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_sendmsg(longer.c_str(), "r", "failed x", 8), -1);
    EXPECT_EQ(zrds_fm_opensock(path.c_str()), -1);
    EXPECT_EQ(messages_at(LOG_ERR), msg + msg);
}

TEST(FmSock, NameWithSlashGivesNoPath)
{
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_sockname("../etc", "rs1"), nullptr);
    EXPECT_EQ(zrds_fm_sockname("rg1", "a/b"), nullptr);
    EXPECT_EQ(messages_at(LOG_ERR),
              "INTERNAL ERROR: Failed to create socket name for fault monitor: Invalid group or "
                  "resource name.\n"
                  "INTERNAL ERROR: Failed to create socket name for fault monitor: Invalid group or "
                  "resource name.\n");
}

TEST(FmSock, ReplyBytesOnTheWire)
{
    Names n("wire");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    struct Case {
        int value;
        std::string bytes;
    } cases[] = {{0, std::string("0\0", 2)}, {1, std::string("1\0", 2)},
                 {-1, std::string("-1\0", 3)}, {-2147483647 - 1, std::string("-2147483648\0", 12)}};
    for (const Case &c : cases) {
        int cfd = connect_to(n.path);
        ASSERT_GE(cfd, 0);
        ASSERT_EQ(send(cfd, "failed rg1,rs1,0.svc", 20, 0), 20);
        ASSERT_EQ(zrds_fm_waitsock(lfd, 10), 0);
        char *msg = zrds_fm_getmsg(lfd);
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, "failed rg1,rs1,0.svc");
        // The accepted connection is unanswered: no wait (the listener has
        // nothing pending, so a real wait would time out and give -1).
        EXPECT_EQ(zrds_fm_waitsock(lfd, 30), 0);
        EXPECT_EQ(zrds_fm_sendreply(-1, c.value), static_cast<int>(c.bytes.size()));
        // One reply, then the server closes the connection.
        EXPECT_EQ(read_all(cfd), c.bytes) << c.value;
        close(cfd);
        EXPECT_EQ(zrds_fm_sendreply(-1, 0), -1) << "a second reply to the same connection";
    }
    EXPECT_EQ(zrds_fm_closesock(lfd, n.path.c_str()), 0);
    EXPECT_NE(access(n.path.c_str(), F_OK), 0);
}

TEST(FmSock, LongMessageIsCutTo1023Bytes)
{
    Names n("long");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    int cfd = connect_to(n.path);
    ASSERT_GE(cfd, 0);
    std::string big(1500, 'x');
    big[1022] = 'E';
    ASSERT_EQ(send(cfd, big.data(), big.size(), 0), 1500);
    char *msg = zrds_fm_getmsg(lfd);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(msg), big.substr(0, 1023));
    EXPECT_EQ(zrds_fm_sendreply(lfd, 0), 2);
    EXPECT_EQ(read_all(cfd), std::string("0\0", 2));
    close(cfd);
    zrds_fm_closesock(lfd, n.path.c_str());
}

TEST(FmSock, WaitTimesOutWithoutAClient)
{
    Names n("idle");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(zrds_fm_waitsock(lfd, 0), -1);
    EXPECT_EQ(zrds_fm_waitsock(-1, 0), -1);
    int closed = dup(lfd);
    close(closed);
    EXPECT_EQ(zrds_fm_waitsock(closed, 0), -1);
    zrds_fm_closesock(lfd, n.path.c_str());
}

TEST(FmSock, FailedAcceptAndClientWithoutMessage)
{
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_sendreply(0, 0), -1) << "before any message";
    EXPECT_EQ(zrds_fm_getmsg(-1), nullptr);
    EXPECT_EQ(zrds_fm_sendreply(0, 0), -1) << "after a failed accept";
    EXPECT_EQ(messages_at(LOG_ERR), "Failed to accept connection on socket: Bad file descriptor.\n");

    Names n("quiet");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    int cfd = connect_to(n.path);
    ASSERT_GE(cfd, 0);
    shutdown(cfd, SHUT_WR);
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_getmsg(lfd), nullptr);
    EXPECT_EQ(messages_at(LOG_ERR), "Failed to communicate: Connection closed by peer.\n");
    EXPECT_EQ(zrds_fm_sendreply(lfd, 0), -1);
    EXPECT_EQ(read_all(cfd), "") << "closed without a reply";
    close(cfd);
    zrds_fm_closesock(lfd, n.path.c_str());
}

TEST(FmSock, SilentClientDoesNotHoldTheMonitor)
{
    Names n("silent");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    int cfd = connect_to(n.path); // connects, then sends nothing
    ASSERT_GE(cfd, 0);
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_getmsg(lfd), nullptr);
    EXPECT_EQ(messages_at(LOG_ERR), "Failed to communicate: Resource temporarily unavailable.\n");
    EXPECT_EQ(read_all(cfd), "") << "closed without a reply";
    close(cfd);
    zrds_fm_closesock(lfd, n.path.c_str());
}

TEST(FmSock, OwnStaleSocketIsReplacedAndTheSocketIsOwnerOnly)
{
    Names n("stale");
    int dead = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(dead, 0);
    close(dead); // the file stays, as after a monitor that died
    ASSERT_EQ(connect_to(n.path), -1);
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    struct stat st;
    ASSERT_EQ(stat(n.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root().fm_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the directory is owner-only";
    int cfd = connect_to(n.path);
    EXPECT_GE(cfd, 0);
    close(cfd);
    close(lfd);
}

// Anything but this uid's own socket at the path is left alone and said at
// LOG_ERR: no listener is made.
TEST(FmSock, SomethingElseInTheWayIsLeftAndSaid)
{
    Names n("inway");
    std::string uid = std::to_string(geteuid());
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string shown;
    } cases[] = {
        {"a plain file", [&] { std::ofstream(n.path) << "x"; }, "a regular file of uid " + uid},
        {"a directory", [&] { mkdir(n.path.c_str(), 0755); }, "a directory of uid " + uid},
        {"a symbolic link", [&] { symlink("/etc/passwd", n.path.c_str()); }, "a symbolic link of uid " + uid},
    };
    zrds_fm_closesock(zrds_fm_opensock(n.path.c_str()), n.path.c_str()); // makes the directory
    for (const Case &c : cases) {
        std::filesystem::remove(n.path);
        c.make();
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_fm_opensock(n.path.c_str()), -1) << c.what;
        EXPECT_EQ(messages_at(LOG_ERR), "Cannot listen on " + n.path + ": " + c.shown + " is in the way.\n")
            << c.what;
        struct stat st;
        EXPECT_EQ(lstat(n.path.c_str(), &st), 0) << c.what << " is left";
        EXPECT_FALSE(S_ISSOCK(st.st_mode)) << c.what;
    }
    std::filesystem::remove(n.path);
}

// The directory of the sockets must be this uid's: one of another uid (or
// not a directory) is not used.
TEST(FmSock, DirectoryOfAnotherKindIsNotUsed)
{
    std::string dir = root().dir + "/other/fm";
    std::filesystem::create_directories(root().dir + "/other");
    std::ofstream(dir) << "x";
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_opensock((dir + "/g_r.sock").c_str()), -1);
    EXPECT_EQ(messages_at(LOG_ERR), "Socket directory " + dir + " is a regular file of uid " +
                                        std::to_string(geteuid()) + ", not a directory of uid " +
                                        std::to_string(geteuid()) + ".\n");
}

// A monitor stopped cleanly removes its socket; one that replaced it since
// keeps its own.
TEST(FmSock, OwnSocketIsRemovedOnlyWhileItIsStillThere)
{
    Names n("own");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    zrds_fm_unlink_own();
    EXPECT_NE(access(n.path.c_str(), F_OK), 0);
    close(lfd);

    lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    std::string moved = n.path + ".old";
    ASSERT_EQ(rename(n.path.c_str(), moved.c_str()), 0);
    std::ofstream(n.path) << "another's";
    zrds_fm_unlink_own();
    EXPECT_EQ(access(n.path.c_str(), F_OK), 0) << "not this monitor's socket any more";
    unlink(moved.c_str());
    close(lfd);
}

// The monitor runs the service's STOP and START methods: they must not
// inherit its listening socket nor the connection being served, or a method
// left running would hold the monitor's socket open.
TEST(FmSock, ProgramsRunByTheMonitorInheritNoSocket)
{
    Names n("cloexec");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);
    int cfd = connect_to(n.path);
    ASSERT_GE(cfd, 0);
    ASSERT_EQ(send(cfd, "failed x", 8, MSG_NOSIGNAL), 8);
    int next = dup(0); // the descriptor the accepted connection gets
    close(next);
    ASSERT_NE(zrds_fm_getmsg(lfd), nullptr);
    for (int fd : {lfd, next}) {
        std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
        EXPECT_NE(system(probe.c_str()), 0) << "descriptor " << fd << " is inherited";
    }
    EXPECT_EQ(zrds_fm_sendreply(lfd, 0), 2); // "0" and its NUL
    close(cfd);
    zrds_fm_closesock(lfd, n.path.c_str());
}

// A listener in a thread of this process that answers one connection.
struct FakeMonitor {
    std::string got;
    std::thread th;
    FakeMonitor(const std::string &path, const char *reply, size_t reply_len)
    {
        int lfd = zrds_fm_opensock(path.c_str());
        EXPECT_GE(lfd, 0);
        std::string answer = reply != nullptr ? std::string(reply, reply_len) : "";
        bool answers = reply != nullptr;
        th = std::thread([this, lfd, answer, answers] {
            pollfd pfd{lfd, POLLIN, 0};
            if (poll(&pfd, 1, 10000) == 1) {
                int c = accept(lfd, nullptr, nullptr);
                char buf[2048];
                ssize_t k = recv(c, buf, sizeof buf, 0);
                if (k > 0)
                    got.assign(buf, static_cast<size_t>(k));
                if (answers)
                    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            }
            close(lfd);
        });
    }
    ~FakeMonitor()
    {
        if (th.joinable())
            th.join();
    }
};

TEST(FmSock, ClientReturnsTheReply)
{
    struct Case {
        const char *name;
        const char *reply; // nullptr: closed without a reply
        size_t len;
        int result;
    } cases[] = {
        {"zero", "0", 2, 0},       {"one", "1", 2, 1},      {"minus one", "-1", 3, -1},
        {"no terminator", "7", 1, 7}, {"no reply", nullptr, 0, 1},
        // Past an int is no reply the fault monitor gives: as none at all.
        {"past an int", "4294967296", 11, 1}, {"below an int", "-2147483649", 12, 1},
        {"largest int", "2147483647", 11, 2147483647}, {"not a number", "x", 2, 0},
    };
    for (const Case &c : cases) {
        Names n("cl");
        FakeMonitor fm(n.path, c.reply, c.len);
        const std::string msg = "failed " + n.rg + ",cl,0.svc";
        EXPECT_EQ(zrds_fm_sendmsg(n.rg.c_str(), "cl", msg.data(), msg.size()), c.result) << c.name;
        fm.th.join();
        EXPECT_EQ(fm.got, msg) << c.name << ": the message travels without a terminator";
    }
}

TEST(FmSock, ClientWithoutListener)
{
    Names n("none");
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_sendmsg(n.rg.c_str(), "none", "failed x", 8), -1);
    EXPECT_EQ(messages_at(LOG_ERR), "Failed to connect to socket: No such file or directory.\n");
}

// Runs fn in a forked child that dropped to an unprivileged uid; returns its
// exit status.
template <typename Fn> int as_nobody(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(99);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(FmSockUid, ServerRefusesAPeerOfAnotherUid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another uid";
    Names n("uid");
    int lfd = zrds_fm_opensock(n.path.c_str());
    ASSERT_GE(lfd, 0);

    // The owner-only mode keeps the other user out at connect.
    EXPECT_EQ(as_nobody([&] { return connect_to(n.path) < 0 && errno == EACCES ? 0 : 1; }), 0);

    // With the modes opened, the peer check still refuses it: no message, no
    // reply, the connection closed.
    ASSERT_EQ(chmod(root().fm_dir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(n.path.c_str(), 0666), 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(99);
        int c = connect_to(n.path);
        if (c < 0)
            _exit(98);
        send(c, "failed x,y,0.svc", 16, MSG_NOSIGNAL);
        std::string reply = read_all(c);
        ssize_t w = write(pipefd[1], reply.data(), reply.size());
        _exit(w < 0 ? 97 : 0);
    }
    close(pipefd[1]);
    zrtest::syslog_clear();
    ASSERT_EQ(zrds_fm_waitsock(lfd, 10), 0);
    EXPECT_EQ(zrds_fm_getmsg(lfd), nullptr);
    EXPECT_EQ(zrds_fm_sendreply(lfd, 1), -1);
    EXPECT_EQ(messages_at(LOG_ERR), "Refused a connection of uid 65534 on the fault monitor socket.\n");
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(read_all(pipefd[0]), "") << "the refused peer got no reply";
    close(pipefd[0]);
    zrds_fm_closesock(lfd, n.path.c_str());
}

TEST(FmSockUid, ClientRefusesAListenerOfAnotherUid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener under another uid";
    Names n("uidl");
    // A directory anyone may write, as /tmp: the client's own check of its
    // listener is what keeps the other user's answer out.
    std::filesystem::create_directories(root().fm_dir());
    ASSERT_EQ(chmod(root().fm_dir().c_str(), 01777), 0);
    int ready[2];
    int seen[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(seen), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(seen[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(99);
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, n.path.c_str(), sizeof addr.sun_path - 1);
        if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 5) != 0)
            _exit(98);
        if (write(ready[1], "r", 1) != 1)
            _exit(97);
        pollfd pfd{lfd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1)
            _exit(96);
        int c = accept(lfd, nullptr, nullptr);
        send(c, "1", 2, MSG_NOSIGNAL); // a reply that would stop the restart
        std::string got = read_all(c);
        ssize_t w = write(seen[1], got.data(), got.size());
        unlink(n.path.c_str());
        _exit(w < 0 ? 95 : 0);
    }
    close(ready[1]);
    close(seen[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_fm_sendmsg(n.rg.c_str(), "uidl", "failed x", 8), -1);
    EXPECT_EQ(messages_at(LOG_ERR), "Refused the listener of uid 65534 on socket " + n.path + ".\n");
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(read_all(seen[0]), "") << "the message was not sent to it";
    close(ready[0]);
    close(seen[0]);
}

} // namespace
