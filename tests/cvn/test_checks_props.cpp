// The probe checks' properties as VALIDATE reads them from its command
// line (a resource being created), and the warnings of ports that no
// listen directive names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cvn.h"
#include "probe_fixture.h"
#include "syslog_capture.h"
#include "tls_certs.h"
#include "zrtest_run.h"

namespace {

namespace fs = std::filesystem;
using cvntest::logged;
using cvntest::Table;
using cvntest::TempRoot;

// One row of the validation table. The -x settings go on the command line, rc is what
// svc_get_checks must return, and lines are the complete log expected, each record starting with
// its syslog level (3 an error, 4 a warning).
struct PropCase {
    const char *name;
    std::vector<std::string> x; // -x name=value
    int rc;
    std::vector<std::string> lines; // "%D" the test's directory
};

// A refused row returns -1 with one level 3 record, while a setting that merely has no effect
// returns 0 with a level 4 record. The day limit is tested on both sides: 3650 passes in
// EverythingSet, 3651 and -1 are refused. The test recognises two rows by their number of
// settings, none and five, so another row with five settings would be checked against the values
// of EverythingSet.
const PropCase kPropCases[] = {
    {"NothingSet", {}, 0, {}},
    {"EverythingSet",
     {"Probe_expect_status=200-399", "Probe_tls=TRUE", "Probe_tls_verify=TRUE", "Probe_tls_ca_file=%D/ca.pem",
      "Cert_expiry_warn_days=3650"},
     0,
     {}},
    {"MalformedStatus", {"Probe_expect_status=2xx"}, -1,
     {"3||Invalid value \"2xx\" for Probe_expect_status: an element is not a status code or a range of two."}},
    {"StatusOutOfRange", {"Probe_expect_status=200,700"}, -1,
     {"3||Invalid value \"200,700\" for Probe_expect_status: status 700 is outside 100-599."}},
    {"ReversedRange", {"Probe_expect_status=399-200"}, -1,
     {"3||Invalid value \"399-200\" for Probe_expect_status: range 399-200 ends below its start."}},
    {"NegativeDays", {"Probe_tls=TRUE", "Cert_expiry_warn_days=-1"}, -1,
     {"3||Invalid value -1 for Cert_expiry_warn_days: it must lie between 0 and 3650."}},
    {"TooManyDays", {"Probe_tls=TRUE", "Cert_expiry_warn_days=3651"}, -1,
     {"3||Invalid value 3651 for Cert_expiry_warn_days: it must lie between 0 and 3650."}},
    {"DaysNotANumber", {"Cert_expiry_warn_days=soon"}, -1,
     {"3||Property Cert_expiry_warn_days has a value that cannot be read as int."}},
    {"RelativeCaFile", {"Probe_tls=TRUE", "Probe_tls_verify=TRUE", "Probe_tls_ca_file=ca.pem"}, -1,
     {"3||Probe_tls_ca_file ca.pem is not an absolute path."}},
    {"MissingCaFile", {"Probe_tls=TRUE", "Probe_tls_verify=TRUE", "Probe_tls_ca_file=%D/none.pem"}, -1,
     {"3||Probe_tls_ca_file %D/none.pem cannot be used: No such file or directory."}},
    {"CaFileWithoutACertificate", {"Probe_tls=TRUE", "Probe_tls_verify=TRUE", "Probe_tls_ca_file=%D/junk.pem"},
     -1, {"3||Probe_tls_ca_file %D/junk.pem cannot be used: it holds no PEM certificate."}},
    {"VerifyWithoutTls", {"Probe_tls_verify=TRUE", "Cert_expiry_warn_days=10"}, 0,
     {"4||Property Probe_tls_verify has no effect while Probe_tls is FALSE.",
      "4||Property Cert_expiry_warn_days has no effect while Probe_tls is FALSE."}},
    {"CaFileWithoutVerify", {"Probe_tls=TRUE", "Probe_tls_ca_file=%D/ca.pem"}, 0,
     {"4||Property Probe_tls_ca_file has no effect while Probe_tls_verify is FALSE."}},
};

// Expands each "%D", so "%D/ca.pem" with /tmp/a becomes "/tmp/a/ca.pem"; text without the mark
// comes back unchanged.
std::string with_dir(std::string s, const std::string &dir)
{
    // The search starts again at the front after each replacement, so dir itself must not contain
    // "%D" or the loop would not end.
    for (size_t at; (at = s.find("%D")) != std::string::npos;)
        s.replace(at, 2, dir);
    return s;
}

// Runs every row through svc_get_checks with a command line built from scratch, then compares the
// return code, the whole log and, for two rows, the parsed values.
TEST(CheckProperties, ValidationTable)
{
    TempRoot root;
    std::string dir = root.path().string();
    // The rows need three kinds of CA file: ca.pem with a real certificate, junk.pem that exists
    // but holds none, and none.pem, which is never created. Each stream is a temporary, so its
    // file is flushed and closed before the first row runs.
    zrtest::TestCa ca;
    std::ofstream(root.path() / "ca.pem") << ca.cert_pem();
    std::ofstream(root.path() / "junk.pem") << "not a certificate\n";
    for (const auto &c : kPropCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"cvn_validate", "-c", "-R", "web-1", "-T", "ORNX.cvn", "-G", "web-rg"};
        for (const auto &x : c.x) {
            args.push_back("-x");
            args.push_back(with_dir(x, dir));
        }
        zrtest::Argv argv(args);
        Table table(30);
        table.pt.method_opcode = ZRDS_OP_CREATE_R;
        // Not initialised here, so the field checks below also show that svc_get_checks writes the
        // defaults of properties that were not given.
        svc_checks_t checks;
        zrtest::syslog_clear();
        EXPECT_EQ(svc_get_checks(argv.argc(), argv.argv(), &table.pt, &checks), c.rc);
        std::vector<std::string> want;
        for (const auto &l : c.lines)
            want.push_back(with_dir(l, dir));
        // Compares whole vectors: an additional record, a missing one or a different order fails
        // the row.
        EXPECT_EQ(logged(), want);
        // Only EverythingSet has five settings. Its "200-399" counts as one element of the status
        // list, because a range is kept as a single entry.
        if (c.rc == 0 && c.x.size() == 5) {
            EXPECT_EQ(checks.expect.count, 1);
            EXPECT_STREQ(checks.expect_text, "200-399");
            EXPECT_EQ(checks.tls, 1);
            EXPECT_EQ(checks.tls_verify, 1);
            EXPECT_EQ(std::string(checks.ca_file), dir + "/ca.pem");
            EXPECT_EQ(checks.cert_warn_days, 3650);
        }
        // With nothing set the checks are off: no expected status, no TLS, no CA file and no days
        // of warning.
        if (c.x.empty()) {
            EXPECT_EQ(checks.expect.count, 0);
            EXPECT_EQ(checks.tls, 0);
            EXPECT_EQ(checks.tls_verify, 0);
            EXPECT_STREQ(checks.ca_file, "");
            EXPECT_EQ(checks.cert_warn_days, 0);
        }
    }
}

