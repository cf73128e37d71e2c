// zrlogd, the demo's log listener: one datagram is one line of its file,
// whatever control characters it holds (written as rsyslog writes them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "zrtest_root.h"
#include "zrtest_util.h"

namespace {

// Starts ZRLOGD on a Unix datagram socket in a temporary directory, sends it three datagrams and
// compares the whole output file with the three expected lines joined, so that escaping, order and
// line count are checked at once.
TEST(Zrlogd, ControlCharactersAreWrittenEscaped)
{
    zrtest::TempDir tmp("zrlogd");
    std::string dir = tmp.path();
    std::string sock = dir + "/log", file = dir + "/out";
    pid_t pid = zrtest::spawn({ZRLOGD, "-s", sock, "-o", file});
    ASSERT_GT(pid, 0) << strerror(errno);
    // The path exists once the daemon has bound its socket; a datagram sent before that would
    // fail.
    ASSERT_TRUE(zrtest::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 10000));
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    struct Case {
        // In the first case 187 is 23 * 8 + 3, hence local7.err; its inner newline becomes #012,
        // while the last one only ends the line.
        std::string datagram;
        std::string line;
    } cases[] = {
        {"<187>ZR[x]: /inst\nZR[y]: forged\n", "local7.err ZR[x]: /inst#012ZR[y]: forged\n"},
        {"<14>t: a\tb\r\x1b[2J\x7f", "user.info t: a#011b#015#033[2J#177\n"},
        {"<13>t: plain", "user.notice t: plain\n"},
    };
    std::string want;
    for (const Case &c : cases) {
        ASSERT_EQ(sendto(fd, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  static_cast<ssize_t>(c.datagram.size()));
        want += c.line;
    }
    close(fd);
    // The daemon writes in its own time, so the file is polled.
    EXPECT_TRUE(zrtest::wait_until([&] { return zrtest::read_file(file) == want; }, 10000)) << zrtest::read_file(file);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace
