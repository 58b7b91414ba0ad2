// Requests through the whole stack: a client on 127.0.0.1, nshost with the plug-in, orx13
// workers, and demo back-ends or the scriptable peer behind them. One stack serves the
// whole suite.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_url.h"
#include "testing/demo_app.h"
#include "testing/orx13_peer.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Script;

// The request URI as the back-end gets it: the client's target decoded by the server, then
// canonically encoded by the plug-in.
std::string canonical(const std::string &target) {
    // Undoes percent-escapes first, then encodes again with qv_canonenc, so "/a%20b/%7Euser"
    // becomes "/a b/~user" and then "/a%20b/~user". The bound i + 2 < size() still accepts an
    // escape that ends the string; a '%' with fewer than two characters after it is copied as it
    // stands. std::stoi throws when the two characters are not hex digits, so targets must be well
    // formed.
    std::string dec;
    for (size_t i = 0; i < target.size(); i++) {
        if (target[i] == '%' && i + 2 < target.size()) {
            dec += static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            dec += target[i];
        }
    }
    // A byte grows to at most three characters ("%XX"), so three times the decoded length plus the
    // terminating NUL is enough. The text goes in as a C string, so a target with "%00" would be
    // cut there.
    std::vector<char> enc(3 * dec.size() + 1);
    if (!qv_canonenc(dec.c_str(), enc.data(), static_cast<int>(enc.size())))
        return "(not encodable)";
    return enc.data();
}

// The value of the first "name: value" line of an /echo body.
std::string echo_field(const std::string &body, const std::string &name) {
    // The newline in front of the key ties the match to the start of a line, so "uri" cannot match
    // inside another field's value. Putting a newline before the body as well lets the very first
    // line match in the same way.
    std::string key = "\n" + name + ": ";
    std::string text = "\n" + body;
    size_t p = text.find(key);
    if (p == std::string::npos)
        return "(absent)";
    p += key.size();
    // When the value is on the last line, find() returns npos and the huge count makes substr()
    // run to the end. The search covers the echoed request body too, but the first match wins, so
    // the fields ahead of it take precedence.
    return text.substr(p, text.find('\n', p) - p);
}

// The body an /echo reply echoes back, after the blank line.
std::string echo_body(const std::string &body) {
    // The first blank line is the separator, so an echoed body may itself contain "\n\n" and still
    // come back whole. An empty string means an empty body, while "(absent)" means there was no
    // separator.
    size_t p = body.find("\n\n");
    return p == std::string::npos ? "(absent)" : body.substr(p + 2);
}

// Fixture whose stack lives in static members, built once and used by every test in turn. State
// therefore carries over: the log keeps growing, the peer keeps the requests it recorded, and a
// back-end killed by one test stays dead for those after it. Tests take counts before they act and
// compare with those, and they use up the peer scripts they queue.
class ProxyTest : public ::testing::Test {
  protected:
    // Back-ends, peer and refused port come first because their port numbers are written into the
    // worker configuration; the server starts last. A failing ASSERT returns from here at once and
    // leaves the later members null.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (const char *route : {"node1", "node2", "node3"}) {
            auto *b = new DemoBackend;
            ASSERT_TRUE(b->start(*dir_, route)) << route;
            backends_[route] = b;
        }
        peer_ = new Orx13Peer;
        ASSERT_TRUE(peer_->ok());
        refused_ = new RefusedPort;
        ASSERT_GT(refused_->port(), 0);
        // The list names the workers that Service lines refer to. The balancer members m1, m2 and
        // mdown are left out, as requests reach them only through bal and failover, and "nosuch"
        // is missing on purpose for UnknownWorkerName.
        std::string workers = "worker.list=node1,node2,node3,peer,retrying,down,bal,failover\n";
        for (auto &[route, b] : backends_)
            workers += orx13_worker(route, b->orx_port(), "connection_pool_size=16");
        // Unlike "retrying" below, this worker gets no second attempt, so one client request uses
        // up one queued script even when that script breaks off.
        workers += orx13_worker("peer", peer_->port(), "retries=1");
        // The same peer with a short reply time-out and a second attempt; the time-out is
        // still long enough for the reply of a second attempt on a loaded machine.
        workers += orx13_worker("retrying", peer_->port(), "retries=2\nreply_timeout=1000");
        workers += orx13_worker("down", refused_->port());
        // Balancer members of their own, named after the routes the back-ends put into
        // their session ids.
        workers += orx13_worker("m1", backends_["node1"]->orx_port(),
                                "route=node1\nconnection_pool_size=16");
        workers += orx13_worker("m2", backends_["node2"]->orx_port(),
                                "route=node2\nconnection_pool_size=16");
        // This member points at the port that refuses connections and stands first in the failover
        // balancer, so that balancer has to move on to m2.
        workers += orx13_worker("mdown", refused_->port(), "route=dead");
        workers +=
            "worker.bal.type=lb\nworker.bal.balance_workers=m1,m2\n"
            "worker.failover.type=lb\nworker.failover.balance_workers=mdown,m2\n";
        ns_ = new Nshost(*dir_);
        // Order matters: the last line has no path and takes whatever the earlier ones did not, so
        // a new filter must go above it. A filter such as "*;to=node2" matches at the end of the
        // path, which lets a test choose the worker by adding ";to=node2" before any query string.
        ns_->configure(workers,
                       "Service fn=\"qv_service\" path=\"/peer/*\" worker=\"peer\"\n"
                       "Service fn=\"qv_service\" path=\"/retrying/*\" worker=\"retrying\"\n"
                       "Service fn=\"qv_service\" path=\"/missing/*\" worker=\"nosuch\"\n"
                       "Service fn=\"qv_service\" path=\"/down/*\" worker=\"down\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=node2\" worker=\"node2\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=node3\" worker=\"node3\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=bal\" worker=\"bal\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=failover\" worker=\"failover\"\n"
                       "Service fn=\"qv_service\" worker=\"node1\"\n");
        ASSERT_GT(ns_->start(), 0) << ns_->err();
    }

    static void TearDownTestSuite() {
        // The server goes first, as its workers point at the ports of the others, and the
        // directory last, as both the server and the back-ends were given it. Deleting null is
        // harmless, so this also works after a set-up that stopped half way.
        delete ns_;
        ns_ = nullptr;
        for (auto &[route, b] : backends_)
            delete b;
        backends_.clear();
        delete peer_;
        delete refused_;
        delete dir_;
    }

    void SetUp() override {
        // If the suite set-up gave up early, ns_ is still null and url() would dereference it. A
        // fatal failure in SetUp() keeps the test body from running. The port is checked as well
        // because ns_ is assigned before the server is started.
        ASSERT_NE(ns_, nullptr);
        ASSERT_GT(ns_->port(), 0);
    }

    static std::string url(const std::string &target) { return ns_->url(target); }
    // Builds the address of the back-end's own HTTP port, which bypasses the server and the
    // plug-in. The route must be one of those started in SetUpTestSuite: operator[] would insert a
    // null pointer for an unknown name and the call would then dereference it.
    static std::string direct(const std::string &route, const std::string &target) {
        return "http://127.0.0.1:" + std::to_string(backends_[route]->http_port()) + target;
    }

    // Waits until the plug-in's log holds `line` at least `count` times.
    static ::testing::AssertionResult logged(const std::string &line, int count = 1) {
        // Polls, because a log line may be written after the client already has its reply. The
        // count covers the whole suite's log, so a line that other tests can cause needs a count
        // taken beforehand: with 3 lines present and one more expected, pass 3 + 1.
        if (eventually([&] { return count_of(ns_->log(), line) >= count; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not logged " << count << " times: " << line << "\n"
                                             << log_tail();
    }
    static std::string log_tail() {
        std::string log = ns_->log();
        // Shows at most the last 4000 bytes. The comparison comes before the subtraction because
        // size() is unsigned and would wrap for a shorter log.
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    static TempDir *dir_;
    // Keyed by route name, which is also the name a back-end reports in the "backend" field of
    // /echo. An entry stays in the map after its process has been killed, so TearDownTestSuite
    // still deletes it.
    static std::map<std::string, DemoBackend *> backends_;
    // Serves the scripts queued with add_reply() in order, one for each request that reaches it.
    // With nothing queued it answers 200, which the forward-request test relies on. A script left
    // over would be served to a later test.
    static Orx13Peer *peer_;
    // Used by both "down" and "mdown"; the worker name in the log line tells their failures apart.
    static RefusedPort *refused_;
    // Null until the configuration text is complete, which SetUp() uses as the sign of an
    // abandoned set-up.
    static Nshost *ns_;
};

TempDir *ProxyTest::dir_ = nullptr;
std::map<std::string, DemoBackend *> ProxyTest::backends_;
Orx13Peer *ProxyTest::peer_ = nullptr;
RefusedPort *ProxyTest::refused_ = nullptr;
Nshost *ProxyTest::ns_ = nullptr;

// The demo application answers the same over its own HTTP port, so what the client gets
// through the plug-in is compared with what the back-end itself sends.
TEST_F(ProxyTest, RepliesEqualTheBackendsOwn) {
    const char *targets[] = {"/",         "/status?code=201", "/status?code=503",
                             "/nowhere",  "/bytes?n=100000",  "/bytes?n=0",
                             "/slow?ms=5"};
    // Two clients, so that the direct requests to the back-end's port cannot disturb the
    // connection that `client` keeps to the server. The check on g.connects further down depends
    // on that.
    Http client, plain;
    for (const char *t : targets) {
        SCOPED_TRACE(t);
        Reply got = client.get(url(t));
        Reply want = plain.get(direct("node1", t));
        ASSERT_EQ(got.code, CURLE_OK);
        ASSERT_EQ(want.code, CURLE_OK);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.body, want.body);
        for (const char *h : {"Content-Type", "Content-Length"})
            EXPECT_EQ(got.header(h), want.header(h)) << h;
        // These replies must keep the back-end's length and not be turned into chunks on the way
        // through.
        EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    }

    Request head;
    head.method = "HEAD";
    head.url = url("/");
    // HEAD goes before GET on purpose. If body bytes followed the HEAD reply, the GET on the same
    // connection would read them as the start of its own reply. The GET also supplies the size
    // that the HEAD reply's Content-Length must announce.
    Reply h = client.run(head);
    Reply g = client.get(url("/"));
    EXPECT_EQ(h.code, CURLE_OK);
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size()));
    EXPECT_EQ(h.header("Content-Type"), "text/html; charset=utf-8");
    // The HEAD reply left the connection usable.
    EXPECT_EQ(g.connects, 0);
}

