// The host adapter driven through a fake NSAPI server: what reaches the worker, what the
// client gets, and the result codes the web server sees.
// The test is the server's side: it calls the plug-in, not the table's public names.
#define NSAPI_NO_PUBLIC_NAMES
#include "nsapi/qv_nsapi_plugin.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "core/qv_worker.h"
#include "testing/fake_nsapi.h"
#include "testing/orx13_peer.h"

using testing_nsapi::FakeNsapi;
using testing_nsapi::FakeReply;
using testing_nsapi::FakeRequest;

namespace {

// What a scripted worker saw and how it answers.
struct Seen {
    // Kept as an ordered list of pairs, not a map, so tests can check order, spelling and repeated
    // names.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string uri, method, query, remote_addr, body, request_id;
    uint64_t content_length = 0;
};

// The defaults describe a good request: a 201 reply with the body "hello" and QV_TRUE. A test
// changes the fields it needs before it calls serve().
struct Script {
    int result = QV_TRUE;
    int error_status = 500;
    bool write_before_headers = false;
    bool start_twice = false;
    bool reply = true;  // false: the service fails before anything reaches the client
    bool read_body = false;
    // An output, not a setting: fake_service stores the result of its latest read here for the
    // test to look at.
    int read_result = QV_TRUE;
};

// Shared between the tests and the worker callbacks, which have no parameter for test data.
// SetUp() resets script and endpoints_done but not seen. That one is cleared when the service
// runs, so after a request that reached no worker it still holds the previous request's values.
Seen seen;
Script script;
int endpoints_done = 0;

// Stands in for a worker's service function: it copies the request into seen, then plays the reply
// that script asks for through the callbacks in s. Those callbacks belong to the plug-in, so the
// calls made here exercise its read, start_response and write.
int fake_service(qv_endpoint_t *, qv_ws_service_t *s, qv_logger_t *, int *answer_status) {
    seen = Seen{};
    for (uint32_t i = 0; i < s->header_count; i++) {
        seen.headers.emplace_back(s->header_names[i], s->header_values[i]);
    }
    // Null strings are stored as empty ones, so a test cannot tell an absent value from an empty
    // one.
    seen.uri = s->request_uri ? s->request_uri : "";
    seen.method = s->method ? s->method : "";
    seen.query = s->query_string ? s->query_string : "";
    seen.remote_addr = s->remote_addr ? s->remote_addr : "";
    seen.request_id = s->request_id ? s->request_id : "";
    seen.content_length = s->content_length;
    if (script.read_body) {
        // Smaller than the test body on purpose: 20 bytes need at least three reads, plus one that
        // returns no bytes to show the end.
        char buf[7];
        unsigned got = 0;
        // Two things end the loop: a failed read, or a successful one with zero bytes. The second
        // leaves read_result at QV_TRUE.
        do {
            script.read_result = s->read(s, buf, sizeof(buf), &got);
            seen.body.append(buf, got);
        } while (script.read_result && got > 0);
    }
    // With reply off nothing is sent, and the plug-in learns the outcome only from the result and
    // the status below.
    if (!script.reply) {
    } else if (script.write_before_headers) {
        s->write(s, "early", 5);
    } else {
        const char *names[] = {"Content-Type", "X-Test"};
        const char *values[] = {"text/html", "yes"};
        s->start_response(s, 201, "Made", names, values, 2);
        if (script.start_twice) {
            // This second start must have no effect: the client still has to see 201 "Made", and
            // the server must be started once.
            s->start_response(s, 500, "Again", nullptr, nullptr, 0);
        }
        s->write(s, "hello", 5);
    }
    *answer_status = script.error_status;
    return script.result;
}

// The endpoint is a static object, so nothing is released. The count lets tests check that an
// endpoint taken for a request is given back, and how often.
int fake_done(qv_endpoint_t **e, qv_logger_t *) {
    endpoints_done++;
    *e = nullptr;
    return QV_TRUE;
}

// Initialised by position: the service and done callbacks come last. One endpoint is enough for
// both workers because it holds no data of a request.
qv_endpoint_t endpoint{0, 0, 0, nullptr, fake_service, fake_done};

int fake_get_endpoint(qv_worker_t *, qv_endpoint_t **e, qv_logger_t *) {
    *e = &endpoint;
    return QV_TRUE;
}

// The empty braces zero the members that are not set here, so these workers offer get_endpoint and
// a type and no other callback.
qv_worker_t make_worker() {
    qv_worker_t w{};
    w.get_endpoint = fake_get_endpoint;
    w.type = QV_ORX13_WORKER_TYPE;
    return w;
}

// Static storage keeps the addresses placed in the worker table valid for the whole test run.
qv_worker_t echo_worker = make_worker();
qv_worker_t default_worker = make_worker();

// Runs qv_service without qv_init: the worker table is filled by hand, so these tests need no
// configuration file, start-up thread or back-end.
class AdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script = Script{};
        endpoints_done = 0;
        wc_set_maintain_time(0);
        // The table has to be open before wc_table_map() is used below. ASSERT leaves SetUp()
        // early if opening fails.
        ASSERT_TRUE(wc_table_open());
        qv_map_put(wc_table_map(), "echo", &echo_worker, nullptr);
        qv_map_put(wc_table_map(), "orx13", &default_worker, nullptr);
    }
    void TearDown() override { wc_table_free(); }

    // Sends one request through qv_service and returns its result code. Leaving params out selects
    // "echo", while an explicit {} passes a directive with no parameters at all.
    int serve(const FakeRequest &req, FakeReply *reply,
              std::vector<std::pair<std::string, std::string>> params = {{"worker", "echo"}}) {
        return server.run(qv_service, server.params(params), req, reply);
    }

    FakeNsapi server;
};

