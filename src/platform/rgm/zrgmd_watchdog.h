// zrgmd_watchdog.h - a hardware or kernel watchdog as the last line of
// fencing: a node whose zrgmd and pmfd both stall is reset before its
// presence in the store ends, so that it cannot go on serving an address
// that another node takes over.
//
// The setting `watchdog` of store.conf: "off" (the default: no device is
// opened), "automatic" (armed when the device can be armed; a node without
// one runs without, saying so at LOG_WARNING), "required" (a node that
// cannot arm it takes no group, saying so at LOG_ERR and in zrctl status).
// `watchdog_device` names it (default /dev/watchdog, under $ZR_ROOT).
//
// Armed (open, WDIOC_SETTIMEOUT, WDIOC_KEEPALIVE) when zrgmd starts and
// before a group goes online on the node; fed (WDIOC_KEEPALIVE) after each
// renewal of the node's presence, and while the node is fenced (it holds
// nothing then). Its time-out is the presence's time to live less the
// fencing margin, in whole seconds rounded down (at least 1): below the
// lease. A zrgmd that ends cleanly with no group online on its node closes
// it with the magic 'V', which stops it; one that ends with a group online
// leaves it running, so that the zrgmd started after it must feed it.
#ifndef ZRGMD_WATCHDOG_H
#define ZRGMD_WATCHDOG_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace rgm {

enum class WatchdogMode { Off, Automatic, Required };

// The calls made on the device (the Linux watchdog API), apart so that
// tests can stand in for it. Each returns 0, or -1 with errno set.
class WatchdogDevice {
public:
    virtual ~WatchdogDevice() = default;
    virtual int open(const std::string &path) = 0; // a descriptor, or -1
    virtual int set_timeout(int fd, int &seconds) = 0; // seconds: what the device took
    virtual int keepalive(int fd) = 0;
    virtual int magic_close(int fd) = 0; // writes 'V', then closes
    virtual void close(int fd) = 0;
};
std::unique_ptr<WatchdogDevice> linux_watchdog_device();

// The time-out for a presence of ttl_ms renewed with fencing margin margin_ms.
int watchdog_timeout_s(int64_t ttl_ms, int64_t margin_ms);

class Watchdog {
public:
    Watchdog(std::string node, WatchdogMode mode, std::string path, int timeout_s,
             std::unique_ptr<WatchdogDevice> dev = linux_watchdog_device());
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // Each call may come from any thread (zrgmd's loop, its workers, its
    // renewer thread).
    // Arms it unless armed already; whether the node may take a group
    // (off; armed; automatic without a watchdog).
    bool arm();
    bool armed() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return fd_ >= 0;
    }
    // Feeds it when armed.
    void feed();
    // zrgmd ends cleanly: the magic close when no group is online here.
    void end(bool group_online);
    // Why a node with `required` takes no group ("" when it may).
    std::string problem() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return problem_;
    }
    WatchdogMode mode() const { return mode_; }

private:
    std::string node_;
    WatchdogMode mode_;
    std::string path_;
    int timeout_s_;
    std::unique_ptr<WatchdogDevice> dev_;
    mutable std::mutex mu_; // guards the device and what follows
    int fd_ = -1;
    bool absent_said_ = false; // automatic: "no watchdog" logged once
    bool feed_failed_ = false; // logged once
    std::string problem_;
};

} // namespace rgm

#endif // ZRGMD_WATCHDOG_H
