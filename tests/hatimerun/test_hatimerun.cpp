// hatimerun as a user runs it: exit statuses, time limits, the process
// group ended at the deadline, signals passed on.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// A folder of the test's own.
struct TempDir : zrtest::TempDir {
    // The fixed "hrt" is handed to the shared base, so a test here declares the folder with no
    // arguments.
    TempDir() : zrtest::TempDir("hrt") {}
};

using zrtest::read_file;

using zrtest::wait_until;

// hatimerun started in the background, its standard output and error gathered.
struct Child : zrtest::Background {
    explicit Child(const std::vector<std::string> &args) : Background(with_program(args)) {}
    // Static because it runs while the base is still being built from its result. {"-t", "5",
    // "true"} becomes HATIMERUN_PATH followed by those three words.
    static std::vector<std::string> with_program(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {HATIMERUN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// Waits at most timeout_ms for the child; its exit status, or -1 (it is
// killed at the end of its scope).
int finish(Child &c, int timeout_ms = 20000) { return c.wait(timeout_ms); }

// Signal 0 sends nothing and just asks whether the pid exists. EPERM would mean a live process of
// another user, so ESRCH alone counts as gone; a zombie nobody has reaped still counts as there.
bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// An empty file gives -1, which callers must reject before process_gone(): kill() takes -1 to mean
// many processes, not one. Text that is no number makes std::stol throw.
pid_t read_pid(const std::string &path)
{
    std::string text = read_file(path);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// The steady clock keeps a change of the system time from stretching or shrinking the measured
// span.
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A program that ran gives its own status, or 128+N after signal N (kill -9 gives 128 + 9 = 137).
// 127 and 126 mean it could not be started, and 98 is a bad command line.
TEST(Hatimerun, ExitStatusInTime)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err_has; // text expected on standard error, or ""
    };
    // In "arguments passed" the shell takes the word after the script as $0, so $# counts a, -t
    // and c: 3. It also shows that a -t behind PROGRAM belongs to the program.
    const std::vector<Case> cases = {
        {"exit 0", {"-t", "5", "/bin/sh", "-c", "exit 0"}, 0, ""},
        {"exit 3", {"-t", "5", "/bin/sh", "-c", "exit 3"}, 3, ""},
        {"arguments passed", {"-t", "5", "/bin/sh", "-c", "exit $#", "sh", "a", "-t", "c"}, 3, ""},
        {"PATH search", {"-t", "5", "true"}, 0, ""},
        {"killed by signal 9", {"-t", "5", "/bin/sh", "-c", "kill -9 $$"}, 137, ""},
        {"not found", {"-t", "5", "/nonexistent/prog"}, 127, "hatimerun: cannot run /nonexistent/prog"},
        {"not executable", {"-t", "5", "/tmp"}, 126, "hatimerun: cannot run /tmp: Permission denied"},
        {"no -t", {"/bin/true"}, 98, "-t SECONDS is required"},
        {"no program", {"-t", "5"}, 98, "no program given"},
        {"zero seconds", {"-t", "0", "/bin/true"}, 98, "bad time limit: 0"},
        {"bad seconds", {"-t", "5x", "/bin/true"}, 98, "bad time limit: 5x"},
        {"unknown option", {"-x", "/bin/true"}, 98, "usage: hatimerun -t SECONDS PROGRAM"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Child c(tc.args);
        // A child still running after 20 seconds gives -1, which no row expects.
        EXPECT_EQ(finish(c), tc.status);
        // An empty err_has is found at position 0 of any text, so those rows do not demand a
        // silent standard error.
        EXPECT_NE(c.err().find(tc.err_has), std::string::npos) << c.err();
    }
}

// The program gets every descriptor hatimerun was given, as a shell's
// command would (zrgmd's methods get only their three standard streams).
TEST(Hatimerun, TheProgramGetsTheDescriptorsHatimerunWasGiven)
{
    // The script below spells the same number, so the two must change together.
    constexpr int kFile = 41;
    int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // dup2 leaves close-on-exec off on the copy, so 41 stays open across exec.
    ASSERT_EQ(dup2(file, kFile), kFile);
    close(file);
    // $$ is the shell's own pid, so it looks into its own descriptor table. Without 41 the &&
    // skips the echo and the shell exits 1.
    Child c({"-t", "5", "/bin/sh", "-c", "[ -e /proc/$$/fd/41 ] && echo open"});
    int status = finish(c);
    // Closed so that children started by later tests do not inherit it.
    close(kFile);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c.out(), "open\n");
}

TEST(Hatimerun, HelpDocumentsStatuses)
{
    Child c({"--help"});
    EXPECT_EQ(finish(c), 0);
    std::string out = c.out();
    // rfind with position 0 matches at the very start or not at all: the usage line must come
    // first.
    EXPECT_EQ(out.rfind("usage: hatimerun -t SECONDS PROGRAM [ARGS...]\n", 0), 0u) << out;
    EXPECT_NE(out.find("  99     PROGRAM ran out of time and its group was ended\n"), std::string::npos);
    EXPECT_NE(out.find("  128+N  PROGRAM was ended in time by signal N\n"), std::string::npos);
}

// Ending the shell alone would leave its background sleep running for a minute, so the script
// records that sleep's pid and the test looks for it after hatimerun has ended.
TEST(Hatimerun, OverrunEndsTheWholeGroup)
{
    TempDir dir;
    std::string pidfile = dir.path() + "/bg";
    // Taken before the start, so the measured time cannot fall short of the limit itself.
    auto t0 = Clock::now();
    // The program leaves a child of its own behind it in the group.
    Child c({"-t", "1", "/bin/sh", "-c", "sleep 60 & echo $! > " + pidfile + "; sleep 60"});
    EXPECT_EQ(finish(c), 99);
    double took = seconds_since(t0);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 2.9); // well before the grace would have ended
    EXPECT_NE(c.err().find("hatimerun: /bin/sh timed out after 1 seconds\n"),
              std::string::npos);
    pid_t bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(process_gone(bg)) << "background child " << bg << " still there";
}

// A signal ignored by trap '' stays ignored in the children the shell starts, so SIGTERM ends
// neither the shell nor its sleep and SIGKILL has to.
TEST(Hatimerun, IgnoredSigtermEndsWithSigkill)
{
    TempDir dir;
    std::string pidfile = dir.path() + "/bg";
    auto t0 = Clock::now();
    Child c({"-t", "1", "/bin/sh", "-c",
                     "trap '' TERM; sleep 60 & echo $! > " + pidfile + "; wait; wait; wait"});
    EXPECT_EQ(finish(c), 99);
    double took = seconds_since(t0);
    EXPECT_GE(took, 3.0); // 1 second, then the 2-second grace
    // Wide enough for a slow machine, yet far below the 60 seconds of the sleep.
    EXPECT_LT(took, 8.0);
    pid_t bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(process_gone(bg));
}

TEST(Hatimerun, SignalsArePassedOn)
{
    struct Case {
        int sig;
        const char *trap;
    };
    for (const Case &tc : {Case{SIGTERM, "TERM"}, Case{SIGINT, "INT"}, Case{SIGHUP, "HUP"}}) {
        SCOPED_TRACE(tc.trap);
        TempDir dir;
        std::string ready = dir.path() + "/ready";
        // The trap is set before the ready file appears, so the signal cannot come too early. A
        // shell runs a trap once its foreground command has ended, hence the short sleeps. Status
        // 7 proves that the trap ran; an untrapped SIGTERM would give 143.
        std::string script = std::string("trap 'echo got ") + tc.trap + "; exit 7' " + tc.trap +
                             "; touch " + ready + "; while :; do sleep 0.05; done";
        Child c({"-t", "20", "/bin/sh", "-c", script});
        ASSERT_TRUE(wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 10000));
        c.signal(tc.sig);
        EXPECT_EQ(finish(c), 7);
        EXPECT_EQ(c.out(), std::string("got ") + tc.trap + "\n");
    }
}

TEST(Hatimerun, ProgramEndedByPassedSignal)
{
    TempDir dir;
    std::string ready = dir.path() + "/ready";
    // exec puts sleep in the shell's place, so the program hatimerun started is itself ended by
    // the signal: 128 + 15 = 143.
    Child c({"-t", "20", "/bin/sh", "-c", "touch " + ready + "; exec sleep 60"});
    ASSERT_TRUE(wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, 10000));
    c.signal(SIGTERM);
    EXPECT_EQ(finish(c), 128 + SIGTERM);
}

} // namespace