TEST_F(AdapterTest, ContentLengthHeaderIsAddedOnlyWhenTheRequestHasNone) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"no headers", {}, {{"content-length", "0"}}},
        {"other headers",
         {{"host", "h"}, {"accept", "*/*"}},
         {{"host", "h"}, {"accept", "*/*"}, {"content-length", "0"}}},
        {"own length",
         {{"host", "h"}, {"content-length", "4"}},
         {{"host", "h"}, {"content-length", "4"}}},
    };
    for (const auto &c : cases) {
        FakeRequest req;
        req.headers = c.headers;
        if (c.name == std::string("own length")) {
            // The body matches the announced length of 4.
            req.body = "abcd";
        }
        FakeReply reply;
        EXPECT_EQ(REQ_PROCEED, serve(req, &reply)) << c.name;
        EXPECT_EQ(c.expected, seen.headers) << c.name;
    }
    // seen holds the last row's request, so "own length" has to stay the final case.
    EXPECT_EQ(4u, seen.content_length);
}

TEST_F(AdapterTest, EveryRequestHasAnIdInTheLogAndForTheBackend) {
    // One character over the accepted length. substr(1) drops one of them and gives the longest id
    // that is still kept, 128 characters.
    const std::string long_id(129, 'a');
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string kept;  // the client's id when it is kept; empty: a new one
    } cases[] = {
        {"none", {{"host", "h"}}, ""},
        {"client's", {{"host", "h"}, {"x-request-id", "abc-123_Z"}}, "abc-123_Z"},
        {"other case", {{"X-REQUEST-ID", "7f3e"}}, "7f3e"},
        {"128 characters", {{"x-request-id", long_id.substr(1)}}, long_id.substr(1)},
        {"too long", {{"x-request-id", long_id}}, ""},
        {"space", {{"x-request-id", "a b"}}, ""},
        {"quote", {{"x-request-id", "a\"b"}}, ""},
        {"empty", {{"x-request-id", ""}}, ""},
        {"second dropped",
         {{"x-request-id", "ok-1"}, {"host", "h"}, {"X-Request-Id", "a\"b"}},
         "ok-1"},
        {"unusable first", {{"x-request-id", "a b"}, {"x-request-id", "ok-2"}}, ""},
    };
    // Collects the generated ids over all rows, so that a repeated one shows as a smaller set.
    std::set<std::string> ids;
    for (const auto &c : cases) {
        FakeRequest req;
        req.headers = c.headers;
        FakeReply reply;
        ASSERT_EQ(REQ_PROCEED, serve(req, &reply)) << c.name;
        if (c.kept.empty()) {
            // A generated id is 32 lowercase hexadecimal digits.
            EXPECT_EQ(32u, seen.request_id.size()) << c.name;
            EXPECT_EQ(std::string::npos, seen.request_id.find_first_not_of("0123456789abcdef"))
                << c.name;
            ids.insert(seen.request_id);
        } else {
            EXPECT_EQ(c.kept, seen.request_id) << c.name;
        }
        // An unusable id of the client is replaced on its way to the back-end, and only the
        // first id goes on; a new one for a client without it is added by the protocol, not to
        // the request's headers.
        std::vector<std::pair<std::string, std::string>> expected;
        bool has_id = false;
        // Copied by value because an id's value is overwritten before it goes into the expected
        // list; the row itself must stay as it is.
        for (auto h : c.headers) {
            if (strcasecmp(h.first.c_str(), "x-request-id") == 0) {
                // In the row "second dropped" this leaves x-request-id: ok-1 and host: h, followed
                // by the added content-length. The id that is kept retains its place and the
                // spelling of its name.
                if (has_id)
                    continue;
                has_id = true;
                h.second = seen.request_id;
            }
            expected.push_back(h);
        }
        // None of the rows has a length of its own, so the added header comes last.
        expected.emplace_back("content-length", "0");
        EXPECT_EQ(expected, seen.headers) << c.name;
        std::vector<std::pair<std::string, std::string>> logged = {
            {"QV_REQUEST_ID", seen.request_id}};
        EXPECT_EQ(logged, reply.log_items) << c.name;
    }
    // Six rows expect a new id: none, too long, space, quote, empty and unusable first.
    EXPECT_EQ(6u, ids.size()) << "every new id is another";
}

