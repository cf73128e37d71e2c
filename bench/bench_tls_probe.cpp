// bench_tls_probe.cpp - probes per second of svc_probe with Probe_tls
// against a TLS web server (nginx) on 127.0.0.1, with and without the
// certificate checks, beside the same conversation made directly with
// OpenSSL on a blocking socket and a context made once (the floor):
// connect, handshake, the request, the reply read to its end, close_notify.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <cstdio>

#include "bench_nginx.h"
#include "cvn.h"

namespace {

const char kRequest[] = "HEAD / HTTP/1.0\n\n";

bench::Nginx &server()
{
    static bench::Nginx n(true);
    if (!n.up())
        fprintf(stderr, "bench_tls_probe: cannot start nginx with TLS on 127.0.0.1\n");
    return n;
}

using bench::ProbeTable;

void run_probe(benchmark::State &state, const svc_checks_t &checks)
{
    if (!server().up()) {
        state.SkipWithError("no web server");
        return;
    }
    ProbeTable t;
    svc_probe_set_checks(&checks);
    uint32_t ip = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        if (svc_probe(ip, server().port(), 1, &t.pt, 1) != 0.0f) {
            state.SkipWithError("probe failed");
            break;
        }
        (void)svc_probe_take_cert_notice(nullptr, 0);
    }
    svc_probe_set_checks(nullptr);
    state.SetItemsProcessed(state.iterations());
}

void BM_TlsProbe(benchmark::State &state)
{
    svc_checks_t c{};
    c.tls = 1;
    run_probe(state, c);
}
BENCHMARK(BM_TlsProbe)->UseRealTime();

// Every check on: the status range, the chain against a CA file (the
// server's own certificate), a warning window that the certificate is in.
void BM_TlsProbeAllChecks(benchmark::State &state)
{
    svc_checks_t c{};
    c.tls = 1;
    c.tls_verify = 1;
    snprintf(c.ca_file, sizeof c.ca_file, "%s", server().cert_file().c_str());
    c.cert_warn_days = 60;
    snprintf(c.expect_text, sizeof c.expect_text, "200-399");
    svc_parse_status_ranges(c.expect_text, &c.expect, nullptr, 0);
    run_probe(state, c);
}
BENCHMARK(BM_TlsProbeAllChecks)->UseRealTime();

void BM_TlsFloor(benchmark::State &state)
{
    if (!server().up()) {
        state.SkipWithError("no web server");
        return;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    char reply[1024];
    for (auto _ : state) {
        int fd = bench::connect_loopback(server().port());
        SSL *ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
        bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
                  SSL_write(ssl, kRequest, sizeof kRequest - 1) > 0;
        int n = 0;
        if (ok) {
            do
                n = SSL_read(ssl, reply, 1023);
            while (n == 1023);
            (void)SSL_shutdown(ssl);
        }
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
        if (!ok || n < 0) {
            state.SkipWithError("TLS exchange failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsFloor)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
