// The status console through nshost (two processes) with the demo configuration and a
// protocol worker of its own: the pages and their style sheet, every command in every
// format, updates seen by the other process, failed address changes and wildcard updates,
// reset and recovery of the shared records.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/e2e/status_stack.h"

namespace {

using namespace e2e;

class StatusE2E : public StatusStackSuite<StatusE2E> {
  public:
    static bool start_stack(StatusStack &s) { return s.start(2); }

  protected:
    static Reply get(const std::string &target) { return stack_->get(target); }
    static std::string member(const std::string &name, const std::string &key) {
        return stack_->member(name, key);
    }
    static std::map<std::string, std::string> prop(const std::string &query) {
        return stack_->prop(query);
    }
    static int node_port(int n) { return stack_->backends[static_cast<size_t>(n - 1)]->orx_port(); }

    // Points the member at a port that refuses connections and sends requests through the
    // balancer until the member is in error.
    static void make_member_fail(const std::string &name, const RefusedPort &refused) {
        Reply u = get("/status?cmd=update&w=balancer&sw=" + name +
                      "&vaprt=" + std::to_string(refused.port()) + "&mime=txt");
        ASSERT_NE(u.body.find("Result: type=OK"), std::string::npos) << u.body;
        ASSERT_TRUE(eventually(
            [&] {
                EXPECT_EQ(get("/").status, 200);
                return member(name, "state") == "ERR";
            },
            20000))
            << name << " did not turn to error: " << member(name, "state");
    }