TEST_F(ProxyTest, BackendReceivesWhatTheClientSent) {
    std::string body;
    // 7 and 256 have no common factor, so the sequence runs through all 256 byte values before it
    // repeats. The total of 70000 bytes is more than a 16-bit length can express, so the body
    // cannot pass as one piece counted that way.
    for (int i = 0; i < 70000; i++)
        body += static_cast<char>(i * 7 % 256);  // NUL and high bytes included
    struct Case {
        const char *method;
        bool with_body;
    } cases[] = {
        {"GET", false}, {"POST", true}, {"PUT", true}, {"DELETE", false}, {"OPTIONS", false}};
    Http client;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        Request rq;
        rq.method = c.method;
        rq.url = url("/echo?a=1&b=%20x&c=%C3%A9");
        rq.headers = {"X-Custom: Some  Value", "Cookie: k=v; JSESSIONID=abc",
                      "Accept-Language: de"};
        if (c.with_body) {
            rq.body = body;
            rq.has_body = true;
            rq.headers.push_back("Content-Type: application/octet-stream");
        }
        Reply r = client.run(rq);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(echo_field(r.body, "backend"), "node1");
        EXPECT_EQ(echo_field(r.body, "method"), c.method);
        EXPECT_EQ(echo_field(r.body, "uri"), "/echo");
        // The query string must arrive exactly as sent, escapes included, whereas the path is
        // decoded and encoded again. Header names arrive in lower case, but their values keep case
        // and inner spacing, such as the two spaces in "Some  Value".
        EXPECT_EQ(echo_field(r.body, "query"), "a=1&b=%20x&c=%C3%A9");
        EXPECT_EQ(echo_field(r.body, "remote"), "127.0.0.1");
        EXPECT_NE(r.body.find("\nheader: x-custom: Some  Value\n"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("\nheader: cookie: k=v; JSESSIONID=abc\n"), std::string::npos);
        EXPECT_NE(r.body.find("\nheader: accept-language: de\n"), std::string::npos);
        EXPECT_EQ(echo_field(r.body, "body-length"), std::to_string(c.with_body ? body.size() : 0));
        if (c.with_body) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 binary bytes
            // twice.
            EXPECT_TRUE(echo_body(r.body) == body);
            EXPECT_NE(r.body.find("\nheader: content-length: 70000\n"), std::string::npos);
        }
    }
}

