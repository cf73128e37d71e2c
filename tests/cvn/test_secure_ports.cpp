/*
 * Checks get_secure_ports, which reads config/ostrel.conf in each directory of Confdir_list and
 * returns an array with one flag per instance, 1 where security is on. The fixture writes the
 * directories under a temporary root, and a Table passes them with the ports to the function. The
 * result pointer starts at a known static address, so a test can tell whether anything was stored.
 * On success the caller owns the array and frees it; on failure the return value is -1 and the
 * captured log tells the reason.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cvn.h"
#include "probe_fixture.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using cvntest::logged;
using cvntest::Table;
using cvntest::TempRoot;

class SecurePorts : public ::testing::Test {
protected:
    // The captured log is shared by the whole process, so lines from an earlier test would spoil
    // the exact comparisons.
    void SetUp() override { zrtest::syslog_clear(); }
    // An instance directory with the given configuration (none: no file).
    std::string instance(const std::string &name, const char *conf) const
    {
        fs::path dir = root_.path() / name;
        fs::create_directories(dir / "config");
        // A null conf leaves config/ without the file, whereas an empty string would create an
        // empty file.
        if (conf != nullptr)
            std::ofstream(dir / "config/ostrel.conf") << conf;
        return dir.string();
    }
    TempRoot root_;
};

// Only its address matters. Unlike a null start value, it tells "nothing stored" from "null
// stored".
int32_t kUntouched[1];

TEST_F(SecurePorts, OneFlagPerInstanceInOrder)
{
    Table table(5);
    // The third file has no Security line and counts as off, hence the flags 0, 1, 0.
    table.set_confdirs({instance("a", "Security off\n"), instance("b", "Security on\n"),
                        instance("c", "Port 80\n")});
    table.set_ports(3);
    int32_t *flags = kUntouched;
    ASSERT_EQ(get_secure_ports(&table.pt, &flags), 0);
    // Must be fatal: going on would read three elements of a one-element array and pass static
    // memory to free().
    ASSERT_NE(flags, kUntouched);
    EXPECT_EQ(std::vector<int32_t>(flags, flags + 3), (std::vector<int32_t>{0, 1, 0}));
    free(flags);
    EXPECT_TRUE(logged().empty());
}

TEST_F(SecurePorts, NoInstancesGiveAnEmptyArray)
{
    Table table(5);
    int32_t *flags = kUntouched;
    ASSERT_EQ(get_secure_ports(&table.pt, &flags), 0);
    EXPECT_NE(flags, kUntouched);
    // Even with no instances the result is a real pointer that the caller has to free.
    EXPECT_NE(flags, nullptr);
    free(flags);
}

TEST_F(SecurePorts, FailuresStoreNothing)
{
    // Needed for the "is insecure" line at level 7; without it the same kind of file logs nothing,
    // as the first test shows.
    root_.debug_level(9);
    std::string first = instance("one", "Security off\n");
    std::string second = instance("two", nullptr);
    std::string third = instance("three", nullptr);
    std::string unreadable = instance("four", nullptr);
    fs::create_directories(unreadable + "/config/ostrel.conf"); // opens, cannot be read
    // The longest directory whose path still fits in 1024 bytes, and one more.
    std::string fits;
    // 100 x 10 + 4 = 1004 characters, and "/config/ostrel.conf" adds 19 to make 1023, which leaves
    // one byte for the NUL. One more character no longer fits. The directory does not exist, so
    // the path that fits ends in a "not readable" error instead.
    for (int i = 0; i < 100; ++i)
        fits += "/ddddddddd";
    fits += "/ddd";
    ASSERT_EQ(fits.size() + strlen("/config/ostrel.conf"), 1023u);
    std::string too_long = fits + "d";
    const std::string unable = "3||Unable to parse configuration file.";
    const std::string mapping = "3||Elements in Confdir_list and Port_list must be 1-1 mapping.";
    auto not_readable = [](const std::string &dir) {
        return "3||File " + dir + "/config/ostrel.conf is not readable: No such file or directory.";
    };
    struct Case {
        const char *what;
        std::vector<std::string> confdirs; // empty with absent: no Confdir_list
        bool absent;
        int ports;
        std::vector<std::string> lines;
    } cases[] = {
        {"two directories, three ports: no file opened", {first, second}, false, 3, {mapping}},
        {"absent Confdir_list counts as none", {}, true, 1, {mapping}},
        {"second file missing: the third is not looked at",
         {first, second, third},
         false,
         3,
         {"7||Tessaly service with config file <" + first + "/config/ostrel.conf> is insecure\n",
          not_readable(second), unable}},
        {"read error", {unreadable}, false, 1, {unable}},
        {"path just fits", {fits}, false, 1, {not_readable(fits), unable}},
        {"path too long",
         {too_long},
         false,
         1,
         {"3||INTERNAL ERROR: String handling error creating path to ostrel.conf. The path may "
          "be too long."}},
    };
    for (const auto &c : cases) {
        zrtest::syslog_clear();
        Table table(5);
        if (!c.absent)
            table.set_confdirs(c.confdirs);
        table.set_ports(c.ports);
        int32_t *flags = kUntouched;
        EXPECT_EQ(get_secure_ports(&table.pt, &flags), -1) << c.what;
        // Holds also where the first file was read successfully before the second failed: no
        // partial result gets out.
        EXPECT_EQ(flags, kUntouched) << c.what;
        EXPECT_EQ(logged(), c.lines) << c.what;
    }
}

} // namespace
