// The probe's optional checks against scripted servers, plain and TLS: the
// status ranges, replies that are not HTTP, TLS handshakes, certificates
// that are untrusted, ending or ended; and with the checks off, every
// server graded as the probe always has.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cvn.h"
#include "probe_fixture.h"
#include "scripted_server.h"
#include "syslog_capture.h"
#include "tls_certs.h"

namespace {

namespace fs = std::filesystem;
using cvntest::Table;
using cvntest::TempRoot;
using zrtest::ScriptedServer;
using zrtest::ServerScript;

// The probe takes the address in network byte order.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// The table of one resource whose single instance /srv/a is on port.
struct OneInstance : Table {
    zrds_port_entry_t entry{};
    explicit OneInstance(int port, int probe_timeout = 2) : Table(probe_timeout)
    {
        set_ports(1);
        set_confdirs({"/srv/a"});
        entry.port = port;
        entry.proto = 6;
        // Points into this same object, so a OneInstance must not be copied or moved after it is
        // built.
        sys.port_entries = &entry;
    }
};

// The errors and warnings logged since the last clear.
std::vector<std::string> alerts()
{
    std::vector<std::string> out;
    // A captured line is "priority|ident|message". The two bars in a row match records with an
    // empty ident, which is how the probe's messages appear here, outside a running method.
    for (const auto &l : cvntest::logged())
        if (l.rfind("3||", 0) == 0 || l.rfind("4||", 0) == 0)
            out.push_back(l);
    return out;
}

// "%P" stands for the port; a final '*' matches any rest of the line.
void expect_lines(const std::vector<std::string> &got, const std::vector<std::string> &want, int port)
{
    // A fatal check because the loop indexes got by the size of want. It leaves this helper alone;
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) {
        std::string w = want[i];
        // Replaces each "%P" in turn; the digits put in cannot form a new one, so the loop ends.
        for (size_t at; (at = w.find("%P")) != std::string::npos;)
            w.replace(at, 2, std::to_string(port));
        // Compares what stands before the '*', for messages whose end varies, such as a date or a
        // TLS library's error text. A shorter line still fails, since its substr is then shorter
        // than the wanted one.
        if (!w.empty() && w.back() == '*')
            EXPECT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << got[i];
        else
            EXPECT_EQ(got[i], w);
    }
}

// Builds checks with the status ranges set and everything else zero, so TLS is off until a test
// turns it on. The text is kept beside the parsed form because the error message quotes it. An
// empty string parses to no ranges, which means no status check.
svc_checks_t expecting(const char *ranges)
{
    svc_checks_t c{};
    snprintf(c.expect_text, sizeof c.expect_text, "%s", ranges);
    EXPECT_EQ(svc_parse_status_ranges(ranges, &c.expect, nullptr, 0), 0);
    return c;
}

// The value is of no importance; what counts is that two reads differ by 0 seconds.
int frozen_clock() { return 1000; }

// The library's clock stands still, so that a probe never finds its whole
// seconds used up by a slow machine; time-outs still take real time.
class ProbeChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.debug_level(0);
        zrds_fm_set_clock(frozen_clock);
    }
    // The checks and the clock belong to the process and not to the fixture, so they are put back
    // before the next test runs.
    void TearDown() override { svc_probe_set_checks(nullptr); zrds_fm_set_clock(nullptr); }
    TempRoot root_;
};

// --- HTTP status ranges, plain ---------------------------------------------

const char kWhere[] = "127.0.0.1 port %P (resource web-1, instance /srv/a)";

// Leaves "%P" in the text, because the port is not known until a server is started; expect_lines
// fills it in.
std::string where(const std::string &before, const std::string &after)
{
    return before + kWhere + after;
}

// Each row is run twice against a new server, once with its ranges set and once with no checks, to
// show that the unchecked grade stays as it was.
struct StatusCase {
    const char *name;
    ServerScript script;
    const char *expect; // Probe_expect_status
    float result;       // with it
    std::vector<std::string> lines;
    float unchecked; // the same server with no status check: as the probe always graded it
};

std::string bad_status(int status, const char *ranges)
{
    return where("3||Status " + std::to_string(status) + " from ", std::string(" is not in Probe_expect_status ") +
                                                                          ranges + ".");
}

