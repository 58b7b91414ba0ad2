#include "shm/qv_shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "lb/qv_lb_shared.h"
#include "orx/qv_orx_shared.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/temp_dir.h"

namespace {

// Keeps a value read under the lock in hand for a moment, so that without the lock the others
// would write in between. A spin, not a yield: a yield while holding the lock gives every
// other runnable program of a loaded machine a time slice while the test's threads all wait.
void hold_a_moment() {
    // The steady clock is used so that a change of the system time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads through the file system and not through the mapping, so a test sees what another process
// would. A file that cannot be opened or read gives an empty string, and a read across the end
// gives fewer than `len` bytes.
std::string read_file(const std::string &path, off_t offset, size_t len) {
    std::string out(len, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "";
    }
    ssize_t n = pread(fd, out.data(), len, offset);
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Runs `body` in a forked child and returns its exit status (or -1 if it died).
template <typename F>
int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        // _exit runs no destructors and no exit handlers, so the child's copy of the fixture is
        // not torn down. The parent receives just the low eight bits of the value.
        _exit(body());
    }
    int status = 0;
    // A failed fork ends here as well. The -1 cannot be confused with an exit status, which lies
    // between 0 and 255.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A private directory for the segment files; the segment is closed and the files removed
// whatever the test did.
class ShmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty directory name the base would become /shm at the root of the file system,
        // so the test stops here.
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        base_ = dir_ + "/shm";
        // These repeat the names the module derives from the base: the process id for the segment,
        // then ".lock". They are computed once in the parent, so in a forked child they still mean
        // the parent's files.
        segment_ = base_ + "." + std::to_string(getpid());
        lock_ = segment_ + ".lock";
        // Serves the records when no segment does. The pool starts out in pool_buf_, which
        // therefore has to live as long as pool_.
        qv_open_pool(&pool_, pool_buf_, sizeof(pool_buf_));
    }
    void TearDown() override {
        // Also runs after tests that closed the segment themselves or never opened one, so a
        // repeated close must do no harm.
        qv_shm_close();
        qv_close_pool(&pool_);
    }

    // Declared first and so destroyed last, after TearDown has closed the segment inside it.
    tarnel::testfile::TempDir tmp_{"qv_shm_test"};
    std::string dir_, base_, segment_, lock_;
    qv_pool_t pool_;
    char pool_buf_[2048];
};

// Worker properties for the size formula, given as name/value pairs.
struct SizeCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> props;
    // The bytes for the records alone. The file made for them is larger: 3072 becomes 3200 in
    // CreatesOwnerOnlySegmentAndLockFile.
    unsigned expected;
};

class ShmSizeTest : public ::testing::TestWithParam<SizeCase> {};

// An orx or balancer worker takes 320 bytes and a member 704, which is 384 for its own record and
// 320 for the orx worker behind it. The first case gives 640 + 320 + 2112 = 3072.
TEST_P(ShmSizeTest, CountsRecordsOfConfiguredWorkers) {
    const SizeCase &c = GetParam();
    qv_map_t *m = nullptr;
    ASSERT_TRUE(qv_map_alloc(&m));
    for (const auto &[name, value] : c.props) {
        ASSERT_TRUE(qv_map_add(m, name, const_cast<char *>(value)));
    }
    EXPECT_EQ(qv_shm_calculate_size(m, nullptr), c.expected) << c.what;
    qv_map_free(&m);
}

// The first case separates its members by a space and by a comma. If one of the two did not split
// the list, a member would be missed and the result would be 704 too small.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ShmSizeTest,
    ::testing::Values(SizeCase{"two orx13 and a balancer of three",
                               {{"worker.list", "a,b,bal"},
                                {"worker.a.type", "orx13"},
                                {"worker.b.type", "orx13"},
                                {"worker.bal.type", "lb"},
                                {"worker.bal.balance_workers", "m1 m2,m3"}},
                               2 * 320 + 320 + 3 * 704},
                      SizeCase{"orx14 counts like orx13, other types count nothing",
                               {{"worker.list", "x,st,old"},
                                {"worker.x.type", "orx14"},
                                {"worker.st.type", "status"},
                                {"worker.old.type", "orx12"}},
                               320},
                      SizeCase{"no worker list means the one default orx13 worker", {}, 320},
                      SizeCase{"a balancer without members still has its own record",
                               {{"worker.list", "bal"}, {"worker.bal.type", "lb"}},
                               320},
                      SizeCase{"the older member key",
                               {{"worker.list", "bal"},
                                {"worker.bal.type", "lb"},
                                {"worker.bal.balanced_workers", "m1"}},
                               320 + 704}));