    // Two kept-alive connections served by different nshost processes.
    struct TwoProcesses {
        std::vector<std::unique_ptr<Http>> conns;
        Http *a = nullptr, *b = nullptr;
        void open() {
            std::map<pid_t, Http *> by_pid;
            // Under load one process can take many connections in a row before the other wakes.
            for (int i = 0; i < 512 && by_pid.size() < 2; i++) {
                auto h = std::make_unique<Http>();
                Reply r = h->get(stack_->ns->url("/status?cmd=version&mime=txt"));
                ASSERT_EQ(r.status, 200);
                pid_t p = serving_pid(stack_->ns->pid(), stack_->ns->port(), r.local_port);
                ASSERT_GT(p, 0) << "no nshost process holds the connection from port "
                                << r.local_port;
                ASSERT_NE(p, stack_->ns->pid()) << "the master process serves requests";
                by_pid.emplace(p, h.get());
                conns.push_back(std::move(h));
            }
            ASSERT_EQ(by_pid.size(), 2u) << "every connection went to one process";
            a = by_pid.begin()->second;
            b = std::next(by_pid.begin())->second;
        }
        static Reply on(Http &h, const std::string &query) {
            Reply r = console_get(h, stack_->ns->url("/status?" + query));
            EXPECT_EQ(r.connects, 0) << "the connection was not kept: " << query;
            return r;
        }
    };
};

TEST_F(StatusE2E, ConsolePageAndStyleSheet) {
    Reply r = get("/status");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_NE(
        r.body.find("<link rel=\"stylesheet\" type=\"text/css\" href=\"/static/status.css\" />"),
        std::string::npos);
    EXPECT_NE(r.body.find("Listing Load Balancing Worker (1 Worker)"), std::string::npos);
    // The members show under their balancer, not as protocol workers of their own.
    EXPECT_NE(r.body.find("Listing ORX Worker (1 Worker)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Worker Status for solo</h3>"), std::string::npos);
    EXPECT_NE(r.body.find("<td>node3</td><td>orx13</td>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<div class=\"footer\">"), std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 16), "</body>\n</html>\n");
    Reply css = get("/static/status.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_NE(css.body.find(".footer"), std::string::npos);
}

TEST_F(StatusE2E, XmlAndPropertiesAnswersAreComplete) {
    const std::vector<std::pair<std::string, int>> queries = {
        {"?mime=xml", 200},
        {"?cmd=show&w=balancer&mime=xml", 200},
        {"?cmd=dump&mime=xml", 200},
        {"?cmd=nonsense&mime=xml", 400},
        {"?cmd=show&w=nosuch&mime=xml", 404}};
    for (const auto &[q, status] : queries) {
        Reply r = get(std::string("/status") + q);
        ASSERT_EQ(r.status, status) << q;
        EXPECT_EQ(r.header("Content-Type"), "text/xml") << q;
        std::string why;
        EXPECT_TRUE(xml_ok(r.body, &why)) << q << "\n" << why << r.body;
    }
    Reply r = get("/status?mime=prop");
    auto m = props(r.body);
    EXPECT_EQ(m["worker.balancer.member_count"], "3");
    EXPECT_EQ(m["worker.result.type"], "OK");
}

// Every command, also failing ones, in every format: its status, the three headers, a
// complete document and the result the command should have.
struct CommandCase {
    std::string query;
    std::string error;       // the error text, empty for success
    bool html_only = false;  // the error shows in html only (edit forms are html only)
    int status = 200;        // the answer's status
};
const CommandCase kCommands[] = {
    {"", ""},
    {"cmd=list", ""},
    {"cmd=list&opt=511", ""},
    {"cmd=show&w=balancer", ""},
    {"cmd=show&w=balancer&sw=node2", ""},
    {"cmd=show&w=solo", ""},
    {"cmd=edit&w=balancer", ""},
    {"cmd=edit&w=balancer&sw=node1", ""},
    {"cmd=edit&w=balancer&att=vwf", ""},
    {"cmd=edit&w=solo", ""},
    {"cmd=update&w=balancer&sw=node1&vwd=0", ""},
    {"cmd=update&w=solo&vart=30000", ""},
    {"cmd=update&w=balancer&sw=node*&vwd=0", ""},
    {"cmd=reset&w=solo", ""},
    {"cmd=version", ""},
    {"cmd=dump", ""},
    {"cmd=recover&w=balancer&sw=node1", "Marking worker for recovery failed", false, 400},
    {"cmd=recover&w=balancer", "Marking worker for recovery failed", false, 400},
    {"cmd=LIST", "Invalid command.", false, 400},
    {"cmd=show", "NULL or EMPTY worker param", false, 400},
    {"cmd=show&w=nosuch", "Could not find given worker", false, 404},
    {"cmd=show&w=balancer&sw=", "EMPTY sub worker param", false, 400},
    {"cmd=show&w=balancer&sw=nosuch", "could not find sub worker", false, 404},
    {"cmd=show&w=solo&sw=node1", "worker type has no sub workers", false, 400},
    {"cmd=reset&w=balancer&sw=node*", "wildcard not allowed in sub worker for this command", false,
     400},
    {"cmd=update&w=balancer&sw=zz*&vwd=0", "could not find sub worker", false, 404},
    {"cmd=edit&w=status", "Error in generating this worker's configuration form.", true},
    {"cmd=update&w=status", "Update failed", false, 400},
    {"cmd=show&w=balancer&opt=32&x=\"<a>", ""},
};

TEST_F(StatusE2E, EveryCommandInEveryFormat) {
    struct Format {
        std::string mime;
        std::string content_type;
    };
    const std::vector<Format> formats = {
        {"html", "text/html"}, {"xml", "text/xml"}, {"txt", "text/plain"}, {"prop", "text/plain"}};
    for (const CommandCase &c : kCommands) {
        for (const Format &f : formats) {
            // html is also the format of a request that names none: the two list rows ask
            // for it that way.
            std::string q = c.query;
            if (f.mime != "html" || (!c.query.empty() && c.query != "cmd=list"))
                q += (q.empty() ? "" : "&") + ("mime=" + f.mime);
            SCOPED_TRACE("/status?" + q);
            Reply r = get("/status?" + q);
            ASSERT_EQ(r.code, CURLE_OK);
            static const std::map<int, std::string> lines = {{200, "HTTP/1.1 200 OK"},
                                                             {400, "HTTP/1.1 400 Bad Request"},
                                                             {404, "HTTP/1.1 404 Not Found"}};
            EXPECT_EQ(r.status_line, lines.at(c.status));
            EXPECT_EQ(r.header("Content-Type"), f.content_type);
            EXPECT_EQ(r.header("Cache-Control"), "no-cache");
            EXPECT_EQ(r.header("Pragma"), "no-cache");
            const std::string &b = r.body;
            const std::string error = c.html_only && f.mime != "html" ? "" : c.error;
            const bool action = c.query.find("cmd=update") != std::string::npos ||
                                c.query.find("cmd=reset") != std::string::npos ||
                                c.query.find("cmd=recover") != std::string::npos;
            if (f.mime == "html") {
                EXPECT_EQ(b.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE html "
                                  "PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"",
                                  0),
                          0u)
                    << b.substr(0, 200);
                ASSERT_GE(b.size(), 16u);
                EXPECT_EQ(b.substr(b.size() - 16), "</body>\n</html>\n");
                if (!error.empty())
                    EXPECT_NE(b.find("<p><b>Result: ERROR - " + error + "</b><br/>"),
                              std::string::npos)
                        << b;
                else if (action)
                    EXPECT_NE(b.find("Result: OK - You will be redirected in 3 seconds."),
                              std::string::npos)
                        << b;
                else
                    EXPECT_EQ(b.find("Result: ERROR"), std::string::npos) << b;
                // The echoed query never carries a character that would end an attribute
                // or start a tag.
                EXPECT_EQ(b.find("<a>"), std::string::npos);
            } else if (f.mime == "xml") {
                std::string why;
                EXPECT_TRUE(xml_ok(b, &why)) << why << b;
                EXPECT_EQ(b.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<qv:status", 0),
                          0u);
                const std::string result =
                    error.empty() ? "  <qv:result\n    type=\"OK\"\n    message=\"Action "
                                    "finished\"\n  />\n</qv:status>\n"
                                  : "  <qv:result\n    type=\"ERROR\"\n    message=\"" + error +
                                        "\"\n  />\n</qv:status>\n";
                ASSERT_GE(b.size(), result.size());
                EXPECT_EQ(b.substr(b.size() - result.size()), result) << b;
                EXPECT_EQ(count_of(b, "<qv:result"), 1);
            } else if (f.mime == "txt") {
                const std::string last = error.empty()
                                             ? "Result: type=OK message=\"Action finished\"\n"
                                             : "Result: type=ERROR message=\"" + error + "\"\n";
                ASSERT_GE(b.size(), last.size());
                EXPECT_EQ(b.substr(b.size() - last.size()), last) << b;
                EXPECT_EQ(count_of(b, "Result:"), 1);
            } else {
                // Every line is name=value under the prefix, and the result comes last.
                std::istringstream in(b);
                std::vector<std::string> props;
                for (std::string line; std::getline(in, line);) {
                    props.push_back(line);
                    size_t eq = line.find('=');
                    EXPECT_TRUE(
                        eq != std::string::npos && line.rfind("worker.", 0) == 0 &&
                        line.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") ==
                            eq)
                        << "not a property line: " << line;
                }
                ASSERT_GE(props.size(), 2u);
                EXPECT_EQ(b.back(), '\n');
                EXPECT_EQ(props[props.size() - 2],
                          std::string("worker.result.type=") + (error.empty() ? "OK" : "ERROR"));
                EXPECT_EQ(props.back(),
                          "worker.result.message=" + (error.empty() ? "Action finished" : error));
            }
        }
    }
    // A format that does not exist gets the plain-text headers and the result as properties.
    Reply r = get("/status?cmd=list&mime=yaml");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "worker.result.type=ERROR\nworker.result.message=Invalid mime type.\n");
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

