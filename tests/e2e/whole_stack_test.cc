// The whole stack through each web server that takes the plug-in: the same cases run in
// nshost and in heliod (a real NSAPI server), chosen by the test's host parameter. Demo
// back-ends are mounted under a context path, as servlet applications are.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/demo_app.h"
#include "tests/e2e/lb_shm.h"
#include "tests/e2e/stack.h"
#include "tests/e2e/status_stack.h"
#include "tests/e2e/web_host.h"

namespace e2e {
namespace {

// The value of the first "name: value" line of a demo reply.
std::string field(const std::string &body, const std::string &name) {
    // The added newline lets a field on the first line match as well, and ties the match to a line
    // start, so a search for "session" cannot hit the end of a longer name.
    std::string text = "\n" + body;
    size_t p = text.find("\n" + name + ": ");
    if (p == std::string::npos)
        return "(absent)";
    // Skips the newline, the name and the ": ", hence 3 more than the name: 9 for "visits". On a
    // last line with no newline, the length passed to substr is too large and is cut at the end of
    // the text.
    p += name.size() + 3;
    return text.substr(p, text.find('\n', p) - p);
}

// Back-ends by route, each under its application's context, and the workers over them:
// the balancer "bal" (sticky), "failover" (a member is killed under load), "edit" (changed
// through the console) and the console "status".
struct Stack {
    // Members are destroyed in reverse order: the host goes first, while its back-ends still run
    // and the folder it refers to still exists. Keep `dir` first and `host` last.
    TempDir dir;
    std::map<std::string, std::unique_ptr<DemoBackend>> backends;
    std::unique_ptr<WebHost> host;

    // Back-ends start before the server is configured, because the workers need their ports. On
    // failure the reason is recorded as a test failure and false comes back; what did start is
    // cleaned up when the Stack is destroyed.
    bool start(const std::string &host_name, int processes = 1,
               const std::string &log_level = "info") {
        const std::vector<std::pair<std::string, std::string>> routes = {
            {"app1", "/app"},     {"app2", "/app"}, {"fo1", "/failover"},
            {"fo2", "/failover"}, {"ed1", "/edit"}, {"ed2", "/edit"}};
        std::string workers = "worker.list=bal,failover,edit,status\nworker.status.type=status\n";
        std::map<std::string, std::string> members;
        for (const auto &[route, context] : routes) {
            auto b = std::make_unique<DemoBackend>();
            if (!b->start(dir, route, 0, context)) {
                ADD_FAILURE() << "back-end " << route << " did not start";
                return false;
            }
            const std::string member = "m_" + route;
            // The worker's route equals the name its back-end was started with, so the ending of a
            // session id, as in "x.app1", also names the member to use.
            workers +=
                orx13_worker(member, b->orx_port(), "route=" + route + "\nconnection_pool_size=8");
            // Builds one balancer's list per context; "/app" becomes "m_app1" and then
            // "m_app1,m_app2".
            members[context] += (members[context].empty() ? "" : ",") + member;
            backends[route] = std::move(b);
        }
        workers += "worker.bal.type=lb\nworker.bal.balance_workers=" + members["/app"] + "\n";
        workers +=
            "worker.failover.type=lb\nworker.failover.balance_workers=" + members["/failover"] +
            "\n";
        workers += "worker.edit.type=lb\nworker.edit.balance_workers=" + members["/edit"] + "\n";
        host = make_host(host_name, dir);
        // Only "bal" is mapped by name, so in heliod the cases cover both an assigned object and
        // the `path` filter. The console pattern has no slash before its star because requests go
        // to "/console?cmd=...".
        host->configure(workers,
                        {{"/app/*", "bal", true},
                         {"/failover/*", "failover"},
                         {"/edit/*", "edit"},
                         {"/console*", "status"}},
                        processes, log_level);
        if (host->start() <= 0) {
            ADD_FAILURE() << host->name() << " did not start:\n" << host->errors() << host->log();
            return false;
        }
        return true;
    }

