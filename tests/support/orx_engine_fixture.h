// Test fixture for the orx engine: an orx13 worker against the scriptable back-end on
// 127.0.0.1, the fake client behind the service record, and a logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"
#include "testing/fake_client.h"
#include "testing/orx13_peer.h"
#include "tests/support/capturing_logger.h"

namespace orxtest {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Script;

using CapturingLogger = tarnel::testlog::CapturingLogger;

using FakeClient = tarnel::peer::FakeClient;

// Worker properties under "worker.<name>.".
using Props = std::map<std::string, std::string>;

class OrxEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(peer_.ok()); }
    // Workers are destroyed while their property maps and the back-end still exist. The loops take
    // references because the destroy and free calls want the address of the stored pointer.
    void TearDown() override {
        for (qv_worker_t *&w : workers_)
            if (w)
                w->destroy(&w, log_.get());
        for (qv_map_t *&m : maps_)
            qv_map_free(&m);
        peer_.stop();
    }

    // Creates, validates and initialises an orx13 worker talking to `port` (default: the
    // fixture's peer).
    orx_worker_t *make_worker(const Props &extra = {}, int port = -1, const char *name = "w") {
        qv_map_t *m = nullptr;
        EXPECT_TRUE(qv_map_alloc(&m));
        // Recorded at once, so that TearDown() frees the map even if a later step fails.
        maps_.push_back(m);
        Props all = {{"host", "127.0.0.1"},
                     {"port", std::to_string(port < 0 ? peer_.port() : port)},
                     {"retry_interval", "10"}};
        // The test's values win over the defaults: passing retry_interval "0" replaces the "10"
        // above, and a "port" given here overrides the port argument.
        for (auto &kv : extra)
            all[kv.first] = kv.second;
        for (auto &kv : all) {
            std::string key = std::string("worker.") + name + "." + kv.first;
            // The value is duplicated into the map's own pool because the strings in `all` end
            // with this function, while the worker may be used until TearDown(). For the default
            // name, a key looks like "worker.w.port".
            qv_map_add(m, key.c_str(), qv_pool_strdup(&m->pool, kv.second.c_str()));
        }
        qv_worker_t *w = nullptr;
        EXPECT_EQ(orx13_worker_factory(&w, name, log_.get()), QV_ORX13_WORKER_TYPE);
        if (!w)
            return nullptr;
        // Registered before validation, so a worker that fails below is still destroyed. Those
        // checks do not stop the function: the pointer is returned even then, and null comes back
        // only if the factory made no worker.
        workers_.push_back(w);
        EXPECT_TRUE(w->validate(w, m, &env_, log_.get()));
        EXPECT_TRUE(w->init(w, m, &env_, log_.get()));
        return static_cast<orx_worker_t *>(w->private_data);
    }

    // One request through get_endpoint, service and done.
    int serve(orx_worker_t *aw, FakeClient *c, int *status, int *retryable = nullptr) {
        qv_ws_service_t s;
        c->fill(&s);
        qv_endpoint_t *e = nullptr;
        if (!aw->base.get_endpoint(&aw->base, &e, log_.get()))
            return -100;
        *status = 500;
        e->retryable = 1;
        int rc = e->service(e, &s, log_.get(), status);
        if (retryable)
            *retryable = e->retryable;
        EXPECT_TRUE(e->done(&e, log_.get()));
        EXPECT_EQ(e, nullptr);
        c->close();
        return rc;
    }

    // Walks the worker's whole endpoint pool, skipping empty slots. Tests can use it to see
    // whether a connection was kept for reuse after serve(); a socket value of 0 or below counts
    // as closed.
    static unsigned open_sockets(const orx_worker_t *aw) {
        unsigned n = 0;
        for (unsigned i = 0; i < aw->pool_size; i++)
            if (aw->slots[i] && aw->slots[i]->socket > 0)
                n++;
        return n;
    }

    CapturingLogger log_;
    Orx13Peer peer_;
    qv_worker_env_t env_{};
    // Every worker and map that make_worker() created, owned here until TearDown(), so tests must
    // not destroy them on their own.
    std::vector<qv_worker_t *> workers_;
    std::vector<qv_map_t *> maps_;
};

// A reply with status 200, the given body in one chunk, and reuse.
inline Script ok_reply(const std::string &body = "hello") {
    return tarnel::peer::simple_reply(200, body, {{"Content-Type", "text/plain"}});
}

}  // namespace orxtest
