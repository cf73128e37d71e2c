// The system log as the platform's programs and the methods see it: the
// C library's openlog/syslog/vsyslog are taken over here (this object is
// linked into libzrha, which the programs and pmfd load before the C
// library, and after anything preloaded), so that every message
//   - goes to journald with structured fields when journald runs (its
//     native socket): SYSLOG_IDENTIFIER is the ident byte for byte, and a
//     tag "ZR[TYPE,GROUP,RESOURCE,METHOD]" also gives ZR_TYPE, ZR_GROUP,
//     ZR_RESOURCE and ZR_METHOD; ZR_NODE is the host name;
//   - else goes to the C library's syslog, as it would have, when the log
//     socket (/dev/log) is there;
//   - else is appended to ROOT/var/cluster/log/messages.log instead of the
//     console that LOG_CONS would have written to;
// and a daemon of the platform (ident pmfd or zrgmd) also keeps every line
// in its own file ROOT/var/cluster/log/IDENT.log whatever the log does.
// Files are rotated by size: past 4 MiB (ZR_LOG_MAX_BYTES), FILE becomes
// FILE.1 (and FILE.1 FILE.2); two old files are kept.
//
// ZR_LOG_SOCKET and ZR_JOURNAL_SOCKET name other sockets than /dev/log and
// /run/systemd/journal/socket (a system whose log lives elsewhere).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zr_paths.h"

namespace {

constexpr off_t kDefaultMaxBytes = 4 * 1024 * 1024;
constexpr int kKeptOld = 2;
constexpr size_t kMaxMessage = 8192;

std::mutex mu;
std::string ident;
int facility = LOG_USER;

using openlog_fn = void (*)(const char *, int, int);
using vsyslog_fn = void (*)(int, const char *, va_list);
using closelog_fn = void (*)();

template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// The C library's own definition of a function taken over here.
void *libc_symbol(const char *name)
{
    static void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return libc != nullptr ? dlsym(libc, name) : nullptr;
}

#ifdef ZR_SYSLOG_IN_PROGRAM
// Linked into a program (not loaded with libzrha), these definitions come
// before any preloaded library's, so a preloaded logger (the tests'
// capture, the tee that zrctl and zrgmd put before the methods) would
// never see a line. Its vsyslog, when one is preloaded, takes every line
// instead, as it does before a shared libzrha; the logger reaches the
// routing here through zr_route_vsyslog.
vsyslog_fn preloaded_vsyslog()
{
    static vsyslog_fn fn = [] {
        void *n = dlsym(RTLD_NEXT, "vsyslog");
        return n != nullptr && n != libc_symbol("vsyslog") ? reinterpret_cast<vsyslog_fn>(n) : nullptr;
    }();
    return fn;
}
#else
vsyslog_fn preloaded_vsyslog() { return nullptr; }
#endif

const char *env_or(const char *name, const char *dflt)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : dflt;
}

bool is_socket(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

const char *priority_name(int pri)
{
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return names[LOG_PRI(pri)];
}

std::string host()
{
    char h[HOST_NAME_MAX + 1] = "";
    gethostname(h, sizeof h - 1);
    return h;
}

std::string own_ident()
{
    if (!ident.empty())
        return ident;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "?";
    self[n] = '\0';
    const char *slash = strrchr(self, '/');
    return slash != nullptr ? slash + 1 : self;
}

// Appends one line to file, rotating it first when it is too big.
void append(const std::string &file, const std::string &line)
{
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && errno == ENOENT) {
        // The log folder is made on the first line that needs it.
        std::string dir = file.substr(0, file.rfind('/'));
        for (size_t pos = 1; pos != std::string::npos; pos = dir.find('/', pos + 1))
            mkdir(dir.substr(0, pos).c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    }
    if (fd < 0)
        return;
    struct stat st {};
    off_t max = kDefaultMaxBytes;
    if (const char *m = getenv("ZR_LOG_MAX_BYTES"); m != nullptr && atoll(m) > 0)
        max = static_cast<off_t>(atoll(m));
    if (fstat(fd, &st) == 0 && st.st_size > max && flock(fd, LOCK_EX) == 0) {
        // Another writer may have rotated it meanwhile: only the file still
        // at the path is moved.
        struct stat now {};
        if (stat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino) {
            for (int i = kKeptOld; i > 1; --i)
                rename((file + "." + std::to_string(i - 1)).c_str(), (file + "." + std::to_string(i)).c_str());
            rename(file.c_str(), (file + ".1").c_str());
        }
        flock(fd, LOCK_UN);
        close(fd);
        fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0)
            return;
    }
    // One write per line: O_APPEND keeps the lines of several processes whole.
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

std::string file_line(int pri, const std::string &id, const std::string &msg)
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char ms[24];
    snprintf(ms, sizeof ms, ".%03d", static_cast<int>(ts.tv_nsec / 1000000) % 1000);
    std::string text = msg;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (auto &c : text)
        if (c == '\n')
            c = ' ';
    return std::string(when) + ms + " " + host() + " " + id + "[" + std::to_string(getpid()) + "] " +
           priority_name(pri) + ": " + text + "\n";
}