    // Reaches a back-end at its own HTTP port, past the web server and the plug-in, to get a reply
    // to compare with. An unknown route throws in at().
    std::string direct(const std::string &route, const std::string &target) const {
        return "http://127.0.0.1:" + std::to_string(backends.at(route)->http_port()) + target;
    }
};

// On a connection of its own, so that any server process may take it; with the console's
// header, as a script sends changes.
Reply fresh_get(const WebHost &host, const std::string &target) {
    // A client kept from earlier could reuse its open connection and so stay with the process that
    // accepted it.
    Http h;
    return console_get(h, host.url(target));
}

class WholeStack : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // Has to stand in SetUp itself: the macro's FAIL and GTEST_SKIP return from the function
        // they are in, here before a stack is built.
        REQUIRE_HOST_RUNS(GetParam());
        if (!shared_) {
            shared_ = new Stack;
            // A stack that failed to start is dropped, so the next test tries again instead of
            // using half of one. The assertion below then keeps this test's body from running.
            if (!shared_->start(GetParam())) {
                delete shared_;
                shared_ = nullptr;
            }
        }
        ASSERT_NE(shared_, nullptr) << "the stack did not start";
        stack_ = shared_;
    }

    static void TearDownTestSuite() {
        // The pointer is null when each test was skipped or no stack came up; deleting null does
        // nothing.
        delete shared_;
        shared_ = nullptr;
    }

    std::string url(const std::string &target) const { return stack_->host->url(target); }

    // The stack outlives a single test, so changes made to its back-ends and workers stay for the
    // tests after it. A case that stops the server or needs other settings starts a Stack of its
    // own.
    static inline Stack *shared_ = nullptr;
    Stack *stack_ = nullptr;
};

TEST_P(WholeStack, GetAndHead) {
    Http client, plain;
    Reply got = client.get(url("/app/"));
    ASSERT_EQ(got.code, CURLE_OK);
    Reply want = plain.get(stack_->direct("app1", "/app/"));
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("Served by back-end <b>"), std::string::npos) << got.body;
    // Sizes are compared, not text: the balancer may have chosen app2, whose page names another
    // back-end. The two names are equally long.
    EXPECT_EQ(got.body.size(), want.body.size());
    EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));

    Request head;
    head.method = "HEAD";
    head.url = url("/app/");
    Reply h = client.run(head);
    EXPECT_EQ(h.code, CURLE_OK);
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(h.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(h.header("Content-Type"), "text/html; charset=utf-8");
    // The HEAD reply left the connection in step.
    Reply again = client.get(url("/app/bytes?n=10"));
    EXPECT_EQ(again.body, pattern(10));
    // No new connection was opened. Without this check, a client that had dropped a connection
    // spoilt by stray HEAD bytes and opened another would pass too.
    EXPECT_EQ(again.connects, 0);
}

TEST_P(WholeStack, PostBodiesArriveWhole) {
    Http client;
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{8186}, size_t{8187}, size_t{20000}, size_t{3} << 20}) {
        SCOPED_TRACE(n);
        std::string body(n, '\0');
        // The multiplier alone repeats every 256 bytes; i / 977 shifts the pattern as it goes on.
        // Bytes 0, 256, 512 and 768 are 0, but byte 1024 is 1, so blocks lost or swapped on the
        // way are likelier to change the digest.
        for (size_t i = 0; i < n; i++)
            body[i] = static_cast<char>((i * 131 + i / 977) % 256);  // NUL and high bytes
        Request rq;
        rq.method = "POST";
        rq.url = url("/app/digest");
        rq.body = body;
        // An empty string cannot tell a body of length zero from no body, so the flag is set for
        // all sizes.
        rq.has_body = true;
        rq.headers = {"Content-Type: application/octet-stream"};
        Reply r = client.run(rq);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(field(r.body, "body-length"), std::to_string(n));
        EXPECT_EQ(field(r.body, "body-digest"), tarnel::demo::body_digest(body));
    }
}

TEST_P(WholeStack, ChunkedUploadAndLargeDownload) {
    Http client;
    // Larger than heliod's default buffer for chunked bodies and below the 1048576 bytes that
    // obj_conf() sets, so heliod accepts it. With pieces of 7000 bytes it takes 42 full ones and a
    // last one of 6000.
    const std::string body = pattern(300000);
    Request rq;
    rq.method = "POST";
    rq.url = url("/app/digest");
    rq.body = body;
    rq.chunked = true;
    rq.upload_piece = 7000;
    Reply up = client.run(rq);
    ASSERT_EQ(up.code, CURLE_OK);
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(field(up.body, "body-length"), std::to_string(body.size()));
    EXPECT_EQ(field(up.body, "body-digest"), tarnel::demo::body_digest(body));

    const size_t n = size_t{5} << 20;
    Reply down = client.get(url("/app/bytes?n=" + std::to_string(n)));
    ASSERT_EQ(down.code, CURLE_OK);
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body.size(), n);
    // A plain comparison, since EXPECT_EQ would print both 5 MB bodies on a mismatch.
    EXPECT_TRUE(down.body == pattern(n));
}

