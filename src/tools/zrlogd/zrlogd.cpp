// zrlogd: a small system log listener for machines without a syslog daemon.
// Receives datagrams on a local socket (normally /dev/log) and appends each
// message as one line, with its priority and facility spelled out, to a file
// or to standard output.
//
//   zrlogd -s SOCKET [-o FILE] | zrlogd --help | zrlogd --version
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the socket cannot be bound
// or the file cannot be opened, 2 on a usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zr_logtext.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

const char *priority_name(int pri)
{
    static const char *names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return names[pri & 7];
}

const char *facility_name(int fac)
{
    static const char *names[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                  "uucp", "cron", "authpriv", "ftp", "12", "13", "14", "15",
                                  "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
    return fac >= 0 && fac < 24 ? names[fac] : "?";
}

// "<PRI>rest" becomes "facility.priority rest", with the control
// characters of rest escaped as the system logger writes them ("#012" for
// a newline: no message can make a line of its own).
std::string format_line(const char *msg, size_t len)
{
    std::string raw(msg, len);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0'))
        raw.pop_back();
    std::string s = zr::log_text(raw);
    if (s.size() > 2 && s[0] == '<') {
        size_t close = s.find('>');
        if (close != std::string::npos && close < 5) {
            int pri = atoi(s.substr(1, close - 1).c_str());
            return std::string(facility_name(pri >> 3)) + "." + priority_name(pri) + " " + s.substr(close + 1) + "\n";
        }
    }
    return s + "\n";
}

const char *const kUsage = "usage: zrlogd -s SOCKET [-o FILE] | zrlogd --help | zrlogd --version\n";

int usage()
{
    fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *sock_path = nullptr;
    const char *out_path = nullptr;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        fputs("Listens on the datagram socket SOCKET (normally /dev/log) and appends each\n"
              "message it receives as one line, with its priority and facility, to FILE\n"
              "(or standard output). Ends on SIGTERM or SIGINT and removes SOCKET.\n"
              "Exit status: 0 ended by a signal, 1 SOCKET or FILE not usable, 2 usage.\n",
              stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("zrlogd (zrcluster) %s\n", ZR_VERSION);
        return 0;
    }
    int opt;
    while ((opt = getopt(argc, argv, "s:o:")) != -1) {
        switch (opt) {
        case 's': sock_path = optarg; break;
        case 'o': out_path = optarg; break;
        default: return usage();
        }
    }
    if (sock_path == nullptr || optind != argc)
        return usage();

    int out = STDOUT_FILENO;
    if (out_path != nullptr) {
        out = open(out_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) {
            fprintf(stderr, "zrlogd: cannot open %s: %s\n", out_path, strerror(errno));
            return 1;
        }
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(sock_path) >= sizeof addr.sun_path) {
        fprintf(stderr, "zrlogd: socket path too long: %s\n", sock_path);
        return 1;
    }
    strcpy(addr.sun_path, sock_path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(sock_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "zrlogd: cannot bind %s: %s\n", sock_path, strerror(errno));
        return 1;
    }
    // Every local program may log, as with the system's own log socket.
    chmod(sock_path, 0666);

    struct sigaction sa{};
    sa.sa_handler = on_stop; // no SA_RESTART: the signal ends recv
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    char buf[8192];
    while (!stop_requested) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            continue;
        std::string line = format_line(buf, static_cast<size_t>(n));
        if (write(out, line.data(), line.size()) < 0)
            break;
    }
    unlink(sock_path);
    return 0;
}
