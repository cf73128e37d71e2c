// The probe's health checks through the programs: VALIDATE refusing bad
// values and warning of ports without a listen directive, and
// the fault monitor grading a wrong status and telling of a certificate
// that ends soon in the resource's status message.
#include <syslog.h>

#include <string>
#include <vector>

#include "scripted_server.h"
#include "test_service_support.h"
#include "tls_certs.h"

namespace {

using cvntest::Child;
using zrtest::ScriptedServer;
using zrtest::ServerScript;

// Each test creates a resource in a group of its own, runs the built programs against it, and
// judges them by exit status, syslog records and the resource's stored status. The validation
// tests run `cvn_validate` to completion, once per set of proposed values. The monitor tests keep
// `cvn_probe` running as a `Child` beside a listening server and poll until the expected record or
// status turns up. Expected records are written as "priority|message", so a leading 3 is an error
// and 4 a warning. The syslog is shared within a test, so it is cleared before a step whose
// records are counted or compared whole.
class Checks : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        CvnCluster::SetUp();
        // The records checked below have priority 3 or 4, so no debug output is needed, unlike in
        // the START and STOP tests, which set 9 and look for priority 7.
        debug_level(0);
    }
    std::vector<std::string> probe_argv(const std::string &g) const
    {
        // The resource name is fixed, so a caller must have created `web` in group g; a test with
        // other names builds its own arguments.
        return {program("cvn_probe"), "-R", "web", "-T", "ORNX.cvn", "-G", g};
    }
};

// VALIDATE as zrctl runs it for a change (-u and the proposed values).
TEST_F(Checks, ValidateRefusesBadValuesWithTheirReason)
{
    std::string g = unique_group();
    int port = cvntest::free_port();
    std::string dir = instance("inst", port);
    must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(port) +
         "/tcp -x Confdir_list=" + dir + " -x Probe_expect_status=200-399 -x Probe_tls=TRUE");
    struct Case {
        std::vector<std::string> props;
        int status;
        std::vector<std::string> errors; // at LOG_ERR
    };
    // The empty first case judges the resource as created. Rows do not build on each other: the
    // refused 200-2xx of the third is not reported again in the fourth. 14 lies inside 0 to 3650
    // and passes, 4000 lies outside and is refused.
    const Case cases[] = {
        {{}, 0, {}},
        {{"-x", "Cert_expiry_warn_days=14"}, 0, {}},
        {{"-x", "Probe_expect_status=200-2xx"},
         1,
         {"Invalid value \"200-2xx\" for Probe_expect_status: an element is not a status code or a range of two.",
          "Failed to validate configuration."}},
        {{"-x", "Cert_expiry_warn_days=4000"},
         1,
         {"Invalid value 4000 for Cert_expiry_warn_days: it must lie between 0 and 3650.",
          "Failed to validate configuration."}},
        {{"-x", "Probe_tls_verify=TRUE", "-x", "Probe_tls_ca_file=" + dir + "/none.pem"},
         1,
         {"Probe_tls_ca_file " + dir + "/none.pem cannot be used: No such file or directory.",
          "Failed to validate configuration."}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-u"};
        args.insert(args.end(), c.props.begin(), c.props.end());
        // Without this, errors from the creation or the previous case would be counted against
        // this one.
        root->syslog_clear();
        zrtest::RunResult res = method("cvn_validate", "web", g, args);
        std::string what = ::testing::PrintToString(c.props);
        EXPECT_EQ(res.status, c.status) << what << cvntest::dump(root->syslog());
        // The whole list is compared, so an extra error, a missing one or a different order fails,
        // and an empty list demands that nothing was logged at LOG_ERR.
        EXPECT_EQ(cvntest::messages_at(root->syslog(), LOG_ERR), c.errors) << what;
    }
}

