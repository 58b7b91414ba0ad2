// Worker type and factory tables, the worker table and its maintenance pass.
#include "core/qv_worker.h"
#include "core/qv_clock.h"
#include "core/qv_key_catalogue.h"
#include "core/qv_registry.h"
#include "core/qv_result.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx13_worker.h"
#include "orx12/qv_orx12_worker.h"
#include "orx14/qv_orx14_worker.h"
#include "status/qv_status.h"
#include "tests/support/capturing_logger.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the worker type and factory tables, the back-end calls on a worker that offers none, and
// the process-wide worker table with its timed maintenance pass. The table tests use a clock that
// starts at 1000 and moves only when a test moves it, with an interval of 60. The fixture opens
// the table before each test and resets it afterwards. Tests enter their own test_worker objects,
// call wc_maintain from one or more threads, and read from the counters whether a pass ran.
std::atomic<time_t> fake_now{1000};
time_t fake_clock() {
    return fake_now.load();
}

// A worker whose maintain counts calls and can be held until released.
struct test_worker {
    // The table is given the address of this member, so a test_worker has to stay in place while
    // it is entered.
    qv_worker_t w{};
    std::atomic<int> calls{0};
    std::atomic<time_t> last_now{0};
    std::mutex mu;
    std::condition_variable cv;
    // Both are guarded by mu once threads are running. A test sets hold before it starts the
    // thread that will be held.
    bool hold = false, entered = false;

    test_worker() {
        // The maintain callback is a plain function pointer and cannot capture, so it finds its
        // way back to this object through private_data.
        w.private_data = this;
        w.maintain = [](qv_worker_t *wk, time_t now, qv_logger_t *) {
            auto self = static_cast<test_worker *>(wk->private_data);
            std::unique_lock<std::mutex> g(self->mu);
            // Announced before the wait, so that a test can tell the pass is inside the callback.
            // The wait gives up mu, which lets the test take it and clear hold. The count rises
            // only after that, so calls stays 0 while the pass is held.
            self->entered = true;
            self->cv.notify_all();
            self->cv.wait(g, [self] { return !self->hold; });
            self->last_now = now;
            self->calls++;
            return QV_TRUE;
        };
    }
};

class WorkerTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 1000;
        qv_set_clock(fake_clock);
        wc_set_maintain_time(60);
        ASSERT_TRUE(wc_table_open());
    }
    void TearDown() override {
        wc_reset_table();
        EXPECT_EQ(wc_table_map(), nullptr);
        // A reset also puts the interval back to the catalogue's default, so the 60 from SetUp
        // does not reach other tests.
        EXPECT_EQ(wc_get_maintain_time(), qv_key_int_default("maintain"));
    }
    // The table keeps the bare pointer. A test's workers are local to its body and gone by the
    // time TearDown runs, so resetting the table must not call into them.
    void add(const char *name, qv_worker_t *w) {
        ASSERT_TRUE(qv_map_put(wc_table_map(), name, w, nullptr));
    }
    tarnel::testlog::CapturingLogger log_;
};

TEST(WorkerTypes, Tables) {
    const char *names[] = {"unknown", "orx12", "orx13", "orx14", "jni", "lb", "status"};
    // The array index is the type number and the loop includes the last type. A new type needs its
    // name added above, or the loop would read past the seven names.
    for (int i = 0; i <= QV_LAST_WORKER_TYPE; i++) {
        EXPECT_STREQ(worker_type[i], names[i]);
    }
    struct {
        const char *name;
        int type;
    } rows[] = {{"orx12", 1}, {"orx13", 2}, {"orx14", 3}, {"lb", 5}, {"status", 6}};
    int i = 0;
    for (; worker_factories[i].name; i++) {
        // Stops before rows is read out of bounds if the factory table grows beyond five entries.
        ASSERT_LT(i, 5);
        EXPECT_STREQ(worker_factories[i].name, rows[i].name);
        EXPECT_EQ(worker_factories[i].type, rows[i].type);
    }
    EXPECT_EQ(i, 5);

    tarnel::testlog::CapturingLogger cl;
    EXPECT_STREQ(wc_get_name_for_type(QV_LB_WORKER_TYPE, cl.get()), "lb");
    EXPECT_EQ(cl.count("Found worker type 'lb'"), 1);
    // "jni" has a name in worker_type but no row among the factories, and this lookup goes by the
    // factories, so it finds nothing.
    EXPECT_EQ(wc_get_name_for_type(QV_JNI_WORKER_TYPE, cl.get()), nullptr);
    EXPECT_EQ(wc_get_name_for_type(0, cl.get()), nullptr);
    EXPECT_EQ(wc_get_name_for_type(99, nullptr), nullptr);

    // Unknown names, "jni" and case variants have no factory.
    EXPECT_EQ(wc_find_factory("jni"), nullptr);
    EXPECT_EQ(wc_find_factory("ORX13"), nullptr);
    EXPECT_EQ(wc_find_factory("nope"), nullptr);
    EXPECT_EQ(wc_find_factory(nullptr), nullptr);
    for (int j = 0; worker_factories[j].name; j++) {
        const qv_worker_factory_record_t *r = wc_find_factory(worker_factories[j].name);
        EXPECT_EQ(r, worker_factories[j].fac ? &worker_factories[j] : nullptr);
    }
}

