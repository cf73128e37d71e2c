// Every program of the platform answers --version and --help on standard
// output with status 0, and a usage error with status 2 (hatimerun keeps
// 98, the status its callers read as its own failure), saying so on
// standard error; zrctl type list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrha_fixture.h"

namespace zrtest {
namespace {

// Runs each listed program with --version, with --help and with arguments it must refuse, and
// checks status, standard output and standard error. programs() supplies the table and the first
// test walks it, so a new program needs only a new row. The second test checks the exact table
// that zrctl type list prints.
struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> bad; // a usage error
    int usage_status;
};

// Paths start at the build directory, except for make-instance, which is run from the source tree
// and answers a usage error with 1. An empty argument list, as for sharedaddr_release, means that
// running it without arguments is the error.
std::vector<Program> programs()
{
    std::string b = ZR_BUILD_DIR;
    return {
        {"zrctl", b + "/src/platform/zrctl/zrctl", {"frobnicate"}, 2},
        {"zrgmd", b + "/src/platform/rgm/zrgmd", {"-x"}, 2},
        {"pmfd", b + "/src/platform/pmf/pmfd", {"-x"}, 2},
        {"pmfadm", b + "/src/platform/pmf/pmfadm", {"-x"}, 2},
        {"hatimerun", b + "/src/platform/hatimerun/hatimerun", {"-t", "soon", "true"}, 98},
        {"zrlogd", b + "/src/tools/zrlogd/zrlogd", {"-x"}, 2},
        {"lhost_start", b + "/src/platform/lhost/lhost_start", {"-R"}, 2},
        {"lhost_stop", b + "/src/platform/lhost/lhost_stop", {"-Q"}, 2},
        {"lhost_validate", b + "/src/platform/lhost/lhost_validate", {"-R", "r"}, 2},
        {"lhost_monitor_check", b + "/src/platform/lhost/lhost_monitor_check", {"x"}, 2},
        {"lhost_release", b + "/src/platform/lhost/lhost_release", {"not-an-address"}, 2},
        {"sharedaddr_start", b + "/src/platform/sharedaddr/sharedaddr_start", {"-R"}, 2},
        {"sharedaddr_stop", b + "/src/platform/sharedaddr/sharedaddr_stop", {"-Q"}, 2},
        {"sharedaddr_validate", b + "/src/platform/sharedaddr/sharedaddr_validate", {"-R", "r"}, 2},
        {"sharedaddr_monitor_check", b + "/src/platform/sharedaddr/sharedaddr_monitor_check", {"x"}, 2},
        {"sharedaddr_release", b + "/src/platform/sharedaddr/sharedaddr_release", {}, 2},
        {"sharedaddr_lb", b + "/src/platform/sharedaddr/sharedaddr_lb", {"-R"}, 2},
        {"make-instance", std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance", {"-q"}, 1},
    };
}

TEST_F(StoreTest, EveryProgramAnswersVersionHelpAndUsage)
{
    // The checks do not stop the loop, and each carries the program's name, so one run reports
    // every program that fails.
    for (const auto &p : programs()) {
        RunResult v = root->run({p.path, "--version"});
        EXPECT_EQ(v.status, 0) << p.name;
        // The whole output is compared, so a program must call itself by exactly the name in its
        // row.
        EXPECT_EQ(v.out, p.name + " (zrcluster) " ZR_VERSION "\n") << p.name;
        EXPECT_EQ(v.err, "") << p.name;
        RunResult h = root->run({p.path, "--help"});
        EXPECT_EQ(h.status, 0) << p.name;
        EXPECT_NE(h.out.find("usage: " + p.name), std::string::npos) << p.name << ": " << h.out;
        EXPECT_EQ(h.err, "") << p.name;
        std::vector<std::string> argv = {p.path};
        argv.insert(argv.end(), p.bad.begin(), p.bad.end());
        // Standard output must stay empty here, so that a caller reading it never takes an error
        // message for a result.
        RunResult u = root->run(argv);
        EXPECT_EQ(u.status, p.usage_status) << p.name << ": " << u.err;
        EXPECT_EQ(u.out, "") << p.name;
        EXPECT_NE(u.err, "") << p.name;
    }
}

TEST_F(StoreTest, TypeListShowsEachTypeWithItsResources)
{
    RunResult r = root->zrctl("type list");
    EXPECT_EQ(r.status, 0) << r.err;
    // The column widths are part of the check. The 1 counts r1, the fixture's only resource of
    // this type.
    EXPECT_EQ(r.out, "TYPE      RESOURCES  RT_BASEDIR\n"
                     "TEST.web  1          " +
                         root->path() + "/opt/TEST/web/bin\n");
    // type list takes no argument, so an extra word is a usage error.
    RunResult bad = root->zrctl("type list all");
    EXPECT_EQ(bad.status, 2);
}

} // namespace
} // namespace zrtest
