// Segment files of killed servers: removed at the next creation when their owner is gone,
// kept whenever the owner may still be running.
#include "shm/qv_shm_stale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shm/qv_shm.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/temp_dir.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void touch(const std::string &path, time_t age_s = 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    if (age_s > 0) {
        struct timespec ts[2];
        clock_gettime(CLOCK_REALTIME, &ts[0]);
        ts[0].tv_sec -= age_s;
        ts[1] = ts[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
}

// A pid that no process has: a child that ended and was reaped.
pid_t gone_pid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    return pid;
}

// A child that runs until killed; with `lock_path`, it holds a lock on that file, with
// `map_path` it maps that file.
pid_t live_child(const std::string &lock_path = "", const std::string &map_path = "") {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (!lock_path.empty()) {
            int fd = open(lock_path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) {
                _exit(1);
            }
        }
        if (!map_path.empty()) {
            int fd = open(map_path.c_str(), O_RDWR);
            if (fd < 0 || mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) {
                _exit(1);
            }
        }
        if (write(ready[1], "r", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    char c;
    close(ready[1]);
    if (read(ready[0], &c, 1) != 1) {
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

TEST(ShmStale, OnlyFilesOfOwnersThatAreGoneAreRemoved) {
    tarnel::testfile::TempDir tmp("qv_shm_stale_test");
    ASSERT_FALSE(tmp.path().empty());
    const std::string base = tmp / "shm";
    const auto seg = [&](pid_t pid) { return base + "." + std::to_string(pid); };

    const pid_t dead = gone_pid();
    const pid_t dead_locked = gone_pid();
    const pid_t only_lock = gone_pid();
    const pid_t live = live_child();
    const pid_t reused = live_child();
    ASSERT_GT(live, 0);
    ASSERT_GT(reused, 0);
    touch(seg(dead));
    touch(seg(dead) + ".lock");
    touch(seg(only_lock) + ".lock");
    touch(seg(live));  // written after its owner started: its owner's
    touch(seg(live) + ".lock");
    // Written an hour before the process by that pid started: that process is another one.
    touch(seg(reused), 3600);
    touch(seg(reused) + ".lock", 3600);
    // A live owner whose file looks older than it (the clock was set forward since): it maps
    // the segment. Its pid is in the name, so the file is made first and renamed.
    const std::string mapped_tmp = base + "-mapped";
    touch(mapped_tmp, 3600);
    const pid_t mapper = live_child("", mapped_tmp);
    ASSERT_GT(mapper, 0);
    ASSERT_EQ(rename(mapped_tmp.c_str(), seg(mapper).c_str()), 0);
    // The owner is gone, but a process still uses the segment's lock.
    touch(seg(dead_locked));
    touch(seg(dead_locked) + ".lock");
    const pid_t locker = live_child(seg(dead_locked) + ".lock");
    ASSERT_GT(locker, 0);
    // Names that are not segments of this base, and a link.
    const std::vector<std::string> others = {base + ".x1", base + ".12x", base + ".012",
                                             tmp / "other.1",
                                             base + "." + std::to_string(dead) + ".old"};
    for (const std::string &o : others) {
        touch(o);
    }
    const std::string link = base + ".999999999";
    ASSERT_EQ(symlink(others[0].c_str(), link.c_str()), 0);
    touch(seg(getpid()) + ".lock");  // this process's own are not stale

    tarnel::testlog::CapturingLogger log(QV_LOG_INFO_LEVEL);
    EXPECT_EQ(qv_shm_remove_stale(base.c_str(), log.get()), 5);
    struct {
        std::string what, path;
        bool kept;
    } expect[] = {
        {"dead owner's segment", seg(dead), false},
        {"dead owner's lock", seg(dead) + ".lock", false},
        {"a lock alone", seg(only_lock) + ".lock", false},
        {"reused pid's segment", seg(reused), false},
        {"reused pid's lock", seg(reused) + ".lock", false},
        {"live owner's segment", seg(live), true},
        {"live owner's lock", seg(live) + ".lock", true},
        {"segment mapped by its owner", seg(mapper), true},
        {"segment with a held lock", seg(dead_locked), true},
        {"held lock", seg(dead_locked) + ".lock", true},
        {"a link", link, true},
        {"own lock", seg(getpid()) + ".lock", true},
    };
    for (const auto &e : expect) {
        EXPECT_EQ(exists(e.path), e.kept) << e.what;
    }
    for (const std::string &o : others) {
        EXPECT_TRUE(exists(o)) << o;
    }
    EXPECT_TRUE(log.contains("Removed stale shared memory file " + seg(dead) + " of process " +
                             std::to_string(dead) + ", which is gone"))
        << log.text();
    // A child that could not be made is -1, and kill(-1) would reach every process.
    for (pid_t p : {live, reused, locker, mapper}) {
        if (p > 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
}

// Creating a segment is what clears the files a killed creator left.
TEST(ShmStale, ASegmentIsCreatedAfterTheStaleOnesAreRemoved) {
    tarnel::testfile::TempDir tmp("qv_shm_stale_test");
    ASSERT_FALSE(tmp.path().empty());
    const std::string base = tmp / "shm";
    const std::string stale = base + "." + std::to_string(gone_pid());
    touch(stale);
    touch(stale + ".lock");
    ASSERT_EQ(qv_shm_open(base.c_str(), 1024, nullptr), 0);
    EXPECT_FALSE(exists(stale));
    EXPECT_FALSE(exists(stale + ".lock"));
    EXPECT_TRUE(exists(base + "." + std::to_string(getpid())));
    qv_shm_close();
}

}  // namespace
