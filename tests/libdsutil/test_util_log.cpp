// Logging: the tag the log is opened with, the debug level file and its
// filter, and plain messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>
#include <cwchar>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_root.h"
#include "zrtest_util.h"

namespace {

// A private root (ZR_ROOT) holding the level file of one type.
class LogLevelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv returned.
        const char *old = getenv("ZR_ROOT");
        had_root_ = old != nullptr;
        if (had_root_)
            old_root_ = old;
        setenv("ZR_ROOT", root_.c_str(), 1);
        zrtest::syslog_clear();
    }
    void TearDown() override
    {
        // A variable that was unset before must be removed again, not set to an empty text, which
        // is why had_root_ is kept beside old_root_.
        if (had_root_)
            setenv("ZR_ROOT", old_root_.c_str(), 1);
        else
            unsetenv("ZR_ROOT");
    }
    // Opening the file truncates it, so a second call for the same type replaces its level.
    void write_level(const std::string &type, const std::string &text)
    {
        std::string dir = root_ + "/var/cluster/rgm/rt/" + type;
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/loglevel") << text;
    }
    // Must stay declared before root_, whose initializer asks it for the path; members are
    // initialized in declaration order. Its lifetime also covers the whole test, so the level
    // files exist while they are read.
    zrtest::TempDir tmp_{"zrlog"};
    std::string root_ = tmp_.path();
    std::string old_root_;
    bool had_root_ = false;
};

// Negative numbers, text, an empty file and a missing file all end up as level 0, whereas 12 is
// kept as it is: there is a lower bound but no cap at nine. The final newline is optional.
TEST_F(LogLevelTest, LevelFileDecidesTheLevel)
{
    struct Case {
        const char *name;
        const char *text; // nullptr: no file
        int level;
    } cases[] = {
        {"negative", "-3\n", 0}, {"above nine", "12\n", 12}, {"text", "debug\n", 0},
        {"missing", nullptr, 0}, {"one", "1", 1},           {"empty", "", 0},
    };
    for (const Case &c : cases) {
        // The case's index makes the type name, T.0 to T.5, so each case has its own directory and
        // the "missing" case cannot pick up a file written by an earlier one.
        std::string type = std::string("T.") + std::to_string(&c - cases);
        if (c.text != nullptr)
            write_level(type, c.text);
        zrds_syslog_set_debug_level(type.c_str());
        EXPECT_EQ(zrds_syslog_get_debug_level(), c.level) << c.name;
    }
}

// Each rejected name would reach a planted file holding 7 if it were joined to the path: "" and
// "x/.." lead to rt/loglevel, ".." and "ORNX.cvn/../.." to rgm/loglevel. Directory x has to exist
// for its path to resolve.
TEST_F(LogLevelTest, AbsentOrPathLikeTypeReadsNoFile)
{
    write_level("ORNX.cvn", "5");
    // A file where a '/' or ".." in the type name would lead.
    std::filesystem::create_directories(root_ + "/var/cluster/rgm/rt/x");
    std::ofstream(root_ + "/var/cluster/rgm/rt/loglevel") << "7";
    std::ofstream(root_ + "/var/cluster/rgm/loglevel") << "7";
    for (const char *type : {(const char *)nullptr, "", "..", "x/..", "ORNX.cvn/../.."}) {
        // Starts from a level of 5 in every round, so that the 0 checked afterwards comes from the
        // call under test and is not simply left from the previous round.
        zrds_syslog_set_debug_level("ORNX.cvn");
        ASSERT_EQ(zrds_syslog_get_debug_level(), 5);
        zrds_syslog_set_debug_level(type);
        EXPECT_EQ(zrds_syslog_get_debug_level(), 0) << (type != nullptr ? type : "(null)");
    }
}

