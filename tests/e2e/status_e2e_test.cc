// The status console through nshost with the demo configuration: the pages and their style
// sheet, an update that stops a member for the balancer in every server process, a reset,
// and complete XML and properties answers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/stack.h"

namespace {

using namespace e2e;

bool xml_ok(const std::string &doc, std::string *why) {
    TempDir d;
    write_file(d / "a.xml", doc);
    std::string cmd = "/usr/bin/xmllint --noout --nonet '" + (d / "a.xml") + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        *why += buf;
    return p && pclose(p) == 0;
}

std::map<std::string, std::string> props(const std::string &body) {
    std::map<std::string, std::string> m;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

class StatusE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string workers = read_file(kSourceDir + "/conf/workers.properties");
        for (int n = 1; n <= 3; n++) {
            auto *b = new DemoBackend;
            ASSERT_TRUE(b->start(*dir_, "node" + std::to_string(n)));
            backends_.push_back(b);
            std::string key = "@NODE" + std::to_string(n) + "_PORT@";
            for (size_t p = workers.find(key); p != std::string::npos; p = workers.find(key, p))
                workers.replace(p, key.size(), std::to_string(b->orx_port()));
        }
        ns_ = new Nshost(*dir_);
        ns_->configure(workers,
                       "Service fn=\"send-file\" path=\"/static/*\" prefix=\"/static\" root=\"" +
                           kSourceDir +
                           "/conf\"\n"
                           "Service fn=\"qv_service\" path=\"/status*\" worker=\"status\"\n"
                           "Service fn=\"qv_service\" worker=\"balancer\"\n");
        ASSERT_GT(ns_->start({"--processes", "2"}), 0) << ns_->err();
    }
    static void TearDownTestSuite() {
        delete ns_;
        ns_ = nullptr;
        for (auto *b : backends_)
            delete b;
        backends_.clear();
        delete dir_;
    }
    void SetUp() override { ASSERT_NE(ns_, nullptr); }

    // A fresh connection each time, so that both server processes answer in turn.
    static Reply get(const std::string &target) {
        Http h;
        return h.get(ns_->url(target));
    }

    static TempDir *dir_;
    static std::vector<DemoBackend *> backends_;
    static Nshost *ns_;
};

TempDir *StatusE2E::dir_ = nullptr;
std::vector<DemoBackend *> StatusE2E::backends_;
Nshost *StatusE2E::ns_ = nullptr;

TEST_F(StatusE2E, ConsolePageAndStyleSheet) {
    Reply r = get("/status");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_NE(
        r.body.find("<link rel=\"stylesheet\" type=\"text/css\" href=\"/static/status.css\" />"),
        std::string::npos);
    EXPECT_NE(r.body.find("Listing Load Balancing Worker (1 Worker)"), std::string::npos);
    // Only the listed workers are listed: the members show under their balancer.
    EXPECT_EQ(r.body.find("Listing ORX Worker"), std::string::npos);
    EXPECT_NE(r.body.find("<td>node3</td><td>orx13</td>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<div class=\"footer\">"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 16), "</body>\n</html>\n");
    Reply css = get("/static/status.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_NE(css.body.find(".footer"), std::string::npos);
}

TEST_F(StatusE2E, XmlAndPropertiesAnswersAreComplete) {
    for (const char *q : {"?mime=xml", "?cmd=show&w=balancer&mime=xml", "?cmd=dump&mime=xml",
                          "?cmd=nonsense&mime=xml", "?cmd=show&w=nosuch&mime=xml"}) {
        Reply r = get(std::string("/status") + q);
        ASSERT_EQ(r.status, 200) << q;
        EXPECT_EQ(r.header("Content-Type"), "text/xml") << q;
        std::string why;
        EXPECT_TRUE(xml_ok(r.body, &why)) << q << "\n" << why << r.body;
    }
    Reply r = get("/status?mime=prop");
    auto m = props(r.body);
    EXPECT_EQ(m["worker.balancer.member_count"], "3");
    EXPECT_EQ(m["worker.result.type"], "OK");
}

TEST_F(StatusE2E, StoppedMemberGetsNoRequestsInAnyProcess) {
    Reply r = get("/status?cmd=update&w=balancer&sw=node2&vwa=2&from=show&psw=node2");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Result: OK - You will be redirected in 3 seconds."), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("content=\"3;url=/status?cmd=show&amp;w=balancer&amp;sw=node2\""),
              std::string::npos);
    for (int i = 0; i < 8; i++) {
        Reply s = get("/status?cmd=show&w=balancer&sw=node2&mime=prop");
        EXPECT_EQ(props(s.body)["worker.node2.activation"], "STP") << i << s.body;
    }
    for (int i = 0; i < 12; i++) {
        Reply a = get("/");
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.body.find("node2"), std::string::npos) << a.body;
    }
    get("/status?cmd=update&w=balancer&sw=node2&vwa=0");
}

TEST_F(StatusE2E, ResetZeroesTheCounters) {
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(get("/").status, 200);
    Reply r = get("/status?cmd=reset&w=balancer&mime=txt");
    EXPECT_NE(r.body.find("Result: type=OK"), std::string::npos) << r.body;
    Reply s = get("/status?cmd=show&w=balancer&mime=prop");
    auto m = props(s.body);
    for (const char *n : {"node1", "node2", "node3"})
        EXPECT_EQ(m[std::string("worker.") + n + ".elected"], "0") << n << s.body;
}

}  // namespace