TEST_F(AdapterTest, RequestDataReachesTheWorkerAndTheUriIsEncoded) {
    FakeRequest req;
    req.method = "POST";
    // The space must become %20 and the byte 0xFC must become %FC, while the slash, semicolon and
    // equals sign pass unchanged. The semicolon also ends the hexadecimal escape in this literal.
    req.uri = "/app/a b\xFC;jsessionid=x";
    req.query = "q=1&r=2";
    req.remote_ip = "10.1.2.3";
    FakeReply reply;
    EXPECT_EQ(REQ_PROCEED, serve(req, &reply));
    EXPECT_EQ("/app/a%20b%FC;jsessionid=x", seen.uri);
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ("q=1&r=2", seen.query);
    EXPECT_EQ("10.1.2.3", seen.remote_addr);
    // The endpoint is given back exactly once for one request.
    EXPECT_EQ(1, endpoints_done);
}

TEST_F(AdapterTest, ReplyStatusHeadersAndBodyReachTheClientOnce) {
    script.start_twice = true;
    FakeReply reply;
    EXPECT_EQ(REQ_PROCEED, serve(FakeRequest{}, &reply));
    EXPECT_EQ(201, reply.status);
    EXPECT_EQ("Made", reply.reason);
    EXPECT_EQ(1, reply.start_calls);
    // The server's preset content type is replaced by the worker's headers.
    std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", "text/html"},
                                                                 {"X-Test", "yes"}};
    EXPECT_EQ(expected, reply.headers);
    EXPECT_EQ("hello", reply.body);
}

