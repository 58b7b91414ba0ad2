// The worker registry: creating the workers of "worker.list" with their mounts, the
// failures that stop start-up, and destroying them again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_worker.h"
#include "shm/qv_shm.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_file.h"
#include "urimap/qv_uri_worker_map.h"

namespace {

// Builds workers from property lines through wc_open and checks what comes out: the table's order
// and lookups, the URI mounts, the log text and the shared memory taken. The fixture gives each
// test a debug-level log file, an empty property map, a URI map and an environment pointing at
// that map. Tests fill the properties with set() and backend(), open the table, and then read the
// table, uw_map or the log. The worker table belongs to the process rather than the fixture, so it
// is reset both before and after each test.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path = tarnel::testfile::make_temp_file("tarnel_registry");
        ASSERT_FALSE(log_path.empty());
        ASSERT_TRUE(qv_open_file_logger(&l, log_path.c_str(), QV_LOG_DEBUG_LEVEL));
        ASSERT_TRUE(qv_map_alloc(&props));
        ASSERT_TRUE(uri_worker_map_alloc(&uw_map, nullptr, l));
        env = qv_worker_env_t{};
        env.uri_map = uw_map;
        wc_reset_table();
    }
    void TearDown() override {
        // Every call down to the last takes the logger, so the logger is closed last. The workers
        // go first, while the URI map their mounts went into still exists.
        wc_close(l);
        wc_reset_table();
        uri_worker_map_free(&uw_map, l);
        qv_map_free(&props);
        qv_close_file_logger(&l);
        // After a failed test the log file stays on disk, so that its text can be read.
        if (!HasFailure()) {
            unlink(log_path.c_str());
        }
    }
    // Takes one whole "name=value" line, as the property parser reads it. A later line for the
    // same name replaces the earlier one, which lets a test call backend() first and then override
    // its type. The assertion leaves only this helper, not the calling test.
    void set(const std::string &line) {
        ASSERT_TRUE(
            qv_map_read_property(props, nullptr, line.c_str(), QV_MAP_DUPLICATES_REPLACE, l))
            << line;
    }
    // Reads the file from its start on each call while the logger still has it open, so the text
    // holds everything logged since SetUp, including earlier cases of a loop.
    std::string log() {
        std::ifstream in(log_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void backend(const std::string &name) {
        set("worker." + name + ".type=orx13");
        set("worker." + name + ".host=127.0.0.1");
        set("worker." + name + ".port=9");
    }

    qv_logger_t *l = nullptr;
    std::string log_path;
    qv_map_t *props = nullptr;
    qv_uri_map_t *uw_map = nullptr;
    qv_worker_env_t env;
};

TEST_F(RegistryTest, ListedWorkersAreCreatedInOrderWithTheirMounts) {
    set("worker.list=a,b");
    set("worker.maintain=-5");
    backend("a");
    backend("b");
    set("worker.a.mount=/a/*,/shared");
    ASSERT_TRUE(wc_open(props, &env, l));
    EXPECT_EQ(2u, env.worker_count);
    qv_worker_t *a = wc_get_worker_for_name("a", l);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(QV_ORX13_WORKER_TYPE, a->type);
    EXPECT_NE(nullptr, wc_get_worker_for_name("b", l));
    EXPECT_EQ(0, wc_get_maintain_time());  // a negative interval switches maintenance off

    // Rules added while the workers were created are matched only once the map has been switched
    // to them. The index read below names the set now in use.
    uri_worker_map_switch(uw_map, l);
    EXPECT_STREQ("a", map_uri_to_worker(uw_map, "/a/page", nullptr, l));
    EXPECT_STREQ("a", map_uri_to_worker(uw_map, "/shared", nullptr, l));
    EXPECT_EQ(nullptr, map_uri_to_worker(uw_map, "/b", nullptr, l));
    const qv_uri_map_rule_t *rule = uw_map->rules[uw_map->index][0];
    EXPECT_STREQ("worker definition", uri_worker_map_get_source(rule));
    EXPECT_NE(std::string::npos, log().find("mounting /a/* to worker a"));
}

// In "a,b,a" the second "a" replaces the first in its old place: two entries remain and "a" is
// still at position 0.
TEST_F(RegistryTest, AWorkerListedTwiceKeepsOneEntry) {
    set("worker.list=a,b,a");
    backend("a");
    backend("b");
    ASSERT_TRUE(wc_open(props, &env, l));
    EXPECT_EQ(2, qv_map_size(wc_table_map()));
    EXPECT_STREQ("a", qv_map_name_at(wc_table_map(), 0));
    EXPECT_NE(std::string::npos, log().find("removing old a worker"));
}

// The bad worker stands in the middle of "first,x,never", so each case shows both sides of the
// failure: "first" was created and must be gone from the table again, and "never" must not be
// started.
TEST_F(RegistryTest, FailuresStopCreationWithTheirReason) {
    struct Case {
        const char *name;
        const char *type_line;
        const char *expected;
    } cases[] = {
        {"jni", "worker.x.type=jni", "Unknown worker type jni for worker x"},
        {"misspelt", "worker.x.type=orx31", "Unknown worker type orx31 for worker x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new map for each case, so that no key of the case before can decide the result.
        qv_map_free(&props);
        ASSERT_TRUE(qv_map_alloc(&props));
        set("worker.list=first,x,never");
        backend("first");
        backend("x");
        backend("never");
        set(c.type_line);
        EXPECT_FALSE(wc_open(props, &env, l));
        std::string text = log();
        EXPECT_NE(std::string::npos, text.find(c.expected)) << text;
        EXPECT_NE(std::string::npos, text.find("failed to create worker x"));
        EXPECT_EQ(std::string::npos, text.find("creating worker never"));
        EXPECT_EQ(nullptr, wc_get_worker_for_name("first", l));
        EXPECT_EQ(0u, env.worker_count);
        wc_reset_table();
    }
}

TEST_F(RegistryTest, MembersAreCreatedWithoutMounts) {
    backend("m");
    set("worker.m.mount=/m/*");
    qv_worker_t *w = nullptr;
    // Called directly, creation neither mounts the worker nor enters it in the table. The caller
    // is left owning it and has to destroy it through its own destroy, which also sets the pointer
    // to null.
    ASSERT_TRUE(wc_create_worker("m", 0, props, &w, &env, l));
    // Switched here as well, so that the missing match below cannot be put down to rules still
    // waiting for a switch.
    uri_worker_map_switch(uw_map, l);
    EXPECT_EQ(nullptr, map_uri_to_worker(uw_map, "/m/x", nullptr, l));
    EXPECT_EQ(nullptr, wc_get_worker_for_name("m", l));
    w->destroy(&w, l);
    EXPECT_EQ(nullptr, w);
}

// The segment's size is what each listed worker's type plans (worker_factories' plan_shared):
// created in a segment of exactly that size, every worker gets its records and none is left.
TEST_F(RegistryTest, EachTypePlansTheRecordsItsWorkersTake) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        // Exact bytes, not a lower bound. The first case adds up to 320 + 320 + 2 * 704 = 2048,
        // and its "st" and "old" workers add nothing to that.
        unsigned size;
    } cases[] = {
        {"protocol workers, a balancer, types that keep nothing",
         {"worker.list=a,bal,st,old", "worker.bal.type=lb", "worker.bal.balance_workers=m1,m2",
          "worker.st.type=status", "worker.old.type=orx12", "worker.old.host=127.0.0.1",
          "worker.old.port=9"},
         320 + 320 + 2 * (384 + 320)},
        {"only types that keep nothing",
         {"worker.list=st,old", "worker.st.type=status", "worker.old.type=orx12",
          "worker.old.host=127.0.0.1", "worker.old.port=9"},
         0},
    };
    tarnel::testfile::TempDir dir{"qv_registry_plan"};
    ASSERT_FALSE(dir.path().empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qv_map_free(&props);
        ASSERT_TRUE(qv_map_alloc(&props));
        // These three are defined in both cases. The second case lists none of them and expects 0,
        // so a definition alone reserves no memory.
        for (const char *n : {"a", "m1", "m2"}) {
            backend(n);
        }
        for (const std::string &line : c.lines) {
            set(line);
        }
        unsigned size = qv_shm_calculate_size(props, l);
        EXPECT_EQ(size, c.size);
        ASSERT_EQ(qv_shm_open((dir.path() + "/shm").c_str(), size, l), 0);
        EXPECT_TRUE(wc_open(props, &env, l));
        // wc_open succeeding shows that the plan was large enough; a single further byte being
        // refused shows that it was not too large.
        EXPECT_EQ(qv_shm_alloc(nullptr, 1), nullptr) << "the plan gave more than was taken";
        // The workers are closed before the segment, because their records lie in it.
        wc_close(l);
        wc_reset_table();
        qv_shm_close();
    }
}

TEST_F(RegistryTest, TheStartUpDumpOfThePropertiesHidesSecrets) {
    set("worker.list=a");
    backend("a");
    set("worker.a.secret=TopSecret1");
    set("worker.a.secretkey=LoginKey2");
    ASSERT_TRUE(wc_open(props, &env, l));
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Dump of map: 'worker.a.secret' -> '(not shown)'"));
    // A harmless value must appear in full. This proves that the dump ran, so the missing secrets
    // below mean they were hidden and not merely that nothing was logged.
    EXPECT_NE(std::string::npos, text.find("Dump of map: 'worker.a.port' -> '9'"));
    EXPECT_EQ(std::string::npos, text.find("TopSecret1"));
    EXPECT_EQ(std::string::npos, text.find("LoginKey2"));
}

}  // namespace