// The scriptable peer records the forward request field by field.
TEST_F(ProxyTest, ForwardRequestCarriesUriQueryAddressAndHeaders) {
    // Mixes escapes that must survive (%20, %C3%A9) with ones that the canonical form drops (%7E
    // becomes "~", %2B becomes "+"), and adds a path parameter that must stay attached.
    const std::string target = "/peer/a%20b/%7Euser/x%2By/%C3%A9;p=1";
    // The peer keeps its records for the whole suite, so the count before the request is the index
    // of the record this request will make. With 5 recorded so far, wait for 6 and read entry 5.
    size_t before = peer_->request_count();
    Http client;
    Request rq;
    rq.url = url(target + "?q=%20&r=a+b");
    rq.headers = {"X-Trace: t-1", "User-Agent: e2e-agent/1", "X-Dup: one", "X-Dup: two"};
    Reply r = client.run(rq);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(peer_->wait_for_requests(before + 1));
    const auto fr = peer_->requests()[before].request;
    EXPECT_EQ(fr.method, "GET");
    // canonical() relies on qv_canonenc, so an error in that function could show up on both sides
    // of this comparison. The literal on the next line is the independent check.
    EXPECT_EQ(fr.request_uri.value_or("(null)"), canonical(target));
    EXPECT_EQ(fr.request_uri.value_or(""), "/peer/a%20b/~user/x+y/%C3%A9;p=1");
    EXPECT_EQ(fr.query_string.value_or("(null)"), "q=%20&r=a+b");
    EXPECT_EQ(fr.remote_addr.value_or("(null)"), "127.0.0.1");
    EXPECT_EQ(fr.protocol.value_or("(null)"), "HTTP/1.1");
    EXPECT_EQ(fr.server_port, ns_->port());
    EXPECT_EQ(fr.header("x-trace").value_or("(absent)"), "t-1");
    EXPECT_EQ(fr.header("user-agent").value_or("(absent)"), "e2e-agent/1");
    EXPECT_EQ(fr.header("content-length").value_or("(absent)"), "0");
    // A repeated header arrives with every value, in the client's order.
    std::vector<std::string> dups;
    // The name is optional in the recorded header, so it is tested before it is dereferenced.
    for (const auto &h : fr.headers)
        if (h.name && *h.name == "x-dup")
            dups.push_back(h.value.value_or(""));
    EXPECT_EQ(dups, (std::vector<std::string>{"one", "two"}));
}

// Whatever the back-end puts into its reply head and body reaches the client as it was.
TEST_F(ProxyTest, ClientReceivesTheBackendsHeadersAndBytes) {
    std::string body;
    // Each byte value once, NUL included. The body is sent twice, which gives the 512 bytes
    // announced in Content-Length.
    for (int i = 0; i < 256; i++)
        body += static_cast<char>(i);
    const tarnel::peer::HeaderList headers = {
        {"Content-Type", "application/x-test; q=1"},
        {"Set-Cookie", "a=1; Path=/"},
        {"Set-Cookie", "b=2; Path=/x; HttpOnly"},
        {"X-Mixed-Case", "Value, with comma"},
        {"Cache-Control", "no-store"},
        {"Content-Length", "512"},
    };
    // Coded and plain header names, and the body in two pieces.
    for (bool coded : {true, false}) {
        SCOPED_TRACE(coded ? "coded names" : "plain names");
        // 299 is not a registered status and the reason is made up, so the status line the client
        // sees can only have come from the back-end's reply.
        peer_->add_reply(Script{Action::headers(299, std::string("Custom Reason"), headers, coded),
                                Action::chunk(body), Action::chunk(body), Action::end(true)});
        Http client;
        Reply r = client.get(url("/peer/headers"));
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status_line, "HTTP/1.1 299 Custom Reason");
        EXPECT_TRUE(r.body == body + body);
        // Compared by name; headers of one name keep their order.
        auto by_name = [](std::vector<std::pair<std::string, std::string>> v) {
            for (auto &h : v)
                for (char &ch : h.first)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The sort has to be stable: the two Set-Cookie entries compare equal by name, and
            // their order is part of what is checked. Lower-casing first makes the comparison
            // independent of how the names are spelled in either form.
            std::stable_sort(v.begin(), v.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            return v;
        };
        std::vector<std::pair<std::string, std::string>> got;
        // Date and Server are not among the scripted headers, so they are taken out before
        // comparing. Any other header added, lost or changed on the way makes the lists differ.
        for (const auto &h : r.headers)
            if (strcasecmp(h.first.c_str(), "Date") != 0 &&
                strcasecmp(h.first.c_str(), "Server") != 0)
                got.emplace_back(h);
        EXPECT_EQ(by_name(got), by_name(headers));
    }
}