ServerScript says(const std::string &text, bool hang = false)
{
    ServerScript s = ServerScript::says(text, hang);
    // Longer than the 1 second Probe_timeout used by the tables, so that a hanging server outlasts
    // the probe and the time-out is what ends it.
    s.hang_ms = 4000;
    return s;
}

const char kRange[] = "200-399";
const char kList[] = "200,204,301-302";
// The wording for a plain connection; over TLS the same silence is reported as "Connection timed
// out.", as the HangAfterHandshake row shows.
const std::string kTimedOut = "3||Failed to communicate with server 127.0.0.1 port %P: Interrupted system call.";

// Grades are 0 for success, 1 for a complete failure and 0.5 for a time-out. A server that closes
// early fails completely, while one that stays open without finishing its status line gets 0.5.
// Without the check, any reply or a close passes, even "HTTP/1.0 2" followed by a hang. The
// strings used here must be defined above the table, as objects of one file are initialised in
// order.
const StatusCase kStatusCases[] = {
    {"Below199", says("HTTP/1.0 199 Early\r\n\r\n"), kRange, 1.0f, {bad_status(199, kRange)}, 0.0f},
    {"Low200", says("HTTP/1.0 200 OK\r\n\r\n"), kRange, 0.0f, {}, 0.0f},
    {"High399", says("HTTP/1.1 399 Odd\r\n\r\n"), kRange, 0.0f, {}, 0.0f},
    {"Above400", says("HTTP/1.1 400 Bad Request\r\n\r\n"), kRange, 1.0f, {bad_status(400, kRange)}, 0.0f},
    {"ServerError500", says("HTTP/1.1 500 Internal Server Error\r\n\r\n"), kRange, 1.0f, {bad_status(500, kRange)},
     0.0f},
    {"List200", says("HTTP/1.0 200 OK\n\n"), kList, 0.0f, {}, 0.0f},
    {"List201", says("HTTP/1.0 201 Created\n\n"), kList, 1.0f, {bad_status(201, kList)}, 0.0f},
    {"List204", says("HTTP/1.0 204 No Content\n\n"), kList, 0.0f, {}, 0.0f},
    {"List300", says("HTTP/1.0 300 Multiple\n\n"), kList, 1.0f, {bad_status(300, kList)}, 0.0f},
    {"List301", says("HTTP/1.0 301 Moved\n\n"), kList, 0.0f, {}, 0.0f},
    {"List302", says("HTTP/1.0 302 Found\n\n"), kList, 0.0f, {}, 0.0f},
    {"List303", says("HTTP/1.0 303 See Other\n\n"), kList, 1.0f, {bad_status(303, kList)}, 0.0f},
    {"NotHttpBanner", says("SSH-2.0-OpenSSH_9.2\r\n"), kRange, 1.0f,
     {where("3||Reply from ", " is not HTTP: \"SSH-2.0-OpenSSH_9.2\\x0d\\x0a\".")}, 0.0f},
    {"ClosedWithoutReply", ServerScript::close_at_once(), kRange, 1.0f,
     {where("3||", " closed the connection before a status line: \"\".")}, 0.0f},
    {"PartialStatusLineThenClose", says("HTTP/1.0 20"), kRange, 1.0f,
     {where("3||", " closed the connection before a status line: \"HTTP/1.0 20\".")}, 0.0f},
    {"StatusLineWithoutItsEnd", says("HTTP/1.0 200 OK"), kRange, 1.0f,
     {where("3||", " closed the connection before a status line: \"HTTP/1.0 200 OK\".")}, 0.0f},
    {"PartialStatusLineThenHang", says("HTTP/1.0 2", true), kRange, 0.5f, {kTimedOut}, 0.0f},
    {"LongReplyAccepted", ServerScript::answer(3000, false), kRange, 0.0f, {}, 0.0f},
    {"FullReadThenHang", ServerScript::answer(1023, true), kRange, 0.5f, {kTimedOut}, 0.5f},
    {"SilentServer", ServerScript::silent(), kRange, 0.5f, {kTimedOut}, 0.5f},
};