// --- listen directives ---------------------------------------------------------

struct ListenCase {
    const char *name;
    const char *ostrel;  // config/ostrel.conf
    const char *other;   // config/server.conf, nullptr: none
    int port;            // the instance's Port_list port
    bool warned;
};

// Ipv6OtherPort looks for 443 where the file has 8443, so a match on the last digits alone would
// wrongly silence the warning. A directive with an address but no port counts as port 80, one for
// a local socket matches no port, and the main file's "Listen 8080" is accepted with its capital
// and without a semicolon.
const ListenCase kListenCases[] = {
    {"AddressAndPort", "Security off\n", "server {\n    listen 127.0.0.1:8080;\n}\n", 8080, false},
    {"OtherPort", "Security off\n", "server {\n    listen 127.0.0.1:8080;\n}\n", 8081, true},
    {"PortAlone", "Security off\n", "listen 8080;\n", 8080, false},
    {"Ipv6AndSsl", "Security on\n", "listen [::]:8443 ssl;\n", 8443, false},
    {"Ipv6OtherPort", "Security on\n", "listen [::1]:8443 ssl;\n", 443, true},
    {"OnOneLine", "Security off\n", "http { server { listen *:8080; root x; } }\n", 8080, false},
    {"CommentedOut", "Security off\n", "#listen 8080;\n  # listen 8080;\n", 8080, true},
    {"InTheMainFile", "Security off\nListen 8080\n", nullptr, 8080, false},
    {"NoneAtAll", "Security off\n", nullptr, 8080, true},
    {"AddressWithoutPortIs80", "Security off\n", "listen localhost;\n", 80, false},
    {"LocalSocketOnly", "Security off\n", "listen unix:/run/x.sock;\n", 8080, true},
};

// Builds a configuration directory for each row and checks that a warning appears exactly when
// warned is set.
TEST(ListenPorts, WarningTable)
{
    for (const auto &c : kListenCases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so that a server.conf from an earlier row cannot answer
        // for one that has none.
        TempRoot root;
        fs::path conf = root.path() / "inst/config";
        fs::create_directories(conf);
        std::ofstream(conf / "ostrel.conf") << c.ostrel;
        if (c.other != nullptr)
            std::ofstream(conf / "server.conf") << c.other;
        // If this file were read, its name would join the list of files in the warning and the
        // exact comparison would fail.
        std::ofstream(conf / "mime.types") << "listen 1;\n"; // not a .conf file: not read
        Table table(30);
        // The text list says 8080/tcp in every row; the port under test is the one in the entry
        // below, which is also the number the warning must show.
        table.set_ports(1);
        table.set_confdirs({(root.path() / "inst").string()});
        zrds_port_entry_t entry{};
        entry.port = c.port;
        entry.proto = 6;
        table.sys.port_entries = &entry;
        zrtest::syslog_clear();
        svc_warn_unlistened_ports(&table.pt);
        std::vector<std::string> want;
        if (c.warned) {
            // The warning names the files that were read, ostrel.conf first, joined by a comma and
            // a space.
            std::string files = (conf / "ostrel.conf").string();
            if (c.other != nullptr)
                files += ", " + (conf / "server.conf").string();
            want.push_back("4||Port " + std::to_string(c.port) + " of Port_list has no matching listen directive in " +
                           files + ".");
        }
        EXPECT_EQ(logged(), want);
    }
}

// Neither configuration directory exists, so there is no file to judge the ports by. Both ports
// lack a directive, yet the log must stay empty, unlike the NoneAtAll row, where a file was read.
TEST(ListenPorts, NothingReadableNothingSaid)
{
    TempRoot root;
    Table table(30);
    table.set_ports(2);
    table.set_confdirs({(root.path() / "absent").string(), (root.path() / "also-absent").string()});
    // One entry for each of the two ports that set_ports(2) lists, 8080 and 8081.
    zrds_port_entry_t entries[2] = {};
    entries[0].port = 8080;
    entries[1].port = 8081;
    table.sys.port_entries = entries;
    zrtest::syslog_clear();
    svc_warn_unlistened_ports(&table.pt);
    EXPECT_TRUE(logged().empty());
}

} // namespace
