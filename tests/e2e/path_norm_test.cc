// Spellings of a path that climb out of the directive's `path` (or a URI-map rule) through
// nshost, with reject_unsafe on, to a back-end that records the path it got: each one
// reaches the back-end with the path that was matched, or is answered without reaching it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/orx13_peer.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using tarnel::peer::Orx13Peer;

struct Case {
    const char *target;
    int status;
    const char *forwarded;  // the path the back-end got, null when it got nothing
};

const Case kCases[] = {
    {"/app/x", 200, "/app/x"},
    {"/admin/secret.html", 404, nullptr},
    {"/app/../admin/secret.html", 404, nullptr},
    {"/app/%2e%2e/admin/secret.html", 404, nullptr},
    {"/app/%2E%2e/admin/secret.html", 404, nullptr},
    {"/app/.%2e/admin/secret.html", 404, nullptr},
    {"/app/x/../../admin/secret.html", 404, nullptr},
    {"/app/..;/admin/secret.html", 404, nullptr},
    {"/app/..;jsessionid=1/admin/secret.html", 404, nullptr},
    {"/app/./%2e/../admin/secret.html", 404, nullptr},
    {"http://localhost/app/../admin/secret.html", 404, nullptr},
    {"/app/..%2fadmin/secret.html", 400, nullptr},
    {"/app/..%2Fadmin/secret.html", 400, nullptr},
    {"/app/..%5cadmin/secret.html", 400, nullptr},
    {"/app/..\\admin/secret.html", 400, nullptr},
    {"/app/../../admin/secret.html", 400, nullptr},
    {"/app/%2e%2e/%2e%2e/etc/passwd", 400, nullptr},
    {"/app/..%252fadmin/secret.html", 400, nullptr},
    {"/app/%00/secret.html", 400, nullptr},
    {"/app/%c0%ae%c0%ae/admin/secret.html", 400, nullptr},
    {"/app/%e0%80%ae%e0%80%ae/admin/secret.html", 400, nullptr},
    // Decoded once: a doubly encoded dot is a name, and reject_unsafe refuses what is left.
    {"/app/%252e%252e/admin/secret.html", 404, nullptr},
    {"/app/./y", 200, "/app/y"},
    {"/app/a/../b", 200, "/app/b"},
    {"/app/x;p=1/../y;q=2", 200, "/app/y;q=2"},
    {"/elsewhere/../app/z", 200, "/app/z"},
    {"/app/%61pp/", 200, "/app/app/"},
    // nshost's own `path=` checks see the normal path too: the password cannot be skipped.
    {"/elsewhere/../app/private/p", 401, nullptr},
    {"/app/./private/p", 401, nullptr},
    {"/app/private//../private/p", 401, nullptr},
    // Routed by the URI map (mount /mapped/*): the rule sees the normal path as well.
    {"/mapped/y", 200, "/mapped/y"},
    {"/mapped/./a/../y", 200, "/mapped/y"},
    {"/elsewhere/..;/mapped/z", 200, "/mapped/z"},
    {"/mapped/../admin/secret.html", 404, nullptr},
    {"/mapped/%2e%2e/admin/secret.html", 404, nullptr},
    {"/mapped/..%2fadmin/secret.html", 400, nullptr},
    {"/mapped/../../admin/secret.html", 400, nullptr},
};

int status_of(const std::string &reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : -1;
}

TEST(PathNormalisation, NoSpellingLeavesTheMatchedPrefix) {
    TempDir dir;
    Orx13Peer peer;
    ASSERT_TRUE(peer.ok());
    write_file(dir / "users",
               "alice:$5$saltsaltsalt$BQ.1xfT8A98Gw2Ss94AGK5WsGthwa8LLBFFfqPJi.lA\n");
    Nshost ns(dir);
    const std::string init = "worker_file=\"" + ns.path("workers.properties") + "\" log_file=\"" +
                             ns.path("tarnel.log") + "\" shm_file=\"" + ns.shm_file() +
                             "\" reject_unsafe=\"true\"";
    ns.configure("worker.list=app\n" + orx13_worker("app", peer.port(), "mount=/mapped/*"),
                 "PathCheck fn=\"basic-auth\" userfile=\"users\" path=\"/app/private/*\"\n"
                 "Service fn=\"qv_service\" path=\"/app/*\" worker=\"app\"\n"
                 "Service fn=\"qv_service\" use_uri_map=\"true\"\n",
                 "info", &init);
    ASSERT_GT(ns.start(), 0) << ns.err();

    for (const Case &c : kCases) {
        SCOPED_TRACE(c.target);
        size_t before = peer.request_count();
        RawConn conn(ns.port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send(std::string("GET ") + c.target +
                              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        std::string reply;
        EXPECT_TRUE(conn.read_to_close(&reply));
        EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, reply.find('\r'));
        if (c.forwarded) {
            ASSERT_TRUE(peer.wait_for_requests(before + 1));
            EXPECT_EQ(peer.requests()[before].request.request_uri.value_or("(null)"), c.forwarded);
        } else {
            EXPECT_EQ(peer.request_count(), before);
        }
    }
}

}  // namespace
}  // namespace e2e