// A worker that writes without start_response still gets a valid reply: the plug-in has to start
// one itself, with status 200 and a plain text type, before the first bytes go out.
TEST_F(AdapterTest, BodyBeforeHeadersStartsAPlainTextReply) {
    script.write_before_headers = true;
    FakeReply reply;
    EXPECT_EQ(REQ_PROCEED, serve(FakeRequest{}, &reply));
    EXPECT_EQ(200, reply.status);
    std::vector<std::pair<std::string, std::string>> expected = {{"content-type", "text/plain"}};
    EXPECT_EQ(expected, reply.headers);
    EXPECT_EQ("early", reply.body);
}

TEST_F(AdapterTest, RequestBodyIsReadToItsEnd) {
    script.read_body = true;
    FakeRequest req;
    req.method = "POST";
    req.headers = {{"content-length", "20"}};
    req.body = "0123456789abcdefghij";
    FakeReply reply;
    EXPECT_EQ(REQ_PROCEED, serve(req, &reply));
    EXPECT_EQ(req.body, seen.body);
    EXPECT_EQ(QV_TRUE, script.read_result);  // the end of the body is no failure

    // The same request again, now with a failing body. The failure reaches the worker through
    // read(), but the result code stays REQ_PROCEED because the scripted service still returns
    // QV_TRUE.
    req.body_fails = true;
    EXPECT_EQ(REQ_PROCEED, serve(req, &reply));
    EXPECT_EQ(QV_FALSE, script.read_result);
}

TEST_F(AdapterTest, ResultCodesFollowTheServiceOutcome) {
    // A failure after the reply began closes the client's connection: the cut reply must not
    // end as if it were complete.
    struct Case {
        // reply says whether the client had already received something. With QV_TRUE the error
        // status is ignored, so the first row keeps 201 although 500 was set. On failure
        // error_status replaces the reply's status even after 201 was started: {QV_FALSE, 502,
        // true} gives REQ_EXIT and 502. The same result without a reply gives REQ_ABORTED.
        int result, error_status;
        bool reply;
        int expected_rc, expected_status;
    } cases[] = {
        {QV_TRUE, 500, true, REQ_PROCEED, 201},        {QV_ERR_CLIENT, 200, true, REQ_EXIT, 200},
        {QV_ERR_CLIENT, 500, false, REQ_ABORTED, 500}, {QV_FALSE, 503, false, REQ_ABORTED, 503},
        {QV_ERR_SERVER, 502, false, REQ_ABORTED, 502}, {QV_FALSE, 502, true, REQ_EXIT, 502},
        {QV_ERR_FATAL, 502, true, REQ_EXIT, 502},
    };
    for (const auto &c : cases) {
        script.result = c.result;
        script.error_status = c.error_status;
        script.reply = c.reply;
        FakeReply reply;
        EXPECT_EQ(c.expected_rc, serve(FakeRequest{}, &reply)) << c.result;
        EXPECT_EQ(c.expected_status, reply.status) << c.result;
    }
    script.reply = true;
}

TEST_F(AdapterTest, DirectiveSelectsTheWorkerOrPassesTheRequestOn) {
    FakeReply reply;
    // A worker name that is not in the table is an error of the directive, so the request is
    // aborted and no endpoint is taken.
    EXPECT_EQ(REQ_ABORTED, serve(FakeRequest{}, &reply, {{"worker", "nosuch"}}));
    EXPECT_EQ(0, endpoints_done);

    FakeRequest req;
    req.uri = "/other/page";
    // A path outside the pattern is no error: REQ_NOACTION leaves the request to the server's
    // other directives.
    EXPECT_EQ(REQ_NOACTION, serve(req, &reply, {{"worker", "echo"}, {"path", "/app/*"}}));
    EXPECT_EQ(0, endpoints_done);

    req.uri = "/app/page";
    EXPECT_EQ(REQ_PROCEED, serve(req, &reply, {{"worker", "echo"}, {"path", "/app/*"}}));
    // Without a worker parameter the worker called orx13 serves.
    EXPECT_EQ(REQ_PROCEED, serve(req, &reply, {}));
    // Counts both served requests, the one for echo and the one for orx13, since the two workers
    // share one endpoint.
    EXPECT_EQ(2, endpoints_done);
}