// A session bound to a route by the back-end's cookie, and one named in the path.
TEST_P(WholeStack, StickySessions) {
    Http client;
    Reply first = client.get(url("/app/session"));
    ASSERT_EQ(first.code, CURLE_OK);
    const std::string id = field(first.body, "session");
    // The route is what follows the first dot. With no dot, npos + 1 wraps to 0, the whole text is
    // taken, and the assertion below fails and shows the body.
    const std::string route = id.substr(id.find('.') + 1);
    ASSERT_TRUE(route == "app1" || route == "app2") << first.body;
    EXPECT_EQ(first.header("Set-Cookie"), "JSESSIONID=" + id + "; Path=/");
    // Starts at 2 because the request above was the first visit. The count must rise by one each
    // time, so a request that lost its session shows up even if it reached the right back-end.
    for (int i = 2; i <= 6; i++) {
        Request rq;
        rq.url = url("/app/session");
        rq.headers = {"Cookie: JSESSIONID=" + id};
        Reply r = client.run(rq);
        EXPECT_EQ(field(r.body, "backend"), route) << i;
        EXPECT_EQ(field(r.body, "visits"), std::to_string(i));
    }
    // Both routes are asked for in turn, so a balancer that ignored the session could not pass by
    // favouring one member.
    for (const std::string to : {"app1", "app2"}) {
        for (bool in_path : {false, true}) {
            SCOPED_TRACE(to + (in_path ? " by path" : " by cookie"));
            for (int i = 0; i < 4; i++) {
                Request rq;
                // The path form gives "/app/session;jsessionid=p7.app1?x=1", with the session
                // before the query. The ids are made up, so only their ending can direct the
                // request. The cookie form puts another cookie first, so the session has to be
                // found by name.
                rq.url = url("/app/session" + (in_path ? ";jsessionid=p7." + to : "") + "?x=1");
                if (!in_path)
                    rq.headers = {"Cookie: other=1; JSESSIONID=c7." + to};
                Reply r = client.run(rq);
                ASSERT_EQ(r.code, CURLE_OK);
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_EQ(field(r.body, "backend"), to) << r.body;
            }
        }
    }
}

// Idempotent requests under load while a member's back-end is killed: none fails, and the
// remaining member takes them all.
TEST_P(WholeStack, FailoverWhenABackendIsKilled) {
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0}, after_kill_on_dead{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            Http client;
            while (!stop) {
                // Read before the request is sent: one begun before the kill may rightly be
                // answered by fo2 and must not count against it.
                bool was_killed = killed;
                Reply r = client.get(url("/failover/echo?ms=2"));
                if (r.code != CURLE_OK || r.status != 200) {
                    failed++;
                    continue;
                }
                ok++;
                if (was_killed && field(r.body, "backend") == "fo2")
                    after_kill_on_dead++;
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return ok >= 100; }, 60000));
    // fo2 is not started again, which is why this case has a balancer that no other test sends
    // requests to.
    EXPECT_TRUE(stack_->backends["fo2"]->stop(SIGKILL));
    killed = true;
    // Taken after the kill, so the 200 further successes show that service went on; from 130, the
    // wait ends at 330.
    const int at_kill = ok;
    EXPECT_TRUE(eventually([&] { return ok >= at_kill + 200; }, 60000));
    // The threads use these local variables by reference, so they are joined before the counters
    // are judged and the function returns.
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed, 0) << stack_->host->log().substr(0, 6000);
    EXPECT_EQ(after_kill_on_dead, 0);
}