// One journal field: KEY=VALUE, or for a value with a newline KEY, a
// newline, its length as 64-bit little endian and the value.
void field(std::string &out, const std::string &key, const std::string &value)
{
    if (value.find('\n') == std::string::npos) {
        out += key + "=" + value + "\n";
        return;
    }
    out += key + "\n";
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value + "\n";
}

bool send_journal(const char *path, int pri, const std::string &id, const std::string &msg)
{
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path)
        return false;
    strcpy(addr.sun_path, path);
    std::string d;
    std::string text = msg;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    field(d, "MESSAGE", text);
    field(d, "PRIORITY", std::to_string(LOG_PRI(pri)));
    int fac = (pri & LOG_FACMASK) != 0 ? (pri & LOG_FACMASK) : facility;
    field(d, "SYSLOG_FACILITY", std::to_string(LOG_FAC(fac)));
    field(d, "SYSLOG_IDENTIFIER", id);
    field(d, "SYSLOG_PID", std::to_string(getpid()));
    // The data service's tag names what the line is about.
    if (id.size() > 4 && id.compare(0, 3, "ZR[") == 0 && id.back() == ']') {
        std::vector<std::string> parts;
        std::string body = id.substr(3, id.size() - 4);
        for (size_t pos = 0;;) {
            size_t comma = body.find(',', pos);
            parts.push_back(body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        const char *keys[] = {"ZR_TYPE", "ZR_GROUP", "ZR_RESOURCE", "ZR_METHOD"};
        if (parts.size() == 4)
            for (int i = 0; i < 4; ++i)
                if (!parts[i].empty())
                    field(d, keys[i], parts[i]);
    }
    field(d, "ZR_NODE", host());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr),
                     sizeof addr) == static_cast<ssize_t>(d.size());
    close(fd);
    return ok;
}

bool daemon_ident(const std::string &id) { return id == "pmfd" || id == "zrgmd"; }

void log_message(int pri, const char *fmt, va_list ap)
{
    if ((LOG_MASK(LOG_PRI(pri)) & setlogmask(0)) == 0)
        return;
    va_list copy;
    va_copy(copy, ap);
    char buf[kMaxMessage];
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    std::lock_guard<std::mutex> lock(mu);
    std::string id = own_ident();
    std::string logdir = zr::rooted("/var/cluster/log");
    if (daemon_ident(id))
        append(logdir + "/" + id + ".log", file_line(pri, id, buf));
    const char *journal = env_or("ZR_JOURNAL_SOCKET", "/run/systemd/journal/socket");
    if (is_socket(journal) && send_journal(journal, pri, id, buf))
        return;
    const char *dev_log = env_or("ZR_LOG_SOCKET", "/dev/log");
    if (is_socket(dev_log)) {
        static vsyslog_fn libc_vsyslog = reinterpret_cast<vsyslog_fn>(libc_symbol("vsyslog"));
        if (libc_vsyslog != nullptr)
            libc_vsyslog(pri, fmt, ap);
        return;
    }
    if (!daemon_ident(id))
        append(logdir + "/messages.log", file_line(pri, id, buf));
}

// A line from a program: to a preloaded logger, or routed here.
void emit(int pri, const char *fmt, va_list ap)
{
    if (vsyslog_fn fn = preloaded_vsyslog(); fn != nullptr)
        fn(pri, fmt, ap);
    else
        log_message(pri, fmt, ap);
}

} // namespace

extern "C" {

// The routing above without any preloaded logger: what a preloaded logger
// passes its lines on to (it finds this by name).
void zr_route_vsyslog(int pri, const char *fmt, va_list ap) { log_message(pri, fmt, ap); }

void openlog(const char *id, int option, int fac)
{
    {
        std::lock_guard<std::mutex> lock(mu);
        ident = id != nullptr ? id : "";
        facility = fac;
    }
    static openlog_fn libc_openlog = next<openlog_fn>("openlog");
    if (libc_openlog != nullptr)
        libc_openlog(id, option, fac);
}

void closelog(void)
{
    static closelog_fn libc_closelog = next<closelog_fn>("closelog");
    if (libc_closelog != nullptr)
        libc_closelog();
}

void vsyslog(int pri, const char *fmt, va_list ap) { emit(pri, fmt, ap); }

void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(pri, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int pri, int, const char *fmt, va_list ap) { emit(pri, fmt, ap); }

void __syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(pri, fmt, ap);
    va_end(ap);
}

} // extern "C"
