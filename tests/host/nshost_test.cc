// nshost end to end: the real binary on an ephemeral port with the test plug-in, spoken to
// over plain sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/nshost_harness.h"

namespace {

using namespace nshost_test;

// Gives each test a server and directory of its own, so a test may count log lines or stop the
// server without disturbing another.
class NshostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The limits are low so that small requests can exceed them: 3000 bytes of header against
        // 2048, 25 extra headers against 20, a length of 100001 against 100000 and 70000 chunked
        // bytes against 50000.
        srv_.write_magnus(
            "MaxHeaderSize 2048\nMaxHeaders 20\nMaxBodySize 100000\n"
            "ChunkedBodyBufferSize 50000\nKeepAliveTimeout 5\n");
        srv_.write_default_obj();
        port_ = srv_.start();
        // A fatal failure in SetUp keeps the test body from running, so no test talks to port -1.
        ASSERT_GT(port_, 0) << read_file(srv_.path("stderr.txt"));
    }

    // Runs before srv_ is destroyed, so the logs still exist and can be printed.
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "--- server log:\n%s%s",
                         read_file(srv_.path("errors.log")).c_str(),
                         read_file(srv_.path("stderr.txt")).c_str());
    }

    // Opens a new connection for each request and closes it on return. Extra headers must end in
    // CRLF themselves, because only the empty line that closes the head is added after them.
    Response get(const std::string &target, const std::string &extra = "") {
        Client c(port_);
        EXPECT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n"));
        return c.read();
    }

    Server srv_;
    int port_ = -1;
};

TEST_F(NshostTest, EchoesBodiesOnOneKeptAliveConnection) {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    const std::string big(70000, 'z');
    struct {
        std::string request, body;
    } cases[] = {
        {"POST /echo?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nchun\r\n3;ext=1\r\nked\r\n0\r\nTrailer: x\r\n\r\n",
         "chunked"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) +
             "\r\n\r\n" + big,
         big},
        {"GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", ""},
    };
    for (const auto &tc : cases) {
        ASSERT_TRUE(c.send(tc.request));
        Response r = c.read();
        ASSERT_TRUE(r.complete) << tc.request.substr(0, 60);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, tc.body);
        EXPECT_EQ(r.header("content-length"), std::to_string(tc.body.size()));
        // A chunked body reaches the plug-in decoded, with its length as a header.
        EXPECT_EQ(r.header("X-Transfer-Encoding"), "(none)");
        EXPECT_EQ(r.header("X-Uri"), "/echo");  // pblock_find
        EXPECT_EQ(r.header("X-Content-Length"),
                  tc.body.empty() ? "(none)" : std::to_string(tc.body.size()));
    }
}

// A plug-in may call any function of the published tables: one nshost does not provide says
// so in the error log and fails the way that function fails, and the server goes on.
TEST_F(NshostTest, FunctionsNotProvidedFailAndSaySo) {
    Response r = get("/missing");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "malloc=null itoa=-1 filter=null");
    for (const char *name : {"system_malloc", "util_itoa", "filter_find"}) {
        EXPECT_TRUE(srv_.wait_for(
            "errors.log", std::string("NSAPI function ") + name + " is not provided by nshost"))
            << name;
    }
    EXPECT_EQ(get("/uri/after").body, "/uri/after");
}

// Each body carries its own number, so a reply out of turn shows up as the wrong text. All six
// requests are sent before the first reply is read.
TEST_F(NshostTest, PipelinedRequestsAnswerInOrder) {
    Client c(port_);
    std::string batch;
    for (int i = 0; i < 5; i++)
        batch += "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n#" + std::to_string(i);
    batch += "GET /uri/a%20b HTTP/1.1\r\nHost: t\r\n\r\n";
    // Split in the middle of a request line to test a head that arrives in pieces.
    ASSERT_TRUE(c.send(batch.substr(0, 30)));
    // The first 30 bytes are the request line, 21 with its CRLF, and the Host line, 9 more. The
    // pause gives the server time to read a head that does not yet have its Content-Length.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.send(batch.substr(30)));
    for (int i = 0; i < 5; i++) {
        Response r = c.read();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.body, "#" + std::to_string(i));
    }
    Response r = c.read();
    EXPECT_EQ(r.body, "/uri/a b");  // the plug-in sees the decoded path
}

TEST_F(NshostTest, RepliesWithoutLengthAreChunkedOrClosed) {
    Client c(port_);
    ASSERT_TRUE(c.send("GET /chunked?n=4&size=3 HTTP/1.1\r\nHost: t\r\n\r\n"));
    Response r = c.read();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.body, "axxbxxcxxdxx");
    // The same connection still serves.
    ASSERT_TRUE(c.send("GET /empty HTTP/1.1\r\nHost: t\r\n\r\n"));
    Response e = c.read();
    EXPECT_EQ(e.status, 200);
    // A reply without a body needs this explicit zero, or a client on a kept-alive connection
    // could not tell that it is complete.
    EXPECT_EQ(e.header("content-length"), "0");

    Client old(port_);
    ASSERT_TRUE(old.send("GET /chunked?n=2&size=4 HTTP/1.0\r\n\r\n"));
    Response r10 = old.read();
    EXPECT_EQ(r10.status, 200);
    EXPECT_FALSE(r10.has_header("transfer-encoding"));
    EXPECT_EQ(r10.header("connection"), "close");
    EXPECT_EQ(r10.body, "axxxbxxx");
}

