// The process-monitor command of one instance: the documented command for
// plain directories, and for directories holding shell syntax a command
// that, parsed by both shells, runs exactly that directory's start script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cvn.h"
#include "zrtest_util.h"

namespace {

using zrtest::read_file;

TEST(StartCommand, PlainDirectoriesGiveTheDocumentedCommands)
{
    char buf[ZRDS_PATH_BUF];
    ASSERT_GT(svc_start_command("/global/web/inst-1", 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/bin/sh -c \"/global/web/inst-1/start 2>/dev/null\"");
    ASSERT_GT(svc_start_command("/global/web/inst-1", 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/bin/sh -c \"/global/web/inst-1/start < /global/web/inst-1/keypass 2>/dev/null\"");
}

TEST(StartCommand, TooLongIsRefused)
{
    char buf[ZRDS_PATH_BUF];
    std::string dir = "/" + std::string(980, 'd');
    EXPECT_EQ(svc_start_command(dir.c_str(), 1, buf, sizeof buf), -1) << "the keypass form does not fit";
    EXPECT_GT(svc_start_command(dir.c_str(), 0, buf, sizeof buf), 0) << "the plain form does";
    EXPECT_EQ(svc_start_command(dir.c_str(), 0, buf, 20), -1) << "nor into a smaller buffer";
}

// Runs the command as the process monitor's line does (a shell runs the
// line, whose /bin/sh -c runs the instance command) in directories whose
// names hold shell syntax; each start script records that it ran and what
// it read on standard input.
TEST(StartCommand, ShellSyntaxInADirectoryRunsNothing)
{
    zrtest::TempDir tmp("zrcmd");
    std::string top = tmp.path();
    const char *names[] = {"sp ace",   "do$(touch INJECTED)llar", "back`touch INJECTED`tick", "semi;touch INJECTED",
                           "q'uote",   "dq\"uote",                "back\\slash",              "new\nline",
                           "glob*?[a]", "amp&touch INJECTED",      "$HOME",                    "~tilde"};
    for (const char *name : names) {
        for (int secure = 0; secure <= 1; secure++) {
            std::string dir = top + "/" + name;
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/start") << "#!/bin/sh\n"
                                             "d=$(dirname \"$0\")\n"
                                             "cat > \"$d/stdin\"\n"
                                             "echo ran > \"$d/ran\"\n";
            chmod((dir + "/start").c_str(), 0755);
            std::ofstream(dir + "/keypass") << "secret-" << secure << "\n";
            unlink((dir + "/ran").c_str());

            char cmd[ZRDS_PATH_BUF];
            ASSERT_GT(svc_start_command(dir.c_str(), secure, cmd, sizeof cmd), 0) << name;
            std::string line = "cd " + top + " && " + cmd + " </dev/null";
            ASSERT_EQ(system(line.c_str()), 0) << name << ": " << cmd;
            EXPECT_EQ(read_file(dir + "/ran"), "ran\n") << name << ": " << cmd;
            EXPECT_EQ(read_file(dir + "/stdin"), secure ? "secret-1\n" : "") << name << ": " << cmd;
            EXPECT_FALSE(std::filesystem::exists(top + "/INJECTED")) << name << ": " << cmd;
        }
    }
}

} // namespace