// Two kept-alive connections served by different nshost processes: what one process
// changes, the other one shows on its very next page.
TEST_F(StatusE2E, UpdatesAreSeenByTheOtherProcessOnItsNextPage) {
    TwoProcesses two;
    ASSERT_NO_FATAL_FAILURE(two.open());
    Http &a = *two.a;
    Http &b = *two.b;
    auto on = [](Http &h, const std::string &query) { return TwoProcesses::on(h, query); };
    struct Change {
        std::string update, show, key, value, undo;
    };
    const std::string solo_port = std::to_string(node_port(2));
    const std::vector<Change> changes = {
        {"w=balancer&sw=node1&vwf=4", "w=balancer&sw=node1", "worker.node1.lbfactor", "4",
         "w=balancer&sw=node1&vwf=1"},
        {"w=balancer&sw=node3&vwn=node3.example", "w=balancer&sw=node3", "worker.node3.domain",
         "node3", "w=balancer&sw=node3&vwn=node3&vwc="},
        {"w=balancer&sw=node2&vwa=1", "w=balancer&sw=node2", "worker.node2.activation", "DIS",
         "w=balancer&sw=node2&vwa=0"},
        {"w=balancer&vlr=5&vlm=1", "w=balancer", "worker.balancer.method", "Traffic",
         "w=balancer&vlr=2&vlm=0"},
        {"w=balancer&att=vwd&val0=1&val1=2&val2=3", "w=balancer", "worker.node3.distance", "3",
         "w=balancer&att=vwd&val0=0&val1=0&val2=0"},
        {"w=solo&vart=7777", "w=solo", "worker.solo.reply_timeout", "7777", "w=solo&vart=30000"},
        {"w=solo&vacpi=77", "w=solo", "worker.solo.connection_ping_interval", "77",
         "w=solo&vacpi=100"},
        {"w=balancer&sw=node1&vacpi=66", "w=balancer&sw=node1",
         "worker.node1.connection_ping_interval", "66", "w=balancer&sw=node1&vacpi=100"},
        {"w=solo&vaprt=" + solo_port, "w=solo", "worker.solo.address", "127.0.0.1:" + solo_port,
         "w=solo&vaprt=" + std::to_string(node_port(1))},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.update);
        Reply u = on(a, "cmd=update&mime=txt&" + c.update);
        EXPECT_NE(u.body.find("Result: type=OK"), std::string::npos) << u.body;
        EXPECT_EQ(props(on(b, "cmd=show&mime=prop&" + c.show).body)[c.key], c.value);
        // And back, the other way round.
        on(b, "cmd=update&mime=txt&" + c.undo);
        EXPECT_NE(props(on(a, "cmd=show&mime=prop&" + c.show).body)[c.key], c.value);
    }
    // The protocol worker of its own serves from its new address in both processes.
    EXPECT_EQ(on(a, "cmd=update&mime=txt&w=solo&vaprt=" + solo_port).status, 200);
    for (Http *h : {&a, &b}) {
        Reply r = h->get(stack_->ns->url("/solo/"));
        EXPECT_NE(r.body.find("backend: node2"), std::string::npos) << r.body;
    }
    on(b, "cmd=update&mime=txt&w=solo&vaprt=" + std::to_string(node_port(1)));
    EXPECT_NE(a.get(stack_->ns->url("/solo/")).body.find("backend: node1"), std::string::npos);
    // Changed back in the other process before that one has served anything since: its
    // update compares with the address it has just taken from the shared record, not with
    // the one it still uses.
    EXPECT_EQ(on(a, "cmd=update&mime=txt&w=solo&vaprt=" + solo_port).status, 200);
    EXPECT_EQ(on(b, "cmd=update&mime=txt&w=solo&vaprt=" + std::to_string(node_port(1))).status,
              200);
    for (Http *h : {&a, &b}) {
        Reply r = h->get(stack_->ns->url("/solo/"));
        EXPECT_NE(r.body.find("backend: node1"), std::string::npos) << r.body;
    }
}

