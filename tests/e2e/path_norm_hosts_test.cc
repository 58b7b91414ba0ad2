// The spellings of a climb out of /app/ through a real NSAPI server and through nshost, to a
// back-end that records the path it got: whatever the server makes of each (its own clean-up,
// a refusal, or handing it on), the back-end gets nothing or a normal path under /app/.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/qv_uri_norm.h"
#include "testing/orx13_peer.h"
#include "tests/e2e/web_host.h"

namespace e2e {
namespace {

using tarnel::peer::Orx13Peer;

const char *const kSpellings[] = {
    "/app/../admin/secret.html",
    "/app/%2e%2e/admin/secret.html",
    "/app/%2E%2e/admin/secret.html",
    "/app/.%2e/admin/secret.html",
    "/app/x/../../admin/secret.html",
    "/app/..;/admin/secret.html",
    "/app/..;jsessionid=1/admin/secret.html",
    "/app/..%2fadmin/secret.html",
    "/app/..%5cadmin/secret.html",
    "/app/..\\admin/secret.html",
    "/app/../../admin/secret.html",
    "/app/..%252fadmin/secret.html",
    "/app/%252e%252e/admin/secret.html",
    "/app/%c0%ae%c0%ae/admin/secret.html",
    "/app/%e0%80%ae%e0%80%ae/admin/secret.html",
    "/app/%00/secret.html",
    "/app/./y",
    "/app/a/../b",
    "/app/x;p=1/../y",
    "/elsewhere/../app/z",
    "http://localhost/app/../admin/secret.html",
};

// The forwarded path with its escapes decoded.
std::string decoded(const std::string &forwarded) {
    std::string out;
    for (size_t i = 0; i < forwarded.size(); i++) {
        if (forwarded[i] == '%' && i + 2 < forwarded.size()) {
            out += static_cast<char>(std::stoi(forwarded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += forwarded[i];
        }
    }
    return out;
}

class PathNormalisationBehind : public ::testing::TestWithParam<std::string> {};

TEST_P(PathNormalisationBehind, EveryHostKeepsTheBackendInsideThePrefix) {
    REQUIRE_HOST_RUNS(GetParam());
    TempDir dir;
    Orx13Peer peer;
    ASSERT_TRUE(peer.ok());
    std::unique_ptr<WebHost> host = make_host(GetParam(), dir);
    host->configure("worker.list=app\n" + orx13_worker("app", peer.port()), {{"/app/*", "app"}});
    ASSERT_GT(host->start(), 0) << host->errors();

    for (const char *target : kSpellings) {
        SCOPED_TRACE(target);
        size_t before = peer.request_count();
        RawConn conn(host->port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send(std::string("GET ") + target +
                              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        std::string reply;
        conn.read_to_close(&reply);
        if (peer.request_count() == before)
            continue;
        std::string got = peer.requests()[before].request.request_uri.value_or("(null)");
        // Decoded as the back-end does, it is its own normal form: nothing left to resolve.
        EXPECT_TRUE(qv_uri_is_normal(decoded(got).c_str())) << "forwarded " << got;
        EXPECT_EQ(got.rfind("/app/", 0), 0u) << "forwarded " << got;
    }
    // The plain path goes through as it is.
    size_t before = peer.request_count();
    Http http;
    EXPECT_EQ(http.get(host->url("/app/x")).status, 200);
    ASSERT_TRUE(peer.wait_for_requests(before + 1));
    EXPECT_EQ(peer.requests()[before].request.request_uri.value_or("(null)"), "/app/x");
    host->stop();
}

INSTANTIATE_TEST_SUITE_P(Hosts, PathNormalisationBehind, ::testing::Values("nshost", "heliod"),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace
}  // namespace e2e
