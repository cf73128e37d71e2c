// A daemon's lock file: taken by one process, named by its holder, and a
// look at it (lock_holder) never makes the process that takes it fail.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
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

// The holder named in the kernel's table of locks is the flock on the
// lock file itself: its device and its inode, not a file of another file
// system with the same inode number, nor a process that waits for it.
TEST(DaemonLock, TheHolderIsTheFlockOnTheFilesDeviceAndInode)
{
    const dev_t dev = makedev(0xfe, 0x00);
    const dev_t big = makedev(0x103, 0x2a);
    struct Case {
        const char *what;
        dev_t dev;
        ino_t ino;
        std::string table;
        pid_t holder;
    } cases[] = {
        {"the file's flock", dev, 131090, "1: FLOCK  ADVISORY  WRITE 4242 fe:00:131090 0 EOF\n", 4242},
        {"the same inode on another device", dev, 131090,
         "1: FLOCK  ADVISORY  WRITE 4242 08:01:131090 0 EOF\n", -1},
        {"an inode that ends with the file's", dev, 31090, "1: FLOCK  ADVISORY  WRITE 4242 fe:00:131090 0 EOF\n", -1},
        {"among others, behind one that waits for it", dev, 131090,
         "1: POSIX  ADVISORY  WRITE 17 fe:00:131090 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 99 08:01:131090 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 4242 fe:00:131090 0 EOF\n"
         "3: -> FLOCK  ADVISORY  WRITE 5151 fe:00:131090 0 EOF\n",
         4242},
        {"only one that waits for it", dev, 131090, "3: -> FLOCK  ADVISORY  WRITE 5151 fe:00:131090 0 EOF\n", -1},
        {"a device numbered past two hexadecimal digits", big, 77, "1: FLOCK  ADVISORY  READ 808 103:2a:77 0 EOF\n",
         808},
        {"an empty table", dev, 131090, "", -1},
    };
    for (const auto &c : cases) {
        std::istringstream table(c.table);
        EXPECT_EQ(zr::flock_holder(table, c.dev, c.ino), c.holder) << c.what;
    }
}

} // namespace
