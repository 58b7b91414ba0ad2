// A failed request's error lines carry its request id, the same id as its access log line,
// so that a 503 in the access log leads to the lines that say why; lines outside a request
// carry none.
#include <string>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// The value of `name="..."` in the access log line holding `needle`.
std::string access_item(const std::string &log, const std::string &needle,
                        const std::string &name) {
    size_t at = log.find(needle);
    size_t end = log.find('\n', at);
    size_t item = log.find(name + "=\"", at);
    if (at == std::string::npos || item == std::string::npos || item > end)
        return "";
    item += name.size() + 2;
    return log.substr(item, log.find('"', item) - item);
}

TEST(RequestIdLogTest, AFailedRequestsLinesCarryItsId) {
    TempDir dir;
    RefusedPort refused;
    Nshost ns(dir);
    ns.configure("worker.list=lb\n" +
                     orx13_worker("a", refused.port(), "socket_connect_timeout=1000\n") +
                     "worker.lb.type=lb\nworker.lb.balance_workers=a\n",
                 "Service fn=\"qv_service\" worker=\"lb\"\n");
    ASSERT_GT(ns.start(), 0) << ns.err();
    Http client;
    for (const char *target : {"/own-id", "/new-id"}) {
        SCOPED_TRACE(target);
        Request rq;
        rq.url = ns.url(target);
        if (std::string(target) == "/own-id")
            rq.headers.push_back("X-Request-Id: trace-4711");
        EXPECT_EQ(client.run(rq).status, 503);
    }
    ns.stop();
    const std::string access = read_file(ns.path("access.log")), log = ns.log();
    EXPECT_EQ(access_item(access, "GET /own-id ", "QV_REQUEST_ID"), "trace-4711") << access;
    const std::string fresh = access_item(access, "GET /new-id ", "QV_REQUEST_ID");
    ASSERT_EQ(fresh.size(), 32u) << access;
    for (const std::string &id : {std::string("trace-4711"), fresh}) {
        // The connect failure and the balancer's verdict, both with the id.
        EXPECT_GE(count_of(log, "[error] [req " + id + "] "), 2) << log;
        EXPECT_NE(log.find("[req " + id + "] "), std::string::npos);
    }
    // Start-up and shutdown lines belong to no request.
    size_t init = log.find("initialized");
    ASSERT_NE(init, std::string::npos);
    EXPECT_EQ(log.rfind("[req ", init), std::string::npos) << log.substr(0, init);
}

}  // namespace
}  // namespace e2e
