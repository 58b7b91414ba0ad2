// Test support for the balancer: a logger that keeps its lines, a fake client behind the
// service record, and a fixture that builds a balancer over orx13 members served by
// scriptable back-ends on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/qv_clock.h"
#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"
#include "testing/fake_client.h"
#include "testing/orx13_peer.h"
#include "testing/refused_port.h"
#include "tests/support/capturing_logger.h"

namespace lbtest {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Script;

using CapturingLogger = tarnel::testlog::CapturingLogger;

// One request as the client sees it: no flush or done callbacks, but log items.
struct Client : tarnel::peer::FakeClient {
    Client() {
        with_flush = false;
        with_done = false;
        with_log_items = true;
    }
};

// What run() got back from the endpoint: rc is the return value of service() and status is what it
// left in its status argument. The status sent to the client is in Client::status instead.
struct Result {
    int rc = 0;
    int status = 0;
};

// Properties, back-ends and one balancer named "lb".
class LbFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qv_map_alloc(&props_));
        env_.properties = props_;
        set("worker.maintain", "60");
    }
    // The worker goes first, while its back-ends still run and the property map that env_ points
    // to still exists. The last step takes out a clock that ManualClock::install() may have set,
    // so that it does not reach into the next test.
    void TearDown() override {
        if (w_)
            w_->destroy(&w_, l());
        for (auto &p : peers_)
            p->stop();
        qv_map_free(&props_);
        qv_set_clock(nullptr);
    }

    qv_logger_t *l() { return log_.get(); }
    // Usable only after create() has succeeded, as are member(), msh(), osh() and state(), which
    // build on it. None of them checks the index against the number of members.
    lb_worker_t *lb() { return static_cast<lb_worker_t *>(w_->private_data); }
    lb_sub_worker_t *member(int i) { return &lb()->members[i]; }
    qv_shm_lb_sub_worker_t *msh(int i) { return member(i)->shared; }
    qv_shm_orx_worker_t *osh(int i) {
        return static_cast<orx_worker_t *>(member(i)->worker->private_data)->shared;
    }

    void set(const std::string &k, const std::string &v) {
        // Parses one "key=value" line, and a repeated key replaces the earlier value, so a test
        // can override a default that a helper has set. A failed ASSERT leaves only this function;
        // the test itself goes on.
        ASSERT_TRUE(qv_map_read_property(props_, nullptr, (k + "=" + v).c_str(),
                                         QV_MAP_DUPLICATES_REPLACE, l()))
            << k;
    }
    void lbset(const std::string &k, const std::string &v) { set("worker.lb." + k, v); }

    // A running back-end for a new member.
    Orx13Peer *peer() {
        // Held by unique_ptr, so the returned pointer stays valid when later calls make the vector
        // grow.
        peers_.push_back(std::make_unique<Orx13Peer>());
        EXPECT_TRUE(peers_.back()->ok());
        return peers_.back().get();
    }
    // A member worker definition pointing at `port`.
    void orx(const std::string &name, int port) {
        set("worker." + name + ".type", "orx13");
        set("worker." + name + ".host", "127.0.0.1");
        set("worker." + name + ".port", std::to_string(port));
        set("worker." + name + ".connect_timeout", "2000");
        set("worker." + name + ".socket_connect_timeout", "2000");
    }
    // Members with running back-ends; peers_[i] serves member i.
    void members(const std::vector<std::string> &names) {
        // Builds the comma-separated member list, such as "a,b", while starting one back-end per
        // name. The indexes of peers_ and of the members agree only if no peer() was started
        // before this call.
        std::string list;
        for (auto &n : names) {
            orx(n, peer()->port());
            if (!list.empty())
                list.push_back(',');
            list.append(n);
        }
        lbset("type", "lb");
        lbset("balance_workers", list);
    }
    struct FlakyAndGood {
        Orx13Peer *flaky;
        Orx13Peer *good;
    };
    // Members "flaky" (drops every connection, may resend a POST) and "good".
    FlakyAndGood flaky_and_good() {
        members({"flaky", "good"});
        // members() has just appended two back-ends, so the flaky one is second to last, even if
        // the test had started others before.
        Orx13Peer *flaky = peers_[peers_.size() - 2].get();
        flaky->set_default_reply({Action::close()});
        set("worker.flaky.recovery_options", "32");
        return {flaky, peers_.back().get()};
    }
    // A port that refuses connections until the test ends.
    int dead_port() {
        // Kept in the fixture because the port is to go on refusing for the whole test.
        refused_.push_back(std::make_unique<tarnel::peer::RefusedPort>());
        EXPECT_GT(refused_.back()->port(), 0);
        return refused_.back()->port();
    }
    // True only if the call succeeded and also delivered a worker; TearDown() destroys it.
    bool create() { return wc_create_worker("lb", 0, props_, &w_, &env_, l()) && w_; }

    Result run(Client &c) {
        qv_ws_service_t s;
        c.fill(&s);
        Result r;
        qv_endpoint_t *e = nullptr;
        // Without an endpoint the result keeps rc 0 and status 0, which tells this case from a
        // service call that left the preset 500.
        if (!w_->get_endpoint(w_, &e, l())) {
            c.close();
            return r;
        }
        r.status = 500;
        r.rc = e->service(e, &s, l(), &r.status);
        // The endpoint is given back before the pool closes, so the request's memory outlives the
        // endpoint's use of it.
        e->done(&e, l());
        c.close();
        return r;
    }
    // The client is local, so only rc and status survive. A test that needs the reply body or the
    // log items calls run() with its own Client.
    Result get(const std::string &uri = "/app/index.jsp",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        Client c;
        c.uri = uri;
        c.headers = std::move(headers);
        return run(c);
    }
    // Requests seen by each back-end, in the order they were started. Comparing two snapshots
    // shows which member served a request.
    std::vector<size_t> counts() {
        std::vector<size_t> v;
        for (auto &p : peers_)
            v.push_back(p->request_count());
        return v;
    }
    int state(int i) { return qv_shm_load(msh(i)->state); }

    CapturingLogger log_;
    qv_map_t *props_ = nullptr;
    qv_worker_env_t env_{};
    qv_worker_t *w_ = nullptr;
    std::vector<std::unique_ptr<Orx13Peer>> peers_;
    std::vector<std::unique_ptr<tarnel::peer::RefusedPort>> refused_;
};

// A clock the tests step by hand.
struct ManualClock {
    // Returns a reference to the one shared time, so a test steps the clock by assigning to it:
    // now() += 60 turns 1000000 into 1000060.
    static time_t &now() {
        static time_t t = 1000000;
        return t;
    }
    static time_t read() { return now(); }
    static void install(time_t t) {
        // The time is set before the clock is plugged in, so the first reading already gives t.
        now() = t;
        qv_set_clock(&ManualClock::read);
    }
};

}  // namespace lbtest
