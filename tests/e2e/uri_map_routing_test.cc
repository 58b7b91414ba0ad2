// Routing by the URI map through nshost: a Service directive with use_uri_map="true" sends
// each request to the worker of its matching rule (mounts, exclusions, orx14 contexts) with
// the rule's settings; directives without it keep routing by their worker parameter.
#include <string>

#include "orx14/qv_orx14.h"
#include "testing/orx13_peer.h"
#include "testing/orx14_peer.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Orx14Context;
using tarnel::peer::Orx14Peer;
using tarnel::peer::Orx14PeerConfig;
using tarnel::peer::PeerOptions;
using tarnel::peer::simple_reply;

const char *const kSecret = "map-routing-Secret-1";

PeerOptions orx14_magic() {
    PeerOptions o;
    o.request_magic = ORX14_MAGIC;
    o.reply_magic = ORX14_MAGIC;
    return o;
}

class UriMapRouting : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app_.ok() && slow_.ok() && other_.ok() && orx14_backend_.ok());
        Orx14PeerConfig c;
        c.secret_key = kSecret;
        c.contexts = {Orx14Context{"shop", {"*.jsp"}}};
        c.relay_port = orx14_backend_.port();
        orx14_ = std::make_unique<Orx14Peer>(c);
        ASSERT_TRUE(orx14_->ok());
        app_.set_default_reply(simple_reply(200, "app"));
        other_.set_default_reply(simple_reply(200, "other"));
        orx14_backend_.set_default_reply(simple_reply(200, "shop"));
        // Slower than the rule's reply time-out, well inside the worker's own.
        slow_.set_default_reply({Action::delay(2000), Action::headers(200), Action::end()});

        std::string workers =
            "worker.list=app,slow,other,shop\n" +
            orx13_worker("app", app_.port(), "mount=/app/*,!/app/static/*\n") +
            orx13_worker("slow", slow_.port(),
                         "mount=/slow/*;reply_timeout=300\nreply_timeout=60000\n") +
            orx13_worker("other", other_.port()) +
            "worker.shop.type=orx14\nworker.shop.host=127.0.0.1\nworker.shop.port=" +
            std::to_string(orx14_->port()) + "\nworker.shop.secretkey=" + kSecret + "\n";
        ns_.configure(workers,
                      "Service fn=\"qv_service\" path=\"/plain/*\" worker=\"slow\"\n"
                      "Service fn=\"qv_service\" use_uri_map=\"true\"\n"
                      "Service fn=\"qv_service\" worker=\"other\"\n");
        ASSERT_GT(ns_.start({"--threads", "4"}), 0) << ns_.err();
    }

    Orx13Peer app_, slow_, other_;
    Orx13Peer orx14_backend_{orx14_magic()};
    std::unique_ptr<Orx14Peer> orx14_;
    TempDir dir_;
    Nshost ns_{dir_};
};

TEST_F(UriMapRouting, RequestsGoWhereTheMapSaysWithTheRuleSettings) {
    struct Case {
        const char *target;
        long status;
        const char *body;  // expected body; null: not checked
    } cases[] = {
        {"/app/echo", 200, "app"},               // a mount
        {"/app/static/logo.png", 200, "other"},  // excluded: the next directive serves it
        {"/unmapped", 200, "other"},             // no rule: the next directive serves it
        {"/shop/index.jsp", 200, "shop"},        // an orx14 context, as discovered
        {"/slow/x", 504, nullptr},               // the rule's reply_timeout, not the worker's
    };
    Http http;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = http.get(ns_.url(c.target));
        EXPECT_EQ(r.status, c.status);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    ASSERT_TRUE(orx14_backend_.wait_for_requests(1));
    EXPECT_EQ(orx14_backend_.requests().back().request.request_uri, "/shop/index.jsp");
}

TEST_F(UriMapRouting, DirectivesWithoutTheParameterRouteByTheirWorker) {
    Http http;
    // /plain/ is mounted nowhere; the worker's own reply time-out holds, not a rule's.
    Reply r = http.get(ns_.url("/plain/x"));
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(slow_.request_count(), 1u);
    EXPECT_EQ(app_.request_count(), 0u);
}

TEST_F(UriMapRouting, StartUpSaysHowRulesRouteRequests) {
    std::string log = ns_.log();
    EXPECT_NE(log.find("which route requests only through a Service fn=\"qv_service\" "
                       "directive with use_uri_map=\"true\""),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace e2e