TEST_F(ProbeChecks, StatusRangesTable)
{
    for (const auto &c : kStatusCases) {
        SCOPED_TRACE(c.name);
        for (bool checked : {true, false}) {
            SCOPED_TRACE(checked ? "Probe_expect_status set" : "Probe_expect_status unset");
            // A new server for each pass, so that its connection count and received requests start
            // from nothing.
            ScriptedServer server(c.script);
            OneInstance table(server.port(), 1);
            svc_checks_t checks = checked ? expecting(c.expect) : svc_checks_t{};
            svc_probe_set_checks(&checks);
            zrtest::syslog_clear();
            float result = svc_probe(loopback(), server.port(), 0, &table.pt, 1);
            EXPECT_EQ(result, checked ? c.result : c.unchecked);
            if (checked) {
                expect_lines(alerts(), c.lines, server.port());
            } else if (c.unchecked == 0.0f) {
                // Rows graded 0.5 without checks also log a time-out, so silence is expected just
                // where the unchecked grade is 0.
                EXPECT_TRUE(alerts().empty()) << ::testing::PrintToString(alerts());
            }
            EXPECT_EQ(zrds_probe, 0);
            // The request may be looked at once the server has finished with its connection; at(0)
            // before that could find nothing.
            ASSERT_TRUE(server.wait_done(1, 8000));
            if (c.script.read_request) {
                EXPECT_EQ(server.received().at(0), "HEAD / HTTP/1.0\n\n");
            }
        }
    }
}

// The last argument of svc_probe decides whether errors are logged. With 0 the grade is still 1
// but no message comes.
TEST_F(ProbeChecks, WithoutTheErrorFlagAWrongStatusIsSilent)
{
    ScriptedServer server(says("HTTP/1.0 500 Oops\r\n\r\n"));
    OneInstance table(server.port());
    svc_checks_t checks = expecting("200-299");
    svc_probe_set_checks(&checks);
    zrtest::syslog_clear();
    EXPECT_EQ(svc_probe(loopback(), server.port(), 0, &table.pt, 0), 1.0f);
    EXPECT_TRUE(alerts().empty());
}

// --- TLS ---------------------------------------------------------------------

// Certificates shared by the TLS cases, made once.
struct Certs {
    // The two authorities must stay declared before the identities, which are issued from them in
    // member order. The arguments are the start and end of validity in days from now: -1 makes a
    // certificate valid since yesterday. Against a warning of 30 days, ending (10) falls inside,
    // later (40) outside, and ended (-1) is already over.
    zrtest::TestCa ca{"zrtest CA"};
    zrtest::TestCa other_ca{"another CA"};
    zrtest::TlsIdentity good = ca.issue(-1, 365);
    zrtest::TlsIdentity foreign = other_ca.issue(-1, 365);
    zrtest::TlsIdentity self = zrtest::self_signed(-1, 365);
    zrtest::TlsIdentity ending = ca.issue(-1, 10);
    zrtest::TlsIdentity later = ca.issue(-1, 40);
    zrtest::TlsIdentity ended = ca.issue(-30, -1);
    fs::path ca_file;

    Certs()
    {
        // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
        char tmpl[] = "/tmp/zrcaXXXXXX";
        int fd = mkstemp(tmpl);
        // The descriptor served to create the file under a unique name; the stream below opens it
        // again by path.
        if (fd >= 0)
            close(fd);
        ca_file = tmpl;
        std::ofstream(ca_file) << ca.cert_pem();
    }
    ~Certs() { fs::remove(ca_file); }
};

// Made at the first call, so a run without TLS tests creates no keys, and kept until the program
// ends, when the CA file is removed.
Certs &certs()
{
    static Certs c;
    return c;
}

// The table names certificates by these values because it is built before main; identity() turns
// them into real ones when a test runs, which puts off making keys until then.
enum class Cert { Good, Foreign, Self, Ending, Later, Ended };

const zrtest::TlsIdentity &identity(Cert c)
{
    switch (c) {
    case Cert::Good:
        return certs().good;
    case Cert::Foreign:
        return certs().foreign;
    case Cert::Self:
        return certs().self;
    case Cert::Ending:
        return certs().ending;
    case Cert::Later:
        return certs().later;
    case Cert::Ended:
        return certs().ended;
    }
    // The switch has no default, so a compiler can warn about a new enumerator without a case;
    // this line gives the function a value on the remaining path.
    return certs().good;
}

// A TLS alert (fatal, handshake_failure) as the answer to a ClientHello.
ServerScript refuses_handshake()
{
    ServerScript s;
    s.read_some = true;
    // The length is passed because the bytes include a zero; without it the string would end after
    // three bytes.
    s.reply = std::string("\x15\x03\x03\x00\x02\x02\x28", 7);
    return s;
}

