// The orx12 worker against the orx12 peer: the request stream byte for byte, the raw
// request body, the text reply with its Status header, malformed replies, long lines,
// client failures and the factory row.

#include "orx12/qv_orx12_worker.h"

#include "core/qv_registry.h"
#include "core/qv_worker.h"
#include "testing/orx12_peer.h"
#include "tests/support/orx_engine_fixture.h"

using namespace orxtest;
using tarnel::peer::orx12_put_string;
using tarnel::peer::orx12_reply;
using tarnel::peer::orx12_reply_text;
using tarnel::peer::Orx12Peer;
using tarnel::peer::Orx12Script;
using tarnel::peer::Orx12Step;

namespace {

// Runs orx12 workers, created through the registry from a property map, between a fake client and
// a scripted peer on the loopback address. A test that needs a particular reply queues it first,
// then calls serve, which takes an endpoint, runs the request and gives the endpoint back. It then
// compares what the client received, what the peer recorded, the returned code and the log. The
// fixture keeps the workers and maps it makes until the test ends. Long bodies repeat the
// alphabet, so missing or shifted bytes show up in a comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

class Orx12WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.ok());
        worker_ = make_worker(peer_.port());
        ASSERT_NE(worker_, nullptr);
    }
    void TearDown() override {
        // Workers go first and maps second: the setting values live in the maps' pools, so a
        // worker that still points at one must be gone before its map is freed.
        for (qv_worker_t *&w : workers_)
            if (w)
                w->destroy(&w, log_.get());
        for (qv_map_t *&m : maps_)
            qv_map_free(&m);
        peer_.stop();
    }

    // Builds a worker from settings named "worker.<name>.<key>", for example "worker.down.port".
    // Returns null if creation fails, so callers check the result before using it. The fixture
    // keeps ownership of the worker and of its map.
    qv_worker_t *make_worker(int port, const char *name = "legacy", const Props &extra = {}) {
        qv_map_t *m = nullptr;
        EXPECT_TRUE(qv_map_alloc(&m));
        maps_.push_back(m);
        Props all = {{"type", "orx12"}, {"host", "127.0.0.1"}, {"port", std::to_string(port)}};
        // insert keeps entries that are already present, so `extra` can add settings but cannot
        // replace type, host or port.
        all.insert(extra.begin(), extra.end());
        for (auto &kv : all) {
            std::string key = std::string("worker.") + name + "." + kv.first;
            // The value is copied into the map's own pool because the local string is gone when
            // this function returns.
            qv_map_add(m, key.c_str(), qv_pool_strdup(&m->pool, kv.second.c_str()));
        }
        qv_worker_t *w = nullptr;
        EXPECT_TRUE(wc_create_worker(name, 0, m, &w, &env_, log_.get())) << log_.text();
        if (w)
            workers_.push_back(w);
        return w;
    }

    // One request; `adjust` may change the service record after the client filled it.
    template <class Adjust>
    int serve(FakeClient *c, int *status, Adjust adjust, qv_worker_t *w = nullptr) {
        w = w ? w : worker_;
        qv_ws_service_t s;
        c->fill(&s);
        // Runs after fill, so that what the test sets here wins over what the client put in the
        // record.
        adjust(&s);
        qv_endpoint_t *e = nullptr;
        if (!w->get_endpoint(w, &e, log_.get()))
            return -100;
        *status = 0;
        int rc = e->service(e, &s, log_.get(), status);
        // The endpoint is given back after a failed request too, and done must clear the caller's
        // pointer.
        EXPECT_TRUE(e->done(&e, log_.get()));
        EXPECT_EQ(e, nullptr);
        c->close();
        return rc;
    }
    int serve(FakeClient *c, int *status) {
        return serve(c, status, [](qv_ws_service_t *) {});
    }

    // The peer's next reply: `text` sent at once.
    void add_reply_text(const std::string &text) {
        Orx12Script script;
        script.steps.push_back({text, 0});
        peer_.add_reply(script);
    }

    CapturingLogger log_;
    Orx12Peer peer_;
    qv_worker_env_t env_{};
    qv_worker_t *worker_ = nullptr;
    std::vector<qv_worker_t *> workers_;
    std::vector<qv_map_t *> maps_;
};

