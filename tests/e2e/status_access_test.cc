// Access to the status console through nshost: the `user` list behind nshost's basic-auth,
// with and without case, a request without an authenticated user, and read-only mode, both
// configured and asked for by the request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/status_stack.h"

namespace {

using namespace e2e;

// crypt(3) of "s3cret" with the salt $5$saltsaltsalt$.
const char *const kHash = "$5$saltsaltsalt$BQ.1xfT8A98Gw2Ss94AGK5WsGthwa8LLBFFfqPJi.lA";

// Plain char may be signed: a byte 0xE9 would widen to 0xFFFFFFE9, and its high bits would spoil
// the packed value and push the table index out of range.
unsigned byte_at(const std::string &s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// Encodes the "user:password" pair for the Authorization header; empty input gives an empty
// string.
std::string base64(const std::string &in) {
    static const char *const t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes become 24 bits, read as four 6-bit indexes: "bob" is 0x626F62, which gives
        // 24, 38, 61, 34 and so "Ym9i". The top index needs no mask, as nothing lies above bit 23.
        unsigned v = byte_at(in, i) << 16 | byte_at(in, i + 1) << 8 | byte_at(in, i + 2);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte is left over, as in "bob:s3cret" with its 10 bytes: the final "t" (0x74) gives the
    // indexes 29 and 0, so "dA" and two padding signs.
    if (i + 1 == in.size()) {
        unsigned v = byte_at(in, i) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = byte_at(in, i) << 16 | byte_at(in, i + 1) << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// One nshost serves all the tests here, and the path of a request decides both the status worker
// and whether a user is known. Paths under /auth/ pass basic-auth first, while /open/cs reaches
// the same worker as /auth/cs without any user.
class StatusAccess : public StatusStackSuite<StatusAccess> {
  public:
    static bool start_stack(StatusStack &s) {
        std::string users;
        // Every spelling is an account of its own with the same password, so basic-auth can accept
        // each of them. A refusal then comes from the worker's `user` list as 403 and not from the
        // login as 401.
        for (const char *u : {"alice", "ALICE", "Alice", "carol", "bob"})
            users += std::string(u) + ":" + kHash + "\n";
        write_file(s.dir / "users", users);
        // status_cs and status_ci differ in how they compare names, status_ro has no user list but
        // is read-only by configuration.
        const std::string workers =
            "worker.status_ro.type=status\n"
            "worker.status_ro.read_only=true\n"
            "worker.status_ro.css=/static/status.css\n"
            "worker.status_cs.type=status\n"
            "worker.status_cs.user=alice,carol\n"
            "worker.status_ci.type=status\n"
            "worker.status_ci.user=alice\n"
            "worker.status_ci.user_case_insensitive=true\n";
        const std::string services =
            "Service fn=\"qv_service\" path=\"/ro*\" worker=\"status_ro\"\n"
            "Service fn=\"qv_service\" path=\"/auth/cs*\" worker=\"status_cs\"\n"
            "Service fn=\"qv_service\" path=\"/auth/ci*\" worker=\"status_ci\"\n"
            "Service fn=\"qv_service\" path=\"/open/cs*\" worker=\"status_cs\"\n";
        const std::string checks =
            "PathCheck fn=\"basic-auth\" userfile=\"users\" path=\"/auth/*\" realm=\"Status\"\n";
        return s.start(1, workers, ",status_ro,status_cs,status_ci", services, checks);
    }

  protected:
    // Each call opens a connection of its own, so nothing carries over between requests. With an
    // empty `user` no credentials are sent; otherwise the password is the one shared by all
    // accounts.
    static Reply get(const std::string &target, const std::string &user = "") {
        Request rq;
        rq.url = stack_->ns->url(target);
        rq.headers.push_back("X-Tarnel-Console: 1");
        if (!user.empty())
            rq.headers.push_back("Authorization: Basic " + base64(user + ":s3cret"));
        Http h;
        return h.run(rq);
    }
};

TEST_F(StatusAccess, ARequestWithoutAUserIsDenied) {
    // The refusal is written separately for each output format, so each is asked for the status,
    // the message and the absence of worker data.
    for (const char *mime : {"html", "xml", "txt", "prop"}) {
        SCOPED_TRACE(mime);
        Reply r = get(std::string("/open/cs?cmd=show&w=balancer&mime=") + mime);
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("Access denied."), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("node1"), std::string::npos) << "a denied answer shows workers";
        if (std::string(mime) == "xml") {
            std::string why;
            EXPECT_TRUE(xml_ok(r.body, &why)) << why << r.body;
        }
    }
    // A missing key would read as an empty string and fail the comparison.
    EXPECT_EQ(props(get("/open/cs?mime=prop").body)["worker.result.message"], "Access denied.");
    // "(no user)" and "[(null)]" stand where a refused login has its name and "[basic]".
    EXPECT_NE(stack_->ns->log().find(
                  "Status worker 'status_cs' service denied (no user) [(null)] from 127.0.0.1 ["),
              std::string::npos)
        << stack_->ns->log();
    // In front of the console, nshost's basic-auth asks for credentials first.
    Reply r = get("/auth/cs?mime=txt");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Status\"");
}

TEST_F(StatusAccess, OnlyConfiguredUsersGetIn) {
    struct Case {
        const char *path, *user;
        bool allowed;
    };
    // ALICE is the telling pair: refused by status_cs, let in by status_ci. bob logs in but is on
    // neither list, and carol is only on that of status_cs.
    const std::vector<Case> cases = {
        {"/auth/cs", "alice", true}, {"/auth/cs", "carol", true}, {"/auth/cs", "ALICE", false},
        {"/auth/cs", "bob", false},  {"/auth/ci", "alice", true}, {"/auth/ci", "ALICE", true},
        {"/auth/ci", "Alice", true}, {"/auth/ci", "bob", false},  {"/auth/ci", "carol", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as " + c.user);
        Reply r = get(std::string(c.path) + "?cmd=show&w=balancer&mime=prop", c.user);
        ASSERT_EQ(r.status, c.allowed ? 200 : 403);
        auto m = props(r.body);
        if (c.allowed) {
            EXPECT_EQ(m["worker.result.type"], "OK") << r.body;
            EXPECT_EQ(m["worker.balancer.member_count"], "3");
        } else {
            EXPECT_EQ(m["worker.result.message"], "Access denied.") << r.body;
            // count() is used because operator[] would insert the key it looks for.
            EXPECT_EQ(m.count("worker.balancer.member_count"), 0u);
            const std::string worker =
                std::string(c.path) == "/auth/cs" ? "status_cs" : "status_ci";
            // The log grows over the whole run, but each refused pair of worker and user occurs
            // once in the table, so a line from another case cannot satisfy this check.
            EXPECT_NE(
                stack_->ns->log().find("Status worker '" + worker + "' service denied for user '" +
                                       c.user + "' [basic] from 127.0.0.1 ["),
                std::string::npos);
        }
    }
}

// Read-only mode refuses the commands that change something, configured on the worker or
// asked for with opt=32, and changes nothing; the views still work.
TEST_F(StatusAccess, ReadOnlyModeRefusesChanges) {
    // Traffic goes first so that the elected counts compared below can have moved off zero;
    // otherwise a reset let through might leave no trace in them.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(get("/").status, 200);
    const auto before = props(get("/status?cmd=show&w=balancer&mime=prop").body);
    const std::vector<std::string> refused = {
        "cmd=edit&w=balancer",
        "cmd=edit&w=balancer&sw=node1",
        "cmd=update&w=balancer&sw=node1&vwf=5&vwa=2",
        "cmd=update&w=balancer&vlr=7",
        "cmd=update&w=solo&vart=1234",
        "cmd=reset&w=balancer",
        "cmd=reset&w=solo",
        "cmd=recover&w=balancer&sw=node1",
    };
    // Both prefixes end where a command can be appended directly. That makes 2 x 8 x 4 = 64
    // refused requests, and the values are compared after each prefix, so a change points to the
    // mode that let it through.
    for (const std::string &base : {std::string("/ro?"), std::string("/status?opt=32&")}) {
        for (const std::string &q : refused) {
            for (const char *mime : {"html", "xml", "txt", "prop"}) {
                SCOPED_TRACE(base + q + " " + mime);
                Reply r = get(base + q + "&mime=" + mime);
                ASSERT_EQ(r.status, 403);
                EXPECT_NE(r.body.find("This command is not allowed in read only mode."),
                          std::string::npos)
                    << r.body;
                std::string why;
                if (std::string(mime) == "xml") {
                    EXPECT_TRUE(xml_ok(r.body, &why)) << why << r.body;
                }
            }
        }
        auto after = props(get("/status?cmd=show&w=balancer&mime=prop").body);
        auto solo = props(get("/status?cmd=show&w=solo&mime=prop").body);
        // at() throws if the first snapshot lacks a key, so two missing values cannot pass as
        // equal.
        for (const char *key :
             {"worker.node1.lbfactor", "worker.node1.activation", "worker.balancer.retries",
              "worker.node1.elected", "worker.node2.elected", "worker.node3.elected"})
            EXPECT_EQ(after[key], before.at(key)) << key;
        // The snapshot covers only the balancer's view, so solo is held against a fixed value.
        EXPECT_EQ(solo["worker.solo.reply_timeout"], "30000");
    }

    // The empty entry asks for the console's default view.
    for (const char *q : {"", "cmd=show&w=balancer", "cmd=version", "cmd=dump"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(props(get(std::string("/ro?mime=prop&") + q).body)["worker.result.type"], "OK");
    }
    // The configured mode offers no switch and no action links; the asked-for one offers the
    // way back.
    Reply ro = get("/ro");
    EXPECT_NE(ro.body.find(":" + std::to_string(stack_->ns->port()) + " (read only)</h1>"),
              std::string::npos)
        << ro.body;
    EXPECT_EQ(ro.body.find("Read/Write"), std::string::npos);
    EXPECT_EQ(ro.body.find(">Read Only</a>"), std::string::npos);
    EXPECT_EQ(ro.body.find(">E</a>"), std::string::npos);
    EXPECT_EQ(ro.body.find(">R</a>"), std::string::npos);
    EXPECT_EQ(ro.body.find("all members:"), std::string::npos);
    // A link that must remain, which shows that the absences above do not come from an empty page.
    EXPECT_NE(ro.body.find(">S</a>"), std::string::npos);
    Reply asked = get("/status?opt=32");
    EXPECT_NE(asked.body.find(" (read only)</h1>"), std::string::npos);
    EXPECT_NE(asked.body.find("[<a href=\"/status?opt=0\">Read/Write</a>]"), std::string::npos)
        << asked.body;
    EXPECT_EQ(asked.body.find(">E</a>"), std::string::npos);
    // Asked without opt=32 straight after a request that had it: the mode belongs to the single
    // request and must not stick to the worker.
    Reply rw = get("/status");
    EXPECT_NE(rw.body.find("[<a href=\"/status?opt=32\">Read Only</a>]"), std::string::npos);
    EXPECT_EQ(rw.body.find(" (read only)"), std::string::npos);
}

}  // namespace
