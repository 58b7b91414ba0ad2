// Monitoring through the whole stack (nshost with two processes, the demo balancer of three
// back-ends): the access log names each request's id, member, back-end, back-end time and
// attempts, the back-end gets the id, and a real Prometheus server scrapes the status worker's
// exposition and answers for every member the number of requests sent through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>

#include "tests/e2e/status_stack.h"

namespace {

using namespace e2e;

// Percent-encodes each byte outside letters, digits and "-_.~", so that PromQL can travel in a
// query string: the space in "sum by" becomes %20 and "(" becomes %28.
std::string url_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // isalnum needs a non-negative value, and a negative char shifted right by four would
        // index before the start of `hex`.
        auto c = static_cast<unsigned char>(ch);
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The `name="value"` items of an access log line.
std::map<std::string, std::string> items_of(const std::string &line) {
    std::map<std::string, std::string> m;
    // An item needs a space before it and a name of capitals and underscores, so the quoted
    // request line is passed over. A value ends at the next quote, and a name that comes twice
    // keeps its last value.
    static const std::regex item(" ([A-Z_]+)=\"([^\"]*)\"");
    for (std::sregex_iterator i(line.begin(), line.end(), item), end; i != end; ++i)
        m[(*i)[1]] = (*i)[2];
    return m;
}

// The helpers are static and reach the running stack through stack_. Counters go on growing while
// it runs, so the tests compare them with a reading taken beforehand and not with fixed totals.
class MonitoringE2E : public StatusStackSuite<MonitoringE2E> {
  public:
    static bool start_stack(StatusStack &s) { return s.start(2); }