// The server hands the path over decoded; the directive matches, and the worker gets, its
// normal form, or the request is refused before any worker sees it.
TEST_F(AdapterTest, PathIsMatchedAndForwardedInItsNormalForm) {
    struct Case {
        const char *uri;
        int rc;
        int status;             // 0: none set
        const char *forwarded;  // what the worker got, when it was called
    } cases[] = {
        {"/app/x", REQ_PROCEED, 201, "/app/x"},
        {"/app/x/../y", REQ_PROCEED, 201, "/app/y"},
        {"/app/./x;p=1", REQ_PROCEED, 201, "/app/x;p=1"},
        {"/other/../app/y", REQ_PROCEED, 201, "/app/y"},
        {"/app/../admin", REQ_NOACTION, 0, nullptr},
        {"/app/..;/admin", REQ_NOACTION, 0, nullptr},
        {"/app/x/../../admin", REQ_NOACTION, 0, nullptr},
        {"/app/../../admin", REQ_ABORTED, 400, nullptr},
        {"/app/..\\admin", REQ_ABORTED, 400, nullptr},
        {"/app/..%2fadmin", REQ_ABORTED, 400, nullptr},
        {"/app/..%5Cadmin", REQ_ABORTED, 400, nullptr},
        {"/app/\xc0\xae\xc0\xae/admin", REQ_ABORTED, 400, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        // The counter runs on over the rows, so each row is checked against its value just before
        // the request.
        int before = endpoints_done;
        // Needed for rows in which no worker runs: without it seen.uri would still hold the path
        // of an earlier row.
        seen = Seen{};
        FakeRequest req;
        req.uri = c.uri;
        FakeReply reply;
        EXPECT_EQ(c.rc, serve(req, &reply, {{"worker", "echo"}, {"path", "/app/*"}}));
        EXPECT_EQ(c.status, reply.status);
        EXPECT_EQ(before + (c.forwarded ? 1 : 0), endpoints_done);
        EXPECT_EQ(c.forwarded ? c.forwarded : "", seen.uri);
    }
}

// Gives an empty string when the file cannot be opened. Tests that check for absent text therefore
// first look for a line that must be present.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Drives qv_init with real files in a temporary directory of its own for each test, so logs and
// shared memory files do not mix.
class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/tarnel_startup_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        // After a failure the directory stays, so its log and worker file can be examined.
        if (HasFailure())
            return;
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    void write(const std::string &name, const std::string &text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before qv_init reads it.
        std::ofstream(dir + "/" + name) << text;
    }
    FakeNsapi server;
    std::string dir;
};

TEST_F(StartupTest, MissingRequiredParametersAbortBeforeAnythingOpens) {
    for (const char *missing : {"log_file", "shm_file"}) {
        std::vector<std::pair<std::string, std::string>> params = {
            {"worker_file", dir + "/workers.properties"},
            {"log_file", dir + "/log"},
            {"shm_file", dir + "/shm"}};
        // Each round removes one required parameter and leaves the others valid, so the message
        // must name exactly that one.
        std::erase_if(params, [&](const auto &p) { return p.first == missing; });
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(REQ_ABORTED, qv_init(server.params(params), nullptr, nullptr));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(std::string("Missing attribute ") + missing +
                                              " in magnus.conf (qv_init) - aborting!"))
            << err;
    }
    // This also covers the round without shm_file: log_file was given there, yet the log must not
    // have been created.
    EXPECT_NE(0, access((dir + "/log").c_str(), F_OK));
    EXPECT_EQ(0u, server.restart_functions.size());
}