TEST_F(Orx12WorkerTest, GetIsSentAsTheMarkedStringSequence) {
    FakeClient c;
    c.uri = "/legacy/page";
    c.headers = {{"Accept", "text/html"}};
    int status = 0;
    ASSERT_EQ(serve(&c, &status,
                    [](qv_ws_service_t *s) {
                        s->query_string = "";  // empty goes out as missing
                        s->route = "node1";
                        s->server_software = "nshost";
                    }),
              QV_TRUE)
        << log_.text();
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(peer_.wait_for_requests(1));
    auto rq = peer_.requests()[0];

    using T = tarnel::peer::Orx12Text;
    const T none;
    // The strings carry no names, so position alone gives them meaning and a missing value still
    // takes up its place. The method appears twice, as the first and the fourteenth string;
    // "nshost" and "node1" are the twenty-second and twenty-third.
    const std::vector<T> strings = {"GET",
                                    none,
                                    none,
                                    "www.example.org",
                                    none,
                                    none,
                                    none,
                                    none,
                                    "127.0.0.1",
                                    "localhost",
                                    none,
                                    none,
                                    "8080",
                                    "GET",
                                    "/legacy/page",
                                    none,
                                    none,
                                    "www.example.org",
                                    "8080",
                                    "HTTP/1.1",
                                    none,
                                    "nshost",
                                    "node1",
                                    none,
                                    none};
    ASSERT_EQ(strings.size(), 25u);
    // The expected stream is built by hand: mark 1, the 25 strings, mark 3 with the one header's
    // name and value, then mark 4 as the end. Comparing it with the raw bytes also catches
    // anything extra in between.
    std::string want(1, '\x01');
    for (const auto &t : strings)
        orx12_put_string(&want, t);
    want.push_back('\x03');
    orx12_put_string(&want, std::string("Accept"));
    orx12_put_string(&want, std::string("text/html"));
    want.push_back('\x04');
    EXPECT_EQ(rq.raw, want);
    EXPECT_EQ(rq.strings, strings);
    EXPECT_TRUE(rq.body.empty());
    EXPECT_TRUE(rq.attributes.empty());
}

TEST_F(Orx12WorkerTest, ReplyStatusReasonHeadersAndBodyReachTheClient) {
    const std::string body = pattern(100000);
    peer_.add_reply(
        orx12_reply(404, "Not Found", {{"Content-Type", "text/plain"}, {"X-A", "1"}}, body));
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(&c, &status), QV_TRUE) << log_.text();
    // Two different results: this one is the worker's report on handling the request, which
    // succeeded, while the back-end's own 404 reaches the client through the response it starts.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(c.status, 404);
    // The reason is the word after the code.
    EXPECT_EQ(c.reason, "Not");
    std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "text/plain"},
                                                             {"X-A", "1"}};
    EXPECT_EQ(c.reply_headers, want);
    EXPECT_EQ(c.reply_body, body);
}

TEST_F(Orx12WorkerTest, ReplyLinesEndedByCrLfLoseBothCharactersAndArraysGrow) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (int i = 0; i < 12; i++)
        headers.emplace_back("X-H" + std::to_string(i), "v" + std::to_string(i) + " tail");
    // Sent in small pieces, so that lines are split between receives.
    std::string text = orx12_reply_text(201, "Created", headers, "body\r\nline", "\r\n");
    Orx12Script script;
    for (size_t i = 0; i < text.size(); i += 7)
        script.steps.push_back(Orx12Step{text.substr(i, 7), i % 70 == 0 ? 1 : 0});
    peer_.add_reply(script);
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(&c, &status), QV_TRUE) << log_.text();
    EXPECT_EQ(c.status, 201);
    EXPECT_EQ(c.reason, "Created");
    EXPECT_EQ(c.reply_headers, headers);
    EXPECT_EQ(c.reply_body, "body\r\nline");  // the body is passed on as it stands
}

TEST_F(Orx12WorkerTest, PostBodyAndAttributesReachThePeerWhole) {
    const std::string body = pattern(70000);
    peer_.add_reply(orx12_reply(200, "OK", {}, "done"));
    FakeClient c;
    c.method = "POST";
    c.body = body;
    // The client hands out at most 1500 bytes per read, so the 70000 bytes take at least 47 reads
    // and the worker has to loop until it has them all.
    c.read_piece = 1500;
    // The record takes pointers to writable characters, hence arrays and not literals. The empty
    // value of "SSL" is expected at the peer as a missing string.
    char n1[] = "TARNEL_LB", v1[] = "lb1", n2[] = "SSL", v2[] = "";
    char *names[] = {n1, n2};
    char *values[] = {v1, v2};
    int status = 0;
    ASSERT_EQ(serve(&c, &status,
                    [&](qv_ws_service_t *s) {
                        s->attribute_names = names;
                        s->attribute_values = values;
                        s->attribute_count = 2;
                    }),
              QV_TRUE)
        << log_.text();
    EXPECT_EQ(c.reply_body, "done");
    auto rq = peer_.requests().at(0);
    EXPECT_TRUE(rq.body_complete);
    EXPECT_EQ(rq.body, body);
    ASSERT_EQ(rq.attributes.size(), 2u);
    EXPECT_EQ(rq.attributes[0].first, "TARNEL_LB");
    EXPECT_EQ(rq.attributes[0].second, "lb1");
    EXPECT_EQ(rq.attributes[1].second, std::nullopt);
    EXPECT_EQ(rq.header("Content-Length"), std::to_string(body.size()));
    // Attributes (mark 5) come before the headers (mark 3).
    EXPECT_LT(rq.raw.find("TARNEL_LB"), rq.raw.find("Content-Length"));
}