// A plain HTTP server's answer to whatever it reads (a ClientHello).
ServerScript plain_http_reply()
{
    ServerScript s;
    s.read_some = true;
    s.reply = "HTTP/1.0 400 Bad Request\r\n\r\n";
    return s;
}

// One row; what a row leaves out is the default here.
struct TlsCase {
    // Designated initialisers must follow the order of these members, so moving one means changing
    // the rows that name it.
    const char *name = "";
    bool tls_server = true;   // the script runs inside TLS with cert
    Cert cert = Cert::Good;
    ServerScript script = {};
    int verify = 0;           // Probe_tls_verify
    bool ca_file = false;     // Probe_tls_ca_file: the test CA (else the system's store)
    int warn_days = 0;        // Cert_expiry_warn_days
    const char *expect = "";  // Probe_expect_status ("" none)
    float result = 0.0f;
    std::vector<std::string> lines = {};
    bool notice = false;       // a certificate notice for the status message
    bool request_seen = false; // the TLS server read the request (a plain one reads a ClientHello)
};

const std::string kOk = "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n";

// Verification decides what a bad certificate does. With it, an untrusted or ended one gives grade
// 1 and the probe stops before its request, so request_seen stays false. Without it, the same
// certificate passes, and an ended one at most gives a warning and a notice when warn_days is set.
// A handshake that is refused or answered in plain HTTP is a complete failure, while one that gets
// no answer is a time-out, graded 0.5.
const TlsCase kTlsCases[] = {
    {.name = "GoodCertificateVerified", .cert = Cert::Good, .script = says(kOk), .verify = 1, .ca_file = true,
     .expect = "200-399", .result = 0.0f, .request_seen = true},
    {.name = "GoodCertificateUnchecked", .cert = Cert::Good, .script = says(kOk), .result = 0.0f,
     .request_seen = true},
    {.name = "WrongStatusInsideTls", .cert = Cert::Good, .script = says("HTTP/1.1 503 Busy\r\n\r\n"), .verify = 1,
     .ca_file = true, .expect = "200-399", .result = 1.0f, .lines = {bad_status(503, "200-399")},
     .request_seen = true},
    {.name = "NotHttpInsideTls", .cert = Cert::Good, .script = says("hello\n"), .expect = "200-399", .result = 1.0f,
     .lines = {where("3||Reply from ", " is not HTTP: \"hello\\x0a\".")}, .request_seen = true},
    {.name = "HangAfterHandshake", .cert = Cert::Good, .script = says("", true), .result = 0.5f,
     .lines = {"3||Failed to communicate with server 127.0.0.1 port %P: Connection timed out."},
     .request_seen = true},
    {.name = "ClosedAfterHandshake", .cert = Cert::Good, .script = ServerScript::close_at_once(),
     .expect = "200-399", .result = 1.0f,
     .lines = {where("3||", " closed the connection before a status line: \"\".")}},
    {.name = "NoHandshakeAtAll", .tls_server = false, .cert = Cert::Good, .script = ServerScript::silent(),
     .result = 0.5f, .lines = {where("3||TLS handshake with ", " timed out.")}},
    {.name = "HandshakeRefused", .tls_server = false, .cert = Cert::Good, .script = refuses_handshake(),
     .result = 1.0f, .lines = {where("3||TLS handshake with ", " failed: *")}},
    {.name = "PlainHttpOnTheTlsPort", .tls_server = false, .cert = Cert::Good, .script = plain_http_reply(),
     .result = 1.0f, .lines = {where("3||TLS handshake with ", " failed: *")}},
    {.name = "SelfSignedUnchecked", .cert = Cert::Self, .script = says(kOk), .result = 0.0f, .request_seen = true},
    {.name = "SelfSignedVerifiedAgainstTheSystemStore", .cert = Cert::Self, .script = says(kOk), .verify = 1,
     .result = 1.0f, .lines = {where("3||Certificate of ", " is not trusted: self-signed certificate.")}},
    {.name = "ForeignCaUnchecked", .cert = Cert::Foreign, .script = says(kOk), .result = 0.0f, .request_seen = true},
    {.name = "ForeignCaVerified", .cert = Cert::Foreign, .script = says(kOk), .verify = 1, .ca_file = true,
     .result = 1.0f,
     .lines = {where("3||Certificate of ", " is not trusted: unable to get local issuer certificate.")}},
    {.name = "EndingWithinTheWarning", .cert = Cert::Ending, .script = says(kOk), .verify = 1, .ca_file = true,
     .warn_days = 30, .result = 0.0f, .lines = {where("4||Certificate of ", " expires on *")}, .notice = true,
     .request_seen = true},
    {.name = "EndingLaterThanTheWarning", .cert = Cert::Later, .script = says(kOk), .verify = 1, .ca_file = true,
     .warn_days = 30, .result = 0.0f, .request_seen = true},
    {.name = "EndingWithoutAWarning", .cert = Cert::Ending, .script = says(kOk), .verify = 1, .ca_file = true,
     .result = 0.0f, .request_seen = true},
    {.name = "EndedVerified", .cert = Cert::Ended, .script = says(kOk), .verify = 1, .ca_file = true,
     .warn_days = 30, .result = 1.0f, .lines = {where("3||Certificate of ", " expired on *")}},
    {.name = "EndedUncheckedWarns", .cert = Cert::Ended, .script = says(kOk), .warn_days = 30, .result = 0.0f,
     .lines = {where("4||Certificate of ", " expired on *")}, .notice = true, .request_seen = true},
    {.name = "EndedUncheckedNoWarning", .cert = Cert::Ended, .script = says(kOk), .result = 0.0f,
     .request_seen = true},
};