// An address that cannot be resolved (a dotted text that is no address, so no name service
// is asked) fails the update, keeps the old address and still applies the other values.
TEST_F(StatusE2E, UnresolvableHostKeepsTheOtherValues) {
    const std::string p2 = std::to_string(node_port(2));
    Reply r = get("/status?cmd=update&w=balancer&sw=node2&vahst=999.999.999.999&vart=12345&vwd=3");
    EXPECT_NE(r.body.find("<p><b>Result: ERROR - Update failed (at least partially): could not "
                          "resolve address '999.999.999.999:" +
                          p2 + "' for sub worker 'node2'.</b><br/>"),
              std::string::npos)
        << r.body;
    auto m = prop("cmd=show&w=balancer&sw=node2");
    EXPECT_EQ(m["worker.node2.host"], "127.0.0.1");
    EXPECT_EQ(m["worker.node2.port"], p2);
    EXPECT_EQ(m["worker.node2.address"], "127.0.0.1:" + p2);
    EXPECT_EQ(m["worker.node2.reply_timeout"], "12345");
    EXPECT_EQ(m["worker.node2.distance"], "3");
    EXPECT_NE(stack_->ns->log().find("failed resolving address '999.999.999.999:" + p2 +
                                     "' for sub worker 'node2'."),
              std::string::npos);

    // A port change alone re-resolves the current host; with a bad host the port stays too.
    r = get("/status?cmd=update&w=solo&vahst=1.2.3.4.5&vaprt=1&vacpt=55&mime=txt");
    EXPECT_NE(r.body.find("Result: type=ERROR message=\"Update failed (at least partially): could "
                          "not resolve address '1.2.3.4.5:1' for sub worker 'solo'.\""),
              std::string::npos)
        << r.body;
    m = prop("cmd=show&w=solo");
    EXPECT_EQ(m["worker.solo.address"], "127.0.0.1:" + std::to_string(node_port(1)));
    EXPECT_EQ(m["worker.solo.connection_pool_timeout"], "55");
    EXPECT_NE(get("/solo/").body.find("backend: node1"), std::string::npos);

    get("/status?cmd=update&w=balancer&sw=node2&vart=30000&vwd=0");
    get("/status?cmd=update&w=solo&vacpt=600");
}