TEST_F(Orx12WorkerTest, ShortClientBodyFailsWithTheShortReadMessage) {
    FakeClient c;
    c.method = "POST";
    c.body = "abc";
    c.chunked = true;  // the header below announces more than the client has
    c.headers = {{"Content-Length", "10"}};
    int status = 0;
    EXPECT_EQ(serve(&c, &status,
                    [](qv_ws_service_t *s) {
                        // Announces 10 bytes and turns the chunked flag off again, so the worker
                        // reads a body of fixed length and runs out after 3.
                        s->content_length = 10;
                        s->body_chunked = 0;
                    }),
              QV_FALSE);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(c.start_calls, 0);
    EXPECT_TRUE(
        log_.contains("In orxv12_handle_request, Error: short read. content length is 10, read 3"))
        << log_.text();
    // The peer records requests on its own side, so wait before indexing into them. The three
    // bytes read before the shortfall was noticed have already been sent, which is why the peer
    // holds a partial body.
    ASSERT_TRUE(peer_.wait_for_requests(1));
    EXPECT_EQ(peer_.requests()[0].body, "abc");
    EXPECT_FALSE(peer_.requests()[0].body_complete);
}

TEST_F(Orx12WorkerTest, MalformedRepliesFailBeforeTheResponseStarts) {
    // The replies fail at different steps of the header parse: a status outside the accepted range
    // or not numeric, nothing left of a value or name after the blanks, no colon, or a connection
    // that ends too soon. All return the same code, so the log message is what tells the steps
    // apart.
    struct {
        const char *name;
        std::string reply;
        const char *message;
    } cases[] = {
        {"code too small", "Status: 42 x\n\n", "orxv12_handle_response, invalid status code"},
        {"code too large", "Status: 1000 Big\n\n", "orxv12_handle_response, invalid status code"},
        {"code not a number", "Status: OK\n\n", "orxv12_handle_response, invalid status code"},
        {"blank value", "X-A:   \t \n\n", "orxv12_handle_response, empty header value"},
        {"blank line", "  \t\n\n", "orxv12_handle_response, empty header name"},
        {"no colon", "Status 200\n\n", "orxv12_handle_response, no value supplied"},
        {"closed at once", "", "orxv12_handle_response, error reading header line"},
        // The partial last line is handed out; the missing end of headers then fails.
        {"closed in the headers", "Status: 200 OK\nX-A: 1",
         "orxv12_handle_response, error reading header line"},
    };
    for (const auto &tc : cases) {
        // The cases share one worker and one log; clearing it keeps a message from an earlier case
        // from satisfying this one.
        log_.clear();
        add_reply_text(tc.reply);
        FakeClient c;
        int status = 0;
        EXPECT_EQ(serve(&c, &status), QV_FALSE) << tc.name;
        EXPECT_EQ(c.start_calls, 0) << tc.name;
        // Nothing reached the client: the failure is not reported as a 200.
        EXPECT_EQ(status, 500) << tc.name;
        EXPECT_TRUE(log_.contains(tc.message)) << tc.name << "\n" << log_.text();
    }
}

TEST_F(Orx12WorkerTest, PartialLastHeaderLineIsStillRead) {
    // The last line has no line feed, yet it is parsed as a header when the connection ends. The
    // request still fails, because the blank line that closes the head never came.
    add_reply_text("Status: 200 OK\nX-Last: end");
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(&c, &status), QV_FALSE);
    EXPECT_TRUE(log_.contains("orxv12_handle_response, read X-Last=end")) << log_.text();
}

