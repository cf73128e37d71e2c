#include "zr_daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "zr_dirs.h"

namespace zr {

namespace {

void to_dev_null()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

void say(const UniqueFd &fd, const std::string &msg)
{
    ssize_t n = write(fd.get(), msg.data(), msg.size());
    (void)n;
}

// The caller's process: waits for the daemon's word and exits with it.
[[noreturn]] void wait_for_daemon(const char *prog, pid_t child, UniqueFd rd)
{
    waitpid(child, nullptr, 0);
    std::string msg;
    char buf[512];
    // Bounded by the daemon: it writes one message and closes its end.
    for (;;) {
        ssize_t n = read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        msg.append(buf, static_cast<size_t>(n));
        if (msg[0] == '+')
            break;
    }
    if (!msg.empty() && msg[0] == '+')
        _exit(0);
    fprintf(stderr, "%s: %s\n", prog, msg.empty() ? "the daemon ended before it was ready" : msg.c_str() + 1);
    _exit(1);
}

// How often, and how far apart, a lock found held is tried again: the
// looks of lock_holder() last microseconds; 0.1 s in all.
constexpr int kLockTries = 50;
constexpr useconds_t kLockRetryUs = 2000;
// How often lock_holder() looks before it says the holder cannot be seen.
constexpr int kHolderLooks = 10;

} // namespace

LockResult take_lock(const std::string &path, int mode, UniqueFd *lock, int *holder, std::string *why)
{
    *holder = 0;
    if (!make_dirs(parent_dir(path), why))
        return LockResult::Failed;
    lock->reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    if (!lock->valid()) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return LockResult::Failed;
    }
    // lock_holder() looks by holding the lock shared for an instant: a
    // taker that meets such a look tries again, for a bounded time, before
    // it says that the lock is held (a process holding it for good keeps it).
    for (int tries = 0;; ++tries) {
        if (flock(lock->get(), LOCK_EX | LOCK_NB) == 0)
            return LockResult::Taken;
        if (errno != EWOULDBLOCK) {
            *why = "cannot lock " + path + ": " + strerror(errno);
            return LockResult::Failed;
        }
        if (tries >= kLockTries)
            break;
        usleep(kLockRetryUs);
    }
    char buf[32] = {};
    ssize_t n = pread(lock->get(), buf, sizeof buf - 1, 0);
    (void)n;
    *holder = atoi(buf);
    if (*holder <= 0) // taken an instant ago, its pid not written yet: the kernel knows the holder
        *holder = lock_holder(path);
    return LockResult::Held;
}

namespace {

// One look: 0 free, the holder's pid from /proc/locks, -1 held but not
// listed there.
pid_t look_at_lock(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    if (free)
        return 0;
    std::ifstream locks("/proc/locks");
    return flock_holder(locks, st.st_dev, st.st_ino);
}

} // namespace

pid_t flock_holder(std::istream &locks, dev_t dev, ino_t ino)
{
    // The kernel names a lock's file "MAJOR:MINOR:INODE", the device's
    // numbers in hexadecimal: an inode number alone may be another file's
    // on another file system.
    char file[64];
    snprintf(file, sizeof file, "%02x:%02x:%llu", major(dev), minor(dev), static_cast<unsigned long long>(ino));
    std::string line;
    // Bounded by the table, which the kernel ends.
    while (std::getline(locks, line)) {
        std::istringstream f(line);
        std::string num, kind, adv, mode, pid, where;
        f >> num >> kind;
        if (kind == "->")
            continue; // one that waits for the lock does not hold it
        f >> adv >> mode >> pid >> where;
        if (kind == "FLOCK" && where == file)
            return static_cast<pid_t>(atoi(pid.c_str()));
    }
    return -1;
}

pid_t lock_holder(const std::string &path)
{
    // /proc/locks is read in pieces: while other locks of the machine come
    // and go, a read may miss a line. Looked at again before the holder is
    // taken for one this process cannot see.
    pid_t pid = -1;
    for (int tries = 0; tries < kHolderLooks && pid < 0; ++tries) {
        if (tries > 0)
            usleep(kLockRetryUs / 2);
        pid = look_at_lock(path);
    }
    return pid; // -1: held, by a process this one cannot see
}

bool write_pid(const UniqueFd &lock, std::string *why)
{
    // Written over the old pid, then cut to its length: a reader finds the
    // old pid or the new one, never an empty file.
    std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(lock.get(), pid.c_str(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ftruncate(lock.get(), static_cast<off_t>(pid.size())) != 0) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

bool Detached::start()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    UniqueFd rd(p[0]), wr(p[1]);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid > 0) {
        wr.reset();
        wait_for_daemon(prog_, pid, std::move(rd));
    }
    rd.reset();
    // A session of its own, and not its leader: it never gets a terminal.
    setsid();
    if (fork() != 0)
        _exit(0);
    report_ = std::move(wr);
    return true;
}

void Detached::ready()
{
    if (!report_.valid())
        return;
    to_dev_null();
    say(report_, "+");
    report_.reset();
}

void Detached::failed(const std::string &why)
{
    if (!report_.valid()) {
        fprintf(stderr, "%s: %s\n", prog_, why.c_str());
        return;
    }
    say(report_, "-" + why);
    report_.reset();
}

} // namespace zr
