// Back-ends that send malformed replies, through nshost and a balancer that pairs each
// broken member with a good one: the broken member goes to error and takes no more requests,
// the client gets the good member's reply or a reply it can see is cut short (never a
// complete-looking 200 with a cut body), and the log says what failed.
#include <string>

#include "testing/orx13_peer.h"
#include "tests/e2e/lb_shm.h"
#include "tests/e2e/stack.h"
#include "tests/e2e/status_stack.h"

namespace e2e {
namespace {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Script;

const std::string kGoodBody = "good member body";

// One ORX reply packet's payload: a body chunk that claims more bytes than it carries.
std::string overlong_chunk() {
    return std::string("\x03\x00\x40", 3) + "short";
}

TEST(MalformedReplyTest, BrokenMemberGoesToErrorAndNoCutReplyLooksComplete) {
    struct Case {
        const char *name;
        Script script;
        bool began;        // the broken reply's head reaches the client
        const char *line;  // what the log says about the broken reply
    } cases[] = {
        {"unknown packet type", {Action::reply("\x63")}, false, "Unknown ORX protocol code: 63"},
        {"over-long chunk before the headers",
         {Action::reply(overlong_chunk())},
         false,
         "(broken) sending request to skelda failed (recoverable), because of server error"},
        {"headers twice",
         {Action::headers(200, std::string("OK"), {{"Content-Length", "5"}}), Action::headers(200)},
         true,
         "Already received ORX13_SEND HEADERS"},
        {"headers again after a chunk",
         {Action::headers(200), Action::chunk("ab"), Action::headers(200)},
         true,
         "Skelda already send headers"},
        {"over-long chunk after the headers",
         {Action::headers(200, std::string("OK"), {{"Content-Length", "40"}}),
          Action::reply(overlong_chunk())},
         true,
         "Chunk length too large"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer broken, good;
        ASSERT_TRUE(broken.ok() && good.ok());
        broken.set_default_reply(k.script);
        good.set_default_reply(
            {Action::headers(200, std::string("OK"),
                             {{"Content-Length", std::to_string(kGoodBody.size())}}),
             Action::chunk(kGoodBody), Action::end()});
        TempDir dir;
        Nshost ns(dir);
        const std::string keys = "reply_timeout=5000\nsocket_connect_timeout=1000\n";
        ns.configure(
            "worker.list=lb,status\nworker.status.type=status\n"
            "worker.lb.type=lb\nworker.lb.balance_workers=broken,good\n"
            "worker.lb.retry_interval=10\nworker.lb.recover_time=3600\n" +
                orx13_worker("broken", broken.port(), keys + "retry_interval=10\n") +
                orx13_worker("good", good.port(), keys),
            "Service fn=\"qv_service\" path=\"/status*\" worker=\"status\"\n"
            "Service fn=\"qv_service\" worker=\"lb\"\n");
        ASSERT_GT(ns.start(), 0) << ns.err();
        int cut = 0;
        for (int i = 0; i < 6; i++) {
            Http http;
            Reply r = http.get(ns.url("/app/x"));
            if (r.code == CURLE_OK) {
                // A reply that arrived whole is the good member's.
                EXPECT_EQ(r.status, 200) << i;
                EXPECT_EQ(r.body, kGoodBody) << i;
            } else {
                cut++;
                EXPECT_TRUE(r.code == CURLE_PARTIAL_FILE || r.code == CURLE_RECV_ERROR) << r.code;
            }
        }
        // The broken member is in error after its first request (its own attempts used up, or
        // one attempt when the reply had begun) and gets no more.
        EXPECT_EQ(broken.request_count(), k.began ? 1u : 2u);
        EXPECT_EQ(cut, k.began ? 1 : 0);
        auto p = props(Http().get(ns.url("/status?cmd=show&w=lb&mime=prop")).body);
        EXPECT_EQ(p["worker.broken.state"], "ERR");
        EXPECT_EQ(p["worker.broken.errors"], "1");
        EXPECT_EQ(p["worker.good.state"].rfind("OK", 0), 0u) << p["worker.good.state"];
        std::string log = ns.log();
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
        if (k.began) {
            EXPECT_NE(log.find("after the reply began, closing the client connection"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_NE(log.find("(broken) connecting to skelda failed."), std::string::npos) << log;
        }
        ns.stop();
        expect_no_sanitizer_report(ns.err());
    }
}

}  // namespace
}  // namespace e2e