TEST_F(Checks, ValidateWarnsOfAPortNoListenNamesButAcceptsIt)
{
    std::string g = unique_group();
    int port = cvntest::free_port();
    int other = cvntest::free_port();
    std::string dir = instance("inst", port); // the kit's nginx.conf listens on port
    // The instance listens on `port` while Port_list names `other`; creation must still succeed,
    // since the mismatch is only worth a warning.
    must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(other) +
         "/tcp -x Confdir_list=" + dir);
    root->syslog_clear();
    EXPECT_EQ(method("cvn_validate", "web", g, {"-u"}).status, 0);
    // One record is expected for the port, naming both configuration files that were searched, not
    // one record per file.
    EXPECT_EQ(logged("has no matching listen directive"),
              std::vector<std::string>{"4|Port " + std::to_string(other) +
                                       " of Port_list has no matching listen directive in " + dir +
                                       "/config/ostrel.conf, " + dir + "/config/nginx.conf."});
    root->syslog_clear();
    // The stored Port_list still holds `other`; the matching port is only proposed with -r. The
    // missing warning therefore shows that the proposed value was judged, not the stored one.
    EXPECT_EQ(method("cvn_validate", "web", g, {"-u", "-r", "Port_list=" + std::to_string(port) + "/tcp"}).status, 0);
    EXPECT_TRUE(logged("has no matching listen directive").empty());
}

TEST_F(Checks, TheFaultMonitorJudgesTheStatus)
{
    std::string g = unique_group();
    // Declared before the probe, the scripted server is destroyed after it, so the monitor has
    // something to talk to for its whole life.
    ScriptedServer plain(ServerScript::says("HTTP/1.0 500 Oops\r\n\r\n"));
    // This nginx instance is never started. It supplies a configuration directory whose listen
    // port matches, while the scripted server answers on that port.
    std::string d = instance("plain", plain.port());
    must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(plain.port()) +
         "/tcp -x Confdir_list=" + d +
         " -p Thorough_probe_interval=1 -p Retry_count=1 -p Retry_interval=100 -x Probe_timeout=5"
         " -x Probe_expect_status=200-399");
    root->syslog_clear();
    Child probe(probe_argv(g));
    std::string bad = "3|Status 500 from 127.0.0.1 port " + std::to_string(plain.port()) + " (resource web, instance " +
                      d + ") is not in Probe_expect_status 200-399.";
    ASSERT_TRUE(zrtest::wait_until([&] { return !logged("is not in Probe_expect_status").empty(); }, 15000))
        << cvntest::dump(root->syslog());
    // Sweeps repeat every second, so further records may follow; only the first is compared.
    EXPECT_EQ(logged("is not in Probe_expect_status").at(0), bad);
    // The request ends its lines with bare newlines, not CRLF, and is compared byte for byte.
    EXPECT_EQ(plain.received().at(0), "HEAD / HTTP/1.0\n\n");
}

TEST_F(Checks, AnEndingCertificateShowsInTheStatusMessageWhichStaysOk)
{
    std::string g = unique_group();
    zrtest::TestCa ca;
    // The 5 is well below the Cert_expiry_warn_days=30 set on the resource, so the certificate
    // falls inside the warning window.
    zrtest::TlsIdentity id = ca.issue(-1, 5);
    ScriptedServer secure(ServerScript::says("HTTP/1.0 200 OK\r\n\r\n").over_tls(id.cert_pem, id.key_pem));
    std::string d = instance("secure", secure.port(), true);
    must("resource create web -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(secure.port()) +
         "/tcp -x Confdir_list=" + d +
         " -p Thorough_probe_interval=1 -p Retry_count=1 -p Retry_interval=100 -x Probe_timeout=5"
         " -x Probe_tls=TRUE -x Cert_expiry_warn_days=30");
    Child probe(probe_argv(g));
    std::string want = "Service is online. The certificate of 127.0.0.1 port " + std::to_string(secure.port()) +
                       " expires on ";
    // Kept outside the lambda so that the failure text and the check after the wait see the last
    // status polled.
    std::pair<int, std::string> status;
    EXPECT_TRUE(zrtest::wait_until(
        [&] {
            status = cvntest::status_of("web", g);
            // `rfind` with position 0 is a prefix test: the expiry date follows the prefix and
            // changes with the day the test runs.
            return status.first == 0 && status.second.rfind(want, 0) == 0;
        },
        60000))
        << status.first << " " << status.second << cvntest::dump(root->syslog());
    EXPECT_NE(status.second.find(" days)."), std::string::npos) << status.second;
    // Once a day: a second sweep logs no second warning. The request went inside TLS.
    ASSERT_TRUE(secure.wait_done(2, 30000));
    // Read only after two exchanges are done; read earlier, a count of one would say nothing about
    // the second sweep.
    std::vector<std::string> warned = logged("Certificate of 127.0.0.1");
    ASSERT_EQ(warned.size(), 1u);
    std::string line = "4|Certificate of 127.0.0.1 port " + std::to_string(secure.port()) + " (resource web, instance " +
                       d + ") expires on ";
    EXPECT_EQ(warned[0].substr(0, line.size()), line) << warned[0];
    EXPECT_EQ(secure.received().at(0), "HEAD / HTTP/1.0\n\n");
}