// Every factory row, one table: the lookup by name finds the row with its type and factory,
// and the factory refuses missing arguments with an error instead of making a worker.
TEST(WorkerFactories, EveryRowIsFoundAndRefusesNullArguments) {
    struct Row {
        const char *name;
        int type;
        int (*fac)(qv_worker_t **, const char *, qv_logger_t *);
    } rows[] = {
        {"orx12", QV_ORX12_WORKER_TYPE, orx12_worker_factory},
        {"orx13", QV_ORX13_WORKER_TYPE, orx13_worker_factory},
        {"orx14", QV_ORX14_WORKER_TYPE, orx14_worker_factory},
        {"lb", QV_LB_WORKER_TYPE, lb_worker_factory},
        {"status", QV_STATUS_WORKER_TYPE, status_worker_factory},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qv_worker_factory_record_t *r = wc_find_factory(row.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, row.type);
        EXPECT_EQ(r->fac, row.fac);
        tarnel::testlog::CapturingLogger cl;
        qv_worker_t *w = nullptr;
        EXPECT_EQ(row.fac(nullptr, "x", cl.get()), 0);
        EXPECT_EQ(row.fac(&w, nullptr, cl.get()), 0);
        // A refused call must leave the caller's pointer null, so nobody uses or frees a worker
        // that was never made.
        EXPECT_EQ(w, nullptr);
        EXPECT_TRUE(cl.contains("NULL parameters"));
    }
}

// The back-end operations are optional in the worker contract: without a table (or without a
// worker) there is nothing to read, and nothing happens.
TEST(WorkerBackend, AWorkerWithoutOperationsReportsNothingAndIgnoresTheRest) {
    qv_worker_t plain{};
    for (qv_worker_t *w : {static_cast<qv_worker_t *>(nullptr), &plain}) {
        SCOPED_TRACE(w ? "no table" : "no worker");
        // Starts with non-zero values, because the call has to clear the statistics even when it
        // reports false. The address call below behaves the other way and leaves its outputs as
        // they were.
        qv_backend_stats_t st{1, 2, 3, 4, 5};
        EXPECT_FALSE(qv_backend_stats(w, &st));
        EXPECT_EQ(st.used + st.read + st.transferred, 0u);
        EXPECT_EQ(st.busy, 0);
        EXPECT_EQ(st.reply_timeouts, 0u);
        const char *host = "kept";
        int port = 7;
        EXPECT_FALSE(qv_backend_address(w, &host, &port));
        EXPECT_STREQ(host, "kept");
        EXPECT_EQ(port, 7);
        EXPECT_FALSE(qv_backend_contact_disabled(w));
        // From here on the calls return nothing to check. They pass by coming back without
        // touching the missing worker or table.
        qv_backend_decay_reply_timeouts(w, 3);
        qv_backend_clear_reply_timeouts(w);
        qv_backend_adopt_secret(w, "s");
        qv_backend_touch_idle_connections(w);
        sockaddr_in addr{};
        qv_backend_set_address(w, "127.0.0.1", 1, &addr);
        qv_backend_push(w, 0, nullptr);
        qv_backend_pull(w, 0, nullptr);
        qv_backend_apply_pending_address(w, nullptr);
    }
    EXPECT_EQ(plain.private_data, nullptr);
}

TEST_F(WorkerTableTest, LookupByName) {
    test_worker a, b, a2;
    add("a", &a.w);
    add("b", &b.w);
    // qv_map_add puts in a second entry of the same name instead of replacing the first, so the
    // lookup has two to choose from.
    ASSERT_TRUE(qv_map_add(wc_table_map(), "a", &a2.w));  // the first entry wins
    EXPECT_EQ(wc_get_worker_for_name("a", log_.get()), &a.w);
    EXPECT_EQ(wc_get_worker_for_name("b", log_.get()), &b.w);
    EXPECT_EQ(log_.count("found a worker a"), 1);
    EXPECT_EQ(wc_get_worker_for_name("A", log_.get()), nullptr);
    EXPECT_EQ(log_.count("did not find a worker A"), 1);
    EXPECT_EQ(wc_get_worker_for_name(nullptr, log_.get()), nullptr);
    EXPECT_EQ(log_.count("NULL parameters"), 1);
    EXPECT_FALSE(wc_table_open());  // already open
}

