// pmfd_server.h - pmfd's event loop: the socket, its clients, signals,
// reaping, and the monitor's deadlines, all in one thread.
#ifndef PMFD_SERVER_H
#define PMFD_SERVER_H

#include <cstdint>
#include <map>
#include <string>

#include "pmfd_monitor.h"
#include "zr_fd.h"

namespace pmf {

// How long a client may take to send its whole request, and how long it
// may stay silent while it sends it: pmfadm sends at once.
constexpr int64_t kClientRequestMs = 5000;
constexpr int64_t kClientIdleMs = 2000;
// With this many clients still sending, a new one takes the place of the
// one silent longest, so that held connections cannot keep others out.
constexpr size_t kMaxClients = 256;
// Out of descriptors, pmfd stops accepting for this long.
constexpr int64_t kAcceptPauseMs = 100;
// At SIGTERM or SIGINT: the tags' processes get SIGTERM, then SIGKILL after
// kShutdownGraceMs; pmfd exits when they are gone, at the latest
// kShutdownLastMs later.
constexpr int64_t kShutdownGraceMs = 2000;
constexpr int64_t kShutdownLastMs = 1000;

class Server : public Host {
public:
    Server() : monitor_(this) {}
    // Binds the socket (owner-only) and sets up signals; false with a
    // message in *why.
    bool open(const std::string &socket_path, std::string *why);
    // Serves until SIGTERM or SIGINT and the tags' processes are gone.
    int run();
    void set_action_timeout_ms(int64_t ms) { monitor_.set_action_timeout_ms(ms); }
    // Keeps the tags' records in dir, and takes over the tags of the
    // records a pmfd that died left there.
    void take_over(const std::string &dir)
    {
        monitor_.set_record_dir(dir);
        monitor_.take_over();
    }

    int64_t now_ms() override;
    void watch(int fd) override;
    void unwatch(int fd) override;
    void reply(uint64_t client, const Reply &reply) override;

private:
    struct Client {
        zr::UniqueFd fd;
        std::string buf;
        int64_t deadline = 0; // for the request; 0 once it is complete
        int64_t last_ms = 0;  // when it last sent something (or connected)
    };

    void on_accept();
    void on_client(uint64_t id);
    void on_signal();
    void reap();
    void begin_shutdown();
    void expire_clients();
    bool make_room();
    int timeout_ms();

    Monitor monitor_;
    zr::UniqueFd epoll_;
    zr::UniqueFd listen_;
    zr::UniqueFd signals_;
    std::string path_;
    std::map<uint64_t, Client> clients_;
    uint64_t next_client_ = 1;
    bool stopping_ = false;
    bool killed_ = false;
    int64_t kill_at_ = 0;
    int64_t give_up_at_ = 0;
    int64_t accept_again_at_ = 0; // 0: accepting
};

} // namespace pmf

#endif // PMFD_SERVER_H
