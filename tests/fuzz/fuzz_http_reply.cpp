// The reply the HTTP probe reads: a loopback server of this process takes
// the probe's request and answers with the input's bytes, then closes; the
// probe grades what it got, with its status check on when the input's
// first byte is odd. The status line reader and the Probe_expect_status
// parser also read the input on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cvn_checks.h"
#include "cvn_http.h"
#include "cvn_http_reply.h"
#include "fuzz_support.h"
#include "zrds.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::string g_reply;  // what the next connection is answered with
bool g_ready = false; // a reply waits for its connection
int g_port = 0;

void serve(int listener)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr); // the probe's alarm is the probe's
    for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            continue;
        std::string reply;
        {
            std::unique_lock<std::mutex> lock(g_mu);
            g_cv.wait(lock, [] { return g_ready; });
            reply = g_reply;
            g_ready = false;
        }
        // The request first, so that closing does not reset the connection.
        char req[64];
        size_t got = 0;
        while (got < 17) {
            ssize_t n = recv(c, req, sizeof req, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        shutdown(c, SHUT_WR);
        while (recv(c, req, sizeof req, 0) > 0) {
        }
        close(c);
    }
}

zrds_ptable_t *g_table = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 8) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    g_port = ntohs(a.sin_port);
    std::thread(serve, l).detach();
    static char a0[] = "cvn_probe", a1[] = "-R", a2[] = "web", a3[] = "-T", a4[] = "ORNX.cvn", a5[] = "-G",
                a6[] = "rg";
    static char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    if (zrds_init_ptable(7, argv, &g_table) != 0)
        abort();
    g_table->r_info = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
    g_table->r_info->sysdef = static_cast<zrds_sysdef_prop_t *>(calloc(1, sizeof(zrds_sysdef_prop_t)));
    g_table->r_info->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
    g_table->r_info->extprop->probe_timeout = 5;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return -1;
    int status = 0;
    int line = svc_http_status_line(reinterpret_cast<const char *>(data), size, &status);
    if (line == SVC_HTTP_STATUS && (status < 0 || status > 999))
        abort();
    svc_status_ranges_t ranges;
    char why[256];
    std::string text = zrfuzz::text(data, size);
    if (svc_parse_status_ranges(text.c_str(), &ranges, why, sizeof why) == 0) {
        if (ranges.count < 0 || ranges.count > SVC_STATUS_RANGES_MAX)
            abort();
        for (int i = 0; i < ranges.count; ++i)
            if (ranges.range[i].lo < 100 || ranges.range[i].hi > 599 || ranges.range[i].lo > ranges.range[i].hi)
                abort();
    }
    static svc_checks_t with_status = [] {
        svc_checks_t c{};
        char w[256];
        if (svc_parse_status_ranges("200-399", &c.expect, w, sizeof w) != 0)
            abort();
        snprintf(c.expect_text, sizeof c.expect_text, "200-399");
        return c;
    }();
    svc_probe_set_checks(size > 0 && (data[0] & 1) ? &with_status : nullptr);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_reply.assign(reinterpret_cast<const char *>(data), size);
        g_ready = true;
    }
    g_cv.notify_all();
    float r = svc_probe(htonl(INADDR_LOOPBACK), g_port, 0, g_table, 1);
    if (r != 0.0f && r != 0.5f && r != 1.0f)
        abort();
    {
        // A probe that never connected leaves its reply for the next one.
        std::lock_guard<std::mutex> lock(g_mu);
        g_ready = false;
    }
    return 0;
}