// Replies without a body, or without a length, are framed so that the connection stays
// in step: the next request on it gets its own reply.
TEST_F(ProxyTest, ReplyFramingKeepsTheConnectionInStep) {
    using tarnel::peer::HeaderList;
    struct Case {
        const char *name;
        const char *method;
        int status;
        HeaderList headers;
        std::string body_sent;      // by the back-end
        std::string body_expected;  // at the client
    } cases[] = {
        {"HEAD with a body from the back-end", "HEAD", 200, {{"Content-Length", "3"}}, "abc", ""},
        {"204 without length", "GET", 204, {}, "", ""},
        {"304 without length", "GET", 304, {{"ETag", "\"v1\""}}, "", ""},
        {"200 without length", "GET", 200, {{"Content-Type", "text/plain"}}, "xyz", "xyz"},
    };
    Http client;
    // Opens the connection before the loop, so that every later reply, including the one of the
    // first case, can be required to have made no new connection.
    ASSERT_EQ(client.get(url("/echo")).status, 200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script script{Action::headers(c.status,
                                      std::string(c.status == 200   ? "OK"
                                                  : c.status == 204 ? "No Content"
                                                                    : "Not Modified"),
                                      c.headers)};
        if (!c.body_sent.empty())
            script.push_back(Action::chunk(c.body_sent));
        script.push_back(Action::end(true));
        peer_->add_reply(script);
        Request rq;
        rq.method = c.method;
        rq.url = url("/peer/framing");
        Reply r = client.run(rq);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body_expected);
        EXPECT_EQ(r.connects, 0);
        // If the scripted reply had left bytes behind or promised a body that never came, this
        // request would read the wrong data or stall. Its distinct query proves that the reply
        // belongs to it.
        Reply next = client.get(url("/echo?after"));
        ASSERT_EQ(next.code, CURLE_OK);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.connects, 0);
        EXPECT_EQ(echo_field(next.body, "query"), "after");
    }

    // An HTTP/1.0 client gets a reply without length delimited by the close.
    peer_->add_reply(
        Script{Action::headers(200, std::string("OK"), {{"Content-Type", "text/plain"}}),
               Action::chunk("old client"), Action::end(true)});
    RawConn conn(ns_->port());
    ASSERT_TRUE(conn.send("GET /peer/old HTTP/1.0\r\n\r\n"));
    std::string got;
    // Reading to the close is the point here: with neither a length nor chunks, the close is the
    // only sign an HTTP/1.0 client has that the body is complete.
    ASSERT_TRUE(conn.read_to_close(&got));
    // rfind() with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The same idiom is used in the other tests that read raw replies.
    EXPECT_EQ(got.rfind("HTTP/1.", 0), 0u) << got;
    EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "old client");
}

TEST_F(ProxyTest, ChunkedUploadArrivesWhole) {
    // The NUL near the start would cut the body short wherever it was handled as a C string. The
    // odd length leaves a partial last piece for both sizes: 300 pieces of 1000 and 1 byte, or 4
    // of 65536 and 37857 bytes.
    std::string body = pattern(300001);
    body[5] = '\0';
    Http client;
    for (size_t piece : {size_t{1000}, size_t{65536}}) {
        Request rq;
        rq.url = url("/echo");
        rq.body = body;
        rq.chunked = true;
        rq.upload_piece = piece;
        Reply r = client.run(rq);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(echo_field(r.body, "method"), "POST");
        EXPECT_EQ(echo_field(r.body, "body-length"), std::to_string(body.size()));
        EXPECT_TRUE(echo_body(r.body) == body);
    }
}

TEST_F(ProxyTest, MultiMegabyteDownload) {
    // The extra 7 bytes make the length odd, so it is no multiple of a power-of-two buffer size
    // and the transfer must end in a partly filled one.
    const size_t n = 12 * 1000 * 1000 + 7;
    Http client;
    Reply r = client.get(url("/bytes?n=" + std::to_string(n)));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(n));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    ASSERT_EQ(r.body.size(), n);
    EXPECT_TRUE(r.body == pattern(n));
    // And through node2, chosen by the path filter, on the same client connection.
    Reply r2 = client.get(url("/bytes;to=node2?n=3000000"));
    ASSERT_EQ(r2.code, CURLE_OK);
    EXPECT_EQ(r2.connects, 0);
    EXPECT_TRUE(r2.body == pattern(3000000));
}

TEST_F(ProxyTest, KeepAliveOverManyRequests) {
    Http client;
    long port = 0;
    // Cycles through GET, a request with a body, and HEAD, so each kind follows another on the
    // same connection 100 times or nearly so. The running number in the query and the body shows
    // up a reply that belongs to a different request.
    for (int i = 0; i < 300; i++) {
        Request rq;
        rq.url = url("/echo?i=" + std::to_string(i));
        if (i % 3 == 1) {
            rq.body = "body " + std::to_string(i);
            rq.has_body = true;
        } else if (i % 3 == 2) {
            rq.method = "HEAD";
        }
        Reply r = client.run(rq);
        ASSERT_EQ(r.code, CURLE_OK) << i;
        ASSERT_EQ(r.status, 200) << i;
        // Only the first request may connect. Its local port is the reference for the others, a
        // second sign beside the connect count that the connection was never replaced.
        if (i == 0) {
            port = r.local_port;
        } else {
            ASSERT_EQ(r.connects, 0) << "a new connection for request " << i;
            ASSERT_EQ(r.local_port, port);
        }
        if (rq.method != "HEAD") {
            ASSERT_EQ(echo_field(r.body, "query"), "i=" + std::to_string(i));
            // For a GET rq.body is empty, so the echo must hold the blank line with nothing after
            // it; a missing separator would give "(absent)" and fail.
            ASSERT_EQ(echo_body(r.body), rq.body);
        }
    }
}