// The kit's secure instance (real nginx, its own self-signed certificate):
// trusted when Probe_tls_ca_file names that certificate, not against the
// system's store.
TEST_F(Checks, ARealSecureInstanceThroughTls)
{
    int port = cvntest::free_port();
    std::string d = instance("secure", port, true);
    // The server is started directly, not through cvn_svc_start, and this one process serves both
    // cases below.
    Child server({"/bin/sh", "-c", d + "/start < " + d + "/keypass 2>/dev/null"});
    ASSERT_TRUE(zrtest::wait_until([&] { return cvntest::accepts(port); }, 10000));
    struct Case {
        std::string props;
        std::pair<int, std::string> status;
        std::string error; // the first at LOG_ERR, "" none
    };
    // The row order matters: resources are named web0 and web1 after the index, and the second
    // row's error text spells out web1.
    const Case cases[] = {
        {"-x Probe_tls_ca_file=" + d + "/config/server.crt", {0, "Service is online."}, ""},
        {"", {1, ""}, "Certificate of 127.0.0.1 port " + std::to_string(port) + " (resource web1, instance " + d +
                          ") is not trusted: self-signed certificate."},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        // A fresh group and resource per case keep the first case's status from being read as the
        // second's.
        std::string g = unique_group();
        std::string r = "web" + std::to_string(i);
        must("resource create " + r + " -g " + g + " -t ORNX.cvn -p Port_list=" + std::to_string(port) +
             "/tcp -x Confdir_list=" + d +
             " -p Thorough_probe_interval=1 -p Retry_count=1 -p Retry_interval=100 -x Probe_timeout=5"
             " -x Probe_expect_status=200-399 -x Probe_tls=TRUE -x Probe_tls_verify=TRUE " + c.props);
        root->syslog_clear();
        Child probe({program("cvn_probe"), "-R", r, "-T", "ORNX.cvn", "-G", g});
        // The two outcomes need different signals. A trusted certificate is known by the status
        // turning online, after which no error may have been logged; an untrusted one is known by
        // its error record, after which the status must still be 1 with no message.
        if (c.error.empty()) {
            EXPECT_TRUE(zrtest::wait_until([&] { return cvntest::status_of(r, g) == c.status; }, 15000))
                << cvntest::dump(root->syslog());
            EXPECT_TRUE(cvntest::messages_at(root->syslog(), LOG_ERR).empty()) << cvntest::dump(root->syslog());
            continue;
        }
        ASSERT_TRUE(zrtest::wait_until([&] { return !cvntest::messages_at(root->syslog(), LOG_ERR).empty(); }, 15000))
            << cvntest::dump(root->syslog());
        EXPECT_EQ(cvntest::messages_at(root->syslog(), LOG_ERR).at(0), c.error);
        EXPECT_EQ(cvntest::status_of(r, g), c.status) << "a cycle that may not restart is dropped";
    }
}

} // namespace