// A message is written when its own level is at most the one in the file: with "1" the level 1
// message passes and the level 9 one does not, with "12" both do. The expected texts start with 7,
// the value of LOG_DEBUG.
TEST_F(LogLevelTest, DebugMessagesUpToTheLevelAreWritten)
{
    struct Case {
        const char *file;
        bool level1_written;
        bool level9_written;
    } cases[] = {{"0", false, false}, {"1", true, false}, {"12", true, true}, {"-3", false, false}};
    for (const Case &c : cases) {
        write_level("ORNX.cvn", c.file);
        zrds_syslog_set_debug_level("ORNX.cvn");
        zrtest::syslog_clear();
        zrds_syslog_debug(1, "main event %d", 1);
        zrds_syslog_debug(9, "detail %s", "x");
        std::vector<std::string> want;
        if (c.level1_written)
            want.push_back("7 main event 1");
        if (c.level9_written)
            want.push_back("7 detail x");
        std::vector<std::string> got;
        for (const auto &rec : zrtest::syslog_records())
            got.push_back(std::to_string(rec.priority) + " " + rec.message);
        EXPECT_EQ(got, want) << "level file " << c.file;
    }
}

// The tag lists type, group, resource and method, while the function takes resource, group, type
// and method. A null name leaves its place empty but keeps the comma, so the positions stay
// readable.
TEST_F(LogLevelTest, InitOpensTheLogUnderTheInvocationsTag)
{
    struct Case {
        const char *r, *rg, *rt, *method;
        const char *ident;
    } cases[] = {
        {"web-1", "web-rg", "ORNX.cvn", "cvn_svc_start", "ZR[ORNX.cvn,web-rg,web-1,cvn_svc_start]"},
        {"web-1", nullptr, "ORNX.cvn", "cvn_probe", "ZR[ORNX.cvn,,web-1,cvn_probe]"},
        {nullptr, nullptr, nullptr, nullptr, "ZR[,,,]"},
    };
    for (const Case &c : cases) {
        zrtest::syslog_clear();
        // No level file exists in this root, so the level is 0 and initializing logs nothing of
        // its own. That is why exactly one record is expected below.
        zrds_syslog_init(c.r, c.rg, c.rt, c.method);
        zrds_syslog(LOG_ERR, "Failed to %s.", "start");
        auto records = zrtest::syslog_records();
        ASSERT_EQ(records.size(), 1u) << c.ident;
        EXPECT_EQ(records[0].ident, c.ident);
        EXPECT_EQ(records[0].option, LOG_CONS) << c.ident;
        EXPECT_EQ(records[0].facility, LOG_LOCAL7) << c.ident;
        EXPECT_EQ(records[0].priority, LOG_ERR) << c.ident;
        EXPECT_EQ(records[0].message, "Failed to start.") << c.ident;
    }
}

// The report is a level 1 debug message, so it shows with a level of 3 and is absent with 0. The
// joined line has the form priority, tag and message, separated by bars.
TEST_F(LogLevelTest, InitReportsTheLevelReadAtLevelOne)
{
    write_level("ORNX.cvn", "3");
    zrds_syslog_init("web-1", "web-rg", "ORNX.cvn", "cvn_probe");
    EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()),
              std::vector<std::string>{
                  "7|ZR[ORNX.cvn,web-rg,web-1,cvn_probe]|Debug Level is zrds_syslog_debuglevel <3>\n"});

    zrtest::syslog_clear();
    write_level("ORNX.cvn", "0");
    zrds_syslog_init("web-1", "web-rg", "ORNX.cvn", "cvn_probe");
    EXPECT_TRUE(zrtest::syslog_records().empty());
}

TEST_F(LogLevelTest, LongTagIsCutTo2047Characters)
{
    // The part "ZR[ORNX.cvn,rg," takes 15 characters, so 2032 of the 3000 letters fit into 2047.
    // The rest of the name, the method and the closing bracket are lost.
    std::string name(3000, 'n');
    zrds_syslog_init(name.c_str(), "rg", "ORNX.cvn", "m");
    zrds_syslog(LOG_INFO, "x");
    auto records = zrtest::syslog_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ident, ("ZR[ORNX.cvn,rg," + name).substr(0, 2047));
}

// The line "  -p NAME@NODE=VALUE" of `zrctl resource show`, or "(none)".
std::string shown_value(const std::string &show, const std::string &name)
{
    // The key includes this host's name, so only the value for this node is found, not one for
    // another node.
    std::string key = "  -p " + name + "@" + zrtest::hostname() + "=";
    size_t at = show.find(key);
    if (at == std::string::npos)
        return "(none)";
    at += key.size();
    // The value runs to the end of its line. Without a final newline, find gives npos and the
    // length becomes large enough for substr to take everything that is left.
    return show.substr(at, show.find('\n', at) - at);
}