TEST_F(ProbeChecks, TlsTable)
{
    for (const auto &c : kTlsCases) {
        SCOPED_TRACE(c.name);
        const zrtest::TlsIdentity &id = identity(c.cert);
        ServerScript script = c.tls_server ? c.script.over_tls(id.cert_pem, id.key_pem) : c.script;
        script.hang_ms = 4000;
        ScriptedServer server(script);
        OneInstance table(server.port(), 1);
        // Rows without ranges pass "", which leaves the status unchecked while the TLS settings
        // below still apply.
        svc_checks_t checks = expecting(c.expect);
        checks.tls = 1;
        checks.tls_verify = c.verify;
        // Left empty otherwise, which makes the probe verify against the system's store.
        if (c.ca_file)
            snprintf(checks.ca_file, sizeof checks.ca_file, "%s", certs().ca_file.c_str());
        checks.cert_warn_days = c.warn_days;
        svc_probe_set_checks(&checks);
        (void)svc_probe_take_cert_notice(nullptr, 0);
        zrtest::syslog_clear();

        EXPECT_EQ(svc_probe(loopback(), server.port(), 1, &table.pt, 1), c.result);
        expect_lines(alerts(), c.lines, server.port());
        char notice[512] = "";
        // Taking the notice reports 1 if there was one. The notice is expected for the warning
        // rows alone; a certificate refused by verification gives an error and no notice.
        EXPECT_EQ(svc_probe_take_cert_notice(notice, sizeof notice), c.notice ? 1 : 0);
        if (c.notice) {
            // Stops at "expire" so that it fits both "expires on" and "expired on".
            std::string want = "The certificate of 127.0.0.1 port " + std::to_string(server.port()) + " expire";
            EXPECT_EQ(std::string(notice).substr(0, want.size()), want) << notice;
        }
        EXPECT_EQ(zrds_probe, 0);
        ASSERT_TRUE(server.wait_done(1, 8000));
        std::string seen = server.received().at(0);
        if (!c.tls_server) {
            EXPECT_EQ(seen.substr(0, 2), "\x16\x03") << "a ClientHello";
        } else {
            // Shows how far the probe got: an empty string means that the handshake or the
            // certificate check ended it before a request was sent.
            EXPECT_EQ(seen, c.request_seen ? "HEAD / HTTP/1.0\n\n" : "");
        }
        // With Probe_tls off, the same server gets only the connection, as always.
        svc_probe_set_checks(nullptr);
        zrtest::syslog_clear();
        EXPECT_EQ(svc_probe(loopback(), server.port(), 1, &table.pt, 1), 0.0f);
        EXPECT_TRUE(alerts().empty());
        // This is the second connection to the same server, hence the count of 2 and the index 1
        // below.
        ASSERT_TRUE(server.wait_done(2, 8000));
        EXPECT_EQ(server.received().at(1), "");
    }
}