TEST_F(StatusE2E, WildcardUpdateStopsAtTheFirstFailingMember) {
    // Without a failure every matching member changes. (A question mark never reaches the
    // console: the query's question marks are replaced.)
    Reply r = get("/status?cmd=update&w=balancer&sw=node*&vwd=2&mime=txt");
    EXPECT_NE(r.body.find("Result: type=OK"), std::string::npos) << r.body;
    for (const char *n : {"node1", "node2", "node3"})
        EXPECT_EQ(member(n, "distance"), "2") << n;

    r = get("/status?cmd=update&w=balancer&sw=node*&vahst=999.999.999.999&vart=4321&vwd=7");
    EXPECT_NE(r.body.find("Result: ERROR - Update failed (at least partially): could not resolve "
                          "address '999.999.999.999:" +
                          std::to_string(node_port(1)) +
                          "' for sub worker 'node1'. Aborting further wildcard updates.</b>"),
              std::string::npos)
        << r.body;
    // The failing member keeps its other values; the members after it are not touched.
    EXPECT_EQ(member("node1", "reply_timeout"), "4321");
    EXPECT_EQ(member("node1", "distance"), "7");
    EXPECT_EQ(member("node1", "host"), "127.0.0.1");
    for (const char *n : {"node2", "node3"}) {
        EXPECT_EQ(member(n, "reply_timeout"), "30000") << n;
        EXPECT_EQ(member(n, "distance"), "2") << n;
    }
    EXPECT_NE(stack_->ns->log().find(
                  "failed updating sub worker 'node1' (at least partially). Aborting further "
                  "wildcard updates."),
              std::string::npos);
    get("/status?cmd=update&w=balancer&sw=node*&vart=30000&vwd=0");
    EXPECT_EQ(member("node3", "distance"), "0");
}

TEST_F(StatusE2E, ResetZeroesTheCounters) {
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(get("/").status, 200);
    // The reset is stamped between these two readings of the clock, whatever the two
    // requests take on a loaded machine.
    const time_t before = time(nullptr);
    Reply r = get("/status?cmd=reset&w=balancer&mime=txt");
    EXPECT_NE(r.body.find("Result: type=OK"), std::string::npos) << r.body;
    Reply s = get("/status?cmd=show&w=balancer&mime=prop");
    const int ago = static_cast<int>(time(nullptr) - before);
    auto m = props(s.body);
    for (const char *n : {"node1", "node2", "node3"}) {
        for (const char *key : {"elected", "errors", "client_errors", "reply_timeouts",
                                "transferred", "read", "max_busy", "lbvalue"})
            EXPECT_EQ(m[std::string("worker.") + n + "." + key], "0") << n << "." << key;
        EXPECT_LE(std::stoi(m[std::string("worker.") + n + ".last_reset_ago"]), ago) << n;
    }
    EXPECT_EQ(m["worker.balancer.max_busy"], "0");
    EXPECT_LE(std::stoi(m["worker.balancer.last_reset_ago"]), ago);
}