TEST_F(WorkerTableTest, PassRunsWhenDueAndFollowsTheInterval) {
    test_worker a, b;
    // Placed between two workers that do have a callback, to show that a null maintain is skipped
    // and the pass still goes on to "b".
    qv_worker_t no_maintain{};
    add("a", &a.w);
    add("none", &no_maintain);
    add("b", &b.w);

    wc_maintain(log_.get());  // first request after start-up: due at once
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(a.last_now, 1000);
    EXPECT_EQ(log_.count("Maintaining worker a"), 1);
    EXPECT_EQ(log_.count("Maintaining worker none"), 0);

    // The pass at 1000 makes the next one due at 1000 + 60: 1059 is still too early, and 1060
    // itself already counts.
    fake_now = 1059;
    wc_maintain(log_.get());
    EXPECT_EQ(a.calls, 1);
    fake_now = 1060;
    wc_maintain(log_.get());
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.last_now, 1060);
}

TEST_F(WorkerTableTest, IntervalZeroOrNegativeSwitchesMaintenanceOff) {
    test_worker a;
    add("a", &a.w);
    for (int t : {0, -5}) {
        wc_set_maintain_time(t);
        EXPECT_EQ(wc_get_maintain_time(), 0);
        // Moved far beyond any interval used here, so that only the switched-off interval can be
        // what holds the pass back.
        fake_now += 1000;
        wc_maintain(log_.get());
    }
    EXPECT_EQ(a.calls, 0);
}

TEST_F(WorkerTableTest, EmptyTableDoesNothing) {
    wc_maintain(log_.get());
    wc_table_free();
    wc_maintain(log_.get());
    EXPECT_EQ(wc_get_worker_for_name("a", log_.get()), nullptr);
    // Opened again so that TearDown meets an open table, as after the other tests.
    ASSERT_TRUE(wc_table_open());
}

TEST_F(WorkerTableTest, OnlyOneThreadRunsAPassOthersPassBy) {
    test_worker a;
    a.hold = true;
    add("a", &a.w);

    std::thread runner([&] { wc_maintain(log_.get()); });
    {
        std::unique_lock<std::mutex> g(a.mu);
        // Without this wait, one of the threads below could come first and start the pass itself,
        // and would then be held too.
        a.cv.wait(g, [&] { return a.entered; });
    }
    // While the pass is held, other request threads return at once without calling maintain.
    std::vector<std::thread> others;
    std::atomic<int> returned{0};
    for (int i = 0; i < 8; i++) {
        others.emplace_back([&] {
            wc_maintain(log_.get());
            returned++;
        });
    }
    for (auto &t : others) {
        // If these threads waited for the running pass, the join would never return, since hold is
        // cleared only further down.
        t.join();
    }
    EXPECT_EQ(returned, 8);
    EXPECT_EQ(a.calls, 0);
    {
        std::lock_guard<std::mutex> g(a.mu);
        a.hold = false;
    }
    a.cv.notify_all();
    runner.join();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(log_.count("Maintaining worker a"), 1);

    // The interval counts from the end of the pass.
    wc_maintain(log_.get());
    EXPECT_EQ(a.calls, 1);
}

TEST_F(WorkerTableTest, ConcurrentDuePassRunsOnce) {
    test_worker a;
    add("a", &a.w);
    for (int round = 0; round < 20; round++) {
        // Each round moves the clock by one full interval, so exactly one pass falls due and eight
        // threads compete for it. A second pass in any round would push the count beyond round +
        // 1.
        fake_now += 60;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++) {
            threads.emplace_back([&] { wc_maintain(log_.get()); });
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(a.calls, round + 1);
    }
}

TEST_F(WorkerTableTest, ReopenStartsBookkeepingAfresh) {
    test_worker a;
    add("a", &a.w);
    wc_maintain(log_.get());
    EXPECT_EQ(a.calls, 1);
    // The clock stays at 1000 throughout. Had the time of the first pass outlived the table, the
    // next would not be due before 1060 and the count would stay at 1.
    wc_table_free();
    ASSERT_TRUE(wc_table_open());
    add("a", &a.w);
    wc_maintain(log_.get());  // due again right after a new start-up
    EXPECT_EQ(a.calls, 2);
}

}  // namespace