TEST_F(StartupTest, UnknownWorkerTypeStopsStartUpWithItsReason) {
    write("workers.properties", "worker.list=j\nworker.j.type=jni\n");
    ::testing::internal::CaptureStderr();
    int rc = qv_init(server.params({{"worker_file", dir + "/workers.properties"},
                                    {"log_file", dir + "/log"},
                                    {"shm_file", dir + "/shm"}}),
                     nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(REQ_ABORTED, rc);
    std::string log = read_file(dir + "/log");
    // The log was opened before the workers were read, so the reason is found there and not only
    // in the result code.
    EXPECT_NE(std::string::npos, log.find("Unknown worker type jni for worker j")) << log;
    EXPECT_NE(std::string::npos, log.find("In init_workers_on_other_threads, failed")) << log;
    EXPECT_EQ(0u, server.restart_functions.size());
    // A failed start registers no restart function, so the test has to shut the plug-in down
    // itself.
    qv_term(nullptr);
}

TEST_F(StartupTest, ValidStartUpWaitsForTheWorkersAndRegistersShutdown) {
    // No peer is started for this worker: start-up has to succeed without a back-end answering.
    write("workers.properties",
          "worker.list=node1\nworker.node1.type=orx13\nworker.node1.host=127.0.0.1\n"
          "worker.node1.port=9\n");
    ::testing::internal::CaptureStderr();
    int rc = qv_init(server.params({{"worker_file", dir + "/workers.properties"},
                                    {"log_file", dir + "/log"},
                                    {"log_level", "nonsense"},
                                    {"shm_file", dir + "/shm"}}),
                     nullptr, nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(REQ_PROCEED, rc);
    EXPECT_NE(std::string::npos, err.find("In qv_init.\n   Worker file = ")) << err;
    // The first look at the start-up thread comes after one second.
    EXPECT_EQ(1000, server.slept_ms);
    // ASSERT, because the first element is used below.
    ASSERT_EQ(1u, server.restart_functions.size());
    EXPECT_NE(nullptr, wc_get_worker_for_name("node1", nullptr));
    std::string log = read_file(dir + "/log");
    EXPECT_NE(std::string::npos, log.find("tarnel/1.2.31 (1026297) initialized")) << log;
    // An unknown level is info: no debug lines.
    EXPECT_EQ(std::string::npos, log.find("[debug]"));
    // Calls the registered function with its registered argument, as the server would on a
    // restart. Afterwards the worker must be gone from the table.
    server.restart_functions[0].first(server.restart_functions[0].second);
    EXPECT_EQ(nullptr, wc_get_worker_for_name("node1", nullptr));
}

// A server of interface level 3.0 has no net_flush: the plug-in calls it only where the server
// exports the 3.2 table, and the reply is the same either way.
TEST_F(StartupTest, FlushesThroughNetFlushOnlyWhereTheServerHasIt) {
    tarnel::peer::Orx13Peer peer;
    ASSERT_TRUE(peer.ok());
    // The peer picks the port, so the worker file can only be written once the peer is running.
    write("workers.properties",
          "worker.list=n1\nworker.n1.type=orx13\nworker.n1.host=127.0.0.1\n"
          "worker.n1.port=" +
              std::to_string(peer.port()) + "\n");
    ::testing::internal::CaptureStderr();
    int rc = qv_init(server.params({{"worker_file", dir + "/workers.properties"},
                                    {"log_file", dir + "/log"},
                                    {"shm_file", dir + "/shm"}}),
                     nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(REQ_PROCEED, rc);
    using tarnel::peer::Action;
    // Both rounds run after a single qv_init, so the choice has to follow the server's table at
    // request time and not one fixed at start-up.
    for (bool level_32 : {false, true}) {
        server.set_level_32(level_32);
        peer.add_reply({Action::headers(200), Action::chunk("first"), Action::flush(),
                        Action::chunk("second"), Action::end(true)});
        FakeRequest req;
        FakeReply reply;
        EXPECT_EQ(REQ_PROCEED,
                  server.run(qv_service, server.params({{"worker", "n1"}}), req, &reply));
        EXPECT_EQ("firstsecond", reply.body) << level_32;
        // flushed_at holds the body length at the time of each flush. "first" has 5 bytes, so one
        // flush at 5 is expected with level 3.2, and none for the end of the reply.
        EXPECT_EQ(level_32 ? std::vector<size_t>{5} : std::vector<size_t>{}, reply.flushed_at);
    }
    server.restart_functions[0].first(server.restart_functions[0].second);
}

// Covers the way through a balancer with one member: the peer shows what the back-end received,
// log_items what the access log gets, and the log file what the plug-in wrote about it.
TEST_F(StartupTest, BalancedRequestHandsItsLogItemsOverAndNoSecretReachesTheLog) {
    tarnel::peer::Orx13Peer peer;
    ASSERT_TRUE(peer.ok());
    peer.set_default_reply(tarnel::peer::simple_reply(200, "balanced"));
    write("workers.properties",
          "worker.list=lb\nworker.lb.type=lb\nworker.lb.balance_workers=n1\n"
          "worker.lb.secret=TopSecretValue\nworker.n1.type=orx13\nworker.n1.host=127.0.0.1\n"
          "worker.n1.port=" +
              std::to_string(peer.port()) + "\n");
    ::testing::internal::CaptureStderr();
    int rc = qv_init(server.params({{"worker_file", dir + "/workers.properties"},
                                    {"log_file", dir + "/log"},
                                    {"log_level", "trace"},
                                    {"shm_file", dir + "/shm"}}),
                     nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(REQ_PROCEED, rc);
    FakeRequest req;
    req.headers = {{"host", "localhost"}};
    FakeReply reply;
    EXPECT_EQ(REQ_PROCEED, server.run(qv_service, server.params({{"worker", "lb"}}), req, &reply));
    EXPECT_EQ("balanced", reply.body);
    ASSERT_EQ(1u, peer.requests().size());
    // The secret is set on the balancer, not on n1, yet it has to arrive with the member's
    // request.
    EXPECT_EQ("TopSecretValue", peer.requests()[0].request.secret.value_or(""));
    // The balancer's member statistics reach the access log items.
    ASSERT_FALSE(reply.log_items.empty());
    EXPECT_EQ("n1", reply.log_items[0].second);
    // And the request's own items: its id, the member and back-end that served it, how long
    // the back-end took and how many members were tried.
    std::map<std::string, std::string> items(reply.log_items.begin(), reply.log_items.end());
    // operator[] gives an empty string for a name that is missing, so an absent item fails its
    // check here.
    EXPECT_EQ(32u, items["QV_REQUEST_ID"].size());
    EXPECT_EQ("n1", items["QV_MEMBER"]);
    EXPECT_EQ("127.0.0.1:" + std::to_string(peer.port()), items["QV_BACKEND"]);
    EXPECT_EQ("1", items["QV_ATTEMPTS"]);
    // The time differs from run to run, so only its form, with a decimal point, is checked.
    EXPECT_NE(std::string::npos, items["QV_BACKEND_TIME"].find('.'));
    // The client sent no id, so the generated one must be the same in the access log and at the
    // back-end.
    EXPECT_EQ(items["QV_REQUEST_ID"],
              peer.requests()[0].request.header("x-request-id").value_or(""));
    server.restart_functions[0].first(server.restart_functions[0].second);
    // Read after the shutdown, so that lines written while closing are searched too.
    std::string log = read_file(dir + "/log");
    EXPECT_NE(std::string::npos, log.find("[trace]"));
    // Neither in a line of its own nor spread over the rows of a packet dump.
    EXPECT_EQ(std::string::npos, log.find("TopSecretValue"));
    // The two halves have 7 characters each, so one break between rows leaves at least one of them
    // whole: after 9 characters "TopSecr" is intact, after 3 "etValue" is.
    EXPECT_EQ(std::string::npos, log.find("TopSecr"));
    EXPECT_EQ(std::string::npos, log.find("etValue"));
}

}  // namespace