// Requests sent back to back before any answer: each reply comes whole and in order.
TEST_F(ProxyTest, PipelinedRequests) {
    RawConn conn(ns_->port());
    ASSERT_TRUE(conn.ok());
    // All four requests leave in one send. Only the last asks for the connection to be closed,
    // which is what lets read_to_close() finish.
    ASSERT_TRUE(
        conn.send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                  "POST /echo?n=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                  "GET /bytes?n=100000 HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /echo?n=4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(conn.read_to_close(&got));
    std::vector<std::string> bodies;
    // Walks the replies one after another: find the end of the head, read the length from it, take
    // that many bytes, and go on right behind them. Stray bytes between replies would land at the
    // start of the next head and fail the status check.
    for (size_t p = 0; p < got.size();) {
        size_t head_end = got.find("\r\n\r\n", p);
        ASSERT_NE(head_end, std::string::npos) << got.substr(p);
        std::string head = got.substr(p, head_end - p);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
        size_t cl = head.find("Content-Length: ");
        ASSERT_NE(cl, std::string::npos) << head;
        // 16 is the length of "Content-Length: ". The bound is asserted next because substr()
        // would quietly shorten a body that came incomplete.
        size_t n = std::stoul(head.substr(cl + 16));
        ASSERT_LE(head_end + 4 + n, got.size());
        bodies.push_back(got.substr(head_end + 4, n));
        p = head_end + 4 + n;
    }
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(echo_field(bodies[0], "query"), "n=1");
    EXPECT_EQ(echo_field(bodies[1], "query"), "n=2");
    EXPECT_EQ(echo_body(bodies[1]), "hello");
    EXPECT_TRUE(bodies[2] == pattern(100000));
    EXPECT_EQ(echo_field(bodies[3], "query"), "n=4");
}

TEST_F(ProxyTest, ConcurrentClients) {
    constexpr int kClients = 12, kRequests = 25;
    std::atomic<int> failures{0};
    std::mutex mu;
    std::string report;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++) {
        // c is captured by value because the loop variable changes while the thread runs; the
        // shared results are captured by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([c, &failures, &mu, &report] {
            Http client;
            for (int i = 0; i < kRequests; i++) {
                const std::string tag = std::to_string(c) + "-" + std::to_string(i);
                Request rq;
                bool bytes = (c + i) % 4 == 0;
                // 1000 and 8191 share no factor, so in these ranges no two requests ask for the
                // same size and a mixed-up reply shows. Client 1 at i = 3 gets (1 + 3) % 4 == 0, a
                // download of 2000 + 24573 = 26573 bytes, from node2 because 1 is odd.
                size_t n = 1000 * static_cast<size_t>(c + 1) + static_cast<size_t>(i) * 8191;
                if (bytes) {
                    rq.url = url((c % 2 ? "/bytes;to=node2?n=" : "/bytes?n=") + std::to_string(n));
                } else {
                    rq.url = url(c % 2 ? "/echo;to=node2" : "/echo");
                    rq.headers = {"X-Tag: " + tag};
                    rq.body = "payload " + tag;
                    rq.has_body = true;
                }
                Reply r = client.run(rq);
                bool ok = r.code == CURLE_OK && r.status == 200;
                if (ok && bytes)
                    ok = r.body == pattern(n);
                if (ok && !bytes) {
                    ok = r.body.find("\nheader: x-tag: " + tag + "\n") != std::string::npos &&
                         echo_body(r.body) == rq.body &&
                         echo_field(r.body, "backend") == (c % 2 ? "node2" : "node1");
                }
                if (!ok) {
                    // The counter is atomic, while the text needs the mutex. Threads only collect
                    // failures here; the check is made once, after all of them are joined, when
                    // `report` can be read without the lock.
                    failures++;
                    std::lock_guard<std::mutex> g(mu);
                    report += rq.url + ": curl " + std::to_string(r.code) + " status " +
                              std::to_string(r.status) + " body " + std::to_string(r.body.size()) +
                              " bytes\n" + r.body.substr(0, 300) + "\n";
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0) << report;
}

// A reply that breaks after its headers reached the client must look broken to it: the
// connection closes before the announced length or the last chunk, and nothing follows.
TEST_F(ProxyTest, ReplyFailingAfterItsHeadersClosesTheConnection) {
    // 4000 is fa0 in hexadecimal, the chunk size line expected below. It is also less than the
    // announced 10000, so the reply is short in both cases.
    const std::string part(4000, 'p');
    struct Case {
        const char *name;
        tarnel::peer::HeaderList headers;
        bool chunked;
    } cases[] = {
        {"announced length", {{"Content-Type", "text/plain"}, {"Content-Length", "10000"}}, false},
        {"chunked", {{"Content-Type", "text/plain"}}, true},
    };
    // Other tests cause this line too, so only the increase counts.
    int failed_before = count_of(ns_->log(), "service() failed with http error");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_->add_reply(Script{Action::headers(200, std::string("OK"), c.headers),
                                Action::chunk(part), Action::close()});
        // A raw connection comes first, because it shows the exact bytes and the close itself,
        // which libcurl would hide behind an error code.
        RawConn conn(ns_->port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send("GET /peer/broken HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got;
        ASSERT_TRUE(conn.read_to_close(&got)) << "the connection stayed open:\n" << got;
        size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        std::string head = got.substr(0, head_end + 4), body = got.substr(head_end + 4);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_EQ(head.find("Connection: keep-alive"), std::string::npos) << head;
        EXPECT_EQ(body.find("<html"), std::string::npos) << "an error page was appended";
        if (c.chunked) {
            EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
            EXPECT_EQ(body, "fa0\r\n" + part + "\r\n") << "no last chunk may follow";
        } else {
            EXPECT_NE(head.find("Content-Length: 10000"), std::string::npos) << head;
            EXPECT_EQ(body, part);
        }

        // libcurl, like any client, tells that the reply is incomplete.
        peer_->add_reply(Script{Action::headers(200, std::string("OK"), c.headers),
                                Action::chunk(part), Action::close()});
        Http client;
        Reply r = client.get(url("/peer/broken"));
        EXPECT_NE(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, part);
        // The next request goes out on a new connection and is served normally.
        Reply next = client.get(url("/echo"));
        EXPECT_EQ(next.code, CURLE_OK);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.connects, 1);
        EXPECT_EQ(echo_field(next.body, "backend"), "node1");
    }
    // Two cases with two requests each, one raw and one through libcurl, make the 4 lines expected
    // here and the 4 added to the earlier count below.
    EXPECT_TRUE(
        logged("(peer) Skelda is down or network problems. Part of the response has "
               "already been sent to the client",
               4));
    EXPECT_TRUE(logged("service() failed with http error", failed_before + 4));
}

// The same when the back-end process dies in the middle of a large reply.
TEST_F(ProxyTest, BackendKilledMidReply) {
    // Large enough that the back-end cannot have handed over the whole reply by the time the
    // client has seen its first million bytes.
    const size_t n = 400 * 1000 * 1000;
    DemoBackend *victim = backends_["node3"];
    Http client;
    Request rq;
    rq.url = url("/bytes;to=node3?n=" + std::to_string(n));
    bool killed = false;
    // Called as the body comes in, with what has been received so far. The flag makes the kill
    // happen once, and returning true lets the transfer go on until it breaks by itself.
    rq.on_body = [&](const std::string &received) {
        if (!killed && received.size() > 1000000) {
            killed = true;
            victim->stop(SIGKILL);
        }
        return true;
    };
    Reply r = client.run(rq);
    // Without the kill the checks that follow would say nothing about a broken reply, so the test
    // stops here.
    ASSERT_TRUE(killed);
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(n));
    EXPECT_LT(r.body.size(), n);
    EXPECT_TRUE(r.body == pattern(r.body.size())) << "the bytes that came are the back-end's";

    Reply next = client.get(url("/"));
    EXPECT_EQ(next.code, CURLE_OK);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.connects, 1);
    EXPECT_NE(next.body.find("tarnel demo back-end node1"), std::string::npos);

    // node3 is gone now: its requests fail before any reply, with the engine's status.
    Reply down = client.get(url("/;to=node3"));
    EXPECT_EQ(down.code, CURLE_OK);
    EXPECT_EQ(down.status, 503);
}