TEST_F(Orx12WorkerTest, HeaderLinesAgainstTheBufferSize) {
    // A line that fills the buffer with its line feed still fits; a longer one fails
    // cleanly instead of overrunning the buffer or waiting forever.
    const std::string fits = "X-Long: " + std::string(QV_SOCKBUF_SIZE - 9, 'x');
    ASSERT_EQ(fits.size() + 1, static_cast<size_t>(QV_SOCKBUF_SIZE));
    peer_.add_reply({{{"Status: 200 OK\n" + fits + "\n\nok", 0}}, true});
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(&c, &status), QV_TRUE) << log_.text();
    ASSERT_EQ(c.reply_headers.size(), 1u);
    EXPECT_EQ(c.reply_headers[0].second.size(), fits.size() - 8);
    EXPECT_EQ(c.reply_body, "ok");

    for (size_t extra : {1u, 5000u, 30000u}) {
        log_.clear();
        peer_.add_reply(
            {{{"Status: 200 OK\nX-Long: " + std::string(QV_SOCKBUF_SIZE + extra, 'y') + "\n\nok",
               0}},
             true});
        FakeClient d;
        EXPECT_EQ(serve(&d, &status), QV_FALSE) << extra;
        EXPECT_EQ(d.start_calls, 0);
        EXPECT_TRUE(log_.contains("orxv12_handle_response, error reading header line"));
    }
}

TEST_F(Orx12WorkerTest, StringTooLongForItsLengthPrefixIsNotSent) {
    FakeClient c;
    // The worker has to refuse the value, not shorten its length to fit: the client gets a 500 and
    // the peer records no request.
    c.headers = {{"X-Huge", std::string(70000, 'h')}};
    int status = 0;
    EXPECT_EQ(serve(&c, &status), QV_FALSE);
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(log_.contains("In orxv12_handle_request, failed to send headers"));
    EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(Orx12WorkerTest, ClientWriteFailureDrainsTheReplyAndIsAClientError) {
    peer_.add_reply(orx12_reply(200, "OK", {}, pattern(50000)));
    FakeClient c;
    c.fail_write = true;
    int status = 0;
    EXPECT_EQ(serve(&c, &status), QV_ERR_CLIENT);
    // The back-end did its part, so the status stays 200 and only the returned code puts the
    // failure on the client's side.
    EXPECT_EQ(status, 200);
    // The message appears once although the body is 50000 bytes long: after the first failed write
    // the rest is read and dropped, not written again.
    EXPECT_EQ(log_.count("orxv12_handle_response, error writing back to server"), 1);
}

TEST_F(Orx12WorkerTest, UnreachableBackEndFailsWith500) {
    int port = 0;
    {
        // This peer lives only inside the block. Its port was valid a moment ago and has no
        // listener afterwards, so the connection attempt fails at once without waiting for a
        // time-out.
        Orx12Peer gone;
        port = gone.port();
    }
    qv_worker_t *w = make_worker(port, "down");
    ASSERT_NE(w, nullptr);
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(
                  &c, &status, [](qv_ws_service_t *) {}, w),
              QV_FALSE);
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(log_.contains("In qv_endpoint_t::service, Error sd = -1"));
}

TEST_F(Orx12WorkerTest, EveryRequestOpensItsOwnConnection) {
    for (int i = 0; i < 3; i++) {
        peer_.add_reply(orx12_reply(200, "OK", {}, std::to_string(i)));
        FakeClient c;
        int status = 0;
        ASSERT_EQ(serve(&c, &status), QV_TRUE);
        EXPECT_EQ(c.reply_body, std::to_string(i));
    }
    // One connection for each of the three requests; a reused one would make the count smaller.
    EXPECT_EQ(peer_.connections_accepted(), 3);
}

// The factory row and its refusal of missing arguments are in the worker table's test.
TEST(Orx12WorkerFactory, TableRowDefaultsAndNullParameters) {
    CapturingLogger log;
    qv_worker_t *w = nullptr;
    EXPECT_EQ(orx12_worker_factory(&w, nullptr, log.get()), 0);
    EXPECT_TRUE(log.contains("In orx12_worker_factory, NULL parameters"));
    // On success the factory returns the worker's type number, not QV_TRUE; 0 means failure, as in
    // the call with a null name above.
    ASSERT_EQ(orx12_worker_factory(&w, "plain", log.get()), QV_ORX12_WORKER_TYPE);
    auto *p = static_cast<orx12_worker_t *>(w->private_data);
    EXPECT_EQ(p->connect_attempts, 1u);
    // This worker has no periodic upkeep, so code that walks over workers must check the pointer
    // before calling it.
    EXPECT_EQ(w->maintain, nullptr);
    // Without settings the contact is localhost:8007.
    qv_map_t *m = nullptr;
    ASSERT_TRUE(qv_map_alloc(&m));
    qv_worker_env_t env{};
    EXPECT_TRUE(w->validate(w, m, &env, log.get()));
    EXPECT_EQ(ntohs(p->address.sin_port), 8007);
    EXPECT_TRUE(
        log.contains("In qv_worker_t::validate for worker plain contact is localhost:8007"));
    // `p` points into the worker and must not be used after this call. The map is freed only
    // afterwards, in the same order as in the fixture.
    EXPECT_TRUE(w->destroy(&w, log.get()));
    EXPECT_EQ(w, nullptr);
    qv_map_free(&m);
}