// The "Now" column is the traffic of the last minute, counted by the requests themselves in
// every process: the first page after a few requests already shows it (it used to need two
// page views some seconds apart, and showed "-" below a request a second).
TEST_F(StatusE2E, NowShowsTheRecentTrafficOnTheFirstView) {
    ASSERT_EQ(get("/status?cmd=reset&w=balancer&mime=txt").status, 200);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(get("/").status, 200);
    Reply r = get("/status?cmd=show&w=balancer");
    std::regex rate("<td>([0-9.]+)/s</td>");
    double sum = 0;
    int cells = 0;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), rate);
         it != std::sregex_iterator(); ++it, ++cells)
        sum += std::stod((*it)[1].str());
    EXPECT_EQ(cells, 3) << r.body;  // one per member
    EXPECT_GT(sum, 0) << r.body;
    // At most the six requests over the at least one second since the reset.
    EXPECT_LE(sum, 6.05) << r.body;
}

// Recovery marks a member in error for a new try at once: with the Requests method it takes
// the highest load value of its balancer, with Busyness its value stays. Reset puts it back
// to OK/IDLE without an error time.
TEST_F(StatusE2E, RecoverAndResetChangeTheSharedRecords) {
    ASSERT_EQ(get("/status?cmd=reset&w=balancer").status, 200);
    RefusedPort refused;
    make_member_fail("node3", refused);
    // Load values for the healthy members well above the failed one's.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(get("/").status, 200);

    // Only the member in error offers the recovery link.
    Reply list = get("/status");
    EXPECT_NE(list.body.find("name=\"cmd\" value=\"recover\"/><input type=\"hidden\" "
                             "name=\"from\" value=\"list\"/><input type=\"hidden\" name=\"w\" "
                             "value=\"balancer\"/><input type=\"hidden\" name=\"sw\" "
                             "value=\"node3\"/>"),
              std::string::npos)
        << list.body;
    EXPECT_EQ(count_of(list.body, ">T</button>"), 1);
    Reply refused_recover = get("/status?cmd=recover&w=balancer&sw=node1");
    EXPECT_NE(refused_recover.body.find("Result: ERROR - Marking worker for recovery failed"),
              std::string::npos);
    EXPECT_NE(stack_->ns->log().find("could not mark worker 'balancer' sub worker 'node1' for "
                                     "recovery - state OK is not an error state"),
              std::string::npos);

    auto lbvalue = [](std::map<std::string, std::string> &m, const char *n) {
        return std::stoull(m[std::string("worker.") + n + ".lbvalue"]);
    };
    auto highest = [&](std::map<std::string, std::string> &m) {
        return std::max({lbvalue(m, "node1"), lbvalue(m, "node2"), lbvalue(m, "node3")});
    };

    // Busyness: the value stays. The method changes in one process and the other one
    // recovers, so that the recovery goes by the balancer's current settings.
    TwoProcesses two;
    ASSERT_NO_FATAL_FAILURE(two.open());
    ASSERT_NE(TwoProcesses::on(*two.a, "cmd=update&w=balancer&vlm=2&mime=txt").body.find("type=OK"),
              std::string::npos);
    // Read in the changing process: a page in the other one would pull the settings.
    auto before = props(TwoProcesses::on(*two.a, "cmd=show&w=balancer&mime=prop").body);
    ASSERT_EQ(before["worker.balancer.method"], "Busyness");
    ASSERT_LT(lbvalue(before, "node3"), highest(before));
    Reply r = TwoProcesses::on(*two.b, "cmd=recover&w=balancer&sw=node3&from=show&psw=node3");
    EXPECT_NE(r.body.find("Result: OK - You will be redirected in 3 seconds."), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("content=\"3;url=/status?cmd=show&amp;w=balancer&amp;sw=node3\""),
              std::string::npos);
    auto after = prop("cmd=show&w=balancer");
    EXPECT_EQ(after["worker.node3.state"], "ERR/REC");
    EXPECT_EQ(after["worker.node3.reply_timeouts"], "0");
    EXPECT_EQ(lbvalue(after, "node3"), lbvalue(before, "node3"));
    EXPECT_NE(stack_->ns->log().find("marked worker 'balancer' sub worker 'node3' for recovery"),
              std::string::npos);

    // Requests: the recovered member takes the highest value (compared in one answer, so a
    // maintenance run that halves every value in between changes nothing).
    ASSERT_NE(get("/status?cmd=update&w=balancer&vlm=0&mime=txt").body.find("type=OK"),
              std::string::npos);
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(get("/").status, 200);
            return member("node3", "state") == "ERR";
        },
        20000));
    for (int i = 0;
         i < 20 && lbvalue(before = prop("cmd=show&w=balancer"), "node3") >= highest(before); i++)
        ASSERT_EQ(get("/").status, 200);
    ASSERT_LT(lbvalue(before, "node3"), highest(before));
    r = get("/status?cmd=recover&w=balancer&sw=node3&mime=xml");
    EXPECT_NE(r.body.find("type=\"OK\""), std::string::npos) << r.body;
    after = prop("cmd=show&w=balancer");
    EXPECT_EQ(after["worker.node3.state"], "ERR/REC");
    EXPECT_EQ(lbvalue(after, "node3"), highest(after));
    EXPECT_GT(lbvalue(after, "node3"), 0u);

    // A member reset ends the error at once and clears the error time.
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(get("/").status, 200);
            return member("node3", "state") == "ERR";
        },
        20000));
    EXPECT_EQ(prop("cmd=show&w=balancer&sw=node3").count("worker.node3.error_time_unix_seconds"),
              1u);
    get("/status?cmd=reset&w=balancer&sw=node3");
    auto m = prop("cmd=show&w=balancer&sw=node3");
    EXPECT_EQ(m["worker.node3.state"], "OK/IDLE");
    EXPECT_EQ(m["worker.node3.elected"], "0");
    EXPECT_EQ(m["worker.node3.lbvalue"], "0");
    EXPECT_EQ(m.count("worker.node3.error_time_unix_seconds"), 0u);
    get("/status?cmd=update&w=balancer&sw=node3&vaprt=" + std::to_string(node_port(3)));
    EXPECT_TRUE(eventually([&] { return get("/").body.find("node3") != std::string::npos; }));
    get("/status?cmd=reset&w=balancer");
}