TEST_F(ProxyTest, PathFilterThatDoesNotMatchPassesOn) {
    Http client;
    struct Case {
        const char *target;
        const char *backend;
    } cases[] = {{"/echo", "node1"}, {"/echo;to=node2", "node2"}, {"/echo;to=node3x", "node1"}};
    // "/echo;to=node3x" carries the node3 suffix but does not end there, so it must fall through
    // to the last Service line and reach node1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = client.get(url(c.target));
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(echo_field(r.body, "backend"), c.backend);
    }
}

TEST_F(ProxyTest, UnknownWorkerName) {
    Http client;
    Reply r = client.get(url("/missing/page"));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(logged("could not find a worker for name nosuch"));
    // Served by the host's error page, and the connection goes on.
    Reply next = client.get(url("/echo"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.connects, 0);
}

TEST_F(ProxyTest, BackendThatIsDown) {
    const std::string name =
        "(down) connecting to backend failed. Skelda is probably not started "
        "or is listening on the wrong port (errno=111)";
    // The worker name in brackets keeps this count apart from the failover balancer's "(mdown)"
    // lines, although both use the same port. On Linux errno 111 is ECONNREFUSED.
    int before = count_of(ns_->log(), name);
    Http client;
    Reply r = client.get(url("/down/page"));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(logged(name, before + 1));
    EXPECT_TRUE(logged("(down) connecting to skelda failed."));
    EXPECT_TRUE(logged("service() failed with http error 503"));
    Reply next = client.get(url("/echo"));
    EXPECT_EQ(next.status, 200);
}

// Failures before any reply reached the client are retried; when every attempt fails,
// the client gets the status the engine chose for the failure.
TEST_F(ProxyTest, FailuresBeforeTheReplyAreRetried) {
    Http client;
    // One script per attempt: the first connection closes without a reply, and the second attempt
    // takes the next script. The client sees only the 200.
    peer_->add_reply(Script{Action::close()});
    peer_->add_reply(tarnel::peer::simple_reply(200, "second attempt"));
    Reply r = client.get(url("/retrying/page"));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "second attempt");

    const std::string timeout_line = "(retrying) Timeout with waiting reply from skelda.";
    int before = count_of(ns_->log(), timeout_line);
    // The peer never answers, and closes when the engine gives the connection up.
    peer_->add_reply(Script{Action::hold()});
    peer_->add_reply(Script{Action::hold()});
    r = client.get(url("/retrying/page"));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 504);
    EXPECT_TRUE(logged(timeout_line, before + 2));
    EXPECT_TRUE(logged("service() failed with http error 504"));
}

