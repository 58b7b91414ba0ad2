// The balancer against faults its members meet: a member without a free connection, the body
// of a request resent to the next member.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/lb_test_support.h"

using namespace lbtest;

namespace {

class LbFaults : public LbFixture {};

// A member whose pool is taken by someone other than the balancer has no request of the
// balancer in flight: it is not marked BUSY, and keeps getting requests once a slot is free.
TEST_F(LbFaults, MemberIsBusyOnlyWithRequestsInFlight) {
    members({"a", "b"});
    set("worker.a.connection_pool_size", "1");
    set("worker.a.connection_acquire_timeout", "0");
    ASSERT_TRUE(create());
    qv_worker_t *a = member(0)->worker;
    qv_endpoint_t *held = nullptr;
    ASSERT_TRUE(a->get_endpoint(a, &held, l()));
    qv_shm_store(msh(0)->lbvalue, 0);
    qv_shm_store(msh(1)->lbvalue, 1000);  // a would be the choice by load
    EXPECT_EQ(get().rc, QV_TRUE);
    EXPECT_TRUE(log_.contains("could not get free endpoint for worker a"));
    EXPECT_NE(state(0), QV_LB_STATE_BUSY);
    EXPECT_EQ(qv_shm_load(msh(0)->busy), 0);
    held->done(&held, l());
    qv_shm_store(msh(1)->lbvalue, 1000);
    EXPECT_EQ(get().rc, QV_TRUE);
    EXPECT_EQ(peers_[0]->request_count(), 1u);
}

// Maintenance returns a BUSY member with nothing in flight to the rotation.
TEST_F(LbFaults, MaintenanceReturnsAnIdleBusyMember) {
    ManualClock::install(1000000);
    members({"a", "b"});
    ASSERT_TRUE(create());
    struct Case {
        int busy;
        bool used_since;
        int expect;
    } cases[] = {
        {0, false, QV_LB_STATE_IDLE},
        {0, true, QV_LB_STATE_OK},
        {1, false, QV_LB_STATE_BUSY},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.busy * 10 + k.used_since);
        qv_shm_store(msh(0)->state, QV_LB_STATE_BUSY);
        qv_shm_store(msh(0)->busy, k.busy);
        uint64_t used = qv_shm_load(osh(0)->used);
        qv_shm_store(msh(0)->elected_snapshot, k.used_since ? used + 1 : used);
        recover_workers(lb(), 0, 1000000, l());
        EXPECT_EQ(state(0), k.expect);
    }
    qv_shm_store(msh(0)->busy, 0);
    qv_shm_store(msh(0)->state, QV_LB_STATE_BUSY);
    recover_workers(lb(), 0, 1000000, l());
    qv_shm_store(msh(0)->lbvalue, 0);
    qv_shm_store(msh(1)->lbvalue, 1000);
    EXPECT_EQ(get().rc, QV_TRUE);
    EXPECT_EQ(peers_[0]->request_count(), 1u);
}

// A body longer than one packet, resent to the next member: the client is asked only for the
// bytes it has not sent yet, and the member gets the whole body once.
TEST_F(LbFaults, ResentBodyIsNotAskedFromTheClientAgain) {
    Orx13Peer *good = flaky_and_good().good;
    good->set_default_reply({Action::read_whole_body(), Action::headers(200), Action::end()});
    ASSERT_TRUE(create());
    Client c;
    c.method = "POST";
    c.body.resize(20000);
    for (size_t i = 0; i < c.body.size(); i++)
        c.body[i] = static_cast<char>('a' + i % 26);
    Result r = run(c);
    ASSERT_EQ(r.rc, QV_TRUE);
    ASSERT_EQ(good->request_count(), 1u);
    EXPECT_EQ(good->requests()[0].body(), c.body);
    EXPECT_EQ(c.body_pos, c.body.size());
    EXPECT_EQ(c.empty_reads, 0);
}

}  // namespace
