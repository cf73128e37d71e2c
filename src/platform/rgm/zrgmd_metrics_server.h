// zrgmd_metrics_server.h - zrgmd's metrics endpoint: the Prometheus text of
// zrgmd_metrics.h over HTTP ("GET /metrics"), on the address that the
// setting "metrics" of ROOT/etc/cluster/zr/zrgmd.conf names:
//
//   metrics = 127.0.0.1:9464     a loopback address (127.0.0.0/8) and port
//   metrics = [::1]:9464
//   metrics = unix:/path/to.sock a unix socket (owner-only, as zrgmd's own)
//
// Off when the setting is absent (the default). Lines are "name = value";
// '#' starts a comment; other names are refused. It serves from a thread of
// its own with a store connection of its own, one scrape at a time, so the
// daemon's loop never waits for a client; a client that sends nothing for 2
// seconds is dropped.
#ifndef ZRGMD_METRICS_SERVER_H
#define ZRGMD_METRICS_SERVER_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "zr_fd.h"

namespace rgm {

// The settings file of zrgmd under the root.
std::string zrgmd_settings_path();

// Reads the "metrics" setting: true with addr "" when the file or the
// setting is absent; false with why when the file cannot be read or says
// something else.
bool read_metrics_setting(const std::string &file, std::string &addr, std::string &why);

// Listens on addr (a value of the setting); invalid with why when it cannot.
zr::UniqueFd metrics_listen(const std::string &addr, std::string &why);

// Fetches the text from the endpoint at addr (GET /metrics, within 2
// seconds); false with why when nothing answers there as it should.
bool metrics_fetch(const std::string &addr, std::string &body, std::string &why);

class MetricsServer {
public:
    explicit MetricsServer(zr::UniqueFd listener);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

private:
    void serve();
    zr::UniqueFd listen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Starts the endpoint that the settings name (logging where it listens or
// why it does not); null when the metrics are off or cannot be served.
std::unique_ptr<MetricsServer> start_metrics();

} // namespace rgm

#endif // ZRGMD_METRICS_SERVER_H