// The console answers in each of its formats, and a member stopped through it gets no more
// requests.
TEST_P(WholeStack, ConsoleInEveryFormatAndAnEdit) {
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"html", "text/html"}, {"xml", "text/xml"}, {"txt", "text/plain"}, {"prop", "text/plain"}};
    Http client;
    for (const auto &[mime, type] : formats) {
        SCOPED_TRACE(mime);
        Reply r = console_get(client, url("/console?cmd=show&w=edit&mime=" + mime));
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), type);
        EXPECT_NE(r.body.find("m_ed2"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("ERROR"), std::string::npos) << r.body;
        if (mime == "xml") {
            std::string why;
            EXPECT_TRUE(xml_ok(r.body, &why)) << why;
        }
    }
    // The value 2 for vwa stops the member; the next query must report it as "STP".
    Reply u = console_get(client, url("/console?cmd=update&w=edit&sw=m_ed2&vwa=2&mime=txt"));
    EXPECT_EQ(u.status, 200);
    EXPECT_NE(u.body.find("Result: type=OK"), std::string::npos) << u.body;
    Reply s = console_get(client, url("/console?cmd=show&w=edit&sw=m_ed2&mime=prop"));
    // A missing key yields an empty string here, which fails the comparison as a wrong state
    // would.
    EXPECT_EQ(props(s.body)["worker.m_ed2.activation"], "STP") << s.body;
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(field(client.get(url("/edit/echo")).body, "backend"), "ed1") << i;
}

// Two server processes: one segment made at start-up, and both serve through it.
TEST_P(WholeStack, TwoProcessesShareOneSegment) {
    // The shared stack has one server process, so this case starts its own, with the debug log
    // from which it later reads which process served what.
    Stack own;
    ASSERT_TRUE(own.start(GetParam(), 2, "debug"));
    ASSERT_TRUE(eventually([&] { return own.host->serving_pids().size() == 2; }))
        << own.host->errors();
    // Segment files are named after the process that made them, so a second process making its own
    // would show as a second file.
    EXPECT_EQ(own.host->segment_files().size(), 1u) << own.host->segment_list();
    // Slow requests from many connections at once, so that both processes take some.
    std::vector<std::thread> threads;
    // 16 threads send 6 requests each, 96 in all. A new client for each request means a new
    // connection, which either process may accept.
    std::atomic<int> failed{0};
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 6; i++) {
                Http client;
                Reply r = client.get(own.host->url("/app/echo?ms=50"));
                if (r.status != 200)
                    failed++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    std::map<long, int> served = logging_processes(own.host->log(), "service() returned OK");
    std::set<long> serving;
    for (pid_t p : own.host->serving_pids())
        serving.insert(p);
    // Two processes logged requests and, by the loop below, both are among the two that serve, so
    // each of them took part.
    EXPECT_EQ(served.size(), 2u) << own.host->log().substr(0, 4000);
    for (const auto &[pid, n] : served)
        EXPECT_TRUE(serving.count(pid)) << pid;
    // A member stopped through one process is stopped for the other.
    Reply u = fresh_get(*own.host, "/console?cmd=update&w=edit&sw=m_ed1&vwa=2&mime=txt");
    EXPECT_NE(u.body.find("Result: type=OK"), std::string::npos) << u.body;
    // Each request opens a new connection, so over 20 of them a process that had missed the change
    // would be likely to send some to ed1.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(field(fresh_get(*own.host, "/edit/echo").body, "backend"), "ed2") << i;
    EXPECT_EQ(own.host->segment_files().size(), 1u) << own.host->segment_list();
}

// The plug-in's shutdown runs as the server stops and removes the segment.
TEST_P(WholeStack, StopRunsTermAndRemovesTheSegment) {
    // Stopping the shared stack's server would take it away from other tests.
    Stack own;
    ASSERT_TRUE(own.start(GetParam()));
    Http client;
    EXPECT_EQ(client.get(own.host->url("/app/echo")).status, 200);
    EXPECT_EQ(own.host->segment_files().size(), 1u) << own.host->segment_list();
    // Called here, not left to the destructor, so that the folder still exists when the segment
    // files and the log are examined.
    own.host->stop();
    EXPECT_TRUE(own.host->segment_files(true).empty()) << own.host->segment_list();
    EXPECT_NE(own.host->log().find("initialized"), std::string::npos) << own.host->log();
}

// The value picks the server in make_host(), where any name but "heliod" gives nshost, and also
// ends the test's name, as in GetAndHead/heliod. It may therefore hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Hosts, WholeStack, ::testing::Values("nshost", "heliod"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace
}  // namespace e2e