TEST_F(ProbeChecks, TheExpiryWarningComesOnceADay)
{
    ScriptedServer server(says(kOk).over_tls(certs().ending.cert_pem, certs().ending.key_pem));
    OneInstance table(server.port());
    svc_checks_t checks{};
    checks.tls = 1;
    checks.cert_warn_days = 30;
    svc_probe_set_checks(&checks);
    // Static because the clock is set as a plain function, and a lambda without captures can reach
    // just static or global variables.
    static int now = 1000000;
    zrds_fm_set_clock([] { return now; });
    int warnings = 0;
    // Seconds added before each probe. The times since the start are 0, 60, 86060, 86459, 86460
    // and 172860. The first probe warns; 86060 is still short of 86400, and 86459 is past it, so
    // the fourth warns. The last comes 86401 seconds after that warning and warns again.
    const int steps[] = {0, 60, 86000, 399, 1, 86400};
    const int want[] = {1, 0, 0, 1, 0, 1}; // a day after the last warning, the next one
    for (size_t i = 0; i < std::size(steps); ++i) {
        now += steps[i];
        zrtest::syslog_clear();
        EXPECT_EQ(svc_probe(loopback(), server.port(), 1, &table.pt, 1), 0.0f);
        int n = static_cast<int>(alerts().size());
        EXPECT_EQ(n, want[i]) << "probe " << i;
        warnings += n;
        char notice[512];
        // The once-a-day limit holds for the log; the notice is renewed by each probe.
        EXPECT_EQ(svc_probe_take_cert_notice(notice, sizeof notice), 1) << "the status message tells every time";
    }
    EXPECT_EQ(warnings, 3);
}

TEST_F(ProbeChecks, AnUnreadableCaFileFailsTheProbeWithTheReason)
{
    ScriptedServer server(says(kOk).over_tls(certs().good.cert_pem, certs().good.key_pem));
    OneInstance table(server.port());
    svc_checks_t checks{};
    checks.tls = 1;
    checks.tls_verify = 1;
    // The file is never created in the fresh root, so loading it fails.
    snprintf(checks.ca_file, sizeof checks.ca_file, "%s", (root_.path() / "missing.pem").c_str());
    svc_probe_set_checks(&checks);
    zrtest::syslog_clear();
    EXPECT_EQ(svc_probe(loopback(), server.port(), 1, &table.pt, 1), 1.0f);
    expect_lines(alerts(), {where("3||TLS handshake with ", " failed: *")}, server.port());
    // The pattern above accepts any ending, so the system's reason is looked for here. With no
    // alert at all, at(0) throws, which the test framework reports as a failure.
    EXPECT_NE(alerts().at(0).find("No such file or directory"), std::string::npos) << alerts().at(0);
}

} // namespace

namespace {

// The clock reads: the probe's start, after the connection, after the handshake.
int budget_clock()
{
    // After the third read the last value, 102, is repeated. The index lasts for the whole
    // process, so the sequence serves one probe; another test needs a clock of its own.
    static const int reads[] = {100, 100, 102};
    static size_t n = 0;
    return reads[n < std::size(reads) ? n++ : std::size(reads) - 1];
}

// With a Probe_timeout of 2, the clock goes from 100 to 102 across the handshake and leaves 0
// seconds for the request. That is graded 1 and not 0.5, although the handshake itself succeeded.
TEST_F(ProbeChecks, AHandshakeThatUsesTheWholeBudgetIsACompleteFailure)
{
    ScriptedServer server(says(kOk).over_tls(certs().good.cert_pem, certs().good.key_pem));
    OneInstance table(server.port(), 2);
    svc_checks_t checks{};
    checks.tls = 1;
    svc_probe_set_checks(&checks);
    // Replaces the frozen clock from SetUp. The expected result depends on how often the probe
    // reads the time, so an added read before the end of the handshake would need another entry in
    // budget_clock.
    zrds_fm_set_clock(budget_clock);
    zrtest::syslog_clear();
    EXPECT_EQ(svc_probe(loopback(), server.port(), 1, &table.pt, 1), 1.0f);
    expect_lines(alerts(), {where("3||TLS handshake with ", " used up the whole Probe_timeout.")}, server.port());
    ASSERT_TRUE(server.wait_done(1, 8000));
    EXPECT_EQ(server.received().at(0), "") << "no request is sent";
}

} // namespace