TEST_F(ProxyTest, ClientGoingAwayMidReply) {
    const std::string line = "service() failed because client aborted connection";
    int before = count_of(ns_->log(), line);
    {
        RawConn conn(ns_->port());
        ASSERT_TRUE(conn.ok());
        // Large enough to outlast the socket buffers, small enough that the back-end
        // connection, drained before it is closed, is quiet again soon.
        ASSERT_TRUE(conn.send("GET /bytes?n=64000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got;
        conn.read_to_close(&got, 10000, 2000000);
        // The reset must come while the reply is well under way. With 2 of 64 million bytes read,
        // the server still has most of it to write and meets the broken connection.
        ASSERT_GE(got.size(), 2000000u);
        conn.reset();
    }
    EXPECT_TRUE(logged(line, before + 1));
    EXPECT_TRUE(
        logged("(node1) sending request to skelda failed (unrecoverable), because of "
               "client write error"));
    // The reply had begun with status 200, and 200 it stays (logged once the drain is over).
    EXPECT_TRUE(eventually(
        [] {
            return read_file(ns_->path("access.log"))
                       .find("\"GET /bytes?n=64000000 HTTP/1.1\" 200 ") != std::string::npos;
        },
        kDrainBoundMs))
        << read_file(ns_->path("access.log"));
    Http client;
    Reply next = client.get(url("/echo"));
    EXPECT_EQ(next.code, CURLE_OK);
    EXPECT_EQ(next.status, 200) << log_tail();
}

// A balancer over two demo back-ends: requests spread over both, a session sticks to the
// back-end that made it, and a member that is down leaves the work to the other.
TEST_F(ProxyTest, BalancerSmoke) {
    Http client;
    std::set<std::string> seen;
    // These requests carry no session, so the balancer is free to choose. Only the set of
    // back-ends seen is checked, not how evenly the work was shared.
    for (int i = 0; i < 10; i++) {
        Reply r = client.get(url("/echo;to=bal"));
        ASSERT_EQ(r.status, 200);
        seen.insert(echo_field(r.body, "backend"));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"node1", "node2"}));

    Reply first = client.get(url("/session;to=bal"));
    ASSERT_EQ(first.status, 200);
    std::string cookie = first.header("Set-Cookie");
    std::string owner = echo_field(first.body, "backend");
    ASSERT_NE(cookie.find("JSESSIONID="), std::string::npos);
    // A Cookie header takes only the name and value, so the attributes after the first ';' are cut
    // off. Without a ';' the whole string is kept.
    cookie = cookie.substr(0, cookie.find(';'));
    // Starts at 2 because the request that created the session was the first visit. The count goes
    // up by one each time only if every request reaches the back-end that holds the session.
    for (int visit = 2; visit <= 6; visit++) {
        Request rq;
        rq.url = url("/session;to=bal");
        rq.headers = {"Cookie: " + cookie};
        Reply r = client.run(rq);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(echo_field(r.body, "backend"), owner);
        EXPECT_EQ(echo_field(r.body, "visits"), std::to_string(visit));
    }

    // Each request must succeed although mdown refuses connections, so the client never sees the
    // failed member. The log line checked afterwards proves that it was really tried.
    for (int i = 0; i < 4; i++) {
        Reply r = client.get(url("/echo;to=failover"));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(echo_field(r.body, "backend"), "node2");
    }
    EXPECT_TRUE(logged("(mdown) connecting to backend failed."));
}

}  // namespace
}  // namespace e2e