// A back-end that stalls before, in or after the head: the wait ends at the deadline, 504
// before anything reached the client and 502 after.
TEST_F(Orx12WorkerTest, StalledBackEndEndsAtTheDeadline) {
    // The second case stops inside the status line, so the response cannot have begun. The third
    // sends a complete head and two body bytes; the client has already seen a 200 by then, and 502
    // is only what the worker reports.
    struct {
        const char *name;
        Props props;
        std::string before;
        int status;
        bool began;
    } cases[] = {
        {"no answer", {{"reply_timeout", "200"}}, "", 504, false},
        {"half a header line", {{"socket_timeout", "1"}}, "Status: 2", 504, false},
        {"head without body",
         {{"reply_timeout", "200"}},
         "Status: 200 OK\nX-A: 1\n\nab",
         502,
         true},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Orx12Peer peer;
        Orx12Script script;
        script.steps.push_back({tc.before, 0});
        // The delay is far longer than the deadlines under test. The connection stays open
        // meanwhile, so the wait can only end by its time limit and not by an end of stream.
        script.steps.push_back({"never", 60000});
        peer.add_reply(script);
        qv_worker_t *w =
            make_worker(peer.port(), ("stall" + std::to_string(n++)).c_str(), tc.props);
        ASSERT_NE(w, nullptr);
        FakeClient c;
        int status = 0;
        // The returned code is the same whether or not the response had begun; only the status,
        // 504 or 502, tells the two apart.
        EXPECT_EQ(serve(
                      &c, &status, [](qv_ws_service_t *) {}, w),
                  QV_ERR_REPLY_TIMEOUT);
        EXPECT_EQ(status, tc.status);
        EXPECT_EQ(c.start_calls > 0, tc.began);
        EXPECT_TRUE(log_.contains("time-out waiting for the reply")) << log_.text();
        peer.stop();
    }
}

// Reply heads that cannot be passed on are refused before the response starts.
TEST_F(Orx12WorkerTest, UnfitReplyHeadsAre502) {
    // These heads are well formed but carry values that cannot be passed on, so they give a
    // protocol error and 502, where a head that cannot be parsed gives QV_FALSE and 500. The long
    // number is 2^64 - 1, which would turn into -1 if it were forced into a signed 64-bit length.
    struct {
        const char *reply;
        const char *why;
    } cases[] = {
        {"Status: 100 Continue\n\n", "an interim status"},
        {"Status: 101 Switching\n\n", "an interim status"},
        {"Status: 200 OK\nContent-Length: -1\n\n", "a Content-Length that is not"},
        {"Status: 200 OK\nContent-Length: 18446744073709551615\n\n",
         "a Content-Length that is not"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.reply);
        log_.clear();
        add_reply_text(tc.reply);
        FakeClient c;
        int status = 0;
        EXPECT_EQ(serve(&c, &status), QV_ERR_PROTOCOL);
        EXPECT_EQ(status, 502);
        EXPECT_EQ(c.start_calls, 0);
        EXPECT_TRUE(log_.contains(tc.why)) << log_.text();
    }
}

// Header lines of the reply are logged at debug level without the values of credentials.
TEST_F(Orx12WorkerTest, DebugLinesMaskCredentials) {
    add_reply_text("Status: 200 OK\nSet-Cookie: id=QQQQQQQQ\nX-Shown: yes\n\nbody");
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(&c, &status), QV_TRUE);
    // Searches the whole log and not just the header's line, so the value is caught wherever it
    // might be written. A run of Q is used because it is unlikely to occur in other log text.
    EXPECT_EQ(log_.text().find("QQQQ"), std::string::npos);
    EXPECT_TRUE(log_.contains("orxv12_handle_response, read Set-Cookie: (masked)")) << log_.text();
    EXPECT_TRUE(log_.contains("orxv12_handle_response, read X-Shown=yes")) << log_.text();
}

}  // namespace
