// A daemon's lock file: taken by one process, named by its holder, and a
// look at it (lock_holder) never makes the process that takes it fail.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "zr_daemon.h"
#include "zrtest_util.h"

namespace {

TEST(DaemonLock, ALookAtTheLockWhileItIsTakenNeverMakesTheTakerFail)
{
    zrtest::TempDir dir("zrlock");
    std::string path = dir.path() + "/d.lock";
    std::atomic<bool> ending{false};
    std::atomic<long> looks{0};
    // Looks as zrgmd's watch of pmfd and zrctl do, one after the other.
    std::thread looker([&] {
        for (long i = 0; i < 100000000 && !ending; ++i) {
            zr::lock_holder(path);
            ++looks;
        }
    });
    for (int round = 0; round < 200; ++round) {
        zr::UniqueFd lock;
        int holder = -2;
        std::string why;
        ASSERT_EQ(zr::take_lock(path, 0600, &lock, &holder, &why), zr::LockResult::Taken)
            << "round " << round << ": holder " << holder << " " << why;
        EXPECT_NE(zr::lock_holder(path), 0) << "round " << round << ": held, by this process";
    }
    ending = true;
    looker.join();
    EXPECT_GT(looks.load(), 0);
}

TEST(DaemonLock, ALockHeldByAnotherIsHeldWithTheHolderItWrote)
{
    zrtest::TempDir dir("zrlock");
    std::string path = dir.path() + "/d.lock";
    zr::UniqueFd first;
    int holder = -2;
    std::string why;
    ASSERT_EQ(zr::take_lock(path, 0600, &first, &holder, &why), zr::LockResult::Taken) << why;
    ASSERT_TRUE(zr::write_pid(first, &why)) << why;
    // Another open of the file is another holder, as another process would be.
    zr::UniqueFd second;
    EXPECT_EQ(zr::take_lock(path, 0600, &second, &holder, &why), zr::LockResult::Held);
    EXPECT_EQ(holder, getpid());
    first.reset();
    EXPECT_EQ(zr::lock_holder(path), 0);
    EXPECT_EQ(zr::take_lock(path, 0600, &second, &holder, &why), zr::LockResult::Taken) << why;
}

} // namespace
