// Balancer state shared between processes through the shared memory segment: error states,
// the pessimistic selection lock and settings pushed by one process and pulled by another.
#include "tests/support/lb_test_support.h"
#include "tests/support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

using namespace lbtest;

namespace {

class LbShm : public LbFixture {
  protected:
    void SetUp() override {
        LbFixture::SetUp();
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        set("worker.list", "lb");
        members({"a", "b"});
    }
    void open_and_create() {
        unsigned size = qv_shm_calculate_size(props_, l());
        ASSERT_GT(size, 0u);
        ASSERT_EQ(qv_shm_open((dir_ + "/shm").c_str(), size, l()), 0);
        ASSERT_TRUE(create());
        ASSERT_GT(lb()->shared->h.id, 0);  // records live in the segment
    }
    void TearDown() override {
        LbFixture::TearDown();
        qv_shm_close();
    }

    // Runs `body` in a child process once the parent writes to the pipe; the child's exit
    // status is body's result.
    struct Child {
        pid_t pid = -1;
        int go = -1;    // parent writes: start
        int done = -1;  // child writes: finished
    };
    Child fork_child(std::function<int()> body) {
        int go[2], done[2];
        EXPECT_EQ(pipe(go), 0);
        EXPECT_EQ(pipe(done), 0);
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            close(go[1]);
            close(done[0]);
            char b;
            if (read(go[0], &b, 1) != 1)
                _exit(100);
            int rc = body();
            if (write(done[1], "x", 1) != 1)
                _exit(101);
            _exit(rc);
        }
        close(go[0]);
        close(done[1]);
        c.go = go[1];
        c.done = done[0];
        return c;
    }
    void start(Child &c) { ASSERT_EQ(write(c.go, "x", 1), 1); }
    // True when the child reported completion within timeout_ms.
    bool finished(Child &c, int timeout_ms) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(c.done, &fds);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return select(c.done + 1, &fds, nullptr, nullptr, &tv) == 1;
    }
    int wait_child(Child &c) {
        int status = 0;
        EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
        close(c.go);
        close(c.done);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }

    tarnel::testfile::TempDir tmp_{"qv_lb_shm"};
    std::string dir_;
};

TEST_F(LbShm, ErrorStateSetByOneProcessSteersTheOther) {
    open_and_create();
    Child c = fork_child([this] {
        int failed = 0;
        for (int i = 0; i < 6; i++) {
            if (get().rc != QV_TRUE)
                failed++;
        }
        return failed;
    });
    // This process decides that a is in error; the child sees it in the shared record.
    qv_shm_store(msh(0)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(0)->error_time, static_cast<qv_shm_time_t>(time(nullptr)));
    start(c);
    EXPECT_EQ(wait_child(c), 0);
    EXPECT_EQ(counts(), (std::vector<size_t>{0, 6}));
    // The child's requests counted in the shared records seen here.
    EXPECT_EQ(qv_shm_load(msh(1)->lbvalue), 6u);
    EXPECT_EQ(qv_shm_load(osh(1)->used), 6u);
}

TEST_F(LbShm, PessimisticSelectionWaitsForTheLock) {
    lbset("lock", "P");
    open_and_create();
    Child c = fork_child([this] { return get().rc == QV_TRUE ? 0 : 1; });
    qv_shm_lock();
    start(c);
    // Held here, the lock keeps the other process out of selection.
    EXPECT_FALSE(finished(c, 300));
    qv_shm_unlock();
    EXPECT_TRUE(finished(c, 10000));
    EXPECT_EQ(wait_child(c), 0);
    EXPECT_EQ(counts()[0] + counts()[1], 1u);
}

TEST_F(LbShm, OptimisticSelectionDoesNotTakeTheLock) {
    open_and_create();
    Child c = fork_child([this] { return get().rc == QV_TRUE ? 0 : 1; });
    qv_shm_lock();
    start(c);
    bool done = finished(c, 10000);
    qv_shm_unlock();
    EXPECT_TRUE(done);
    EXPECT_EQ(wait_child(c), 0);
}

TEST_F(LbShm, PushedSettingsArePulledOnce) {
    open_and_create();
    Child c = fork_child([this] {
        log_.clear();
        int bad = 0;
        for (int i = 0; i < 4; i++) {
            if (get().rc != QV_TRUE)
                bad |= 1;
        }
        if (lb()->retries != 5)
            bad |= 2;
        if (member(1)->activation != QV_LB_ACTIVATION_DISABLED)
            bad |= 4;
        if (log_.count("syncing mem for lb 'lb' from shm") != 1)
            bad |= 8;
        if (log_.count("syncing mem for member 'b' of lb 'lb' from shm") != 1)
            bad |= 16;
        if (log_.count("syncing mem for member 'a'") != 0)
            bad |= 32;
        return bad;
    });
    // The status manager's way of changing settings: bump the counters, then push.
    lb()->retries = 5;
    lb()->sequence++;
    member(1)->activation = QV_LB_ACTIVATION_DISABLED;
    member(1)->sequence++;
    qv_lb_push(lb(), QV_FALSE, l());
    EXPECT_EQ(msh(1)->activation, QV_LB_ACTIVATION_DISABLED);
    EXPECT_EQ(lb()->shared->retries, 5);
    start(c);
    EXPECT_EQ(wait_child(c), 0);
    // The disabled member took no request of the child.
    EXPECT_EQ(counts(), (std::vector<size_t>{4, 0}));
}

}  // namespace