  protected:
    // The access log line of the request whose URI holds `mark`.
    static std::string access_line(const std::string &mark) {
        std::string line;
        // The line may reach the file some time after the client has its reply, hence the polling.
        // If it never comes, the result is empty, items_of gives an empty map and the caller's
        // comparisons fail. The first match wins, so each mark must be unique in the log.
        eventually([&] {
            std::string log = read_file(stack_->ns->path("access.log"));
            size_t p = log.find(mark);
            if (p == std::string::npos)
                return false;
            size_t start = log.rfind('\n', p);
            // On the first line of the file there is no newline before the mark, so the line
            // starts at 0.
            start = start == std::string::npos ? 0 : start + 1;
            // Without a newline after the mark, find gives npos; the count is then larger than
            // what is left, and substr takes the rest of the log.
            line = log.substr(start, log.find('\n', p) - start);
            return true;
        });
        return line;
    }
    // A request to member `n` (1..3) by its session route.
    static Reply to_member(int n, const std::string &target, const std::string &request_id = "") {
        // The session id ends in "." and the member's route, which is what ties the request to
        // that member. `n` counts from 1 and the vector from 0, so 0 is not allowed. An empty
        // `request_id` sends no X-Request-Id header at all.
        Request rq;
        rq.url = stack_->ns->url(target);
        rq.headers = {"Cookie: JSESSIONID=s." +
                      stack_->backends[static_cast<size_t>(n - 1)]->route()};
        if (!request_id.empty())
            rq.headers.push_back("X-Request-Id: " + request_id);
        Http h;
        return h.run(rq);
    }
    static std::string backend(int n) {
        return "127.0.0.1:" +
               std::to_string(stack_->backends[static_cast<size_t>(n - 1)]->orx_port());
    }
    // A sample of the exposition as a number; -1 when absent.
    static long long sample(const std::string &exposition, const std::string &series) {
        // The newline in front and the space behind make the match a whole series at the start of
        // a line, so neither a comment line nor a longer name is taken for it. The labels must be
        // in the exposition's own order. The 2 added below skips that newline and that space.
        size_t p = exposition.find("\n" + series + " ");
        return p == std::string::npos ? -1 : std::atoll(exposition.c_str() + p + series.size() + 2);
    }
};

TEST_F(MonitoringE2E, AccessLogNamesTheRequestItsMemberAndItsBackend) {
    struct Case {
        int member;
        const char *client_id;  // null: none sent
        const char *target;
    } cases[] = {
        {2, "e2e-client-id-1", "/echo?mark=ml-kept"},
        {1, nullptr, "/echo?mark=ml-new"},
        {3, "bad id with spaces", "/echo?mark=ml-replaced"},
    };
    // The ids seen so far. An empty id is found in any string, so a missing one fails the
    // uniqueness check too.
    std::string ids;
    for (const auto &c : cases) {
        Reply r = to_member(c.member, c.target, c.client_id ? c.client_id : "");
        ASSERT_EQ(r.status, 200) << c.target;
        // substr(6) drops "/echo?" and leaves the mark, for example "mark=ml-kept".
        auto m = items_of(access_line(std::string(c.target).substr(6)));
        // A missing item becomes an empty string here. The reference stays valid while later
        // lookups add entries, because a std::map does not move its elements.
        const std::string &id = m["QV_REQUEST_ID"];
        // A client's id is expected back unchanged unless it holds a space; with a space, or with
        // none sent, the id must be a new one of 32 hex digits.
        if (c.client_id && std::string(c.client_id).find(' ') == std::string::npos)
            EXPECT_EQ(id, c.client_id) << c.target;
        else
            EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        EXPECT_EQ(ids.find(id), std::string::npos) << "an id came twice: " << id;
        ids += id + " ";
        // The back-end got the same id as the log.
        EXPECT_NE(r.body.find(": " + id + "\n"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("bad id"), std::string::npos) << r.body;
        EXPECT_EQ(m["QV_MEMBER"], "node" + std::to_string(c.member)) << c.target;
        EXPECT_EQ(m["QV_BACKEND"], backend(c.member)) << c.target;
        EXPECT_EQ(m["QV_ATTEMPTS"], "1") << c.target;
        EXPECT_TRUE(std::regex_match(m["QV_BACKEND_TIME"], std::regex("[0-9]+\\.[0-9]{6}")))
            << m["QV_BACKEND_TIME"];
    }

    // A slow reply: its back-end time is at least what the back-end waited, and the member's
    // histogram counts it above the 0.25 s bound.
    const std::string prom = "/status?mime=prom";
    const std::string node1 = "{balancer=\"balancer\",member=\"node1\"";
    const std::string count = "tarnel_member_backend_time_seconds_count" + node1 + "}";
    const std::string fast = "tarnel_member_backend_time_seconds_bucket" + node1 + ",le=\"0.25\"}";
    // Read before the slow request. Histogram buckets are cumulative, so the count minus the 0.25
    // bucket is the number of slower replies: 5 - 5 = 0 before and 6 - 5 = 1 after would pass.
    std::string before = stack_->get(prom).body;
    ASSERT_EQ(to_member(1, "/slow?ms=300&mark=ml-slow").status, 200);
    auto m = items_of(access_line("mark=ml-slow"));
    EXPECT_GE(std::atof(m["QV_BACKEND_TIME"].c_str()), 0.3) << m["QV_BACKEND_TIME"];
    std::string after = stack_->get(prom).body;
    EXPECT_GE(sample(after, count) - sample(after, fast),
              sample(before, count) - sample(before, fast) + 1)
        << after;
}

// Prometheus from Debian's package; installed here when it is missing and this runs as root.
bool prometheus_available(std::string *why) {
    std::string out;
    // Both programs are needed: promtool checks the exposition and prometheus scrapes it.
    auto present = [&] {
        return run_shell("command -v prometheus && command -v promtool", &out) == 0;
    };
    if (present())
        return true;
    if (geteuid() != 0) {
        *why = "prometheus is not installed and this test is not root to install it";
        return false;
    }
    const std::string install =
        "DEBIAN_FRONTEND=noninteractive timeout 200 apt-get install -y "
        "-qq --no-install-recommends prometheus";
    out.clear();
    // The first try uses the package lists already on the machine; only when it fails are they
    // refreshed and the install repeated. The exit codes of the second round are not looked at,
    // since present() decides.
    if (run_shell(install, &out) != 0) {
        run_shell("timeout 60 apt-get update -qq", &out);
        run_shell(install, &out);
    }
    if (present())
        return true;
    *why = "Debian's prometheus package could not be installed:\n" + out;
    return false;
}

TEST_F(MonitoringE2E, PrometheusScrapesTheRequestsOfEveryMember) {
    std::string why;
    if (!prometheus_available(&why))
        GTEST_SKIP() << why;

    // The exposition passes promtool's checks (syntax and naming conventions).
    TempDir dir;
    write_file(dir / "metrics.txt", stack_->get("/status?mime=prom").body);
    std::string lint;
    EXPECT_EQ(run_shell("promtool check metrics < '" + (dir / "metrics.txt") + "'", &lint), 0)
        << lint;
    // Output counts as a failure even when promtool exits with 0.
    EXPECT_EQ(lint, "");

    std::string before = stack_->get("/status?mime=prom").body;
    std::map<std::string, long long> want;
    // Three different numbers, so that counts credited to the wrong member show. If node2 stood at
    // 4, it must end at 9.
    const int sent[] = {3, 5, 2};
    for (int n = 1; n <= 3; n++) {
        std::string member = "node" + std::to_string(n);
        long long had = sample(before,
                               "tarnel_member_requests_total{balancer=\"balancer\","
                               "member=\"" +
                                   member + "\"}");
        // sample gives -1 for an absent series, so each member must be listed before this test
        // sends it anything.
        ASSERT_GE(had, 0) << before;
        for (int i = 0; i < sent[n - 1]; i++)
            ASSERT_EQ(to_member(n, "/?mark=prom").status, 200);
        want[member] = had + sent[n - 1];
    }

    // The short interval lets the scrapes catch up quickly. Prometheus rejects a scrape timeout
    // longer than its interval, so the two must be changed together.
    write_file(dir / "prometheus.yml",
               "global:\n"
               "  scrape_interval: 250ms\n"
               "scrape_configs:\n"
               "  - job_name: tarnel\n"
               "    scrape_interval: 250ms\n"
               "    scrape_timeout: 200ms\n"
               "    metrics_path: /status\n"
               "    params:\n"
               "      mime: [prom]\n"
               "    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(stack_->ns->port()) + "']\n");
    std::string bin;
    run_shell("command -v prometheus | tr -d '\\n'", &bin);
    // Declared after `dir`, so it is destroyed before the directory that holds its configuration
    // and data.
    Child prometheus;
    // Port 0 lets the system pick a free port, which then has to be read from the log.
    ASSERT_TRUE(prometheus.spawn(
        {bin, "--config.file=" + (dir / "prometheus.yml"), "--storage.tsdb.path=" + (dir / "data"),
         "--web.listen-address=127.0.0.1:0"},
        dir / "prometheus.out", dir / "prometheus.err"));
    int port = 0;
    ASSERT_TRUE(eventually(
        [&] {
            std::smatch m;
            std::string err = prometheus.err();
            static const std::regex listening(
                "msg=\"Listening on\" address=127\\.0\\.0\\.1:([0-9]+)");
            if (std::regex_search(err, m, listening))
                port = std::stoi(m[1]);
            // An early exit also ends the wait, so a bad start does not use up the 30 seconds; the
            // check of `port` afterwards tells the two endings apart.
            return port > 0 || !prometheus.running();
        },
        30000))
        << prometheus.err();
    ASSERT_GT(port, 0) << prometheus.err();

    // PromQL through the HTTP API, until the scrapes have caught up with what was sent.
    const std::string query =
        "/api/v1/query?query=" + url_encode("sum by (member) (tarnel_member_requests_total)");
    std::map<std::string, long long> got;
    std::string answer;
    eventually(
        [&] {
            Http h;
            answer = h.get("http://127.0.0.1:" + std::to_string(port) + query).body;
            // Summing by member leaves that one label, so a row looks like
            // {"member":"node1"},"value":[12.5,"8"]: the time is skipped and the quoted count,
            // here 8, is kept.
            static const std::regex row(
                R"re(\{"member":"([^"]+)"\},"value":\[[0-9.]+,"([0-9]+)"\])re");
            // Each poll starts empty, so a row from an earlier answer cannot help the match.
            got.clear();
            for (std::sregex_iterator i(answer.begin(), answer.end(), row), end; i != end; ++i)
                got[(*i)[1]] = std::stoll((*i)[2]);
            // The whole maps must agree: an extra member or one request too many fails as well, so
            // nothing else may be sent to the members after the first reading.
            return got == want;
        },
        60000);
    EXPECT_EQ(got, want) << answer << "\n" << prometheus.err();
    EXPECT_TRUE(prometheus.stop(SIGTERM, 20000));
}

}  // namespace
