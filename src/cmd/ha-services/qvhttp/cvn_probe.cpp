// cvn_probe - the fault monitor of one resource, run under the process
// monitor with -R, -T and -G. Waits on its notification socket for at most
// Thorough_probe_interval seconds: a death notice from the action program
// is handed to the decisions after a process death and answered; a quiet
// interval brings a probe sweep over every address and instance, whose
// failure sum goes to the decisions after a probe. Runs until stopped.
// Exit status at start-up: 1 (no property table, no network resource, no
// socket, probe checks that do not validate, no secure flags) or the
// failing address lookup's result.
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cvn.h"

namespace {

struct Monitor {
    zrds_ptable_t *ptable = nullptr;
    zrds_net_resource_list_t *nets = nullptr;
    zrds_probe_summary_t *history = nullptr;
    int32_t *secure = nullptr;
    int status = 0; // the resource status the monitor reported last
    int sock = -1;
    std::string notice; // the certificate notice the status message shows, "" none
};

// While the service is online, the status message tells of a certificate
// that expires soon (and stops telling once it is renewed); the status
// itself stays OK. Nothing is set while there is no notice to show or take back.
void show_cert_notice(Monitor &m, int status_before)
{
    char text[ZRDS_INTERNAL_BUF] = "";
    std::string notice = svc_probe_take_cert_notice(text, sizeof text) != 0 ? text : "";
    if (m.status != status_before)
        m.notice.clear(); // the decisions have just set a message of their own
    if (m.status != ZRHA_RSTATUS_OK || notice == m.notice)
        return;
    m.notice = notice;
    std::string msg = notice.empty() ? "Service is online." : "Service is online. " + notice;
    zrds_syslog_and_setstatus(m.ptable->r_name, m.ptable->rg_name, ZRHA_RSTATUS_OK, LOG_INFO, "%s", msg.c_str());
}

// The monotonic clock in nanoseconds.
int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every probe, in the order resource, address, instance; every one is made.
void sweep(Monitor &m)
{
    const zrds_sysdef_prop_t *sp = m.ptable->r_info->sysdef;
    uint32_t ports = sp->port_list != nullptr ? sp->port_list->count : 0;
    int64_t begin = monotonic_ns();
    float sum = 0.0f;
    for (int r = 0; r < m.nets->num_entries; r++) {
        const zrds_net_resource_t &res = m.nets->entries[r];
        for (int a = 0; a < res.num_ip; a++)
            for (uint32_t k = 0; k < ports; k++)
                sum += svc_probe(res.ips[a], sp->port_entries[k].port, m.secure[k], m.ptable, 1);
    }
    int64_t elapsed = monotonic_ns() - begin;
    // Nanoseconds through single precision, then milliseconds in single precision.
    float ns = static_cast<float>(static_cast<double>(elapsed));
    float ms = static_cast<float>(static_cast<double>(ns) / 1000000.0);
    // For the metrics of the node's resource group manager; a report that
    // does not reach the cluster changes nothing here.
    (void)zrha_resource_probe_report(m.ptable->r_name, m.ptable->rg_name, sum, ms / 1000.0f);
    int status_before = m.status;
    zrds_fm_act_after_probe(&m.history, sum, ms, m.ptable, &m.status);
    show_cert_notice(m, status_before);
}

void serve_message(Monitor &m)
{
    const char *msg = zrds_fm_getmsg(m.sock);
    if (msg == nullptr)
        return;
    char text[ZRDS_INTERNAL_BUF];
    if (svc_notice_is_failure(msg, text, sizeof text) != 0) {
        zrds_syslog_debug(1, "Probe received communication from the action script for resource %s",
                          m.ptable->r_name);
        int rc = zrds_fm_act_after_pmfaction(&m.history, 1.0f, 0.0f, m.ptable, &m.status);
        m.notice.clear();
        zrds_fm_sendreply(m.sock, rc);
        return;
    }
    zrds_internal_error("%s", text);
    zrds_fm_sendreply(m.sock, 0);
}

// A clean stop (SIGTERM from the process monitor) takes the socket away
// with the monitor, so nothing is left at the path.
void on_term(int sig)
{
    zrds_fm_unlink_own();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Without its socket the monitor hears of no death: the status says so
// instead of the service's last state.
int monitor_failed(const Monitor &m, const char *path)
{
    char text[ZRDS_INTERNAL_BUF];
    snprintf(text, sizeof text, "Fault monitor failed: cannot listen on %s.", path != nullptr ? path : "its socket");
    zrha_resource_setstatus(m.ptable->r_name, m.ptable->rg_name, ZRHA_RSTATUS_UNKNOWN, text);
    return 1; // the process monitor starts the monitor again, within its limits
}

} // namespace

int main(int argc, char *argv[])
{
    Monitor m;
    if (zrds_initialize(argc, argv, &m.ptable) != 0)
        return 1;
    int rc = zrds_get_ipaddrs_to_use(m.ptable, &m.nets);
    if (rc != 0 || m.nets == nullptr || m.nets->num_entries == 0) {
        zrds_syslog(LOG_ERR, "No network resources found for resource.");
        return rc != 0 ? rc : 1;
    }
    m.status = m.ptable->r_info->status_node;

    const char *name = zrds_fm_sockname(m.ptable->rg_name, m.ptable->r_name);
    if (name == nullptr)
        return monitor_failed(m, nullptr); // logged
    std::string path = name;
    m.sock = zrds_fm_opensock(path.c_str());
    if (m.sock < 0)
        return monitor_failed(m, path.c_str()); // logged
    signal(SIGTERM, on_term);

    zrds_fm_init(&m.history, m.ptable); // without a history every decision reports it
    svc_checks_t checks;
    if (svc_get_checks(argc, argv, m.ptable, &checks) != 0) {
        zrds_fm_closesock(m.sock, path.c_str());
        return 1;
    }
    svc_probe_set_checks(&checks);
    if (get_secure_ports(m.ptable, &m.secure) != 0) {
        zrds_syslog(LOG_ERR, "Unable to parse configuration file.");
        zrds_fm_closesock(m.sock, path.c_str());
        return 1;
    }

    for (;;) {
        if (zrds_fm_waitsock(m.sock, m.ptable->r_info->sysdef->thorough_probe_interval) == -1)
            sweep(m);
        else
            serve_message(m); // no sweep follows: the next wait is a full interval
    }
}
