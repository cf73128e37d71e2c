// The node's watchdog.
#include "zrgmd_watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rgm {

namespace {

// Arms, feeds and ends the node's watchdog through a device interface, whose Linux form is a set
// of system calls on the device file. arm() opens the device and keeps its descriptor in fd_ only
// when the time-out and a first feed are accepted; feed() and end() do nothing while fd_ is
// negative. end() sets it back to -1. These three calls share fd_ under mu_, together with the
// flags that keep a lasting problem from being logged at every call.
class LinuxWatchdogDevice final : public WatchdogDevice {
public:
    // Non-blocking: a FIFO without a reader, or a device that waits, never
    // holds zrgmd up.
    int open(const std::string &path) override { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }
    // The driver writes the time-out it really set back into seconds, which arm() then compares
    // with the one it asked for.
    int set_timeout(int fd, int &seconds) override { return ioctl(fd, WDIOC_SETTIMEOUT, &seconds); }
    int keepalive(int fd) override
    {
        int dummy = 0;
        return ioctl(fd, WDIOC_KEEPALIVE, &dummy);
    }
    int magic_close(int fd) override
    {
        ssize_t n = write(fd, "V", 1);
        // close() may change errno, and end() logs the reason of a failed write after this
        // returns. The descriptor is closed either way, so the caller must not use it again.
        int err = errno;
        ::close(fd);
        errno = err;
        return n == 1 ? 0 : -1;
    }
    void close(int fd) override { ::close(fd); }
};

} // namespace

std::unique_ptr<WatchdogDevice> linux_watchdog_device() { return std::make_unique<LinuxWatchdogDevice>(); }

int watchdog_timeout_s(int64_t ttl_ms, int64_t margin_ms)
{
    // Rounds down to whole seconds, but not below 1: 10000 ms less a margin of 1500 ms gives 8,
    // while 2000 ms less 1500 ms would give 0 and becomes 1.
    return static_cast<int>(std::max<int64_t>(1, (ttl_ms - margin_ms) / 1000));
}

Watchdog::Watchdog(std::string node, WatchdogMode mode, std::string path, int timeout_s,
                   std::unique_ptr<WatchdogDevice> dev)
    : node_(std::move(node)), mode_(mode), path_(std::move(path)), timeout_s_(timeout_s), dev_(std::move(dev))
{
}

Watchdog::~Watchdog()
{
    if (fd_ >= 0)
        dev_->close(fd_); // without the magic close: it keeps running
}

// True means that the node may take groups, not that a watchdog runs: it is also returned when the
// mode is off, or automatic with no usable device. Once armed, a further call changes nothing;
// after a failure it tries the device again.
bool Watchdog::arm()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (mode_ == WatchdogMode::Off || fd_ >= 0)
        return true;
    std::string why;
    int fd = dev_->open(path_);
    if (fd < 0) {
        why = "cannot open " + path_ + ": " + strerror(errno);
    } else {
        // A copy, because the device may change it. A shorter time-out is accepted, a longer one
        // refused: asked for 8 s, a device that answers 60 would reset the node long after its
        // presence has lapsed.
        int secs = timeout_s_;
        if (dev_->set_timeout(fd, secs) != 0)
            why = path_ + " takes no time-out (" + std::string(strerror(errno)) + "): not a watchdog";
        else if (secs > timeout_s_)
            why = path_ + " keeps a time-out of " + std::to_string(secs) + " s, longer than the " +
                  std::to_string(timeout_s_) + " s the node's presence allows";
        else if (dev_->keepalive(fd) != 0)
            why = "cannot feed " + path_ + ": " + strerror(errno);
        if (why.empty())
            fd_ = fd;
        else
            dev_->magic_close(fd); // opened, it may run: stopped again
    }
    if (fd_ >= 0) {
        syslog(LOG_NOTICE, "the watchdog %s of node %s is armed: the node is reset unless it is fed within %d s",
               path_.c_str(), node_.c_str(), timeout_s_);
        problem_.clear();
        absent_said_ = false;
        return true;
    }
    if (mode_ == WatchdogMode::Automatic) {
        if (!absent_said_)
            syslog(LOG_WARNING, "node %s runs without a watchdog (watchdog = automatic): %s", node_.c_str(),
                   why.c_str());
        absent_said_ = true;
        return true;
    }
    std::string problem = "the watchdog cannot be armed (watchdog = required): " + why;
    // Logged again only when the reason differs from the last one; a successful arming clears it.
    if (problem != problem_)
        syslog(LOG_ERR, "node %s takes no resource group: %s", node_.c_str(), problem.c_str());
    problem_ = problem;
    return false;
}

void Watchdog::feed()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0)
        return;
    bool failed = dev_->keepalive(fd_) != 0;
    if (failed && !feed_failed_)
        syslog(LOG_ERR, "cannot feed the watchdog %s of node %s: %s", path_.c_str(), node_.c_str(), strerror(errno));
    // Only the first of a run of failures is logged; one successful feed makes the next failure
    // count as new.
    feed_failed_ = failed;
}

void Watchdog::end(bool group_online)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0)
        return;
    if (group_online) {
        syslog(LOG_WARNING, "zrgmd on node %s ends with a group online: the watchdog %s keeps running (reset in %d s "
               "unless zrgmd is started again)",
               node_.c_str(), path_.c_str(), timeout_s_);
        dev_->close(fd_);
    } else if (dev_->magic_close(fd_) != 0) {
        syslog(LOG_ERR, "the watchdog %s of node %s may not be stopped: %s", path_.c_str(), node_.c_str(),
               strerror(errno));
    } else {
        syslog(LOG_NOTICE, "the watchdog %s of node %s is stopped", path_.c_str(), node_.c_str());
    }
    // Both ways of closing have given up the descriptor, so the destructor must not close it a
    // second time.
    fd_ = -1;
}

} // namespace rgm