// A reset of the protocol worker of its own clears its error count, which a member reset
// leaves on the member's protocol worker.
TEST_F(StatusE2E, ResetOfAProtocolWorkerClearsItsErrors) {
    RefusedPort refused;
    get("/status?cmd=update&w=solo&vaprt=" + std::to_string(refused.port()));
    ASSERT_TRUE(eventually(
        [&] {
            get("/solo/");
            return prop("cmd=show&w=solo")["worker.solo.errors"] != "0";
        },
        20000));
    Reply r = get("/status?cmd=reset&w=solo&mime=prop");
    EXPECT_EQ(props(r.body)["worker.result.type"], "OK");
    auto m = prop("cmd=show&w=solo");
    for (const char *key :
         {"errors", "used", "client_errors", "reply_timeouts", "transferred", "read", "max_busy"})
        EXPECT_EQ(m[std::string("worker.solo.") + key], "0") << key;
    Reply back = get("/status?cmd=update&w=solo&mime=txt&vaprt=" + std::to_string(node_port(1)));
    EXPECT_NE(back.body.find("Result: type=OK"), std::string::npos) << back.body;
    Reply last;
    EXPECT_TRUE(eventually(
        [&] { return (last = get("/solo/")).body.find("backend: node1") != std::string::npos; },
        20000))
        << "status " << last.status << "\n"
        << last.body
        << stack_->ns->log().substr(
               stack_->ns->log().size() > 4000 ? stack_->ns->log().size() - 4000 : 0);
}

}  // namespace