std::string slurp(const std::string &path) {
    return read_file(path, 0, 1 << 16);
}

// Two balancers with two members between them need 2 * 320 + 2 * 704 = 2048 bytes, the size the
// segment is then opened with. Worker lone has no member list: it causes the message about that
// and still counts its own 320.
TEST_F(ShmTest, LogsWhatItCountsAndOpens) {
    std::string log_file = dir_ + "/log";
    qv_logger_t *l = nullptr;
    ASSERT_TRUE(qv_open_file_logger(&l, log_file.c_str(), QV_LOG_TRACE_LEVEL));
    qv_map_t *m = nullptr;
    ASSERT_TRUE(qv_map_alloc(&m));
    qv_map_add(m, "worker.list", "bal,lone");
    qv_map_add(m, "worker.bal.type", "lb");
    qv_map_add(m, "worker.bal.balance_workers", "m1,m2");
    qv_map_add(m, "worker.lone.type", "lb");
    EXPECT_EQ(qv_shm_calculate_size(m, l), 2 * 320 + 2 * 704u);
    qv_map_free(&m);
    ASSERT_EQ(qv_shm_open(base_.c_str(), 2048, l), 0);
    ASSERT_NE(qv_shm_alloc_orx_worker(nullptr), nullptr);
    // Attaching in the creating process already goes through the steps logged for a child, so no
    // fork is needed.
    ASSERT_EQ(qv_shm_attach(base_.c_str(), 2048, l), 0);
    qv_shm_close();
    // Closing the logger first makes the check independent of when lines are flushed to the file.
    qv_close_file_logger(&l);

    std::string log = slurp(log_file);
    // 2176 is 2048 + 68 = 2116 rounded up to a multiple of 64. Each text may stand anywhere in the
    // log; the order is not checked.
    for (const char *line : {
             "worker bal of type lb has 2 members",
             "Could not get member list for lb worker from map",
             "shared memory will contain 0 orx workers of size 320 and 2 lb workers of size 320 "
             "with 2 members of size 384+320",
             "Truncated shared memory to 2176",
             "Initialized shared memory ",
             "Opened shared memory lock ",
             "Attached shared memory ",
             "Resetting the shared memory for child",
             "Duplicated shared memory lock",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// A null map is not the same as an empty one, which counts the default worker and gives 320.
TEST(ShmSize, NoPropertiesGiveZero) {
    EXPECT_EQ(qv_shm_calculate_size(nullptr, nullptr), 0u);
}

TEST_F(ShmTest, CreatesOwnerOnlySegmentAndLockFile) {
    // Even with a permissive umask no other user may read or rewrite the records.
    mode_t old_mask = umask(0);
    // The result is asserted after the umask is restored: a failing ASSERT returns at once and
    // would leave mask 0 to the later tests of this process.
    int rc = qv_shm_open(base_.c_str(), 3072, nullptr);
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    ASSERT_STREQ(qv_shm_name(), segment_.c_str());

    struct stat st;
    ASSERT_EQ(stat(segment_.c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode has to be 0600 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 3200);  // 3072 + 68, rounded up to 64
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 1);

    // An eight-byte mark comes first. At offset 8 follows the size that was asked for, not the
    // rounded file size, as an unsigned int in the machine's byte order.
    EXPECT_EQ(read_file(segment_, 0, 8), "!QVSHM13");
    unsigned size = 0;
    memcpy(&size, read_file(segment_, 8, 4).data(), 4);
    EXPECT_EQ(size, 3072u);
}

TEST_F(ShmTest, StaleOrPlantedFilesAreReplacedNotReused) {
    // A world-writable leftover at the segment name, opened by someone beforehand, and a link
    // at the lock file name pointing at a file of ours.
    int stale = open(segment_.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(stale, 0);
    // open() takes the umask off its mode, so fchmod is needed to make the leftover really
    // world-writable.
    fchmod(stale, 0666);
    std::string victim = dir_ + "/victim";
    int v = open(victim.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(write(v, "keep", 4), 4);
    close(v);
    ASSERT_EQ(symlink(victim.c_str(), lock_.c_str()), 0);

    ASSERT_EQ(qv_shm_open(base_.c_str(), 1024, nullptr), 0);
    qv_shm_orx_worker_t *w = qv_shm_alloc_orx_worker(nullptr);
    ASSERT_NE(w, nullptr);
    qv_shm_store(w->busy, 7);

    struct stat st;
    ASSERT_EQ(stat(segment_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The old descriptor reaches the old file only, never the new segment.
    struct stat old_st;
    ASSERT_EQ(fstat(stale, &old_st), 0);
    // The comparison works because `stale` is still open: that keeps the old inode in use, so its
    // number cannot be given to the new file.
    EXPECT_NE(old_st.st_ino, st.st_ino);
    EXPECT_EQ(old_st.st_size, 0);
    close(stale);

    // stat would follow a link and find the victim, itself a regular file, so the test for S_ISREG
    // needs lstat.
    ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(victim, 0, 16), "keep");
}

TEST_F(ShmTest, RecordsGetIdsTypesAndAlignedOffsetsInOrder) {
    ASSERT_EQ(qv_shm_open(base_.c_str(), 3072, nullptr), 0);
    qv_shm_orx_worker_t *a = qv_shm_alloc_orx_worker(&pool_);
    qv_shm_lb_worker_t *b = qv_shm_alloc_lb_worker(&pool_);
    qv_shm_lb_sub_worker_t *c = qv_shm_alloc_lb_sub_worker(&pool_);
    // One byte more than 64, so it takes two units of 64 and moves the next record by 128.
    void *odd = qv_shm_alloc(&pool_, 65);
    qv_shm_orx_worker_t *d = qv_shm_alloc_orx_worker(&pool_);
    ASSERT_TRUE(a && b && c && odd && d);

    // Offsets count from the start of the file, where the first record lies at 64. The sizes 320,
    // 320 and 384 make 1024, and the odd block adds 128, so d is at 64 + 1152 = 1216. The odd
    // block uses up no id, which is why d gets 4.
    struct Expect {
        qv_shm_worker_header_t *h;
        int id, type;
        off_t offset;
    } expect[] = {
        {&a->h, 1, 2, 64},
        {&b->h, 2, 5, 64 + 320},
        {&c->h, 3, 7, 64 + 640},
        {&d->h, 4, 2, 64 + 1024 + 128},  // the 65 bytes took 128
    };
    for (const Expect &e : expect) {
        EXPECT_EQ(e.h->id, e.id);
        EXPECT_EQ(e.h->type, e.type);
        snprintf(e.h->name, sizeof(e.h->name), "rec%d", e.id);
    }
    // What the records hold is what the file holds at their offsets.
    for (const Expect &e : expect) {
        std::string name = "rec" + std::to_string(e.id);
        // No msync is needed, but the mapping has to be shared: writes to a private one would not
        // reach the file.
        EXPECT_EQ(read_file(segment_, e.offset + 8, name.size()), name) << "record " << e.id;
    }
    EXPECT_EQ(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a), 320);

    // 3072 - 1472 bytes are left: exactly five more orx records, then not a byte.
    for (int i = 0; i < 5; i++) {
        EXPECT_NE(qv_shm_alloc_orx_worker(&pool_), nullptr) << i;
    }
    // A pool was passed, yet the result is null: while a segment is open, a full one is not topped
    // up from the pool.
    EXPECT_EQ(qv_shm_alloc(&pool_, 1), nullptr);
}

TEST_F(ShmTest, CreatorCloseRemovesBothFilesAndFallsBackToPools) {
    ASSERT_EQ(qv_shm_open(base_.c_str(), 1024, nullptr), 0);
    ASSERT_TRUE(exists(segment_) && exists(lock_));
    qv_shm_close();
    EXPECT_FALSE(exists(segment_));
    EXPECT_FALSE(exists(lock_));
    EXPECT_EQ(qv_shm_name(), nullptr);

    qv_shm_lb_worker_t *r = qv_shm_alloc_lb_worker(&pool_);
    ASSERT_NE(r, nullptr);
    // Id -1 marks a record outside the segment. Lock and unlock report 1 without a segment too, so
    // callers need no special case.
    EXPECT_EQ(r->h.id, -1);
    EXPECT_EQ(qv_shm_lock(), 1);
    EXPECT_EQ(qv_shm_unlock(), 1);
}

// A segment file cut short by someone else gets its length back instead of killing the
// process with SIGBUS; the damage is reported and shared values are no longer taken.
TEST_F(ShmTest, ASegmentThatShrankIsRestoredAndReported) {
    ASSERT_EQ(qv_shm_open(base_.c_str(), 8192, nullptr), 0);
    qv_shm_lb_worker_t *r = qv_shm_alloc_lb_worker(&pool_);
    ASSERT_NE(r, nullptr);
    qv_shm_store(r->retries, 3);
    EXPECT_FALSE(qv_shm_damaged());
    // The mapping stays, but its pages now lie past the end of the file, where an access raises
    // SIGBUS. The load below has to survive that, and the stored 3 is lost.
    ASSERT_EQ(truncate(segment_.c_str(), 0), 0);
    EXPECT_EQ(qv_shm_load(r->retries), 0);  // the page reads again, as zeros
    EXPECT_TRUE(qv_shm_damaged());
    struct stat st;
    ASSERT_EQ(stat(segment_.c_str(), &st), 0);
    EXPECT_GE(static_cast<size_t>(st.st_size), 8192u);
    tarnel::testlog::CapturingLogger log{QV_LOG_INFO_LEVEL};
    int mine = 2;
    // The shared value now reads 0 because the page was lost, not because anyone set it, so it
    // must not replace the 2 held by this process.
    qv_shm_checked_pull("lb", log.get())("retries", mine, r->retries);
    EXPECT_EQ(mine, 2);
    EXPECT_TRUE(log.contains("shrank under the server: its length of"));
    qv_shm_close();
}

TEST_F(ShmTest, FailuresLeaveNoFilesBehind) {
    std::string missing_dir = dir_ + "/none/shm";
    EXPECT_EQ(qv_shm_open(missing_dir.c_str(), 1024, nullptr), ENOENT);
    qv_shm_close();

    // The last part of the path alone has QV_SHM_MAX_NAME characters, so the whole is over the
    // limit however short the temporary directory is.
    std::string too_long = dir_ + "/" + std::string(QV_SHM_MAX_NAME, 'n');
    EXPECT_EQ(qv_shm_open(too_long.c_str(), 1024, nullptr), ENAMETOOLONG);
    EXPECT_EQ(qv_shm_name(), nullptr);
    qv_shm_close();

    // A lock file that cannot be made takes the segment down with it.
    ASSERT_EQ(mkdir(lock_.c_str(), 0700), 0);
    EXPECT_NE(qv_shm_open(base_.c_str(), 1024, nullptr), 0);
    EXPECT_FALSE(exists(segment_));
    qv_shm_orx_worker_t *r = qv_shm_alloc_orx_worker(&pool_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->h.id, -1);
}

TEST_F(ShmTest, ProcessMemoryModeServesRecordsFromPools) {
    // A null name selects process memory: the open succeeds but creates no file.
    ASSERT_EQ(qv_shm_open(nullptr, 3072, nullptr), 0);
    EXPECT_STREQ(qv_shm_name(), "memory");
    EXPECT_FALSE(exists(segment_));

    // Misalign the pool on purpose: the 64-bit counters must still be aligned.
    ASSERT_NE(qv_pool_alloc(&pool_, 1), nullptr);
    qv_shm_lb_sub_worker_t *r = qv_shm_alloc_lb_sub_worker(&pool_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(std::uint64_t), 0u);
    EXPECT_EQ(r->h.id, -1);
    // In a segment this kind of record has type 7 and a positive id; here the type stays zero.
    EXPECT_EQ(r->h.type, 0);
    EXPECT_EQ(r->lbvalue, 0u);
    // With neither a segment nor a pool there is nothing to allocate from. Tests that pass a null
    // pool after attaching thereby prove that the record came from the segment.
    EXPECT_EQ(qv_shm_alloc_orx_worker(nullptr), nullptr);

    // Attaching without a segment changes nothing.
    EXPECT_EQ(qv_shm_attach(base_.c_str(), 3072, nullptr), 0);
    EXPECT_STREQ(qv_shm_name(), "memory");
    EXPECT_FALSE(exists(segment_));
}

TEST_F(ShmTest, AttachWithoutOpenDoesNothing) {
    EXPECT_EQ(qv_shm_attach(base_.c_str(), 1024, nullptr), 0);
    EXPECT_EQ(qv_shm_name(), nullptr);
    EXPECT_FALSE(exists(segment_));
}

// The lock and the lock-free counters, across threads, with and without a segment.
class ShmThreadsTest : public ShmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShmThreadsTest, LockSerialisesThreadsAndCountersAddUp) {
    // True opens a segment. False takes process memory, where the lock still has to keep the
    // threads apart.
    ASSERT_EQ(qv_shm_open(GetParam() ? base_.c_str() : nullptr, 1024, nullptr), 0);
    qv_shm_orx_worker_t *w = qv_shm_alloc_orx_worker(&pool_);
    ASSERT_NE(w, nullptr);
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([w] {
            for (int i = 0; i < kRounds; i++) {
                // The add yields the new value. Each of the four threads holds at most one count
                // at a time, so the value lies between 1 and 4, which gives the bounds for
                // max_busy below.
                int busy = qv_shm_add(w->busy, 1);
                qv_shm_raise(w->max_busy, busy);
                ASSERT_EQ(qv_shm_lock(), 1);
                std::uint64_t seen = w->used_at_maintain;  // plain: the lock guards it
                hold_a_moment();
                w->used_at_maintain = seen + 1;
                ASSERT_EQ(qv_shm_unlock(), 1);
                qv_shm_add(w->read, std::uint64_t{3});
                qv_shm_sub(w->busy, 1);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // 4 * 2000 = 8000 rounds, and 3 per round makes 24000 in read. A lost update would leave a
    // smaller number.
    EXPECT_EQ(w->used_at_maintain, std::uint64_t{kThreads * kRounds});
    EXPECT_EQ(qv_shm_load(w->read), std::uint64_t{3 * kThreads * kRounds});
    EXPECT_EQ(qv_shm_load(w->busy), 0);
    EXPECT_GE(qv_shm_load(w->max_busy), 1);
    EXPECT_LE(qv_shm_load(w->max_busy), kThreads);
}

INSTANTIATE_TEST_SUITE_P(SegmentOrMemory, ShmThreadsTest, ::testing::Bool());

TEST_F(ShmTest, AttachedChildSeesSameRecordsAndLeavesTheFiles) {
    ASSERT_EQ(qv_shm_open(base_.c_str(), 2048, nullptr), 0);
    qv_shm_orx_worker_t *orx = qv_shm_alloc_orx_worker(&pool_);
    qv_shm_lb_worker_t *lb = qv_shm_alloc_lb_worker(&pool_);
    qv_shm_lb_sub_worker_t *sub = qv_shm_alloc_lb_sub_worker(&pool_);
    ASSERT_TRUE(orx && lb && sub);

    int rc = in_child([&] {
        // Attaching starts the allocation over, so the child gets ids 1, 2 and 3 again and not 4
        // onwards. The pointers can be compared because a fork keeps the mapping at its address.
        if (qv_shm_attach(base_.c_str(), 2048, nullptr) != 0) {
            return 1;
        }
        // Creating the workers again in the same order yields the same records.
        if (qv_shm_alloc_orx_worker(nullptr) != orx || qv_shm_alloc_lb_worker(nullptr) != lb ||
            qv_shm_alloc_lb_sub_worker(nullptr) != sub) {
            return 2;
        }
        if (orx->h.id != 1 || lb->h.id != 2 || sub->h.id != 3 || sub->h.type != 7) {
            return 3;
        }
        qv_shm_store(sub->lbvalue, std::uint64_t{42});
        snprintf(lb->session_cookie, sizeof(lb->session_cookie), "FROM_CHILD");
        // The child did not create the files, so its close must leave them to the parent, which
        // still uses them.
        qv_shm_close();
        return exists(segment_) && exists(lock_) ? 0 : 4;
    });
    // A result of 1 to 4 tells which step failed in the child; -1 means that it died.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qv_shm_load(sub->lbvalue), 42u);
    EXPECT_STREQ(lb->session_cookie, "FROM_CHILD");

    // A child forked after start-up that closes without attaching is no creator either.
    EXPECT_EQ(in_child([] {
                  qv_shm_close();
                  return 0;
              }),
              0);
    EXPECT_TRUE(exists(segment_) && exists(lock_));

    qv_shm_close();
    EXPECT_FALSE(exists(segment_));
    EXPECT_FALSE(exists(lock_));
}

// A server may end the process that made the segment without the plug-in's shutdown (heliod
// leaves it to the processes it forks): the files go as that process exits, and a process
// forked from it that exits before takes nothing with it.
TEST_F(ShmTest, CreatorExitingWithoutCloseRemovesBothFiles) {
    const std::string base = base_;
    int rc = in_child([&] {
        if (qv_shm_open(base.c_str(), 1024, nullptr) != 0) {
            return 1;
        }
        const std::string segment = base + "." + std::to_string(getpid());
        if (!exists(segment) || !exists(segment + ".lock")) {
            return 2;
        }
        pid_t kid = fork();
        if (kid == 0) {
            std::exit(0);
        }
        int status = 0;
        if (kid < 0 || waitpid(kid, &status, 0) != kid) {
            return 3;
        }
        if (!exists(segment) || !exists(segment + ".lock")) {
            return 4;
        }
        // exit, not _exit: the handlers that a process runs as it ends.
        std::exit(0);
    });
    EXPECT_EQ(rc, 0);
    DIR *d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    std::string left;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            left += std::string(e->d_name) + " ";
    }
    closedir(d);
    EXPECT_EQ(left, "");
}

// Asks the kernel who holds byte 0 of the lock file, as seen from this process.
pid_t lock_holder(const std::string &lock_file) {
    // F_GETLK does not report locks of the calling process, and closing any descriptor of a file
    // drops all record locks that process has on it. So call this from a process that does not
    // hold the lock.
    int fd = open(lock_file.c_str(), O_RDWR);
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc = fcntl(fd, F_GETLK, &fl);
    close(fd);
    // The kernel sets l_type to F_UNLCK if nothing stands in the way, and otherwise fills in the
    // holder's pid. A failed open or query gives 0 as well.
    return rc == 0 && fl.l_type != F_UNLCK ? fl.l_pid : 0;
}

TEST_F(ShmTest, LockIsARecordLockOnTheLockFile) {
    ASSERT_EQ(qv_shm_open(base_.c_str(), 1024, nullptr), 0);
    // The pipes fix the order: the child writes to `held` after locking, then waits on `release`
    // until the parent has looked at the lock.
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        char c = 0;
        // A failure is kept for the exit status and the byte is sent all the same, so the parent
        // is not left waiting in read().
        int ok = qv_shm_lock();
        (void)!write(held[1], &c, 1);
        (void)!read(release[0], &c, 1);
        ok &= qv_shm_unlock();
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(lock_holder(lock_), child);
    ASSERT_EQ(write(release[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(lock_holder(lock_), 0);
    for (int fd : {held[0], held[1], release[0], release[1]}) {
        close(fd);
    }
}

TEST_F(ShmTest, LockSerialisesProcessesAndThreads) {
    ASSERT_EQ(qv_shm_open(base_.c_str(), 1024, nullptr), 0);
    qv_shm_lb_sub_worker_t *m = qv_shm_alloc_lb_sub_worker(&pool_);
    ASSERT_NE(m, nullptr);
    // Record locks belong to a process, so fcntl alone would let two threads of one process in
    // together. Children and threads run at the same time to test both kinds of exclusion; the
    // total must be (3 + 2) * 1000 = 5000.
    constexpr int kChildren = 3, kThreads = 2, kRounds = 1000;
    // Read, hold, write: without the lock, updates from the others would be lost.
    auto bump = [m] {
        for (int i = 0; i < kRounds; i++) {
            if (qv_shm_lock() != 1) {
                return false;
            }
            std::uint64_t v = m->lbvalue;
            hold_a_moment();
            m->lbvalue = v + 1;
            qv_shm_unlock();
        }
        return true;
    };
    std::vector<pid_t> children;
    // The children are forked before the first thread starts, since a fork copies just the calling
    // thread and could leave a mutex held by another one locked for good. They use the inherited
    // segment without attaching.
    for (int i = 0; i < kChildren; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            _exit(bump() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&bump] { EXPECT_TRUE(bump()); });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(qv_shm_lock(), 1);
    EXPECT_EQ(m->lbvalue, std::uint64_t{(kChildren + kThreads) * kRounds});
    qv_shm_unlock();
}

TEST_F(ShmTest, WorkersTimeFollowsTheSegment) {
    // Setting the time also marks it as seen, with or without a segment, so a process does not
    // take its own change for someone else's.
    qv_shm_set_workers_time(5);
    EXPECT_EQ(qv_shm_get_workers_time(), 5);
    EXPECT_FALSE(qv_shm_is_modified());

    ASSERT_EQ(qv_shm_open(base_.c_str(), 1024, nullptr), 0);
    qv_shm_set_workers_time(7);
    EXPECT_FALSE(qv_shm_is_modified());
    // Another process changes the configuration time stamp.
    ASSERT_EQ(in_child([] {
                  qv_shm_set_workers_time(9);
                  return 0;
              }),
              0);
    EXPECT_EQ(qv_shm_get_workers_time(), 9);
    EXPECT_TRUE(qv_shm_is_modified());
    qv_shm_sync_access_time();
    EXPECT_FALSE(qv_shm_is_modified());
}

}  // namespace

namespace {

// The recent-request steps of a protocol worker: counted by many threads at once without a
// lock, read as a rate over the minute (or since the last reset), quiet after a quiet minute.
TEST(ShmRecentRate, CountsFromEveryThreadAndForgetsAfterAMinute) {
    qv_shm_orx_worker_t rec{};
    const time_t t0 = 2000000009;  // the second half of a pair of steps: the whole minute counts
    rec.last_reset = t0 - 1000;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++)
                qv_shm_count_recent_request(&rec, t0 - i % 60);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_DOUBLE_EQ(qv_shm_recent_rate(&rec, t0), 20000.0 / 60);
    struct {
        time_t at;
        double rate;
    } cases[] = {
        {t0 + 60, 0},  // all of it a minute old
        {t0 - 1000 + 9, 0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(qv_shm_recent_rate(&rec, c.at), c.rate) << c.at - t0;
    // Since a reset 4 s ago, over those 5 seconds.
    qv_shm_reset_recent_requests(&rec);
    rec.last_reset = t0 + 100;
    for (int i = 0; i < 10; i++)
        qv_shm_count_recent_request(&rec, t0 + 104);
    EXPECT_DOUBLE_EQ(qv_shm_recent_rate(&rec, t0 + 104), 2.0);
    // A step's count stops at its limit instead of running into the next one.
    qv_shm_orx_worker_t full{};
    full.last_reset = t0 - 1000;
    full.recent_requests[(t0 / QV_SHM_RATE_STEP / 2) % QV_SHM_RATE_SLOTS] =
        (static_cast<std::uint64_t>(t0 / QV_SHM_RATE_STEP / 2) & 0xFFFFFF) << 40 | 0xFFFFF;
    qv_shm_count_recent_request(&full, t0);
    EXPECT_DOUBLE_EQ(qv_shm_recent_rate(&full, t0), 0xFFFFF / 60.0);
}

}  // namespace
