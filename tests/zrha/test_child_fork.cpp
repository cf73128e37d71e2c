// A program run through run_child allocates nothing between the fork and
// the exec. The caller (zrgmd) has other threads; one of them may hold a
// lock of the allocator at the fork, and a child that allocates then waits
// for it forever without ever running its program. This binary replaces
// operator new: called in a child of the test before its exec, it says so
// on standard error and ends the child with kAllocatedInChild.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "zr_child.h"

namespace {

constexpr int kAllocatedInChild = 86;
// The pid of the test while a run is watched; 0 otherwise.
std::atomic<pid_t> watched_parent{0};

void *allocate(size_t n)
{
    pid_t parent = watched_parent.load(std::memory_order_relaxed);
    if (parent != 0 && getpid() != parent) {
        static const char msg[] = "allocated between fork and exec\n";
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        _exit(kAllocatedInChild);
    }
    if (void *p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

struct ForkCase {
    const char *name;
    std::vector<std::string> argv;
    bool search_path;
    std::vector<std::string> env;
    zr::ChildEnd end;
    int code;
    int exec_errno;
    std::string output;
};

TEST(ChildFork, NothingIsAllocatedBetweenTheForkAndTheExec)
{
    const std::vector<ForkCase> cases = {
        {"absolute path, the caller's environment", {"/bin/sh", "-c", "echo ran; exit 7"}, false, {},
         zr::ChildEnd::Exited, 7, 0, "ran\n"},
        {"searched in PATH, settings over the environment",
         {"sh", "-c", "echo \"$ZR_FORK_A $ZR_FORK_B\"; exit 3"}, true, {"ZR_FORK_A=one", "ZR_FORK_B=two", "HOME"},
         zr::ChildEnd::Exited, 3, 0, "one two\n"},
        {"a program that is not there", {"/nonexistent/zr-fork-test"}, false, {"ZR_FORK_A=one"},
         zr::ChildEnd::NotRun, 0, ENOENT, ""},
        {"not found in PATH", {"zr-fork-test-not-in-path"}, true, {}, zr::ChildEnd::NotRun, 0, ENOENT, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zr::ChildSpec job;
        job.argv = c.argv;
        job.search_path = c.search_path;
        job.env = c.env;
        job.timeout_ms = 60000;
        watched_parent = getpid();
        zr::ChildResult res = zr::run_child(job);
        watched_parent = 0;
        EXPECT_EQ(res.end, c.end) << res.output;
        EXPECT_EQ(res.code, c.code) << res.output;
        EXPECT_EQ(res.exec_errno, c.exec_errno);
        EXPECT_EQ(res.output, c.output);
    }
}

} // namespace
