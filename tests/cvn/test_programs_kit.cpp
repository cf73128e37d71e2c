// The instance kit: make-instance's outcomes, and the start script running
// nginx for a plain and a secure instance (passphrase from a file or a pipe).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_service_support.h"
#include "zrtest_util.h"

namespace {

using cvntest::Child;

// These tests run the kit's scripts from a private root and check what they leave behind: exit
// status, error text, files, modes and whether the port answers. Usage errors are checked on
// `make-instance` itself, while the serving tests build an instance first and then run its start
// script as a `Child`. The end of the `Child`'s scope ends the server, so each test then waits for
// the port to close.
std::string kit() { return std::string(ZR_SOURCE_DIR) + "/examples/cvn-instance/make-instance"; }

using zrtest::read_file;

mode_t mode_of(const std::string &path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission and special bits. A missing file gives
    // 0, which fails the mode checks below.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Kit : public ::testing::Test {
protected:
    zrtest::PrivateRoot root;
};

TEST_F(Kit, UsageErrors)
{
    std::string taken = root.path() + "/taken";
    std::filesystem::create_directories(taken);
    // One file is enough to make the directory count as not empty, and its content later shows
    // whether it was touched.
    std::ofstream(taken + "/keep") << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{}, 1, "usage: make-instance [-s] [-a ADDRESS] DIR PORT\n"},
        {{root.path() + "/a"}, 1, "usage: make-instance [-s] [-a ADDRESS] DIR PORT\n"},
        {{root.path() + "/b", "80x"}, 1, "make-instance: port 80x is not a number\n"},
        {{taken, "8080"}, 1, "make-instance: " + taken + " exists and is not empty\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {kit()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        zrtest::RunResult res = root.run(argv);
        EXPECT_EQ(res.status, c.status) << c.err;
        // Exact comparison, so any further output on standard error fails the case.
        EXPECT_EQ(res.err, c.err);
    }
    EXPECT_EQ(read_file(taken + "/keep"), "x") << "a taken directory is left alone";
    // The port is refused before anything is created, so no half-made instance remains.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/b"));
}

TEST_F(Kit, PlainInstanceServesHttp)
{
    int port = cvntest::free_port();
    std::string dir = root.path() + "/plain";
    cvntest::make_instance(root, dir, port, false);
    EXPECT_EQ(read_file(dir + "/config/ostrel.conf").find("Security off\n") != std::string::npos, true);
    // Only the owner's execute bit matters here; the other bits are left open.
    EXPECT_EQ(mode_of(dir + "/start") & 0100, 0100u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/keypass"));
    {
        Child server({"/bin/sh", "-c", dir + "/start 2>/dev/null"});
        ASSERT_TRUE(zrtest::wait_until([&] { return cvntest::accepts(port); }, 10000));
        EXPECT_NE(cvntest::http_head(port).find("HTTP/1.1 200 OK"), std::string::npos);
        // Checked inside the scope, while the server is still running.
        EXPECT_TRUE(std::filesystem::exists(dir + "/logs/nginx.pid"));
    }
    // Polled, because the port may stay open for a moment after the child is ended.
    EXPECT_TRUE(zrtest::wait_until([&] { return !cvntest::accepts(port); }, 10000));
}

TEST_F(Kit, SecureInstanceReadsItsPassphraseOnStandardInput)
{
    int port = cvntest::free_port();
    std::string dir = root.path() + "/secure";
    cvntest::make_instance(root, dir, port, true);
    EXPECT_NE(read_file(dir + "/config/ostrel.conf").find("Security on\n"), std::string::npos);
    EXPECT_EQ(mode_of(dir + "/keypass"), 0600u);
    EXPECT_EQ(mode_of(dir + "/config/server.key"), 0600u);

    // From the file, as the process monitor starts it, and from a pipe.
    for (const std::string &cmd : {dir + "/start < " + dir + "/keypass 2>/dev/null",
                                   "cat " + dir + "/keypass | " + dir + "/start 2>/dev/null"}) {
        {
            // Both passes use the same directory and port, so the first server must be gone before
            // the second starts; otherwise its answer could pass for the second's.
            Child server({"/bin/sh", "-c", cmd});
            EXPECT_TRUE(zrtest::wait_until([&] { return cvntest::accepts(port); }, 10000)) << cmd;
        }
        EXPECT_TRUE(zrtest::wait_until([&] { return !cvntest::accepts(port); }, 10000)) << cmd;
        // The pipe's copy is gone at once.
        for (const auto &e : std::filesystem::directory_iterator(dir + "/tmp"))
            EXPECT_NE(e.path().filename().string().rfind("pass.", 0), 0u) << e.path();
    }

    // A wrong passphrase: the server does not start.
    zrtest::RunResult res = root.run({"/bin/sh", "-c", "echo wrong | " + dir + "/start"});
    // A pipeline's exit status is that of its last command, here the start script and not `echo`.
    EXPECT_NE(res.status, 0);
    // This means something only because the loop above waited for the port to close.
    EXPECT_FALSE(cvntest::accepts(port));
}

} // namespace
