/*
 * Checks how a service's configuration file is judged secure or insecure from its Security
 * directive. The tests write small files into a temporary directory, pass their paths to
 * zrds_qv_is_secure and compare the return value, the verdict and the captured log. The log and
 * the debug level are shared with the library, so the fixture clears the one before each test and
 * resets the other afterwards.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "zrds.h"
#include "zrtest_util.h"
#include "zrtest_level.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed afterwards; sets the library's
// debug level through a level file under it.
class SecureFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        zrtest::syslog_clear();
    }
    void TearDown() override
    {
        // Without this the level 9 set by one test could reach another that expects an empty log.
        zrds_syslog_set_debug_level(nullptr);
    }
    void debug_level(int level)
    {
        zrtest::set_debug_level(dir_, "ORNX.cvn", level);
    }
    std::string write(const std::string &name, const std::string &content)
    {
        fs::path p = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is returned. Binary mode keeps the line lengths exact, which the
        // long-line cases depend on.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    static std::vector<std::string> logged()
    {
        return zrtest::syslog_lines(zrtest::syslog_records());
    }

    // Must stay declared before dir_, which is initialised from it; members are initialised in the
    // order of their declaration.
    zrtest::TempDir tmp_{"zrsec"};
    fs::path dir_ = tmp_.path();
};

TEST_F(SecureFile, DirectiveDecides)
{
    // The first directive that has a value decides. Just the word off, in either case, means
    // insecure; other values, even false or offline, count as secure, and a file without a
    // directive is insecure. In the cut case 1020 filler characters and a blank leave room for two
    // more in a piece of 1023, so the name is split into "Se" and "curity" and matches in neither
    // piece.
    struct Case {
        const char *what;
        std::string content;
        int32_t secure;
    } cases[] = {
        {"empty file", "", 0},
        {"no directive", "ServerName web\nPort 8080\n", 0},
        {"lower-case name, upper-case OFF, several blanks", "security    \t OFF\n", 0},
        {"on", "Security on\n", 1},
        {"leading blanks and a trailing comment", "  \tSECURITY yes # enabled\n", 1},
        {"words after the value ignored", "Security off since 2020\n", 0},
        {"one-word line skipped, search goes on", "Security\nSecurity on\n", 1},
        {"first deciding line wins", "Security on\nSecurity off\n", 1},
        {"commented directive does not count", "#Security on\n", 0},
        {"commented directive, then the real one", "#Security on\nSecurity off\n", 0},
        {"no newline at the end", "Port 80\nSecurity on", 1},
        {"value ON", "Security ON\n", 1},
        {"value true", "Security true\n", 1},
        {"value 1", "Security 1\n", 1},
        {"value offline", "Security offline\n", 1},
        {"value false", "Security false\n", 1},
        // A long line is read in pieces of 1023 characters, each a line of its own.
        {"directive in the second piece of a long line", std::string(1023, 'x') + "Security on\n", 1},
        {"directive cut across two pieces", std::string(1020, 'x') + " Security on\n", 0},
        {"long comment line, then the directive", "# " + std::string(3000, 'c') + "\nSecurity on\n",
         1},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = write("ostrel" + std::to_string(n++) + ".conf", c.content);
        // 7 is no possible verdict, so each call is shown to write its result.
        int32_t secure = 7;
        EXPECT_EQ(zrds_qv_is_secure(path.c_str(), &secure), 0) << c.what;
        EXPECT_EQ(secure, c.secure) << c.what;
    }
    EXPECT_TRUE(logged().empty()); // debug level 0: nothing
}

TEST_F(SecureFile, VerdictIsLoggedAtLevelNine)
{
    debug_level(9);
    std::string on = write("on.conf", "Security on\n");
    std::string off = write("off.conf", "Security off\n");
    std::string none = write("none.conf", "");
    int32_t secure = 0;
    ASSERT_EQ(zrds_qv_is_secure(on.c_str(), &secure), 0);
    ASSERT_EQ(zrds_qv_is_secure(off.c_str(), &secure), 0);
    ASSERT_EQ(zrds_qv_is_secure(none.c_str(), &secure), 0);
    // The leading 7 is the syslog severity for debug, just as the 3 in the next test stands for
    // error.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "7||Tessaly service with config file <" + on + "> is secure\n",
                            "7||Tessaly service with config file <" + off + "> is insecure\n",
                            "7||Tessaly service with config file <" + none + "> is insecure\n",
                        }));
}

TEST_F(SecureFile, UnreadableFileFails)
{
    std::string missing = (dir_ / "missing.conf").string();
    // A failure also sets the verdict to 0, the same value as insecure, so a caller must look at
    // the return value first.
    int32_t secure = 7;
    EXPECT_EQ(zrds_qv_is_secure(missing.c_str(), &secure), -1);
    EXPECT_EQ(secure, 0);
    EXPECT_EQ(logged(), std::vector<std::string>{"3||File " + missing +
                                                 " is not readable: No such file or directory."});

    // A directory opens but cannot be read: a failure without a message.
    zrtest::syslog_clear();
    secure = 7;
    // Opening a directory for reading succeeds on Linux and the first read fails. That must not be
    // taken for the end of the file, since an empty file returns 0.
    EXPECT_EQ(zrds_qv_is_secure(dir_.c_str(), &secure), -1);
    EXPECT_EQ(secure, 0);
    EXPECT_TRUE(logged().empty());
}

} // namespace