// If the ten digits of the first body stayed in the stream, the server would read them as the
// start of the next request line.
TEST_F(NshostTest, UnreadBodiesAreSkippedToKeepTheConnection) {
    Client c(port_);
    // /uri/* never reads the body: the server drops it and finds the next request.
    ASSERT_TRUE(
        c.send("POST /uri/one HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"
               "POST /uri/two HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\n\r\n"
               "GET /uri/three HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (const char *want : {"/uri/one", "/uri/two", "/uri/three"}) {
        Response r = c.read();
        EXPECT_EQ(r.body, want);
    }
    // An HTTP/1.0 client that asks for keep-alive gets it.
    ASSERT_TRUE(c.send("GET /uri/four HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Response r = c.read();
    EXPECT_EQ(r.header("connection"), "keep-alive");
    // HTTP/1.0 closes by default. The reply is read before the check for the close, since the
    // order of the two shows that the answer was not lost.
    ASSERT_TRUE(c.send("GET /uri/five HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(c.read().body, "/uri/five");
    EXPECT_TRUE(c.closed_within(5000));  // no keep-alive asked for this time
}

// Three requests go out at once. Were a body sent after either HEAD, the later replies would start
// with body bytes and fail to parse.
TEST_F(NshostTest, HeadSendsHeadersOnly) {
    Client c(port_);
    ASSERT_TRUE(
        c.send("HEAD /static/style.css HTTP/1.1\r\nHost: t\r\n\r\n"
               "HEAD /chunked HTTP/1.1\r\nHost: t\r\n\r\n"
               "GET /uri/after HTTP/1.1\r\nHost: t\r\n\r\n"));
    Response r = c.read(true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "21");
    EXPECT_EQ(r.header("content-type"), "text/css");
    EXPECT_EQ(r.body, "");
    Response r2 = c.read(true);
    EXPECT_EQ(r2.status, 200);
    Response r3 = c.read();
    EXPECT_EQ(r3.body, "/uri/after");  // nothing of a body slipped in between
}

// The client sends each target as it stands, without tidying up the dots as a browser would, so
// the path checks of the server itself are tested. %2e%2e is the same climb in encoded form and
// becomes .. only after decoding.
TEST_F(NshostTest, StatusHeadersAndDirectiveResults) {
    struct {
        std::string target;
        int status;
        std::string body_part;
    } cases[] = {
        {"/status?code=201", 201, "status 201"},
        {"/noaction/x", 200, "second:chain"},  // REQ_NOACTION goes on to the next directive
        {"/abort?code=503", 503, "Service Unavailable"},  // REQ_ABORTED: the error page
        {"/abort", 500, "Internal Server Error"},
        {"/no-such-thing", 404, "Not Found"},
        {"/static/style.css", 200, "color: red"},
        {"/static/sub/", 200, "<p>index</p>"},
        {"/static/missing.css", 404, "Not Found"},
        {"/static/../secret.txt", 404, "Not Found"},
        {"/static/%2e%2e/secret.txt", 404, "Not Found"},
    };
    for (const auto &tc : cases) {
        Response r = get(tc.target);
        EXPECT_EQ(r.status, tc.status) << tc.target;
        EXPECT_NE(r.body.find(tc.body_part), std::string::npos) << tc.target << ": " << r.body;
    }
    Response r = get("/status?code=201");
    EXPECT_EQ(r.header("x-test"), "yes");
    // The two names may not appear as headers of their own, yet the reply as a whole still arrives
    // with its body.
    Response inj = get("/bad-header");
    EXPECT_FALSE(inj.has_header("Injected"));
    EXPECT_FALSE(inj.has_header("X-Evil"));
    EXPECT_EQ(inj.body, "ok");
}

// Response has no place for the reason text, so this test collects the raw bytes up to the close.
// The request asks for Connection: close to bring that about, and rfind with position 0 checks
// just the start of the text.
TEST_F(NshostTest, StatusLineCarriesTheReason) {
    Client c(port_);
    ASSERT_TRUE(c.send("GET /status?code=299 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(c.closed_within(10000));
    EXPECT_EQ(c.raw_rest().rfind("HTTP/1.1 299 Custom Reason\r\n", 0), 0u) << c.raw_rest();
}

// The reply head as the plug-in's headers make it, byte for byte (the server's own Date
// masked): which pass, which are dropped, and how the body is framed then.
TEST_F(NshostTest, ReplyHeadIsWrittenByteForByte) {
    const std::string kHead = "HTTP/1.1 200 OK\r\nDate: (now)\r\nServer: nshost/1.0\r\n";
    const std::string kType = "content-type: text/plain\r\n";
    const std::string kFixed = "Connection: close\r\n\r\nhello";
    const std::string kChunked =
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    struct {
        std::string query;
        std::string reply;  // after the status line, Date and Server
    } cases[] = {
        {"Content-Length=5", kType + "Content-Length: 5\r\n" + kFixed},
        {"Content-Length=005", kType + "Content-Length: 005\r\n" + kFixed},
        {"Content-Length=%2b5", kType + "Content-Length: +5\r\n" + kFixed},
        {"Content-Length=%205", kType + "Content-Length:  5\r\n" + kFixed},
        {"Content-Length=5x", kType + kChunked},
        {"Content-Length=-5", kType + kChunked},
        {"Content-Length=", kType + kChunked},
        {"Content-Length=99999999999999999999", kType + kChunked},
        // A length beyond what a reply can have, or below zero, is no length either (it must
        // not go out beside the chunked framing it leads to).
        {"Content-Length=%20-5", kType + kChunked},
        {"Content-Length=18446744073709551615", kType + kChunked},
        {"Content-Length=9223372036854775808", kType + kChunked},
        {"Content-Length=9223372036854775807",
         kType + "Content-Length: 9223372036854775807\r\n" + kFixed},
        {"Content-Length=5&content-length=5", kType + "Content-Length: 5\r\n" + kFixed},
        {"X%28y=1&X-Cr=a%0db&X-Lf=a%0ab&X-Ok=a%09b", kType + "X-Ok: a\tb\r\n" + kChunked},
        {"Transfer-Encoding=gzip&Connection=Close", kType + kChunked},
    };
    const std::regex date(
        "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    for (const auto &tc : cases) {
        Client c(port_);
        ASSERT_TRUE(c.send("GET /reply-head?" + tc.query +
                           " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(c.closed_within(10000)) << tc.query;
        EXPECT_EQ(std::regex_replace(c.raw_rest(), date, "Date: (now)\r\n"), kHead + tc.reply)
            << tc.query;
    }
    // The plug-in's own Date and Server, in any case, stand for the server's.
    Client c(port_);
    ASSERT_TRUE(
        c.send("GET /reply-head?dATE=then&Server=mine&Content-Length=5 HTTP/1.1\r\n"
               "Host: t\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(c.closed_within(10000));
    EXPECT_EQ(c.raw_rest(), "HTTP/1.1 200 OK\r\n" + kType +
                                "dATE: then\r\nServer: mine\r\nContent-Length: 5\r\n" + kFixed);
}

TEST_F(NshostTest, StatusLineReasonIsPrintableTextOnly) {
    const std::string longest(128, 'R');
    struct {
        std::string reason;  // escaped for the query
        std::string line;
    } cases[] = {
        {"Fine%20Thanks", "HTTP/1.1 200 Fine Thanks\r\n"},
        {"Cut%0d%0aX-Injected:%20yes", "HTTP/1.1 200 Cut\r\n"},
        {"Tab%09no", "HTTP/1.1 200 Tab\r\n"},
        {"Del%7fno", "HTTP/1.1 200 Del\r\n"},
        {"", "HTTP/1.1 200 \r\n"},
        {longest + "RR", "HTTP/1.1 200 " + longest + "\r\n"},
    };
    for (const auto &tc : cases) {
        Client c(port_);
        ASSERT_TRUE(c.send("GET /reply-head?_reason=" + tc.reason +
                           "&Content-Length=5 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(c.closed_within(10000)) << tc.reason;
        const std::string got = c.raw_rest();
        EXPECT_EQ(got.substr(0, got.find('\n') + 1), tc.line) << tc.reason;
        EXPECT_EQ(got.find("X-Injected"), std::string::npos) << tc.reason;
    }
}

// Only the close is checked, not what came before it: after these results the client cannot be
// promised a usable reply.
TEST_F(NshostTest, ExitAndLateAbortCloseTheConnection) {
    for (const char *target : {"/exit", "/abort-late"}) {
        Client c(port_);
        ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_TRUE(c.closed_within(5000)) << target;
    }
}

TEST_F(NshostTest, LimitsAnswerWithTheirStatus) {
    std::string many;
    for (int i = 0; i < 25; i++)
        many += "X-H" + std::to_string(i) + ": v\r\n";
    std::string chunked_big =
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 7; i++)
        chunked_big += "2710\r\n" + std::string(10000, 'c') + "\r\n";
    chunked_big += "0\r\n\r\n";
    struct {
        std::string name, request;
        int status;
    } cases[] = {
        {"garbage", "BLAH\x01 / HTTP/1.1\r\n\r\n", 400},
        {"bad chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400},
        {"folded header", "GET /echo HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n", 400},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400},
        {"huge header",
         "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n", 431},
        {"many headers", "GET /echo HTTP/1.1\r\nHost: t\r\n" + many + "\r\n", 431},
        {"long target", "GET /echo/" + std::string(3000, 'u') + " HTTP/1.1\r\nHost: t\r\n\r\n",
         414},
        {"long target, slowly", "GET /echo/" + std::string(2100, 'u'), 414},
        {"long body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100001\r\n\r\n", 413},
        {"long chunked body", chunked_big, 413},
        {"expectation", "GET /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
        {"version", "GET /echo HTTP/2.0\r\nHost: t\r\n\r\n", 505},
    };
    for (const auto &tc : cases) {
        Client c(port_);
        ASSERT_TRUE(c.send(tc.request));
        Response r = c.read();
        EXPECT_EQ(r.status, tc.status) << tc.name;
        EXPECT_TRUE(c.closed_within(5000)) << tc.name;
    }
    // The server is still well.
    EXPECT_EQ(get("/uri/ok").status, 200);
}

// Requests that two HTTP readers could frame differently, or that no reader should take,
// are answered by the server itself and never reach a directive.
TEST_F(NshostTest, HostileRequestsAreRefusedBeforeThePlugin) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
    const std::string te = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct {
        std::string name, request;
        int status;
    } cases[] = {
        {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"signed length", post + "Content-Length: +3\r\n\r\nabc", 400},
        {"negative length", post + "Content-Length: -3\r\n\r\nabc", 400},
        {"listed length", post + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"chunk size overflow", te + "1000000000000000000\r\nx\r\n0\r\n\r\n", 400},
        {std::string("NUL in a value"),
         "GET /echo HTTP/1.1\r\nHost: t\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
        {"control byte in a value", "GET /echo HTTP/1.1\r\nHost: t\r\nX:\x01\r\n\r\n", 400},
        {"obs-fold", "GET /echo HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n", 400},
        {"fold after an empty value", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
         400},
        {"fold after an empty field", "GET /echo HTTP/1.1\r\nHost: t\r\nX-A:\r\n\ttwo\r\n\r\n",
         400},
        {"fold after blanks", "GET /echo HTTP/1.1\r\nHost: t\r\nX-A:  \r\n two\r\n\r\n", 400},
        {"fold of Host", "GET /echo HTTP/1.1\r\nHost:\r\n t\r\n\r\n", 400},
        {"two spaces after the method", "GET  /echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"two spaces before the version", "GET /echo  HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"space before the method", " GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"tab in the request line", "GET\t/echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"space after a chunk size", te + "3 \r\nabc\r\n0\r\n\r\n", 400},
        {"tab after a chunk size", te + "3\t\r\nabc\r\n0\r\n\r\n", 400},
        {"space after the last chunk size", te + "3\r\nabc\r\n0 \r\n\r\n", 400},
        {"encoded slash in the path", "GET /uri/a%2fb HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"path above the root", "GET /uri/../../x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"bare CR", "GET /echo HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", 400},
        {"space before colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
        {"space before the first field", "GET /echo HTTP/1.1\r\n Host: t\r\n\r\n", 400},
        {"unknown coding alone", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
        {"empty list item", post + "Transfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", 400},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        {"coding with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", 400},
        {"gzip then chunked lines",
         post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"unknown coding before chunked",
         post + "Transfer-Encoding: xchunked, chunked\r\n\r\n0\r\n\r\n", 501},
        {"chunked on HTTP/1.0",
         "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"bare LF head", "GET /echo HTTP/1.1\nHost: t\n\n", 400},
        {"one bare LF", "GET /echo HTTP/1.1\r\nHost: t\nX: y\r\n\r\n", 400},
        {"bare LF after a size", te + "5\nhello\r\n0\r\n\r\n", 400},
        {"bad data end", te + "5\r\nhelloXX0\r\n\r\n", 400},
        {"bare LF in an extension", te + "5;a\nb\r\nhello\r\n0\r\n\r\n", 400},
        {"bare LF in a trailer", te + "5\r\nhello\r\n0\r\nX: y\n\r\n", 400},
        {"no Host on HTTP/1.1", "GET /echo HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400},
        {"Host with a space", "GET /echo HTTP/1.1\r\nHost: t u\r\n\r\n", 400},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"user in the target", "GET http://u@t/echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"other scheme", "GET ftp://t/echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"tunnel", "CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n", 501},
    };
    for (const auto &tc : cases) {
        Client c(port_);
        ASSERT_TRUE(c.send(tc.request)) << tc.name;
        Response r = c.read();
        EXPECT_EQ(r.status, tc.status) << tc.name;
        EXPECT_TRUE(c.closed_within(5000)) << tc.name;
    }
    ASSERT_TRUE(srv_.wait_for("access.log", " 501 ", 3));
    // Only the server answered: no request reached the plug-in's service.
    EXPECT_EQ(count_of(read_file(srv_.path("access.log")), " 200 "), 0)
        << read_file(srv_.path("access.log"));
}

// The counterpart to the refusals: unusual but valid requests that an overly strict check would
// turn away. OPTIONS * passes the framing checks and then gets a 404 because no directive serves
// it.
TEST_F(NshostTest, SoundFramingIsStillServed) {
    struct {
        std::string name, request, body_part;
    } cases[] = {
        // The authority of an absolute target replaces the Host line.
        {"absolute target", "GET http://example.org:8080/headers HTTP/1.1\r\nHost: t\r\n\r\n",
         "host=example.org:8080\n"},
        {"coding in capitals",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
         "Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "abc"},
        {"extension and trailer",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3 ;a=\"b c\"\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
         "abc"},
        {"HTTP/1.0 without Host", "GET /uri/x HTTP/1.0\r\n\r\n", "/uri/x"},
        {"empty Host", "GET /uri/y HTTP/1.1\r\nHost:\r\n\r\n", "/uri/y"},
        {"options asterisk", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", "Not Found"},
    };
    for (const auto &tc : cases) {
        Client c(port_);
        ASSERT_TRUE(c.send(tc.request)) << tc.name;
        Response r = c.read();
        EXPECT_TRUE(r.complete) << tc.name;
        EXPECT_NE(r.body.find(tc.body_part), std::string::npos) << tc.name << ": " << r.body;
    }
}

TEST_F(NshostTest, ARefusedBodyDoesNotDestroyTheReply) {
    // The client sends all of a body the server refuses; it still gets the 413.
    Client c(port_);
    // Closing a socket that still has unread data makes TCP send a reset, and that can wipe out a
    // reply the client has not read yet. With 1.5 million bytes against a limit of 100000, plenty
    // is still on its way when the server refuses.
    const std::string body(1500000, 'u');
    std::thread sender([&] {
        // The result of send is ignored, since the server may stop the transfer halfway and that
        // is allowed here.
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
    });
    sender.join();  // read only once the whole body went out (or the server stopped it)
    Response r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("Payload Too Large"), std::string::npos) << r.body;
}

TEST_F(NshostTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    Client c(port_);
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
               "Expect: 100-continue\r\n\r\n"));
    // A 100 reply has no body, so the parser treats it as a complete message and the final reply
    // needs a second read(). The client holds back the four bytes until then.
    Response interim = c.read();
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(c.send("data"));
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data");
}

TEST_F(NshostTest, BasicAuthFillsTheUser) {
    // The argument is the user name and password, joined by a colon and encoded in base64.
    auto auth = [](const std::string &b64) { return "Authorization: Basic " + b64 + "\r\n"; };
    // Without credentials the 401 must carry the realm from obj.conf, which tells a browser what
    // to ask for. A wrong password, an unknown user and undecodable text all end in the same 401.
    Response none = get("/private/echo");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.header("www-authenticate"), "Basic realm=\"Test\"");
    // alice:wrong, bob:s3cret, garbage
    for (const char *bad : {"YWxpY2U6d3Jvbmc=", "Ym9iOnMzY3JldA==", "!!!"})
        EXPECT_EQ(get("/private/echo", auth(bad)).status, 401) << bad;
    // The plug-in's own test reads /echo only; /private/* reaches it through its path.
    Response ok = get("/private/x", auth("YWxpY2U6czNjcmV0"));  // alice:s3cret
    EXPECT_EQ(ok.status, 404);  // authenticated, then no service answers /private/x
    Client c(port_);
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(c.read().header("X-Auth"), "(none)");
}

TEST_F(NshostTest, ServerDataReachesThePlugin) {
    Response r = get("/info");
    // The configuration asked for port 0; the plug-in must see the number the kernel picked.
    EXPECT_NE(r.body.find("port=" + std::to_string(port_) + "\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("name=test.example\n"), std::string::npos);
    EXPECT_NE(r.body.find("secure=0\n"), std::string::npos);
    EXPECT_NE(r.body.find("version=nshost/1.0\n"), std::string::npos);
    EXPECT_NE(r.body.find("ip=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(r.body.find("protocol=HTTP/1.1\n"), std::string::npos);

    Response h = get("/headers", "X-One: 1\r\nX-Two:  2  \r\n");
    // Names reach the plug-in in lower case and in the order sent, and the blanks around a value
    // are removed.
    EXPECT_NE(h.body.find("host=t\nx-one=1\nx-two=2\n"), std::string::npos) << h.body;
}

TEST_F(NshostTest, AccessLogHasOneLinePerRequestWithPluginItems) {
    get("/log");
    get("/abort?code=502");
    // Each worker thread writes its lines when it runs out of work.
    ASSERT_TRUE(srv_.wait_for("access.log", "\"GET /abort?code=502 HTTP/1.1\" 502 "));
    ASSERT_TRUE(srv_.wait_for("access.log", "\"GET /log HTTP/1.1\""));
    std::string log = read_file(srv_.path("access.log"));
    EXPECT_NE(log.find("\"GET /log HTTP/1.1\" 200 6 "), std::string::npos) << log;
    // Client, user, time, request, status, bytes and seconds taken, then the items.
    const std::regex shape(
        "^127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} "
        "[-+][0-9]{4}\\] \"[^\"]*\" [0-9]{3} [0-9]+ [0-9]+\\.[0-9]{6}( |$)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_search(line, shape)) << line;
    }
    // An item the request did not set is "-".
    EXPECT_NE(log.find(" QV_FIRST=\"one\" QV_SECOND=\"two \\x22quoted\\x22\" QV_0=\"-\" "),
              std::string::npos)
        << log;
    // A plug-in's value with a newline stays on its own line of the error log.
    ASSERT_TRUE(srv_.wait_for("errors.log", "value 'a"));
    std::string errors = read_file(srv_.path("errors.log"));
    EXPECT_NE(errors.find("value 'a\\x0a[info] forged'\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("\n[info] forged"), std::string::npos) << errors;
    // Both logs are the owner's and the group's only.
    for (const char *name : {"access.log", "errors.log"}) {
        struct stat st;
        ASSERT_EQ(stat(srv_.path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0077, 0040u) << name;
    }
}

// Each request logs 40 items of the given size, from far below the 8192-byte bound on a line to
// far beyond it.
TEST_F(NshostTest, AccessLogLinesStayBoundedWhateverThePluginLogs) {
    // Items whose escaped text fills the line at every possible point.
    for (int size : {1, 250, 255, 256, 1000, 3000}) {
        Response r = get("/log?n=40&size=" + std::to_string(size));
        EXPECT_EQ(r.status, 200) << size;
    }
    // Each worker thread writes its own lines.
    ASSERT_TRUE(srv_.wait_for("access.log", "\"GET /log?n=40&size=", 6));
    std::istringstream in(read_file(srv_.path("access.log")));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        EXPECT_LT(line.size(), 8192u);
        EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line.substr(0, 80);
        // A line that is too long must lose whole items: its last character is still the closing
        // quote of an item and not the middle of a value.
        if (line.find("/log?") != std::string::npos) {
            EXPECT_EQ(line.back(), '"') << line.substr(line.size() - 40);  // whole items only
        }
    }
    // Six requests, six lines. A line break that slipped through from an item would raise the
    // count.
    EXPECT_EQ(lines, 6);
}

TEST_F(NshostTest, IdleConnectionsTimeOut) {
    // A server of its own, because the one from the fixture waits 5 seconds and would make this
    // test slow.
    Server s;
    s.write_magnus("KeepAliveTimeout 0.2\n");
    s.write_default_obj();
    int port = s.start();
    ASSERT_GT(port, 0);
    Client c(port);
    ASSERT_TRUE(c.send("GET /uri/x HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(c.read().status, 200);
    EXPECT_TRUE(c.closed_within(5000));
    // A client that stalls in the middle of its head is dropped too.
    Client slow(port);
    ASSERT_TRUE(slow.send("GET /uri/x HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow.closed_within(5000));
}

// The next request of a kept-alive connection that arrives while the connection's thread
// serves another one waits for that thread, however long past the keep-alive time-out.
TEST(NshostKeepAlive, ARequestWaitingForItsBusyThreadIsServedNotTimedOut) {
    Server s;
    // With a single thread both connections are sure to share it. The sleep of 4 seconds is twice
    // the time-out, so the deadline of the first connection has passed when the thread comes back.
    int port = s.start_with("KeepAliveTimeout 2\n", {"--threads", "1"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    Client kept(port);
    ASSERT_TRUE(kept.send("GET /uri/a HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(kept.read().status, 200);
    Client held(port);
    ASSERT_TRUE(held.send("GET /sleep?ms=4000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The long request must be running before the next one is sent, or the thread might serve that
    // one first and the test would prove nothing.
    ASSERT_TRUE(s.wait_for("errors.log", "sleeping 4000 ms"));
    ASSERT_TRUE(kept.send("GET /uri/b HTTP/1.1\r\nHost: t\r\n\r\n"));
    Response r = kept.read(false, 10000);
    EXPECT_EQ(r.status, 200) << "the waiting request was dropped";
    EXPECT_EQ(r.body, "/uri/b");
    EXPECT_EQ(held.read(false, 10000).status, 200);
}

// A request that arrives on a connection whose thread is held by a long request is served
// by a free thread instead of waiting for it.
TEST(NshostKeepAlive, ARequestBehindALongOneOnItsThreadIsServedByAFreeThread) {
    Server s;
    // The sleep below lasts 600 seconds. The short StopTimeout lets the server end soon when the
    // destructor stops it, well within the 10 seconds stop() waits.
    int port = s.start_with("StopTimeout 0.2\n", {"--threads", "3"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    // Four connections over three threads: two of them share one.
    std::vector<std::unique_ptr<Client>> conns;
    std::map<std::string, size_t> by_thread;
    Client *held = nullptr, *kept = nullptr;
    for (size_t i = 0; i < 4 && !held; i++) {
        conns.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(conns.back()->send("GET /thread HTTP/1.1\r\nHost: t\r\n\r\n"));
        Response r = conns.back()->read();
        ASSERT_EQ(r.status, 200);
        // The body of /thread tells the threads apart. If the text is already in the map, emplace
        // adds nothing and returns the earlier entry, whose index names the connection that shares
        // the thread.
        auto [it, fresh] = by_thread.emplace(r.body, i);
        if (!fresh) {
            held = conns[it->second].get();
            kept = conns.back().get();
        }
    }
    ASSERT_NE(held, nullptr) << "no two connections on one thread";
    ASSERT_TRUE(held->send("GET /sleep?ms=600000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(s.wait_for("errors.log", "sleeping 600000 ms"));
    ASSERT_TRUE(kept->send("GET /uri/b HTTP/1.1\r\nHost: t\r\n\r\n"));
    Response r = kept->read(false, 10000);
    EXPECT_EQ(r.status, 200) << "the request waited for its busy thread";
    EXPECT_EQ(r.body, "/uri/b");
}

// Twice as many slow clients as request threads: heads and bodies sent a byte at a time.
// Deadlines are small here, so the test's own pace never matters (the high minimum rate
// keeps the bytes sent at once from buying much time).
TEST(NshostSlowClients, ANewClientIsServedWhileSlowClientsAreConnected) {
    Server s;
    // Four slow clients fill MaxConnections, so the new client is the fifth and only gets in if
    // one of them is dropped or finishes.
    int port = s.start_with(
        "KeepAliveTimeout 30\nHeaderTimeout 0.3\nBodyTimeout 0.3\nBodyMinRate 1000000\n"
        "MaxConnections 4\n",
        {"--threads", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    struct Slow {
        std::unique_ptr<Client> c;
        bool body;
        bool done = false;
    };
    std::vector<Slow> slow;
    // A head and a short body (awaited without a thread), and two long bodies whose first
    // 40000 bytes come at once (more than the input buffer: each then holds a thread).
    for (const char *length : {"", "1000", "100000", "100000"}) {
        // The empty length marks the slow head. "1000" has four characters and sends no body yet;
        // "100000" is longer than four and sends 40000 bytes at once.
        Slow sc{std::make_unique<Client>(port), *length != 0};
        const std::string start = std::string("POST /echo HTTP/1.1\r\nHost: t\r\n") +
                                  "Content-Length: " + length + "\r\n\r\n" +
                                  std::string(std::strlen(length) > 4 ? 40000 : 0, 'z');
        ASSERT_TRUE(sc.c->send(sc.body ? start : "GET /uri/slow HTTP/1.1\r\nHost: t\r\nX-Slow: "));
        slow.push_back(std::move(sc));
    }
    // One byte each every 50 ms, until the server answers or closes.
    std::thread trickle([&] {
        // 400 rounds of 50 ms limit this thread to about 20 seconds, even if the server never
        // reacts.
        for (int round = 0; round < 400; round++) {
            bool any = false;
            for (Slow &sc : slow) {
                // Looks for an answer before sending. A byte sent to a connection that the server
                // has closed could cause a reset and destroy the reply waiting there.
                if (!sc.done && (sc.c->readable() || !sc.c->send("x")))
                    sc.done = true;
                any = any || !sc.done;
            }
            if (!any)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Client fresh(port);
    ASSERT_TRUE(fresh.send("GET /uri/new HTTP/1.1\r\nHost: t\r\n\r\n"));
    Response r = fresh.read();
    // The other thread writes the done flags, so they may be read only after this join.
    trickle.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/uri/new");
    for (Slow &sc : slow) {
        EXPECT_TRUE(sc.done);
        // A status of 0 means the connection ended without a reply, which is accepted for the head
        // but not for the bodies.
        Response sr = sc.c->read(false, 5000);
        // A body holds a thread and is answered; a head may also have been shed for the
        // new client, closed without a word.
        if (sc.body || sr.status != 0) {
            EXPECT_EQ(sr.status, 408) << (sc.body ? "body" : "head");
        }
    }
}

// A slow head or short body waits in the event loop: with one worker thread and deadlines
// far away, another client is served meanwhile, and the slow one after it.
TEST(NshostSlowClients, SlowHeadsAndShortBodiesHoldNoThread) {
    struct {
        std::string name, first, rest, body;
    } cases[] = {
        {"head", "GET /uri/slow HTTP/1.1\r\nHo", "st: t\r\n\r\n", "/uri/slow"},
        {"short body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234", "56789",
         "0123456789"},
    };
    for (const auto &tc : cases) {
        Server s;
        int port = s.start_with("HeaderTimeout 60\nBodyTimeout 60\nKeepAliveTimeout 60\n",
                                {"--threads", "1"});
        ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
        Client slow(port);
        ASSERT_TRUE(slow.send(tc.first)) << tc.name;
        Client other(port);
        ASSERT_TRUE(other.send("GET /uri/other HTTP/1.1\r\nHost: t\r\n\r\n")) << tc.name;
        EXPECT_EQ(other.read().body, "/uri/other") << tc.name;
        ASSERT_TRUE(slow.send(tc.rest)) << tc.name;
        EXPECT_EQ(slow.read().body, tc.body) << tc.name;
    }
}

// At the connection limit an idle connection makes room: one kept alive between requests
// first, then a head in progress or a connection that sent nothing.
TEST(NshostSlowClients, AtTheLimitIdleConnectionsAreShedFirst) {
    const std::string full = "GET /uri/a HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string part = "GET /uri/a HTTP/1.1\r\nHo";
    struct {
        std::string name, first, second;
        int shed;  // which of the two is closed; -1: either
    } cases[] = {
        {"kept alive before fresh", full, "", 0},
        {"kept alive before a head", part, full, 1},
        {"heads", part, part, -1},
    };
    for (const auto &tc : cases) {
        Server s;
        // One worker: a connection served is idle before the next one is accepted.
        int port = s.start_with("MaxConnections 2\nKeepAliveTimeout 30\n", {"--threads", "1"});
        ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
        Client a(port), b(port);
        for (auto [c, text] : {std::pair<Client *, std::string>{&a, tc.first}, {&b, tc.second}}) {
            if (!text.empty()) {
                ASSERT_TRUE(c->send(text)) << tc.name;
            }
            // Reading the reply here makes sure the connection has been served before the next
            // step relies on it being idle.
            if (text == full) {
                ASSERT_EQ(c->read().status, 200) << tc.name;
            }
        }
        // The third connection, one more than MaxConnections allows.
        Client c(port);
        ASSERT_TRUE(c.send(full)) << tc.name;
        EXPECT_EQ(c.read().body, "/uri/a") << tc.name;
        ASSERT_TRUE(s.wait_for("errors.log", "connection limit 2 reached")) << tc.name;
        // The one shed sees the end of its connection; nothing else comes to either.
        for (int i = 0; i < 500 && !a.readable() && !b.readable(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Client *gone = a.readable() ? &a : &b;
        if (tc.shed >= 0) {
            EXPECT_EQ(gone, tc.shed == 0 ? &a : &b) << tc.name;
        }
        EXPECT_TRUE(gone->closed_within(5000)) << tc.name;
        Client *kept = gone == &a ? &b : &a;
        // The text of the connection that stayed. If the first was closed, this is what the second
        // had sent, and the other way round.
        const std::string &kept_text = gone == &a ? tc.second : tc.first;
        // A half-sent head is completed, so "Ho" becomes "Host: t". A connection that was idle or
        // had sent nothing gets a whole request. Either way the answer proves that it survived
        // unharmed.
        ASSERT_TRUE(kept->send(kept_text == part ? "st: t\r\n\r\n" : full)) << tc.name;
        EXPECT_EQ(kept->read().body, "/uri/a") << tc.name;
    }
}

TEST_F(NshostTest, StopLetsRequestsFinishAndRunsRestartFunctionsOnce) {
    Client c(port_);
    ASSERT_TRUE(c.send("GET /sleep?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(srv_.wait_for("errors.log", "sleeping 300 ms"));  // the request is in progress
    std::thread stopper([&] { srv_.stop(); });
    Response r = c.read();
    stopper.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slept");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(WIFEXITED(srv_.exit_status()) && WEXITSTATUS(srv_.exit_status()) == 0)
        << read_file(srv_.path("errors.log")) << read_file(srv_.path("stderr.txt"));
    // daemon_atrestart's and magnus_atrestart's functions both ran once.
    EXPECT_EQ(count_of(read_file(srv_.path("restarts.txt")), "restart "), 1);
    EXPECT_EQ(count_of(read_file(srv_.path("restarts.txt")), "stop "), 1);
}

// New connections spread over the threads, but not at the cost of serving: with the other
// thread held by a request that does not end, the free one takes every new client, however
// far beyond its share of the connections.
TEST(NshostShare, AThreadBeyondItsShareTakesWhatNoOtherThreadCan) {
    Server s;
    int port = s.start_with("StopTimeout 0.2\n", {"--threads", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    Client held(port);
    ASSERT_TRUE(held.send("GET /sleep?ms=600000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(s.wait_for("errors.log", "sleeping 600000 ms"));
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 6; i++) {
        kept.push_back(std::make_unique<Client>(port));
        const std::string uri = "/uri/" + std::to_string(i);
        ASSERT_TRUE(kept.back()->send("GET " + uri + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        Response r = kept.back()->read(false, 5000);
        EXPECT_EQ(r.status, 200) << uri;
        EXPECT_EQ(r.body, uri);
    }
}

TEST(NshostStop, ARequestThatDoesNotEndIsCutOffAtTheStopTimeout) {
    Server s;
    s.write_magnus("StopTimeout 0.2\n");
    s.write_default_obj();
    int port = s.start();
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    Client c(port);
    ASSERT_TRUE(c.send("GET /sleep?ms=600000 HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(s.wait_for("errors.log", "sleeping 600000 ms"));
    // The exit code is still 0: cutting off a stuck request counts as a normal stop.
    int st = s.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << read_file(s.path("stderr.txt"));
    const std::string log = read_file(s.path("errors.log"));
    EXPECT_NE(log.find("stop: 1 request thread still busy after 0.2 s: closing what is left"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stop: 1 request thread stuck in a plug-in: exiting without its shutdown"),
              std::string::npos)
        << log;
}

TEST(NshostCheck, DashTChecksTheConfigurationWithoutServing) {
    Server s;
    s.write_magnus();
    s.write_default_obj();
    // With -t no port is ever announced, so -1 is the expected result here. Whether the check
    // passed shows only in the exit status, 0 or 1.
    EXPECT_EQ(s.start({"-t"}), -1);
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 0)
        << read_file(s.path("stderr.txt"));
    EXPECT_NE(
        read_file(s.path("stderr.txt")).find("nshost: configuration in " + s.dir() + " is ok"),
        std::string::npos)
        << read_file(s.path("stderr.txt"));
    // Replaces the good obj.conf in the same directory and runs the check again.
    s.write_obj("Service fn=\"nope\"\n");
    EXPECT_EQ(s.start({"-t"}), -1);
    EXPECT_TRUE(WIFEXITED(s.exit_status()) && WEXITSTATUS(s.exit_status()) == 1);
    const std::string err = read_file(s.path("stderr.txt"));
    EXPECT_NE(err.find("obj.conf:2: function \"nope\" is not loaded"), std::string::npos) << err;
    EXPECT_NE(err.find("has errors"), std::string::npos) << err;
}

TEST(NshostProcesses, ChildrenServeAndEachRunsRestartFunctions) {
    Server s;
    s.write_magnus();
    s.write_default_obj();
    int port = s.start({"--processes", "2", "--port-file", s.path("port.txt")});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    EXPECT_EQ(read_file(s.path("port.txt")), std::to_string(port) + "\n");
    // Each request uses a new connection, so the kernel or the server may give it to either child.
    for (int i = 0; i < 20; i++) {
        Client c(port);
        ASSERT_TRUE(c.send("GET /uri/p HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(c.read().body, "/uri/p");
    }
    // A child that dies is replaced. The port is announced before every child has been
    // forked, and one child may have served all of the requests above.
    std::vector<pid_t> kids = s.children();
    for (int i = 0; i < 1000 && kids.size() != 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kids = s.children();
    }
    ASSERT_EQ(kids.size(), 2u);
    kill(kids[0], SIGKILL);
    bool replaced = false;
    for (int i = 0; i < 500 && !replaced; i++) {
        std::vector<pid_t> now = s.children();
        // Two children alone are not enough: the killed one stays in the list as a zombie until
        // the master reaps it. Neither number may be the old one.
        replaced = now.size() == 2 && now[0] != kids[0] && now[1] != kids[0];
        if (!replaced)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(replaced);
    for (int i = 0; i < 10; i++) {
        Client c(port);
        ASSERT_TRUE(c.send("GET /uri/q HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(c.read().body, "/uri/q");
    }
    int st = s.stop(SIGINT);  // as from a terminal's Ctrl-C
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The master and the two children alive at the stop (the killed one ran nothing).
    EXPECT_EQ(count_of(read_file(s.path("restarts.txt")), "restart "), 3);
}

// Gone, or a zombie nobody waits for yet.
bool process_gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

TEST(NshostProcesses, ChildrenEndWhenTheMasterIsKilled) {
    Server s;
    int port = s.start_with("", {"--processes", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    // The children have to be noted before the master dies, because its entry in /proc goes with
    // it.
    std::vector<pid_t> kids = s.children();
    for (int i = 0; i < 1000 && kids.size() != 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kids = s.children();
    }
    ASSERT_EQ(kids.size(), 2u);
    // SIGKILL gives the master no chance to pass anything on, so the children have to notice its
    // end by themselves.
    s.stop(SIGKILL);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; i++) {
        gone = process_gone(kids[0]) && process_gone(kids[1]);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // After a failure the children are ended here, since stop() knows only the master and would
    // leave them running.
    if (!gone) {
        kill(kids[0], SIGKILL);
        kill(kids[1], SIGKILL);
    }
}

TEST(NshostConfig, BadConfigurationIsReportedWithFileAndLine) {
    struct {
        std::string magnus_extra, obj, expect;
    } cases[] = {
        {"Bogus 1\n", "", "magnus.conf:5: unknown directive \"Bogus\""},
        {"Port many\n", "", "magnus.conf:5: invalid value \"many\" for Port"},
        {"AccessLogFormat id=%Req->bogus.x%\n", "",
         "magnus.conf:5: AccessLogFormat: unknown item %Req->bogus.x%"},
        {"AccessLogFormat 100%\n", "", "magnus.conf:5: AccessLogFormat: a '%' without its closing"},
        {"", "NameTrans fn=x\n", "obj.conf:2: unknown directive \"NameTrans\""},
        {"", "Service fn=\"nope\"\n", "obj.conf:2: function \"nope\" is not loaded"},
        {"", "Service fn=\"send-file\" root=\"no-such-dir\"\n", "obj.conf:2: send-file root"},
        {"", "Service fn=\"test_service\" path=\"(a|b\n", "obj.conf:2: unterminated"},
    };
    for (const auto &tc : cases) {
        Server s;
        s.write_magnus(tc.magnus_extra);
        s.write_obj(tc.obj);
        EXPECT_EQ(s.start(), -1) << tc.expect;
        EXPECT_NE(read_file(s.path("stderr.txt")).find(tc.expect), std::string::npos)
            << read_file(s.path("stderr.txt"));
        EXPECT_NE(s.exit_status(), 0);
    }
    // A failing Init line stops the start-up.
    Server s;
    write_file(s.path("magnus.conf"), "Init fn=\"load-modules\" shlib=\"" + kPlugin +
                                          "\" funcs=\"test_init\"\nInit fn=test_init fail=1\n");
    s.write_obj("");
    EXPECT_EQ(s.start(), -1);
    EXPECT_NE(read_file(s.path("stderr.txt")).find("magnus.conf:2: Init fn=\"test_init\" failed"),
              std::string::npos);
}

}  // namespace