TEST(SyslogAndSetstatus, MessageIsLoggedAndSetAsTheResourcesStatus)
{
    zrtest::PrivateRoot root;
    std::string type = root.path() + "/T.log";
    // A minimal type that names no method programs, enough to create a resource whose status can
    // be set.
    std::ofstream(type) << "type T.log\nrt RT_basedir string /nonexistent\n";
    root.register_type(type);
    std::string rg = "lrg" + std::to_string(getpid());
    ASSERT_EQ(root.zrctl("group create " + rg).status, 0);
    ASSERT_EQ(root.zrctl("resource create lr -g " + rg + " -t T.log").status, 0);

    std::string long_value(3000, 'v');
    struct Case {
        int status;
        int priority;
        std::string format_arg; // the message is "Service is %s."
        const char *shown_status;
    } cases[] = {
        {ZRHA_RSTATUS_DEGRADED, LOG_ERR, "degraded", "DEGRADED"},
        {ZRHA_RSTATUS_OK, LOG_INFO, "online", "OK"},
        {ZRHA_RSTATUS_FAULTED, LOG_ERR, long_value, "FAULTED"},
    };
    for (const Case &c : cases) {
        // The same cut applies to the log and to the stored status message. For the long value,
        // "Service is " takes 11 characters, 2036 of the 3000 letters follow, and the final period
        // is dropped.
        std::string want = ("Service is " + c.format_arg + ".").substr(0, 2047);
        zrtest::syslog_clear();
        EXPECT_EQ(zrds_syslog_and_setstatus("lr", rg.c_str(), c.status, c.priority, "Service is %s.",
                                            c.format_arg.c_str()),
                  0);
        auto records = zrtest::syslog_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, c.priority);
        EXPECT_EQ(records[0].message, want);
        // Reads the status back through zrctl, so the check covers what reached the cluster store
        // and not just the return value.
        zrtest::RunResult show = root.zrctl("resource show lr");
        ASSERT_EQ(show.status, 0) << show.err;
        EXPECT_EQ(shown_value(show.out, "Status"), c.shown_status) << show.out;
        EXPECT_EQ(shown_value(show.out, "Status_msg"), want);
    }

    // A resource the cluster does not know: the message is still logged and
    // the HA API's error comes back.
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_syslog_and_setstatus("nosuch", rg.c_str(), ZRHA_RSTATUS_FAULTED, LOG_ERR,
                                        "Service has failed."),
              ZRHA_ERR_RSRC);
    EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()),
              std::vector<std::string>{"3||Service has failed."});
}

// A control character in a value is written as '#' and three octal digits
// (as rsyslog shows it), so a value cannot start a log line of its own; the
// message's own text, a tab or a trailing newline of the format, stays as
// it is, and every other conversion formats as printf does.
TEST(EscapedValues, ControlCharactersOfValuesAreEscapedAndTheRestKept)
{
    // Written unescaped, the text after the newline would look like a separate entry with a tag of
    // its own.
    const char *forged = "/inst\nZR[ORNX.cvn,rg,web,cvn_probe]: Service is online.";
    int n = 0;
    // The expected text comes from the C library's own snprintf, so details that depend on the
    // platform, such as how %p shows a null pointer, need not be spelled out here.
    char numbers[256];
    snprintf(numbers, sizeof numbers, "%d %ld %u %x %5.2f %1.1f %p %% %lld %zu", -3, 40L, 7u, 255u, 3.14159, 2.0,
             static_cast<void *>(nullptr), 1LL << 40, static_cast<size_t>(9));
    // Each call is held in a function because the argument types differ from case to case and
    // because it must run after the log has been cleared.
    struct Case {
        const char *what;
        std::function<void()> log;
        // In the widths case, "a\n" becomes "a#012", which already fills the width of 5, so no
        // padding is added. Precision counts the characters of the value before escaping: %.2s of
        // "xy\nz" gives "xy", and a precision of 3 over four newlines gives three escapes.
        std::string want;
    } cases[] = {
        {"a newline in a value", [&] { zrds_syslog(LOG_ERR, "File %s is not readable.", forged); },
         "File /inst#012ZR[ORNX.cvn,rg,web,cvn_probe]: Service is online. is not readable."},
        {"every control byte", [] { zrds_syslog(LOG_ERR, "<%s>", "\t\r\x1b[1m\x7f\x01"); },
         "<#011#015#033[1m#177#001>"},
        {"the format's own tab and newline", [] { zrds_syslog(LOG_ERR, "\t\tName <%s>\n", "a\tb"); },
         "\t\tName <a#011b>\n"},
        {"widths, precisions and %c",
         [] { zrds_syslog(LOG_ERR, "[%5s|%-4s|%.2s|%.*s|%c%c]", "a\n", "b", "xy\nz", 3, "\n\n\n\n", 'q', '\n'); },
         "[a#012|b   |xy|#012#012#012|q#012]"}, // the width counts the escaped text
        {"numbers and pointers as printf has them",
         [&] {
             // The shifted 1LL does not fit into 32 bits, so a lost length modifier would show. %n
             // adds no text, hence it has no counterpart in the snprintf call, and 2.0f reaches
             // the function as a double like any float passed through an ellipsis.
             zrds_syslog(LOG_ERR, "%d %ld %u %x %5.2f %1.1f %p %% %lld %zu%n", -3, 40L, 7u, 255u, 3.14159, 2.0f,
                         static_cast<void *>(nullptr), 1LL << 40, static_cast<size_t>(9), &n);
         },
         numbers},
        {"a wide text and a wide character", [] { zrds_syslog(LOG_ERR, "<%ls|%lc>", L"a\nb", static_cast<wint_t>(L'\t')); },
         "<a#012b|#011>"},
        {"a value without control characters", [] { zrds_syslog(LOG_ERR, "Port %s/%s", "80", "tcp"); },
         "Port 80/tcp"},
    };
    for (const Case &c : cases) {
        zrtest::syslog_clear();
        c.log();
        std::vector<zrtest::LogRecord> records = zrtest::syslog_records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].message, c.want) << c.what;
        EXPECT_EQ(records[0].priority, LOG_ERR) << c.what;
    }
}

// Covers the two other ways a value gets into the log. The stored status message has to be escaped
// as well, since zrctl shows each property on one line.
TEST(EscapedValues, DebugMessagesAndStatusMessagesAreEscapedToo)
{
    zrtest::PrivateRoot root;
    std::string type = root.path() + "/T.esc";
    std::ofstream(type) << "type T.esc\nrt RT_basedir string /nonexistent\n";
    root.register_type(type);
    std::string rg = "erg" + std::to_string(getpid());
    ASSERT_EQ(root.zrctl("group create " + rg).status, 0);
    ASSERT_EQ(root.zrctl("resource create er -g " + rg + " -t T.esc").status, 0);
    zrtest::syslog_clear();
    EXPECT_EQ(zrds_syslog_and_setstatus("er", rg.c_str(), ZRHA_RSTATUS_FAULTED, LOG_ERR, "Failed to start %s.",
                                        "/a\nb"),
              0);
    // Level 0 messages pass at the default level, so no level file is needed.
    zrds_syslog_debug(0, "Probing %s", "x\ny");
    EXPECT_EQ(zrtest::syslog_lines(zrtest::syslog_records()),
              (std::vector<std::string>{"3||Failed to start /a#012b.", "7||Probing x#012y"}));
    zrtest::RunResult show = root.zrctl("resource show er");
    // With a raw newline in the store, shown_value would stop at "Failed to start /a".
    EXPECT_EQ(shown_value(show.out, "Status_msg"), "Failed to start /a#012b.");
}

TEST(EscapedValues, NamesInTheTagAreEscaped)
{
    zrds_syslog_init("web\n1", "rg", "ORNX.cvn", "cvn_probe");
    // Clearing drops the records but not the tag, so the next record still shows the one opened
    // above. In the expected tag, "#0121" is the escape #012 followed by the digit 1 of the name.
    zrtest::syslog_clear();
    zrds_syslog(LOG_INFO, "x");
    std::vector<zrtest::LogRecord> records = zrtest::syslog_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ident, "ZR[ORNX.cvn,rg,web#0121,cvn_probe]");
}

TEST(ErrorString, IsTheHaApiText)
{
    // Both ends are included, so a code added within this range is covered without a change here.
    for (int err = ZRHA_ERR_NOERR; err <= ZRHA_ERR_MAX; ++err)
        EXPECT_STREQ(zrds_error_string(err), zrha_strerror(err)) << err;
}

} // namespace
