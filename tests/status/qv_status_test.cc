// Status manager: writers and formatters, the request grammar, the answer frame in every
// format, access control and read-only mode, and (with the worker modules linked) the views,
// updates, resets and recoveries on real balancer and orx13 workers.
#include "status/qv_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_clock.h"
#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_shared.h"
#include "orx/qv_orx_state.h"
#include "orx14/qv_md5.h"
#include "shm/qv_shm.h"
#include "status/qv_status_internal.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/temp_dir.h"
#include "urimap/qv_uri_worker_map.h"

namespace {

using tarnel::testlog::CapturingLogger;

// The host side of one console request: what the status worker sent back. Kept apart from
// the shared fake service record because it scripts the console's query, user and form.
struct StatusClient {
    // The callbacks below receive just this record, so they find the client again through
    // host_private, which fill() points at the object itself. A filled client must therefore stay
    // where it is: a copy or a move would leave the record pointing at the old object.
    qv_ws_service_t s;
    qv_pool_t pool;
    // The pool takes its memory from this array inside the object, so what a request allocates
    // from it lives no longer than the client. A test that wants to look at an answer later has to
    // copy it out first, as request() does.
    alignas(8) char pool_buf[4096];
    // These strings own the text that fill() hands to the record as plain pointers. Set them
    // before fill(): a later assignment may move the characters and leave the record with a
    // dangling pointer.
    std::string query, user, uri = "/status", method = "GET", form;
    // The two flags tell an absent value from an empty one. With has_query false the record gets a
    // null query string, as for a bare "/status", while req("") sends a query that is present but
    // empty.
    bool has_query = false, has_user = false;
    // Requests come as a script's would, with the console's request header, unless a test
    // asks for a browser's.
    std::vector<std::string> header_names{QV_STATUS_SCRIPT_HEADER}, header_values{"1"};
    // Pointer arrays over header_names and header_values, in the form the service record wants
    // them. They own nothing and are rebuilt by fill().
    std::vector<char *> hn, hv;
    // How much of the form read() has already delivered. It is never put back, so one client
    // serves one request body.
    size_t form_pos = 0;
    int status = 0, writes = 0, start_calls = 0;
    std::string reason, body;
    std::map<std::string, std::string> headers;

    // The cast is valid only after fill() has stored `this` in host_private; the three callbacks
    // rely on that.
    static StatusClient *of(qv_ws_service_t *s) {
        return static_cast<StatusClient *>(s->host_private);
    }
    // Records the response line and headers instead of sending them. A header name that comes
    // twice keeps its last value, and lookups in the map are case-sensitive, so tests must spell a
    // name exactly as the console sends it.
    static int start(qv_ws_service_t *s, int status, const char *reason, const char *const *names,
                     const char *const *values, unsigned n) {
        StatusClient *f = of(s);
        f->start_calls++;
        f->status = status;
        f->reason = reason;
        for (unsigned i = 0; i < n; i++)
            f->headers[names[i]] = values[i];
        return QV_TRUE;
    }
    // Hands out the form in pieces of at most `len` bytes. A form of 10 bytes read 4 at a time
    // yields 4, 4, 2 and then 0. The end of the body is reported as success with a count of zero,
    // not as a failure.
    static int read(qv_ws_service_t *s, void *b, unsigned len, unsigned *got) {
        StatusClient *f = of(s);
        size_t n = std::min<size_t>(len, f->form.size() - f->form_pos);
        memcpy(b, f->form.data() + f->form_pos, n);
        f->form_pos += n;
        *got = static_cast<unsigned>(n);
        return QV_TRUE;
    }
    // Collects the body and checks the order of calls on the way. The count must be exactly 1, so
    // the check fails both for a body sent before the headers and for a response that was started
    // twice.
    static int write(qv_ws_service_t *s, const void *b, unsigned len) {
        StatusClient *f = of(s);
        EXPECT_EQ(f->start_calls, 1) << "body written before the headers";
        f->writes++;
        f->body.append(static_cast<const char *>(b), len);
        return QV_TRUE;
    }
    // Builds the record from the scripted fields. The order matters: the record is initialised
    // first and the fields are set on top, so whatever a test puts into the record directly, such
    // as uri_map or the virtual host callbacks, has to follow this call.
    void fill() {
        qv_init_ws_service(&s);
        qv_open_pool(&pool, pool_buf, sizeof pool_buf);
        s.host_private = this;
        s.pool = &pool;
        s.method = method.c_str();
        // Starting from empty arrays keeps the pointers and the strings in step. The browser cases
        // clear header_names and header_values, and then no header at all must reach the record.
        hn.clear();
        hv.clear();
        // Both vectors are indexed together, so header_values needs at least as many entries as
        // header_names. A test that changes one has to change the other.
        for (size_t i = 0; i < header_names.size(); i++) {
            hn.push_back(const_cast<char *>(header_names[i].c_str()));
            hv.push_back(const_cast<char *>(header_values[i].c_str()));
        }
        // The addresses are taken after the loop, because a push_back may move the array and make
        // an earlier data() pointer stale.
        s.header_names = hn.data();
        s.header_values = hv.data();
        s.header_count = static_cast<uint32_t>(hn.size());
        // Zero for a request without a form, which is the case for the GET requests most tests
        // send.
        s.content_length = form.size();
        s.read = read;
        s.request_uri = uri.c_str();
        s.query_string = has_query ? query.c_str() : nullptr;
        s.remote_user = has_user ? user.c_str() : nullptr;
        s.remote_addr = "127.0.0.1";
        s.server_name = "localhost";
        s.server_port = 8080;
        s.server_software = "nshost/1.0";
        s.start_response = start;
        s.write = write;
    }
    // Closes what fill() opened, so a client has to be filled before it goes out of scope. The
    // pool is closed while pool_buf still exists, since members are destroyed after this body has
    // run.
    ~StatusClient() { qv_close_pool(&pool); }
};

// Runs `fn` with the writers open on a fresh service record; returns what was written.
template <typename F>
std::string capture(F fn) {
    // The whole client lives inside this call; the collected text is returned by value, so nothing
    // refers to the record afterwards.
    StatusClient f;
    f.fill();
    // No response is started when a writer is called directly. Setting the count by hand satisfies
    // the check in write(), which would otherwise report each of these writes as a body before its
    // headers.
    f.start_calls = 1;
    fn(&f.s);
    return f.body;
}

// Has xmllint judge the document: the text goes to a temporary file and the command's exit status
// is the verdict. The tool's messages go to `why`, if given. When the temporary file cannot be
// created the answer is false and `why` stays untouched; a missing xmllint also gives false, since
// the shell then exits with a non-zero status.
bool xml_well_formed(const std::string &doc, std::string *why) {
    char path[] = "/tmp/qv_status_xml_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    // A short write would leave a truncated document on disk. Its result is kept and combined with
    // the exit status at the end, so such a file is never reported as well formed.
    bool ok = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
    close(fd);
    // xmllint reports problems on standard error, and popen reads standard output alone, hence the
    // redirection. The path comes from the fixed template above, so it needs no quoting for the
    // shell.
    std::string cmd = std::string("/usr/bin/xmllint --noout --nonet ") + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
    // with code 0. If popen failed there is nothing to close, and -1 stands for failure.
    int rc = p ? pclose(p) : -1;
    // Removed only after pclose, because xmllint opens the file by its name and may still be
    // reading it before that.
    unlink(path);
    if (why)
        *why = out;
    return ok && rc == 0;
}

// The search moves on by one character after each hit, so overlapping matches count separately:
// "aa" occurs twice in "aaa". The tags and phrases the tests look for cannot overlap themselves,
// so for them this is the plain number of occurrences.
size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

// An HTML page from its preamble to its closing tag.
bool html_complete(const std::string &doc) {
    // These 16 characters are the last thing a finished page writes, so a page that was cut off or
    // that stopped half way fails the comparison below.
    static const std::string end = "</body>\n</html>\n";
    // rfind with position 0 is a "starts with" test that does not scan the rest of the page. The
    // size check has to come before compare: for a shorter document the subtraction would wrap
    // around and compare would throw. The blank in "<html " makes the count hit just the opening
    // tag with its attributes.
    return doc.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0) == 0 &&
           doc.size() > end.size() && doc.compare(doc.size() - end.size(), end.size(), end) == 0 &&
           count_of(doc, "<html ") == 1 && count_of(doc, "</html>") == 1;
}

// Every line "name=value"; returns the map of them.
std::map<std::string, std::string> parse_props(const std::string &body, bool *ok) {
    // A key that comes more than once keeps its last value. ListInEveryFormat depends on this:
    // balance_workers is written once for each member, and the map ends up holding "node3".
    std::map<std::string, std::string> m;
    std::istringstream in(body);
    std::string line;
    *ok = true;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain more of them. An empty line, a line
        // without '=' and a line with an empty name all count as malformed.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            *ok = false;
            // A bad line clears `ok` but does not end the loop, so the caller still gets the
            // remaining values and can print the whole body in its failure message.
            continue;
        }
        m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// ---------------------------------------------------------------------------------------
// Writers and value formatters.

class StatusFormat : public ::testing::Test {
  protected:
    // These tests call the writers and formatters directly, without a factory, an environment or a
    // request. The worker is zeroed and SetUp() gives it the few fields the writers read, with the
    // same values that WorkerAndEndpointContract expects of a worker without configuration.
    CapturingLogger log;
    qv_status_worker_t w{};
    void SetUp() override {
        w.name = "status";
        w.ns = "qv:";
        w.prefix = "worker";
        w.good_mask = QV_STATUS_DEF_GOOD_MASK;
        w.bad_mask = QV_STATUS_DEF_BAD_MASK;
    }
};

// The two numbers of qv_print_xml_start_elt are the indentation and whether the tag is closed at
// once. With 0 the line ends after the name, so attributes can follow on lines of their own; with
// 1 the '>' comes directly after the name.
TEST_F(StatusFormat, XmlElementsCarryThePrefixAndOneAttributePerLine) {
    EXPECT_EQ(capture([&](qv_ws_service_t *s) { qv_print_xml_start_elt(s, &w, 2, 0, "result"); }),
              "  <qv:result\n");
    EXPECT_EQ(capture([&](qv_ws_service_t *s) { qv_print_xml_start_elt(s, &w, 0, 1, "a"); }),
              "<qv:a>\n");
    // With an empty namespace prefix the colon has to vanish as well, otherwise the element name
    // would not be valid XML.
    w.ns = "";
    EXPECT_EQ(capture([&](qv_ws_service_t *s) { qv_print_xml_start_elt(s, &w, 2, 0, "result"); }),
              "  <result\n");
    // A null text becomes an empty attribute and not the "(null)" that qv_puts writes, so an unset
    // setting still gives a readable document.
    EXPECT_EQ(capture([&](qv_ws_service_t *s) { qv_print_xml_att_string(s, 4, "name", nullptr); }),
              "    name=\"\"\n");
    EXPECT_EQ(
        capture([&](qv_ws_service_t *s) { qv_print_xml_att_string(s, 0, "v", "a&b<c>\"d\""); }),
        "v=\"a&amp;b&lt;c&gt;&quot;d&quot;\"\n");
    // The number is 2^64 - 1, the largest an unsigned 64-bit counter can hold; a signed conversion
    // would print -1 here. The calls after it show the three ways to finish: "/>" for an element
    // without content, ">" once the attributes are done, and the closing tag.
    EXPECT_EQ(capture([&](qv_ws_service_t *s) {
                  qv_print_xml_att_uint64(s, 1, "n", 18446744073709551615ull);
                  qv_print_xml_stop_elt(s, 0, 1);
                  qv_print_xml_stop_elt(s, 2, 0);
                  qv_print_xml_close_elt(s, &w, 1, "x");
              }),
              " n=\"18446744073709551615\"\n/>\n  >\n </x>\n");
}

// Keys are built as prefix, worker, element, index and attribute, joined by dots. The first writer
// turns ("balancer", "member", 3, "busy") into worker.balancer.member.3.busy.
TEST_F(StatusFormat, PropertiesLinesWithAndWithoutElementPart) {
    EXPECT_EQ(capture([&](qv_ws_service_t *s) {
                  qv_print_prop_item_int(s, &w, "balancer", "member", 3, "busy", 7);
              }),
              "worker.balancer.member.3.busy=7\n");
    // A null worker name drops its part together with the dot, so server_name follows the prefix
    // directly. A null value leaves the text after '=' empty, and parse_props accepts such a line.
    EXPECT_EQ(capture([&](qv_ws_service_t *s) {
                  qv_print_prop_att_string(s, &w, nullptr, "server_name", nullptr);
                  qv_print_prop_att_long(s, &w, "lb", "last", -5);
                  qv_print_prop_item_string(s, &w, nullptr, "map", 1, "uri", "/a");
              }),
              "worker.server_name=\nworker.lb.last=-5\nworker.map.1.uri=/a\n");
}

// qv_putv takes any number of texts and stops at the null pointer, which callers must not forget.
// qv_puts writes "(null)" for a null text.
TEST_F(StatusFormat, TextWritersAndPrintfCut) {
    EXPECT_EQ(capture([&](qv_ws_service_t *s) {
                  qv_puts(s, nullptr);
                  qv_putv(s, "a", "b", "c", nullptr);
              }),
              "(null)abc");
    // The text is longer than the formatting buffer. The return value is the full length of 20000,
    // as with snprintf, while the output stops at the buffer size less one for the terminator. A
    // caller can therefore notice the cut by comparing the two.
    std::string big(20000, 'x');
    std::string out =
        capture([&](qv_ws_service_t *s) { EXPECT_EQ(qv_printf(s, "%s", big.c_str()), 20000); });
    EXPECT_EQ(out.size(), QV_STATUS_PRINTF_SIZE - 1);
    EXPECT_EQ(qv_printf(nullptr, "x"), -1);
}

// The cases sit on the points where the form changes. 972 is still printed in bytes, and 973 is
// already 1.0K, since 973/1024 is 0.95. 9*1024+972 is 10188 bytes or 9.949K and prints 9.9K, while
// one byte more is 9.950K and prints 10K. The largest value, 2^64 - 1, is 16 units of 2^60.
TEST_F(StatusFormat, SizesInFourCharacters) {
    struct {
        uint64_t size;
        const char *text;
    } cases[] = {
        {0, "0 "},
        {512, "512 "},
        {972, "972 "},
        {973, "1.0K"},
        {1500, "1.5K"},
        {10240, "10K"},
        {10189, "10K"},
        {5ull << 30, "5.0G"},
        {1023 * 1024, "1.0M"},
        {9 * 1024 + 972, "9.9K"},
        {~0ull, "16E"},
    };
    for (auto &c : cases) {
        // Four characters and the terminator: no result may be longer, and the function writes
        // into the caller's array.
        char buf[5];
        EXPECT_STREQ(status_strfsize(c.size, buf), c.text) << c.size;
    }
}

// A rating is a mask with one byte per activation and one bit per state. 'a', 'd' and 's' choose
// the lowest, the second and the third byte; the letter after the dot chooses the bit. "D.R" is
// bit 3 of the second byte, 0x08 << 8 = 0x800. A letter without a dot covers a whole byte, or a
// state in all three bytes: "n" is 0x00020202.
TEST_F(StatusFormat, RatingTexts) {
    struct {
        const char *text;
        uint32_t mask;
    } cases[] = {
        {"a.e", 0x00000010}, {"s", 0x00FF0000}, {" .O", 0x00010101}, {"A.x", 0},
        {"ab", 0x000000FF},  {"", 0},           {"D.R", 0x00000800}, {"n", 0x00020202},
    };
    // Letter case does not matter, and a blank before the dot stands for all activations. An empty
    // text and an unknown state both give 0, so they match no member; the unknown one is also
    // logged.
    for (auto &c : cases)
        EXPECT_EQ(status_get_rating(c.text, log.get()), c.mask) << c.text;
    EXPECT_TRUE(log.contains("Unknown rating type 'x'"));
}

// The return value is the length of the first text. The machine form has a fixed 14 characters,
// while the page form is longer and contains a comma; only these properties are checked, because
// the exact text depends on the time zone.
TEST_F(StatusFormat, TimeFormsAndWorkerTypes) {
    char t[QV_STATUS_TIME_BUF_SIZE], z[QV_STATUS_TIME_BUF_SIZE];
    EXPECT_EQ(status_strftime(0, QV_STATUS_MIME_XML, t, z, log.get()), 14);
    EXPECT_EQ(strlen(t), 14u);
    EXPECT_GT(status_strftime(0, QV_STATUS_MIME_HTML, t, z, log.get()), 14);
    EXPECT_NE(strchr(t, ','), nullptr);
    EXPECT_STREQ(status_worker_type(5), "lb");
    // Codes without a name, negative ones included, have to end in "unknown" and must not be used
    // as an index into the table of names.
    EXPECT_STREQ(status_worker_type(7), "unknown");
    EXPECT_STREQ(status_worker_type(-1), "unknown");
}

// A null name means that the parameter was not sent and gives the default, the list as an HTML
// page. Names are compared exactly, so "LIST" is unknown even though "list" is the default
// command.
TEST_F(StatusFormat, CommandAndFormatTables) {
    EXPECT_EQ(status_cmd_int(nullptr), QV_STATUS_CMD_LIST);
    EXPECT_EQ(status_cmd_int("LIST"), QV_STATUS_CMD_UNKNOWN);
    EXPECT_EQ(status_cmd_int("dump"), QV_STATUS_CMD_DUMP);
    EXPECT_EQ(status_mime_int(nullptr), QV_STATUS_MIME_HTML);
    EXPECT_EQ(status_mime_int("json"), QV_STATUS_MIME_JSON);
    EXPECT_EQ(status_mime_int("yaml"), QV_STATUS_MIME_UNKNOWN);
    EXPECT_STREQ(status_cmd_text(99), "unknown");
    // The expected flags, one entry per command code in ascending order. The loop runs up to and
    // including QV_STATUS_CMD_MAX, so a new command needs its entry here, at the place of its
    // code, or the loop reads past the end of the array.
    int props[] = {0x003, 0x7CE, 0x7FF, 0x011, 0x801, 0x001, 0x176, 0x001, 0x076};
    for (int i = 0; i <= QV_STATUS_CMD_MAX; i++)
        EXPECT_EQ(status_cmd_props(i), props[i]) << i;
}

// ---------------------------------------------------------------------------------------
// A status worker over a configuration, answering requests.

class StatusService : public ::testing::Test {
  protected:
    // State shared by the request tests. A test first writes properties with set(), then calls
    // make_status(), and after that sends requests with request(); properties set later are not
    // part of the worker's initialisation.
    CapturingLogger log;
    qv_map_t *props = nullptr;
    qv_worker_env_t env{};
    // The worker under test. It is null until make_status() has run, which is why TearDown()
    // checks it.
    qv_worker_t *sw = nullptr;
    // The names own the characters and name_ptrs holds raw pointers to them for env. Changing
    // `names` can move or free the strings, so name_ptrs has to be rebuilt after each change.
    std::vector<std::string> names;
    std::vector<char *> name_ptrs;
    // Further workers that a test made itself and that TearDown() has to destroy. Balancer members
    // do not belong here: the tests list the balancer and leave its members to it.
    std::vector<qv_worker_t *> created;

    void SetUp() override {
        ASSERT_TRUE(qv_map_alloc(&props));
        ASSERT_TRUE(wc_table_open());
    }
    // The status worker goes first, while the workers it reports on still exist. The table and the
    // properties are released after all workers, and the last line takes back the fixed clock that
    // some tests install, so the next test starts without it.
    void TearDown() override {
        if (sw)
            sw->destroy(&sw, log.get());
        for (auto *w : created)
            w->destroy(&w, log.get());
        wc_table_free();
        qv_map_free(&props);
        qv_set_clock(nullptr);
    }
    void set(const std::string &k, const std::string &v) {
        // The pair goes through the parser for property lines, so tests exercise the same key
        // handling as a configuration file would. Setting a key twice keeps the second value. A
        // failing ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(qv_map_read_property(props, nullptr, (k + "=" + v).c_str(),
                                         QV_MAP_DUPLICATES_REPLACE, log.get()));
    }
    void listed(const std::string &name) { names.push_back(name); }
    // Takes the worker through its start: factory, validate, init. All properties have to be set
    // by now. The environment is filled before validate because both later steps receive it.
    void make_status() {
        // Cleared first so that the pointers always belong to the present contents of `names`,
        // from which they are taken again.
        name_ptrs.clear();
        for (auto &n : names)
            name_ptrs.push_back(const_cast<char *>(n.c_str()));
        env.properties = props;
        env.worker_names = name_ptrs.data();
        env.worker_count = static_cast<uint32_t>(name_ptrs.size());
        // The factory returns the worker's type code and 0 for failure, so comparing with the type
        // checks both. Storing the type and entering the worker in the table are done by hand
        // here; without the entry a request with w=status would not find it.
        ASSERT_EQ(status_worker_factory(&sw, "status", log.get()), QV_STATUS_WORKER_TYPE);
        ASSERT_TRUE(sw->validate(sw, props, &env, log.get()));
        ASSERT_TRUE(sw->init(sw, props, &env, log.get()));
        sw->type = QV_STATUS_WORKER_TYPE;
        qv_map_put(wc_table_map(), "status", sw, nullptr);
    }
    qv_status_worker_t *status() { return static_cast<qv_status_worker_t *>(sw->private_data); }
    // The console's token for a user (none: the token of requests without a user).
    std::string token(const char *user = "") {
        // 32 hexadecimal digits of the digest and the terminator. The digest covers the worker's
        // key and the user name, so each user has a different token: the one for "alice" is
        // refused for a request without a user.
        char t[33];
        qv_md5(status()->token_key, user, t);
        return t;
    }

    // What is left of a request once its client is gone. `rc` and `error` are what the endpoint
    // returned to the host, `status` is the code that went out with the headers. A refused command
    // still has rc true, because the answer itself was delivered.
    struct Answer {
        int rc = 0, error = 0, status = 0, writes = 0;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    // `prep` changes the request before it is served (method, form body, headers).
    Answer request(const char *query, const char *user = nullptr, qv_uri_map_t *map = nullptr,
                   const std::function<void(StatusClient &)> &prep = {}) {
        // Serves one request from start to end: script the client, fill the record, take an
        // endpoint, serve, give the endpoint back. Client and endpoint are local to the call, so
        // several threads may call this at the same time, as ViewsWhileUpdating does.
        StatusClient f;
        // Runs before the query and the user are set, so the arguments of request() win over
        // anything `prep` puts there. It also runs before fill(), so its changes to method, form
        // and headers reach the record.
        if (prep)
            prep(f);
        f.has_query = query != nullptr;
        if (query)
            f.query = query;
        f.has_user = user != nullptr;
        if (user)
            f.user = user;
        f.fill();
        // Must follow fill(), which initialises the record. With a null map the request looks like
        // one from a host that has no rules.
        f.s.uri_map = map;
        qv_endpoint_t *e = nullptr;
        Answer a;
        EXPECT_TRUE(sw->get_endpoint(sw, &e, log.get()));
        a.rc = e->service(e, &f.s, log.get(), &a.error);
        // Giving the endpoint back also clears the caller's pointer, which the next line checks;
        // the endpoint must not be used after this.
        EXPECT_TRUE(e->done(&e, log.get()));
        EXPECT_EQ(e, nullptr);
        // Everything is copied, because the client, its strings and its pool end with this
        // function.
        a.status = f.status;
        a.body = f.body;
        a.headers = f.headers;
        a.writes = f.writes;
        return a;
    }
};

// The factory refuses a missing result pointer and a missing name, returning 0 in both cases and
// logging the reason. With an acceptable configuration and no keys set, the worker then shows its
// defaults.
TEST_F(StatusService, WorkerAndEndpointContract) {
    qv_worker_t *w = nullptr;
    EXPECT_EQ(status_worker_factory(nullptr, "x", log.get()), 0);
    EXPECT_EQ(status_worker_factory(&w, nullptr, log.get()), 0);
    EXPECT_TRUE(log.contains("NULL parameters"));
    make_status();
    EXPECT_STREQ(status()->ns, "qv:");
    EXPECT_STREQ(status()->prefix, "worker");
    EXPECT_EQ(status()->good_mask, 0x0000000Fu);
    EXPECT_EQ(status()->bad_mask, 0x00FF1010u);
    qv_endpoint_t *e = nullptr;
    ASSERT_TRUE(sw->get_endpoint(sw, &e, log.get()));
    int err = 0;
    // Without a service record there is nobody to answer, so the call fails and leaves 500 for the
    // host. The endpoint is still intact after that and has to be given back as usual.
    EXPECT_FALSE(e->service(e, nullptr, log.get(), &err));
    EXPECT_EQ(err, 500);
    EXPECT_TRUE(e->done(&e, log.get()));
    EXPECT_FALSE(sw->get_endpoint(sw, nullptr, log.get()));
}

TEST_F(StatusService, ConfigurationKeys) {
    set("worker.status.ns", "-");
    set("worker.status.xmlns", "-");
    set("worker.status.prefix", "st");
    set("worker.status.good", "a.o, a.n");
    set("worker.status.bad", "e");
    make_status();
    // "-" is how the configuration asks for an empty text. "a.o, a.n" are bits 0 and 1 of the
    // lowest byte, 0x3; "e" without an activation is bit 4 in each of the three bytes, 0x00101010.
    // The two masks share no bit, so no overlap is logged.
    EXPECT_STREQ(status()->ns, "");
    EXPECT_STREQ(status()->xmlns, "");
    EXPECT_EQ(status()->good_mask, 0x00000003u);
    EXPECT_EQ(status()->bad_mask, 0x00101010u);
    EXPECT_FALSE(log.contains("non empty intersection"));
    Answer a = request("mime=xml");
    // With prefix and namespace both empty the root element has no attribute left, so its closing
    // '>' follows the name immediately.
    EXPECT_NE(a.body.find("<status\n>\n"), std::string::npos) << a.body;
    a = request("mime=prop&cmd=version");
    EXPECT_NE(a.body.find("st.result.type=OK\n"), std::string::npos) << a.body;
}

TEST_F(StatusService, OverlappingRatingsAreWarned) {
    set("worker.status.good", "o");
    set("worker.status.bad", "a");
    make_status();
    // "o" covers bit 0 of all three bytes and "a" the whole lowest byte. They share 0x00000001, an
    // active member in state "o", which would be both good and bad. The worker starts anyway, and
    // the overlap is only logged.
    EXPECT_TRUE(
        log.contains("has non empty intersection '00000001' between good rating for "
                     "'00010101' and bad rating for '000000ff'"));
}

// Parses a query without serving a request, using an endpoint made by hand. The query holds an
// empty piece, a name without '=', an empty name and a repeated name. Three parameters remain: w,
// q and cmd.
TEST_F(StatusService, QueryParsing) {
    make_status();
    StatusClient f;
    f.has_query = true;
    f.query = "w=a&&noval&=x&w=b&q=\"<x>?\"&cmd=show";
    f.fill();
    qv_status_endpoint_t p{};
    p.worker = status();
    ASSERT_TRUE(status_parse_uri(&f.s, &p, log.get()));
    // '?' stays: it is the one-character wildcard of member patterns.
    EXPECT_STREQ(p.query_string, "w=a&&noval&=x&w=b&q=@@x@?@&cmd=show");
    ASSERT_NE(p.req_params, nullptr);
    // The second w=b replaces the value of the first but keeps its place, so "w" is still at index
    // 0. The form fields depend on "last one wins": a ticked box sends a hidden 0 first and its
    // own value after it.
    EXPECT_EQ(qv_map_size(p.req_params), 3);
    EXPECT_STREQ(qv_map_name_at(p.req_params, 0), "w");
    const char *v;
    EXPECT_TRUE(status_get_string(&p, "w", nullptr, &v, log.get()));
    EXPECT_STREQ(v, "b");
    // A missing parameter gives the default and returns false, so a caller can tell a default from
    // a value that was sent. The name is compared as a whole: "sw" is not found just because "w"
    // exists.
    EXPECT_FALSE(status_get_string(&p, "sw", "dflt", &v, log.get()));
    EXPECT_STREQ(v, "dflt");
    EXPECT_TRUE(log.contains("retrieved string arg 'sw' as 'dflt' (default)"));
    EXPECT_EQ(status_get_int(&p, "missing", 42, log.get()), 42);
    // The parser allocated this map for the endpoint. No endpoint method runs in this test, so the
    // test has to free it itself.
    qv_map_free(&p.req_params);
}

// One good answer in each format, with the parts that scripts rely on: the headers, how the
// document starts and ends, the server's name and port, and the result. The default without a
// query is the HTML list.
TEST_F(StatusService, FramesInEveryFormat) {
    make_status();
    Answer a = request(nullptr);
    EXPECT_EQ(a.rc, QV_TRUE);
    EXPECT_EQ(a.error, 200);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["Content-Type"], "text/html");
    EXPECT_EQ(a.headers["Cache-Control"], "no-cache");
    EXPECT_EQ(a.headers["Pragma"], "no-cache");
    EXPECT_EQ(a.body.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    EXPECT_NE(a.body.find("<h1>QV Status Manager for localhost:8080</h1>"), std::string::npos);
    EXPECT_NE(a.body.find("QV Version:</td><td>tarnel/1.2.31 (1026297)"), std::string::npos);
    EXPECT_NE(a.body.find("<p><a href=\"/status\">QV Status Manager Start Page</a></p>"),
              std::string::npos);
    EXPECT_NE(a.body.find("<p align=\"center\"><small>"), std::string::npos);
    EXPECT_EQ(a.body.substr(a.body.size() - 16), "</body>\n</html>\n");
    EXPECT_NE(a.body.find("<h2>Legend ["), std::string::npos);
    // The client counts calls of its write callback. The limit only holds if the page is gathered
    // in a buffer, so writing the pieces directly would fail here.
    EXPECT_LE(a.writes, 2) << "the page should go out in a few large writes";
    std::string why;
    EXPECT_TRUE(html_complete(a.body)) << a.body;

    a = request("mime=xml");
    EXPECT_EQ(a.headers["Content-Type"], "text/xml");
    // Comparing the start of the text, not just searching in it, makes sure that nothing is
    // written before the XML declaration, which must be the first thing in a document.
    EXPECT_EQ(
        a.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<qv:status\n  xmlns:qv=", 0), 0u)
        << a.body;
    EXPECT_NE(a.body.find("<qv:server\n  name=\"localhost\"\n  port=\"8080\"\n/>\n"),
              std::string::npos);
    EXPECT_NE(a.body.find("  <qv:result\n    type=\"OK\"\n    message=\"Action finished\"\n  />\n"
                          "</qv:status>\n"),
              std::string::npos);
    EXPECT_TRUE(xml_well_formed(a.body, &why)) << why << a.body;

    a = request("mime=txt&cmd=version");
    EXPECT_NE(a.body.find("Server: name=localhost port=8080\n"), std::string::npos);
    EXPECT_NE(
        a.body.find("Software: web_server=\"nshost/1.0\" qv_version=tarnel/1.2.31 (1026297)\n"),
        std::string::npos);
    EXPECT_NE(a.body.find("Result: type=OK message=\"Action finished\"\n"), std::string::npos);

    a = request("mime=prop");
    bool ok;
    auto m = parse_props(a.body, &ok);
    EXPECT_TRUE(ok) << a.body;
    EXPECT_EQ(m["worker.server_name"], "localhost");
    EXPECT_EQ(m["worker.qv_version"], "tarnel/1.2.31 (1026297)");
    EXPECT_EQ(m["worker.result.type"], "OK");
    EXPECT_FALSE(m["worker.time_unix"].empty());
}

TEST_F(StatusService, ErrorsAreCompleteAnswers) {
    make_status();
    // The status tells a script what went wrong; the page texts stay as they are.
    struct {
        const char *query, *error;
        int status;
    } cases[] = {
        {"cmd=LIST", "Invalid command.", 400},
        {"cmd=show", "NULL or EMPTY worker param", 400},
        {"cmd=show&w=", "NULL or EMPTY worker param", 400},
        {"cmd=show&w=nope", "Could not find given worker", 404},
        {"cmd=reset&w=status&sw=m*", "wildcard not allowed in sub worker for this command", 400},
        {"cmd=show&w=status&sw=", "EMPTY sub worker param", 400},
        {"cmd=show&w=status&sw=x", "worker type has no sub workers", 400},
        {"cmd=update&w=status", "Update failed", 400},
        {"cmd=reset&w=status", "Reset failed", 400},
        {"cmd=recover&w=status", "Marking worker for recovery failed", 400},
    };
    // Each request is made in four formats, which makes 40 answers for the ten rows. The target is
    // mostly the status worker itself: it exists, has no sub workers and cannot be updated, reset
    // or recovered, so these errors need no other worker.
    for (auto &c : cases) {
        for (const char *mime : {"xml", "txt", "prop", "html"}) {
            std::string q = std::string(c.query) + "&mime=" + mime;
            Answer a = request(q.c_str());
            EXPECT_EQ(a.status, c.status) << q;
            EXPECT_EQ(a.rc, QV_TRUE) << q;
            if (!strcmp(mime, "html")) {
                // An error page is a whole document: its head is closed, its body opened.
                std::string why;
                // Error pages go through the strict XML check, whereas the other HTML pages are
                // tested with html_complete(). An error found before the head is finished must
                // still close it, or this parse fails.
                EXPECT_TRUE(xml_well_formed(a.body, &why)) << q << why << a.body;
                EXPECT_NE(a.body.find("</style>\n</head>\n<body>\n"), std::string::npos) << a.body;
            }
            // The same message in the dress of each format. The properties form is also parsed
            // line by line, so an error text may not bring in a line without a key.
            std::string want;
            if (!strcmp(mime, "xml")) {
                want = std::string("    type=\"ERROR\"\n    message=\"") + c.error + "\"\n";
                std::string why;
                EXPECT_TRUE(xml_well_formed(a.body, &why)) << q << why << a.body;
            } else if (!strcmp(mime, "txt")) {
                want = std::string("Result: type=ERROR message=\"") + c.error + "\"\n";
            } else if (!strcmp(mime, "prop")) {
                want = std::string("worker.result.type=ERROR\nworker.result.message=") + c.error +
                       "\n";
                bool ok;
                parse_props(a.body, &ok);
                EXPECT_TRUE(ok) << q << a.body;
            } else {
                want = std::string("<p><b>Result: ERROR - ") + c.error + "</b><br/>";
            }
            EXPECT_NE(a.body.find(want), std::string::npos) << q << "\n" << a.body;
            // The log is kept for the whole test, so this shows that the message was logged at
            // least once for the case, not once for each format.
            EXPECT_TRUE(log.contains(std::string("Status worker 'status': ") + c.error)) << q;
        }
    }
}

TEST_F(StatusService, UnknownFormatAnswersInPropertiesForm) {
    make_status();
    Answer a = request("mime=yaml");
    EXPECT_EQ(a.headers["Content-Type"], "text/plain");
    // The body is compared as a whole: when the format is unknown, just the two result lines are
    // sent, without the server or software lines that a normal properties answer begins with.
    EXPECT_EQ(a.body, "worker.result.type=ERROR\nworker.result.message=Invalid mime type.\n");
}

TEST_F(StatusService, AccessControlByUser) {
    set("worker.status.user", "admin,ops");
    make_status();
    // A request without a user is refused as soon as a user list exists. The log line shows the
    // absent certificate-style field as "(null)" and names the address, so a denial can be traced.
    Answer a = request("mime=txt");
    EXPECT_NE(a.body.find("message=\"Access denied.\""), std::string::npos);
    EXPECT_TRUE(
        log.contains("Status worker 'status' service denied (no user) [(null)] from 127.0.0.1 "
                     "[127.0.0.1]"));
    // Names are compared with their case by default, so "ADMIN" is not "admin". Blanks aside, the
    // second entry of the list works like the first, which the "ops" request shows.
    a = request("mime=txt", "ADMIN");
    EXPECT_NE(a.body.find("message=\"Access denied.\""), std::string::npos);
    EXPECT_TRUE(log.contains("Status worker 'status' service denied for user 'ADMIN'"));
    a = request("mime=txt", "ops");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    // A parse error is replaced by the denial: the denial is what the client must see.
    a = request("mime=xml&cmd=nonsense", "nobody");
    EXPECT_NE(a.body.find("message=\"Access denied.\""), std::string::npos);
}

TEST_F(StatusService, AccessControlCaseInsensitive) {
    set("worker.status.user", "admin");
    set("worker.status.user_case_insensitive", "true");
    make_status();
    Answer a = request("mime=txt", "ADMIN");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
}

TEST_F(StatusService, ReadOnlyModes) {
    set("worker.status.read_only", "true");
    make_status();
    // The four commands that change something or lead to a change are refused, the edit page
    // included. The three that only read, list, version and dump, keep working.
    for (const char *cmd : {"update", "reset", "recover", "edit"}) {
        std::string q = std::string("mime=txt&w=status&cmd=") + cmd;
        Answer a = request(q.c_str());
        EXPECT_NE(a.body.find("message=\"This command is not allowed in read only mode.\""),
                  std::string::npos)
            << q;
    }
    for (const char *cmd : {"list", "version", "dump"}) {
        std::string q = std::string("mime=txt&cmd=") + cmd;
        EXPECT_NE(request(q.c_str()).body.find("type=OK"), std::string::npos) << q;
    }
    // The heading names the mode, but no link offers to switch it: read-only mode set by the
    // configuration cannot be lifted by a request option.
    Answer a = request(nullptr);
    EXPECT_NE(a.body.find(":8080 (read only)</h1>"), std::string::npos);
    EXPECT_EQ(a.body.find("Read/Write"), std::string::npos);
    EXPECT_EQ(a.body.find("Read Only"), std::string::npos);
}

TEST_F(StatusService, ReadOnlyByOption) {
    make_status();
    // Option 32 makes this one request read only, so even a script with the console's header is
    // refused.
    Answer a = request("cmd=reset&w=status&opt=32");
    EXPECT_NE(a.body.find("This command is not allowed in read only mode."), std::string::npos);
    // The mode link flips this bit and keeps the others: from 32 it leads to 32 - 32 = 0, and in
    // the next request from 5 it leads to 5 + 32 = 37.
    a = request("opt=32");
    EXPECT_NE(a.body.find("(read only)</h1>"), std::string::npos);
    EXPECT_NE(a.body.find("[<a href=\"/status?opt=0\">Read/Write</a>]"), std::string::npos)
        << a.body;
    a = request("opt=5");
    EXPECT_NE(a.body.find("[<a href=\"/status?opt=37\">Read Only</a>]"), std::string::npos)
        << a.body;
}

TEST_F(StatusService, RefreshFormAndStopLink) {
    make_status();
    // The refresh address repeats the query as it came, the doubled "re" included. The stop link
    // has to drop each "re", otherwise the page would go on refreshing; what remains is opt=4.
    Answer a = request("re=5&opt=4&re=5");
    EXPECT_NE(
        a.body.find("\n<meta http-equiv=\"Refresh\" content=\"5;url=/status?re=5&opt=4&re=5\">"),
        std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("[<a href=\"/status?opt=4\">Stop auto refresh</a>]"), std::string::npos);
    // When "re" was the only parameter, nothing is left and the link carries no '?' either.
    a = request("re=5");
    EXPECT_NE(a.body.find("[<a href=\"/status\">Stop auto refresh</a>]"), std::string::npos);
    // An interval of 0 means no refresh, so the page offers the form to start one, with 10 seconds
    // filled in.
    a = request("re=0");
    EXPECT_NE(a.body.find("<input type=\"submit\" value=\"Start auto refresh\"/>\n(every <input "
                          "name=\"re\" type=\"text\" size=\"3\" value=\"10\"/> seconds)</form>"),
              std::string::npos)
        << a.body;
    // Quotes and angle brackets of the query never reach the page.
    a = request("re=5&x=\"><script>");
    // The quote and the angle brackets have each become '@': the three before "script" and the one
    // after it. The rest of the query is kept.
    EXPECT_NE(a.body.find("content=\"5;url=/status?re=5&x=@@@script@\">"), std::string::npos);
    EXPECT_EQ(a.body.find("<script>"), std::string::npos);
}

TEST_F(StatusService, DumpLeavesOutEverySecret) {
    set("worker.list", "a");
    set("worker.a.type", "orx14");
    set("worker.a.secret", "s3cr3t-one");
    set("worker.a.secretkey", "login-key-two");
    set("worker.a.host", "localhost");
    set("a.secret", "shortname");
    set("worker.a.route", "x&y<z>\"q\"");
    make_status();
    // The dump is checked in four formats for both secret values. The host shows that ordinary
    // values are still written, and the route with '&', '<', '>' and quotes tests the escaping in
    // the XML form.
    for (const char *mime : {"html", "xml", "txt", "prop"}) {
        std::string q = std::string("cmd=dump&mime=") + mime;
        Answer a = request(q.c_str());
        EXPECT_EQ(a.body.find("s3cr3t-one"), std::string::npos) << mime;
        EXPECT_EQ(a.body.find("login-key-two"), std::string::npos) << mime;
        EXPECT_NE(a.body.find("localhost"), std::string::npos) << mime;
        EXPECT_NE(a.body.find("a.secret"), std::string::npos) << mime << " short name is shown";
        if (!strcmp(mime, "xml")) {
            EXPECT_NE(a.body.find("  <qv:configuration\n    worker.list=\"a\"\n"),
                      std::string::npos);
            std::string why;
            EXPECT_TRUE(xml_well_formed(a.body, &why)) << why;
        }
        if (!strcmp(mime, "txt")) {
            EXPECT_NE(a.body.find("Configuration:\nworker.list=a\n"), std::string::npos);
        }
    }
    // The worker reads the environment at each request and keeps no copy of the properties, so
    // clearing the field here affects the next dump. TearDown() frees the map through `props`,
    // which is left alone.
    env.properties = nullptr;
    Answer a = request("cmd=dump&mime=txt");
    EXPECT_NE(a.body.find("Dumping configuration failed"), std::string::npos);
}

TEST_F(StatusService, LinksCarryTheRequest) {
    make_status();
    // The request shown holds a member, options and two edit parameters. The links made from it
    // show which of these each command carries on and which it drops.
    StatusClient f;
    f.has_query = true;
    f.query = "cmd=show&w=lb&sw=m1&opt=5&vwa=1&att=vwf";
    f.fill();
    f.start_calls = 1;
    qv_status_endpoint_t p{};
    p.worker = status();
    ASSERT_TRUE(status_parse_uri(&f.s, &p, log.get()));
    // Null means "take it from the request", and an empty text means "leave it out". `add` and
    // `rm` are option bits to set and to clear. The body is emptied first so that each call
    // returns its own link only.
    auto link = [&](int cmd, const char *w, const char *member, unsigned add, unsigned rm,
                    const char *att) {
        f.body.clear();
        status_write_uri(&f.s, &p, nullptr, cmd, QV_STATUS_MIME_UNKNOWN, w, member, add, rm, att,
                         log.get());
        return f.body;
    };
    // For the edit page the present command becomes "from" and the member moves from sw to psw, so
    // the page edits the balancer but remembers where it came from. The value vwa is dropped, as
    // an edit link must not carry changes.
    EXPECT_EQ(link(QV_STATUS_CMD_EDIT, nullptr, nullptr, 0, 0, nullptr),
              "/status?cmd=edit&amp;from=show&amp;w=lb&amp;psw=m1&amp;att=vwf&amp;opt=5");
    // An unknown command keeps the request's own one. The options become 5 | 0x20 = 37 here and 5
    // & ~0x04 = 1 in the next check. The edit parameters vwa and att disappear from a show link.
    EXPECT_EQ(link(QV_STATUS_CMD_UNKNOWN, nullptr, nullptr, 0x20, 0, nullptr),
              "/status?cmd=show&amp;w=lb&amp;sw=m1&amp;opt=37");
    EXPECT_EQ(link(QV_STATUS_CMD_UNKNOWN, nullptr, nullptr, 0, 0x04, nullptr),
              "/status?cmd=show&amp;w=lb&amp;sw=m1&amp;opt=1");
    // Empty worker, member and attribute leave just the command and the options, which is the way
    // back to the start page.
    EXPECT_EQ(link(QV_STATUS_CMD_LIST, "", "", 0, 0, ""), "/status?cmd=list&amp;opt=5");
    // Update is the one command here that keeps the edit values, since it is the one that uses
    // them.
    EXPECT_EQ(link(QV_STATUS_CMD_UPDATE, nullptr, nullptr, 0, 0, nullptr),
              "/status?cmd=update&amp;w=lb&amp;sw=m1&amp;vwa=1&amp;att=vwf&amp;opt=5");
    qv_map_free(&p.req_params);

    // From the edit page, the way back to the view turns psw into sw again.
    StatusClient g;
    g.has_query = true;
    g.query = "cmd=edit&from=show&w=lb&psw=m1";
    g.fill();
    g.start_calls = 1;
    qv_status_endpoint_t q{};
    q.worker = status();
    ASSERT_TRUE(status_parse_uri(&g.s, &q, log.get()));
    // With a text the whole anchor is written; the calls above passed null and got the bare
    // address.
    status_write_uri(&g.s, &q, "Back", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                     0, 0, "", log.get());
    EXPECT_EQ(g.body, "<a href=\"/status?cmd=show&amp;w=lb&amp;sw=m1\">Back</a>");
    g.body.clear();
    // The request's parameters become hidden fields, and the last argument names one to leave out.
    // Here psw is skipped because the form that follows is meant to supply it.
    status_start_form(&g.s, &q, "get", QV_STATUS_CMD_UPDATE, "psw");
    EXPECT_EQ(g.body,
              "<form method=\"get\" action=\"/status\">\n"
              "<input type=\"hidden\" name=\"cmd\" value=\"update\"/>\n"
              "<input type=\"hidden\" name=\"from\" value=\"show\"/>\n"
              "<input type=\"hidden\" name=\"w\" value=\"lb\"/>\n");
    qv_map_free(&q.req_params);

    // No opt at all when neither the request nor the link has options.
    StatusClient h;
    h.fill();
    h.start_calls = 1;
    qv_status_endpoint_t r{};
    r.worker = status();
    // This endpoint never parsed a query, so its parameter map is null. The link writer has to
    // cope with that, and there is nothing to free at the end.
    status_write_uri(&h.s, &r, nullptr, QV_STATUS_CMD_LIST, QV_STATUS_MIME_XML, nullptr, nullptr, 0,
                     0, nullptr, log.get());
    EXPECT_EQ(h.body, "/status?cmd=list&amp;mime=xml");
}

// ---------------------------------------------------------------------------------------
// Views and actions on real workers: a balancer "lb" over m1, m2, node3 and a protocol
// worker "solo" of its own.

time_t fixed_now = 2000000000;
// Installed with qv_set_clock(), so ages, rates and time windows in the answers can be compared
// with exact numbers. Tests may move fixed_now, but it is a global of the whole file: a test that
// does so has to put it back.
time_t fixed_clock() {
    return fixed_now;
}

// A balancer member may be an orx12 worker, which has none of orx13's records. The pages
// leave it out of the members' tables (which show the protocol worker beside the member), the
// all-members edits change only what it has (its member record), and commands that need its
// protocol worker are refused. None reads the orx12 worker as an orx13 one.
TEST_F(StatusService, AnOrx12MemberIsNeverReadAsAnOrx13Worker) {
    // This test builds its own small balancer because it needs an orx12 member; the StatusWorkers
    // fixture has orx13 members only.
    qv_set_clock(fixed_clock);
    set("worker.m1.type", "orx13");
    set("worker.m1.host", "127.0.0.1");
    set("worker.m1.port", "1");
    set("worker.old.type", "orx12");
    set("worker.old.host", "127.0.0.1");
    set("worker.old.port", "1");
    set("worker.lb.type", "lb");
    set("worker.lb.balance_workers", "m1,old");
    set("worker.list", "lb,status");
    set("worker.status.type", "status");
    qv_worker_t *lbw = nullptr;
    ASSERT_TRUE(wc_create_worker("lb", 0, props, &lbw, &env, log.get()));
    created = {lbw};
    qv_map_put(wc_table_map(), "lb", lbw, nullptr);
    names = {"lb", "status"};
    make_status();
    auto *lb = static_cast<lb_worker_t *>(lbw->private_data);
    // Checks the premise: member 1 must really be of the other type. If the configuration gave it
    // another one, all requests below could pass without testing anything.
    ASSERT_EQ(lb->member_count, 2u);
    ASSERT_EQ(lb->members[1].worker->type, QV_ORX12_WORKER_TYPE);
    struct Case {
        const char *query;
        int status;
    } cases[] = {
        {"cmd=list", 200},
        {"cmd=list&mime=xml", 200},
        {"cmd=list&mime=txt", 200},
        {"cmd=list&mime=prop", 200},
        {"cmd=list&mime=json", 200},
        {"mime=prom", 200},
        {"cmd=show&w=lb", 200},
        {"cmd=show&w=lb&sw=old&mime=json", 200},
        {"cmd=edit&w=lb", 200},
        {"cmd=edit&w=lb&att=vart", 200},
        {"cmd=edit&w=lb&att=vwf", 200},
        {"cmd=update&w=lb&att=vwf&val0=2&val1=3", 200},
        {"cmd=update&w=lb&att=vart&val0=555&val1=666", 200},
        {"cmd=reset&w=lb&sw=old&mime=txt", 200},
        {"cmd=reset&w=lb", 200},
        {"cmd=update&w=lb&sw=old&vwd=4&mime=txt", 400},
        {"cmd=recover&w=lb&sw=old&mime=txt", 400},
    };
    // The rows run in order on the same workers, so each works on what the earlier ones left
    // behind. The values checked after the loop are the sum of all of them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(request(c.query).status, c.status);
    }
    // The factor 3 came from val1 of the vwf row, since a factor belongs to the member record. The
    // distance is still 0 because the single-member update was refused with 400. Of the vart row
    // only val0=555 had a place to go; the orx12 member has no such setting for 666.
    EXPECT_EQ(qv_shm_load(lb->members[1].shared->lbfactor), 3);
    EXPECT_EQ(qv_shm_load(lb->members[1].shared->distance), 0);
    EXPECT_EQ(
        static_cast<orx_worker_t *>(lb->members[0].worker->private_data)->settings.reply_timeout,
        555);
    EXPECT_TRUE(log.contains("Status worker 'status' aw worker is (null)"));
}

class StatusWorkers : public StatusService {
  protected:
    // Owned by the fixture. Stays null until create_workers(), and a test that never calls it has
    // nothing to free.
    qv_uri_map_t *map = nullptr;
    // Both are also listed in `created`, which is what TearDown() destroys; these two pointers are
    // for access only.
    qv_worker_t *lbw = nullptr;
    qv_worker_t *solo = nullptr;

    // Only writes the properties. The workers are made later by create_workers(), so a test can
    // still add a key in between, as the one for csrf_check does. The base class has to run first,
    // because set() needs its property map.
    void SetUp() override {
        StatusService::SetUp();
        qv_set_clock(fixed_clock);
        for (const char *n : {"m1", "m2", "node3", "solo"}) {
            std::string k = std::string("worker.") + n;
            set(k + ".type", "orx13");
            set(k + ".host", "127.0.0.1");
            set(k + ".port", "1");
        }
        set("worker.lb.type", "lb");
        set("worker.lb.balance_workers", "m1,m2,node3");
        set("worker.list", "lb,solo,status");
        set("worker.status.type", "status");
    }
    void TearDown() override {
        // The rules refer to the workers by name, so the map is freed before the base class
        // destroys the workers and their table.
        if (map)
            uri_worker_map_free(&map, log.get());
        StatusService::TearDown();
    }
    void create_workers() {
        // Creating the balancer brings its members m1, m2 and node3 with it; "solo" is a worker on
        // its own. Both are entered in the table by hand, where the console looks up the w
        // parameter.
        ASSERT_TRUE(wc_create_worker("lb", 0, props, &lbw, &env, log.get()));
        ASSERT_TRUE(wc_create_worker("solo", 0, props, &solo, &env, log.get()));
        created = {lbw, solo};
        qv_map_put(wc_table_map(), "lb", lbw, nullptr);
        qv_map_put(wc_table_map(), "solo", solo, nullptr);
        names = {"lb", "solo", "status"};
        make_status();
        ASSERT_TRUE(uri_worker_map_alloc(&map, nullptr, log.get()));
        // Two rules: the first names lb, the second has '*' for the worker. Views count the '*'
        // rule for each of the two workers, so lb has two rules and solo one.
        ASSERT_TRUE(uri_worker_map_add(map, "/app/*", "lb", QV_SOURCE_WORKERDEF, log.get()));
        ASSERT_TRUE(uri_worker_map_add(map, "/all/*", "*", QV_SOURCE_WORKERDEF, log.get()));
        uri_worker_map_ext(map, log.get());
        uri_worker_map_switch(map, log.get());
        // Fixed ages for the tests: the last maintenance was 10 s ago with an interval of 60, and
        // the balancer and its members were reset 100 s ago. So 500 requests since the reset show
        // as 5 a second. The worker solo was reset in this very second, which tests a time span of
        // zero.
        lb()->maintain_time = 60;
        qv_shm_store(lb()->shared->last_maintained, fixed_now - 10);
        qv_shm_store(lb()->shared->last_reset, fixed_now - 100);
        for (unsigned i = 0; i < lb()->member_count; i++)
            qv_shm_store(osh(static_cast<int>(i))->last_reset, fixed_now - 100);
        qv_shm_store(orx(solo)->shared->last_reset, fixed_now);
    }
    lb_worker_t *lb() { return static_cast<lb_worker_t *>(lbw->private_data); }
    lb_sub_worker_t *member(int i) { return &lb()->members[i]; }
    // The cast holds for orx13 workers only. It must not be used on the balancer, nor on a member
    // whose worker was exchanged for a stub.
    static orx_worker_t *orx(qv_worker_t *w) {
        return static_cast<orx_worker_t *>(w->private_data);
    }
    orx_worker_t *morx(int i) { return orx(member(i)->worker); }
    // Two shared records belong to each member: osh() is that of its protocol worker, with traffic
    // and connection counters, and msh() is the balancer's own record of the member, with state,
    // load value and error time.
    qv_shm_orx_worker_t *osh(int i) { return morx(i)->shared; }
    qv_shm_lb_sub_worker_t *msh(int i) { return member(i)->shared; }
    // Sends a request without a user and with the fixture's rules. Since the query is never null
    // here, req("") is an empty query, not an absent one.
    Answer req(const std::string &q) { return request(q.c_str(), nullptr, map); }
};

TEST_F(StatusWorkers, ListInEveryFormat) {
    create_workers();
    qv_shm_store(osh(0)->used, 500u);
    qv_shm_store(osh(0)->transferred, 1500u);
    Answer a = req("mime=xml");
    std::string why;
    EXPECT_TRUE(xml_well_formed(a.body, &why)) << why << a.body;
    EXPECT_NE(a.body.find("<qv:balancers\n  count=\"1\"\n>\n  <qv:balancer\n    name=\"lb\"\n"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("      <qv:member\n        name=\"m1\"\n        type=\"orx13\"\n"),
              std::string::npos);
    // The next maintenance is due in 60 - 10 = 50 s. The lower bound is given as 48, two seconds
    // earlier, and the upper one as 110, a whole interval after those 50 s.
    EXPECT_NE(
        a.body.find("    time_to_maintenance_min=\"48\"\n    time_to_maintenance_max=\"110\""),
        std::string::npos);
    EXPECT_NE(a.body.find("<qv:orx_workers\n  count=\"1\"\n>\n  <qv:orx\n    name=\"solo\""),
              std::string::npos);
    EXPECT_EQ(count_of(a.body, "<qv:map\n"), 3u) << "lb has two rules, solo the '*' one";

    a = req("mime=prop");
    bool ok;
    // Repeated keys collapse to the last line, which is why balance_workers holds only node3 here
    // although three members were written.
    auto m = parse_props(a.body, &ok);
    EXPECT_TRUE(ok) << a.body;
    EXPECT_EQ(m["worker.lb_count"], "1");
    EXPECT_EQ(m["worker.orx_count"], "1");
    EXPECT_EQ(m["worker.lb.balance_workers"], "node3");
    EXPECT_EQ(m["worker.lb.member_count"], "3");
    EXPECT_EQ(m["worker.m1.elected"], "500");
    EXPECT_EQ(m["worker.lb.map_count"], "2");
    EXPECT_EQ(m["worker.solo.map_count"], "1");
    // At least one of the two rules must carry its address under a numbered key; the comparison
    // fails only if both are empty.
    EXPECT_EQ(m["worker.lb.map.1.uri"].empty() && m["worker.lb.map.2.uri"].empty(), false);
    // Each member falls into exactly one of the three ratings, so the counts add up to the three
    // members whatever their states are.
    EXPECT_EQ(std::stoi(m["worker.lb.good"]) + std::stoi(m["worker.lb.degraded"]) +
                  std::stoi(m["worker.lb.bad"]),
              3);

    a = req("mime=txt");
    EXPECT_NE(a.body.find("Balancer Workers: count=1\nBalancer Worker: name=lb type=lb "),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("ORX Workers: count=1\nORX Worker: name=solo type=orx13 host=127.0.0.1 "
                          "port=1 address=127.0.0.1:1 "),
              std::string::npos);

    a = req("");
    EXPECT_TRUE(html_complete(a.body)) << a.body;
    EXPECT_NE(a.body.find("<hr/><h2>Listing Load Balancing Worker (1 Worker) ["),
              std::string::npos);
    EXPECT_NE(a.body.find("<td>48/110</td>"), std::string::npos);
    // Member m1: 500 requests in 100 s, 1500 bytes; solo was reset this very second.
    EXPECT_NE(a.body.find("<td>500 (5/sec)</td>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<td>1.5K (15 /sec)</td>"), std::string::npos);
    // The row and the state cell carry the state's class; no request in its first second.
    EXPECT_NE(a.body.find("<tr class=\"st-idle\"><td class=\"st-idle\">OK/IDLE</td><td>0 "
                          "(-1/sec)</td><td>0</td><td>0</td><td>0</td><td>0  (-/sec)</td>"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("URI Mappings for lb (2 maps)"), std::string::npos);
    EXPECT_NE(a.body.find("<option value=\"vamps\">Max Packet Size (bytes)</option>"),
              std::string::npos);
}

// A worker type the console has no code for (it takes a type code no worker of ours uses):
// filling the worker contract's back-end operations is all it takes to be listed, shown as a
// balancer member, metered, edited and reset.
struct StubBackend {
    // A whole back-end worker in one object. The console reads settings and view through the
    // operations below, and the counters record which operations it called, so a test can see both
    // the answer and the path to it.
    qv_worker_t base{};
    qv_backend_settings_t settings{};
    qv_backend_view_t view{};
    int pulls = 0, settings_changes = 0, address_changes = 0, resets = 0;
    bool errors_reset = false;

    static StubBackend *of(qv_worker_t *w) { return static_cast<StubBackend *>(w->private_data); }
    static const qv_backend_ops_t ops;
    StubBackend() {
        // Leads from the worker back to this object; the operations get only the worker and use
        // of() to come here. Copying a stub would leave the pointer at the original.
        base.private_data = this;
        base.type = QV_JNI_WORKER_TYPE;
        base.backend = &ops;
        settings.reply_timeout = 300;
        settings.retries = 4;
        settings.max_packet_size = 8192;
        view.used = 42;
        view.errors = 3;
        view.busy = 2;
        view.state = QV_BACKEND_STATE_OK;
        // With 42 requests in the 10 s since the reset, the page shows a rate of 4 a second, cut
        // to a whole number.
        view.last_reset = fixed_now - 10;
        view.recent_rate = -1;
    }
};

// The entries are matched by position, so their order must be that of qv_backend_ops_t. Operations
// whose effect no test looks at are empty or return a fixed answer.
const qv_backend_ops_t StubBackend::ops = {
    [](qv_worker_t *, qv_backend_stats_t *) { return false; },
    [](qv_worker_t *, unsigned) {},
    [](qv_worker_t *w) { of(w)->view.reply_timeouts = 0; },
    [](qv_worker_t *, const char *) {},
    [](qv_worker_t *, const char **host, int *port) {
        *host = "10.1.2.3";
        *port = 4711;
        return true;
    },
    [](qv_worker_t *) { return false; },
    [](qv_worker_t *) {},
    [](qv_worker_t *, const char *, int, const sockaddr_in *) {},
    [](qv_worker_t *, int, qv_logger_t *) {},
    [](qv_worker_t *, int, qv_logger_t *) {},
    [](qv_worker_t *, qv_logger_t *) {},
    [](qv_worker_t *) { return "stub"; },
    [](qv_worker_t *w) { return &of(w)->settings; },
    [](qv_worker_t *w, time_t, qv_backend_view_t *v) {
        *v = of(w)->view;
        return true;
    },
    [](int state) {
        // A state below 0 or not below QV_BACKEND_STATE_COUNT gets the name at that very index, so
        // the table needs one name more than there are states. The names differ from those of the
        // real workers to show that pages and metrics take them from here.
        static const char *const names[] = {"calm", "fine", "broken", "probing", "other"};
        return names[state >= 0 && state < QV_BACKEND_STATE_COUNT ? state : QV_BACKEND_STATE_COUNT];
    },
    [](qv_worker_t *, char *buf) { strcpy(buf, "10.1.2.3:4711"); },
    [](qv_worker_t *, char *host, size_t size) {
        snprintf(host, size, "%s", "10.1.2.3");
        return 4711;
    },
    [](qv_worker_t *w, int, qv_logger_t *) { of(w)->pulls++; },
    [](qv_worker_t *w) { of(w)->address_changes++; },
    [](qv_worker_t *w, qv_logger_t *) { of(w)->settings_changes++; },
    [](qv_worker_t *w, time_t, bool errors) {
        // Notes the call and whether errors were to be cleared as well, and resets the request
        // count alone; the error count in the view is left as it was.
        of(w)->resets++;
        of(w)->errors_reset = errors;
        of(w)->view.used = 0;
    },
};

TEST_F(StatusWorkers, AWorkerTypeFillingTheContractShowsAndEdits) {
    create_workers();
    // One stub stands alone in the table, the other takes the place of a balancer member. Both
    // live on the stack, so the workers must stop referring to them before the test ends.
    StubBackend alone, member3;
    qv_map_put(wc_table_map(), "stub", &alone.base, nullptr);
    names = {"lb", "solo", "stub", "status"};
    // Assigning `names` replaced the strings, so the pointers made by make_status() are stale.
    // They are taken again and env is updated; the status worker sees the new list at the next
    // request.
    name_ptrs.clear();
    for (auto &n : names)
        name_ptrs.push_back(const_cast<char *>(n.c_str()));
    env.worker_names = name_ptrs.data();
    env.worker_count = static_cast<uint32_t>(name_ptrs.size());
    // The real worker is kept aside and put back in the last line of the test, because TearDown()
    // destroys the balancer with whatever hangs on its members. The checks in between are EXPECTs,
    // which do not leave the test early and so cannot skip that line.
    qv_worker_t *node3 = member(2)->worker;
    member(2)->worker = &member3.base;

    Answer a = req("mime=txt");
    // The stub is counted among the protocol workers beside solo, although its type is another
    // one: having the operations is what decides.
    EXPECT_NE(a.body.find("ORX Workers: count=2\n"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("ORX Worker: name=stub type=jni host=10.1.2.3 port=4711 "
                          "address=10.1.2.3:4711 connection_pool_timeout=0 ping_timeout=0 "
                          "connect_timeout=0 prepost_timeout=0 reply_timeout=300 retries=4 "),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("Member: name=node3 type=jni host=10.1.2.3 port=4711 "),
              std::string::npos);
    a = req("cmd=show&w=stub");
    EXPECT_TRUE(html_complete(a.body)) << a.body;
    EXPECT_NE(a.body.find("<tr class=\"st-ok\"><td class=\"st-ok\">fine</td><td>42 (4/sec)</td>"
                          "<td>3</td>"),
              std::string::npos)
        << a.body;
    a = req("mime=prom");
    EXPECT_NE(a.body.find("tarnel_worker_requests_total{worker=\"stub\"} 42\n"), std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("tarnel_worker_state{worker=\"stub\",state=\"fine\"} 1\n"),
              std::string::npos);
    EXPECT_NE(a.body.find("tarnel_worker_info{worker=\"stub\",type=\"jni\","
                          "backend=\"10.1.2.3:4711\"} 1\n"),
              std::string::npos);
    EXPECT_GE(alone.pulls, 2) << "the show and the metrics take other processes' settings";

    // Two settings are changed by one request, and the stub is told once, after both. The log line
    // names the setting and its new value.
    EXPECT_EQ(req("cmd=update&w=stub&vart=1234&var=2&mime=txt").status, 200);
    EXPECT_EQ(alone.settings.reply_timeout, 1234);
    EXPECT_EQ(alone.settings.retries, 2);
    EXPECT_EQ(alone.settings_changes, 1);
    EXPECT_TRUE(log.contains("setting 'reply_timeout' for orx worker 'stub' to '1234'"));
    // A member may not have larger packets than its balancer, so raising the member to 16384
    // raises the balancer's size too.
    EXPECT_EQ(req("cmd=update&w=lb&sw=node3&vamps=16384&mime=txt").status, 200);
    EXPECT_EQ(member3.settings.max_packet_size, 16384);
    EXPECT_EQ(lb()->max_packet_size, 16384u);
    EXPECT_EQ(req("cmd=update&w=lb&att=vart&val2=777&mime=txt").status, 200);
    EXPECT_EQ(member3.settings.reply_timeout, 777);

    // For a worker on its own the reset includes the errors. For a balancer member, reset below,
    // the errors are counted in the member record, so the worker is told to leave its own alone.
    EXPECT_EQ(req("cmd=reset&w=stub&mime=txt").status, 200);
    EXPECT_EQ(alone.resets, 1);
    EXPECT_TRUE(alone.errors_reset);
    EXPECT_EQ(req("cmd=reset&w=lb&sw=node3&mime=txt").status, 200);
    EXPECT_EQ(member3.resets, 1);
    EXPECT_FALSE(member3.errors_reset) << "a member's errors are its member record's";
    member(2)->worker = node3;
}

TEST_F(StatusWorkers, MemberRatings) {
    create_workers();
    struct {
        int activation, state, rate;
    } cases[] = {
        {QV_LB_ACTIVATION_STOPPED, QV_LB_STATE_ERROR, -1},
        {QV_LB_ACTIVATION_ACTIVE, QV_LB_STATE_BUSY, 1},
        {QV_LB_ACTIVATION_DISABLED, QV_LB_STATE_OK, 0},
        {QV_LB_ACTIVATION_ACTIVE, QV_LB_STATE_ERROR, -1},
        {QV_LB_ACTIVATION_ACTIVE, QV_LB_STATE_PROBE, 1},
        {QV_LB_ACTIVATION_DISABLED, QV_LB_STATE_ERROR, -1},
        {QV_LB_ACTIVATION_STOPPED, QV_LB_STATE_IDLE, -1},
    };
    for (auto &c : cases) {
        // Sets the local activation and the shared state, from which the rating picks one bit.
        // Disabled with an error is bit 4 of the second byte, 0x1000; the default bad mask
        // 0x00FF1010 contains it, so the rate is -1. Disabled and OK is in neither mask and gives
        // 0; a stopped member is bad in each state.
        member(0)->activation = c.activation;
        qv_shm_store(msh(0)->state, c.state);
        EXPECT_EQ(status_rate(member(0), status(), log.get()), c.rate)
            << c.activation << "/" << c.state;
    }
    // An activation outside the known values has no byte in the mask. It counts as neither good
    // nor bad and is logged.
    member(0)->activation = 7;
    EXPECT_EQ(status_rate(member(0), status(), log.get()), 0);
    EXPECT_TRUE(log.contains("Status worker 'status' unknown activation type '7'"));
}

TEST_F(StatusWorkers, HidingOptions) {
    create_workers();
    // 24 is 8 + 16: bit 8 hides the balancers and bit 16 the protocol workers. Each "Show" link
    // clears its own bit and keeps the other, so the first leads to opt=16 and the second to
    // opt=8.
    Answer a = req("opt=24");
    EXPECT_NE(a.body.find("<p>\n<a href=\"/status?opt=16\">Show Load Balancing Workers</a></p>"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("<p>\n<a href=\"/status?opt=8\">Show ORX Workers</a></p>"),
              std::string::npos);
    for (const char *mime : {"xml", "txt", "prop"}) {
        a = req(std::string("opt=24&mime=") + mime);
        // Not even a key with "lb" in it may appear, so a hidden section is gone from the machine
        // formats completely, its count line included.
        EXPECT_EQ(a.body.find("lb"), std::string::npos) << mime << a.body;
        EXPECT_EQ(a.body.find("solo"), std::string::npos) << mime;
    }
    // Bit 1 hides the members of each balancer and bit 2 the rules. With opt=2 the offer to show
    // them again appears twice, once for lb and once for solo.
    a = req("opt=1&mime=txt");
    EXPECT_EQ(a.body.find("Member:"), std::string::npos);
    a = req("opt=1");
    EXPECT_NE(a.body.find("Show Balancer Members"), std::string::npos);
    EXPECT_EQ(a.body.find("<h4>Balancer Members"), std::string::npos);
    a = req("opt=2");
    EXPECT_EQ(count_of(a.body, "Show URI Mappings"), 2u);
}

TEST_F(StatusWorkers, ShowOneMemberAndRecoveryWindow) {
    create_workers();
    // The member failed 20 s ago and waits 60 s, so 40 s are left. Recovery happens during
    // maintenance, which is 48 s away at the earliest, hence 48 as the lower bound; the upper one
    // is 40 plus a maintenance interval of 60, which is 100.
    lb()->recover_time = 60;
    qv_shm_store(msh(1)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(1)->error_time, fixed_now - 20);
    Answer a = req("cmd=show&w=lb&sw=m2");
    EXPECT_NE(a.body.find("<tr class=\"member st-err act-act\">\n<td>[S|<a href="),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("Show All Members"), std::string::npos);
    EXPECT_EQ(a.body.find("<td>m1</td>"), std::string::npos);
    // Recovery is a small form that POSTs, with the token in its body, never in a link.
    EXPECT_NE(
        a.body.find("<form class=\"action\" method=\"post\" action=\"/status\" "
                    "style=\"display:inline;margin:0\"><input type=\"hidden\" name=\"cmd\" "
                    "value=\"recover\"/><input type=\"hidden\" name=\"from\" "
                    "value=\"show\"/><input type=\"hidden\" name=\"w\" value=\"lb\"/><input "
                    "type=\"hidden\" name=\"sw\" value=\"m2\"/><input type=\"hidden\" "
                    "name=\"psw\" value=\"m2\"/><input type=\"hidden\" name=\"tok\" value=\"" +
                    token() + "\"/><button type=\"submit\" class=\"link\">T</button></form>"),
        std::string::npos)
        << a.body;
    EXPECT_EQ(a.body.find("tok="), std::string::npos) << "a token in a link";
    // The recovery window starts no earlier than the next maintenance (48 s).
    EXPECT_NE(a.body.find("<td>48/100</td>"), std::string::npos);
    // In the full view a member without an error shows 0 for both bounds, while m2 keeps its
    // window.
    a = req("cmd=show&w=lb&mime=txt");
    EXPECT_NE(a.body.find("name=m1 "), std::string::npos);
    EXPECT_NE(a.body.find("time_to_recover_min=0 time_to_recover_max=0"), std::string::npos);
    EXPECT_NE(a.body.find("time_to_recover_min=48 time_to_recover_max=100"), std::string::npos);
    EXPECT_NE(a.body.find(" error_time_unix_seconds="), std::string::npos);
    a = req("cmd=show&w=lb&sw=zz&mime=txt");
    EXPECT_NE(a.body.find("message=\"could not find sub worker\""), std::string::npos);
    // An update that matches members but carries no values succeeds without changing anything.
    a = req("cmd=update&w=lb&sw=m*&mime=txt");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    a = req("cmd=show&w=solo&sw=x&mime=txt");
    EXPECT_NE(a.body.find("worker type has no sub workers"), std::string::npos);
}

TEST_F(StatusWorkers, AddressText) {
    create_workers();
    orx_worker_t *aw = orx(solo);
    // Without a port there is no address to show, so the text is "invalid".
    aw->port = 0;
    Answer a = req("cmd=show&w=solo&mime=txt");
    EXPECT_NE(a.body.find(" address=invalid "), std::string::npos) << a.body;
    // The shared counter is now one ahead of the local copy, which marks the local address as out
    // of date. Making the configuration counters equal afterwards keeps the view from pulling the
    // new settings, so the text has to be "unresolved".
    qv_shm_add(aw->shared->address_seq, 1u);
    // Another process changed the address; until this one pulls it the address is unknown.
    aw->config_seq = qv_shm_load(aw->shared->h.sequence);
    a = req("cmd=show&w=solo&mime=txt");
    EXPECT_NE(a.body.find(" address=unresolved "), std::string::npos) << a.body;
}

TEST_F(StatusWorkers, EditForms) {
    create_workers();
    Answer a = req("cmd=edit&w=lb");
    // Changes go by POST and carry the console's token.
    EXPECT_NE(a.body.find("<hr/><h3>Edit load balancer settings for lb</h3>\n<form method=\"post\" "
                          "action=\"/status\">\n<input type=\"hidden\" name=\"cmd\" "
                          "value=\"update\"/>\n<input type=\"hidden\" name=\"w\" value=\"lb\"/>\n"
                          "<input type=\"hidden\" name=\"tok\" value=\"" +
                          token() +
                          "\"/>\n"
                          "<table>\n<tr><td>Retries:</td><td><input name=\"vlr\" type=\"text\" "
                          "value=\""),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("<tr><td>&nbsp;&nbsp;Requests</td><td><input name=\"vlm\" "
                          "type=\"radio\" value=\"0\" checked=\"checked\"/></td></tr>\n"),
              std::string::npos);
    EXPECT_NE(a.body.find("value=\"Update Balancer\"/></form>\n"), std::string::npos);
    std::string why;
    EXPECT_TRUE(html_complete(a.body)) << a.body;

    // Naming a member gives that member's form, which joins the protocol worker's settings, such
    // as the host, with the balancing ones, such as the activation.
    a = req("cmd=edit&w=lb&sw=m2");
    EXPECT_NE(a.body.find("<hr/><h3>Edit worker settings for m2</h3>"), std::string::npos);
    EXPECT_NE(a.body.find("<tr><td>Hostname:</td><td><input name=\"vahst\" type=\"text\" "
                          "value=\"127.0.0.1\"/></td></tr>\n"),
              std::string::npos);
    EXPECT_NE(a.body.find("<tr><td>&nbsp;&nbsp;Active</td><td><input name=\"vwa\""),
              std::string::npos);
    EXPECT_TRUE(html_complete(a.body)) << a.body;

    // With an attribute and no member, the form has one field per member. The fields are called
    // val0, val1 and val2 after the member's index, and an update reads them back by the same
    // index.
    a = req("cmd=edit&w=lb&att=vwf");
    EXPECT_NE(
        a.body.find("<hr/><h3>Edit attribute 'LB Factor' for all members of load balancer lb"),
        std::string::npos);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(
            a.body.find("<input name=\"val" + std::to_string(i) + "\" type=\"text\" value=\"1\"/>"),
            std::string::npos)
            << a.body;
    EXPECT_TRUE(html_complete(a.body)) << a.body;

    // A worker outside a balancer has no member record, so the block with the balancing settings
    // is missing.
    a = req("cmd=edit&w=solo");
    EXPECT_NE(a.body.find("Edit worker settings for solo"), std::string::npos);
    EXPECT_EQ(a.body.find("Balancing related settings"), std::string::npos);
}

TEST_F(StatusWorkers, BalancerUpdates) {
    create_workers();
    lb()->retries = 3;
    lb()->sticky_session = 1;
    // The value 0 is below the smallest number of retries, 1, so the request is refused and the 3
    // stays; the same goes for -1 further down.
    req("cmd=update&w=lb&vlr=0&vlx=0");
    EXPECT_EQ(lb()->retries, 3);
    EXPECT_EQ(lb()->max_reply_timeouts, 0);
    req("cmd=update&w=lb&vlr=-1");
    EXPECT_EQ(lb()->retries, 3);
    // The sequence number tells other processes that there are new settings. One request raises it
    // by one, however many values it changes, and the shared copy must end up with the same
    // number.
    unsigned seq = lb()->sequence;
    // Choices may be given by name, as the method here, or by number, as the lock.
    req("cmd=update&w=lb&vlr=5&vlm=Busyness&vll=1");
    EXPECT_EQ(lb()->retries, 5);
    EXPECT_EQ(lb()->method, QV_LB_METHOD_BUSYNESS);
    EXPECT_EQ(lb()->lock, QV_LB_LOCK_PESSIMISTIC);
    EXPECT_EQ(lb()->sequence, seq + 1);
    EXPECT_EQ(qv_shm_load(lb()->shared->retries), 5);
    EXPECT_EQ(qv_shm_load(lb()->shared->h.sequence), seq + 1);
    EXPECT_TRUE(
        log.contains("Status worker 'status' setting 'method' for lb worker 'lb' to 'Busyness'"));
    // Sending the value that is already set is not a change, so the sequence stays and other
    // processes are not made to reload.
    req("cmd=update&w=lb&vlr=5");
    EXPECT_EQ(lb()->sequence, seq + 1) << "no change, no push";
    EXPECT_EQ(lb()->sticky_session, 1);
    req("cmd=update&w=lb&vls=off");
    EXPECT_EQ(lb()->sticky_session, 0);
    // The redirect goes back to the page the action was started from.
    Answer a = req("cmd=update&w=lb&from=show&vlr=7");
    EXPECT_NE(
        a.body.find("\n<meta http-equiv=\"Refresh\" content=\"3;url=/status?cmd=show&amp;w=lb\">"
                    "<p><b>Result: OK - You will be redirected in 3 seconds.</b><p/>"),
        std::string::npos)
        << a.body;
    // psw names the member the page was showing. It is carried into the redirect beside "from", so
    // the list comes back in the state it was left in.
    a = req("cmd=reset&w=lb&sw=m1&from=list&psw=m1");
    EXPECT_NE(a.body.find("content=\"3;url=/status?cmd=list&amp;w=lb&amp;psw=m1\">"),
              std::string::npos)
        << a.body;
}

TEST_F(StatusWorkers, MemberUpdates) {
    create_workers();
    qv_shm_store(msh(0)->lbvalue, 10u);
    qv_shm_store(msh(2)->lbvalue, 30u);
    // The multipliers are the least common multiple of all factors divided by the member's own.
    // With the factors 1, 2 and 1 that is 2, which gives 2 for m1 and 1 for m2.
    req("cmd=update&w=lb&sw=m2&vwf=2");
    EXPECT_EQ(member(1)->lbfactor, 2);
    EXPECT_EQ(member(0)->lbmult, 2u);
    EXPECT_EQ(member(1)->lbmult, 1u);
    EXPECT_EQ(qv_shm_load(msh(1)->lbfactor), 2);
    EXPECT_EQ(qv_shm_load(lb()->shared->h.sequence), lb()->sequence);
    // Only m1 is disabled, yet the load value of node3 falls from 30 to 0: after a change of
    // activation all members start again from equal values.
    req("cmd=update&w=lb&sw=m1&vwa=1");
    EXPECT_EQ(member(0)->activation, QV_LB_ACTIVATION_DISABLED);
    EXPECT_EQ(qv_shm_load(msh(2)->lbvalue), 0u) << "activation change resets the load values";
    EXPECT_TRUE(
        log.contains("setting 'activation' for sub worker 'm1' of lb worker 'lb' to 'DIS'"));

    // A route with a dot gives a member without a domain one, the part before the dot. Once there
    // is a domain, a new route leaves it alone, as the second request shows.
    req("cmd=update&w=lb&sw=m1&vwn=node1.example");
    EXPECT_STREQ(member(0)->route, "node1.example");
    EXPECT_STREQ(member(0)->domain, "node1");
    req("cmd=update&w=lb&sw=m1&vwn=other.example");
    EXPECT_STREQ(member(0)->domain, "node1");

    // Sizes of 4096 and 70000 lie outside 8192-65536 and are refused. 16384 is accepted, goes to
    // the shared record and raises the balancer's own size, which must not be below that of a
    // member.
    lb()->max_packet_size = 8192;
    req("cmd=update&w=lb&sw=m1&vamps=4096");
    req("cmd=update&w=lb&sw=m1&vamps=70000");
    EXPECT_EQ(morx(0)->settings.max_packet_size, 8192);
    req("cmd=update&w=lb&sw=m1&vamps=16384");
    EXPECT_EQ(morx(0)->settings.max_packet_size, 16384);
    EXPECT_EQ(lb()->max_packet_size, 16384u);
    EXPECT_EQ(qv_shm_load(osh(0)->max_packet_size), 16384u);
}

// A value outside what an attribute accepts is refused with 400 and the reason, and the
// request changes nothing; the whole accepted range goes through.
TEST_F(StatusWorkers, OutOfRangeEditsAre400WithTheReason) {
    create_workers();
    struct {
        const char *query, *message;
    } refused[] = {
        {"w=lb&sw=m1&var=0&vart=4321", "var (retries) 0 is outside 1-2147483647"},
        {"w=lb&sw=m1&vwf=0&vart=4321", "vwf (lbfactor) 0 is outside 1-2147483647"},
        {"w=lb&sw=m1&varo=-1", "varo (recovery_options) -1 is outside 0-2147483647"},
        {"w=lb&sw=m1&vamps=4096", "vamps (max_packet_size) 4096 is outside 8192-65536"},
        {"w=lb&sw=m1&vaprt=70000", "vaprt (port) 70000 is outside 0-65535"},
        {"w=lb&vlr=0", "vlr (retries) 0 is outside 1-2147483647"},
        {"w=lb&att=vwf&val0=3&val1=0", "val1 (lbfactor) 0 is outside 1-2147483647"},
        {"w=solo&var=-5", "var (retries) -5 is outside 1-2147483647"},
    };
    // The first two rows add vart=4321, a value that would be fine on its own. It must not be
    // applied either, so all values have to be checked before the first one is stored.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.query);
        int reply_timeout = morx(0)->settings.reply_timeout, lbfactor = member(0)->lbfactor;
        Answer a = req(std::string("cmd=update&mime=txt&") + c.query);
        EXPECT_EQ(a.status, 400);
        EXPECT_NE(a.body.find(std::string(c.message) + "; nothing was changed"), std::string::npos)
            << a.body;
        EXPECT_EQ(morx(0)->settings.reply_timeout, reply_timeout);
        EXPECT_EQ(member(0)->lbfactor, lbfactor);
    }
    // 2147483647 is the largest int and the upper limit itself, so it must pass, reach the
    // settings and arrive in the shared record unchanged.
    Answer a = req("cmd=update&mime=txt&w=lb&sw=m1&var=2147483647&varo=2147483647&vwf=2147483647");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    EXPECT_EQ(morx(0)->settings.retries, 2147483647);
    EXPECT_EQ(morx(0)->settings.recovery_options, 2147483647);
    EXPECT_EQ(member(0)->lbfactor, 2147483647);
    EXPECT_EQ(qv_shm_load(osh(0)->retries), 2147483647);
    // Port 0 is accepted: it disables the contact, as in the configuration.
    a = req("cmd=update&mime=txt&w=solo&vaprt=0");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    EXPECT_EQ(orx(solo)->port, 0);
}

TEST_F(StatusWorkers, AddressChangesAndFailures) {
    create_workers();
    // The address has a counter of its own beside the one for settings, so a change of host or
    // port can be noticed separately. A successful change raises it by one.
    unsigned aseq = morx(0)->address_seq;
    req("cmd=update&w=lb&sw=m1&vaprt=8009");
    EXPECT_EQ(morx(0)->port, 8009);
    EXPECT_EQ(morx(0)->address_seq, aseq + 1);
    EXPECT_EQ(qv_shm_load(osh(0)->port), 8009);
    // The first number of this host is too large for an address, so it cannot be resolved. Host
    // and port belong together: the port 9 is dropped with the host and 8009 stays. The reply
    // timeout of the same request is still applied and shared, hence "at least partially".
    Answer a = req("cmd=update&w=lb&sw=m1&vahst=999.0.0.1&vaprt=9&vart=1234&mime=txt");
    EXPECT_NE(a.body.find("message=\"Update failed (at least partially): could not resolve address "
                          "'999.0.0.1:9' for sub worker 'm1'.\""),
              std::string::npos)
        << a.body;
    EXPECT_EQ(morx(0)->port, 8009);
    EXPECT_STREQ(morx(0)->host, "127.0.0.1");
    EXPECT_EQ(morx(0)->settings.reply_timeout, 1234) << "the other values are still applied";
    EXPECT_EQ(qv_shm_load(osh(0)->reply_timeout), 1234);

    // With a wildcard the first failure ends the update, as the same host would fail for each
    // further member too. The message names the member where it stopped.
    a = req("cmd=update&w=lb&sw=*&vahst=999.0.0.1&mime=txt");
    EXPECT_NE(a.body.find("for sub worker 'm1'. Aborting further wildcard updates.\""),
              std::string::npos)
        << a.body;

    a = req("cmd=update&w=solo&vahst=999.0.0.1&mime=txt");
    EXPECT_NE(a.body.find("for sub worker 'solo'.\""), std::string::npos) << a.body;
    // For a worker outside a balancer the counter is its own, not a balancer's. It goes up by one
    // and the new value is in the shared record.
    unsigned cseq = orx(solo)->config_seq;
    req("cmd=update&w=solo&vart=777");
    EXPECT_EQ(orx(solo)->settings.reply_timeout, 777);
    EXPECT_EQ(orx(solo)->config_seq, cseq + 1);
    EXPECT_EQ(qv_shm_load(orx(solo)->shared->reply_timeout), 777);
}

// Every attribute of the table is shown in the member form, offered in the all-members form,
// and changed by both: the table alone makes an attribute editable.
TEST_F(StatusWorkers, EveryAttributeOfTheTableIsEditable) {
    create_workers();
    const Answer form = req("cmd=edit&w=lb&sw=m1");
    // Runs over the production table itself, so an attribute added there is tested without a
    // change here, as long as its kind is one the code below knows how to fill.
    for (const member_attribute_t &a : all_member_attributes) {
        SCOPED_TRACE(a.code);
        EXPECT_NE(form.body.find("<td>" + std::string(a.label) + ":</td>"), std::string::npos);
        EXPECT_NE(form.body.find("name=\"" + std::string(a.code) + "\""), std::string::npos);
        EXPECT_NE(req("cmd=edit&w=lb&att=" + std::string(a.code))
                      .body.find("Edit attribute '" + std::string(a.label) + "' for all members"),
                  std::string::npos);
        // Member m1 through its own form, member m2 through the all-members form.
        for (int i : {0, 1}) {
            // The two members get different values, so a write to the wrong member shows.
            // Activations are 1 for m1 and 2 for m2; a number with the minimum 1 becomes 8 and 10.
            // Staying near the minimum keeps the values inside the range.
            const long long n = a.kind == attribute_kind::activation ? 1 + i : a.min + 7 + 2 * i;
            const std::string v =
                a.kind == attribute_kind::text ? "t" + std::to_string(i) : std::to_string(n);
            // m1 is changed by its own form with the attribute's code as parameter name. For m2
            // the code goes into att and the value into val1, after its index.
            const std::string q = i == 0
                                      ? "cmd=update&w=lb&sw=m1&" + std::string(a.code) + "=" + v
                                      : "cmd=update&w=lb&att=" + std::string(a.code) + "&val1=" + v;
            EXPECT_NE(req(q + "&mime=txt").body.find("type=OK"), std::string::npos) << q;
            // An attribute lives in one of three places, and the table row holds a pointer to the
            // right one: a text of the member, a number of the member, or a setting of its
            // protocol worker.
            if (a.text) {
                EXPECT_EQ(std::string(member(i)->*a.text), v);
            } else if (a.member) {
                EXPECT_EQ(member(i)->*a.member, n);
            } else {
                EXPECT_EQ(morx(i)->settings.*a.setting, n);
            }
            EXPECT_TRUE(log.contains("setting '" + std::string(a.key) + "' for sub worker '" +
                                     member(i)->name + "'"))
                << q;
        }
    }
}

// Every balancer setting of its table is in the balancer form and changed by an update with
// the log line naming its key; a number outside its row's range answers 400 and changes
// nothing; a choice takes each of its codes.
TEST_F(StatusWorkers, EveryBalancerAttributeOfTheTableIsEditable) {
    create_workers();
    const Answer form = req("cmd=edit&w=lb");
    for (const member_attribute_t &a : balancer_attributes) {
        SCOPED_TRACE(a.code);
        const std::string code = a.code, key = a.key;
        EXPECT_NE(form.body.find("<td>" + std::string(a.label) + ":</td>"), std::string::npos);
        EXPECT_NE(form.body.find("name=\"" + code + "\""), std::string::npos);
        // The values are chosen so that each one differs from the value before it, because the
        // loop below expects the sequence to rise each time and an unchanged value would not raise
        // it.
        std::vector<std::string> values;
        if (a.kind == attribute_kind::flag) {
            // Starts with the opposite of the present setting and then goes back, so the flag is
            // switched both ways.
            values = {lb()->*a.lb ? "0" : "1", lb()->*a.lb ? "1" : "0"};
        } else if (a.kind == attribute_kind::choice) {
            // Goes from the highest code down to the lowest, so each code is set once.
            for (long long c = a.max; c >= a.min; c--) {
                values.push_back(std::to_string(c));
            }
        } else {
            values = {std::to_string(a.min + 7), std::to_string(a.min)};
        }
        for (const std::string &v : values) {
            // Read again before each request, as each accepted change raises it by one.
            const unsigned seq = lb()->sequence;
            const std::string q = "cmd=update&mime=txt&w=lb&" + code + "=" + v;
            EXPECT_NE(req(q).body.find("type=OK"), std::string::npos) << q;
            EXPECT_EQ(lb()->*a.lb, std::stoi(v)) << q;
            EXPECT_EQ(lb()->sequence, seq + 1) << q;
            EXPECT_TRUE(log.contains("setting '" + key + "' for lb worker 'lb' to '")) << q;
        }
        // Flags and choices have no numeric range to leave, so the rest applies to numbers only.
        if (a.kind != attribute_kind::number) {
            continue;
        }
        for (long long out : {a.min - 1, a.max + 1}) {
            // A limit at the edge of int has no neighbour that fits into one: 2147483647 + 1
            // cannot be tested as an ordinary value out of range and is left out.
            if (out < INT_MIN || out > INT_MAX) {
                continue;
            }
            const int before = lb()->*a.lb;
            const std::string q = "cmd=update&mime=txt&w=lb&" + code + "=" + std::to_string(out);
            const Answer r = req(q);
            EXPECT_EQ(r.status, 400) << q;
            EXPECT_NE(r.body.find(code + " (" + key + ") " + std::to_string(out) + " is outside " +
                                  std::to_string(a.min) + "-" + std::to_string(a.max) +
                                  "; nothing was changed"),
                      std::string::npos)
                << r.body;
            EXPECT_EQ(lb()->*a.lb, before) << q;
        }
    }
}

TEST_F(StatusWorkers, WildcardAndAllMembersUpdates) {
    create_workers();
    // "node*" fits node3 alone, so m1 stays active. A pattern that fits no member, "x*", is an
    // error and not an empty success.
    Answer a = req("cmd=update&w=lb&sw=node*&vwa=2&mime=txt");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    EXPECT_EQ(member(2)->activation, QV_LB_ACTIVATION_STOPPED);
    EXPECT_EQ(member(0)->activation, QV_LB_ACTIVATION_ACTIVE);
    a = req("cmd=update&w=lb&sw=x*&vwa=2&mime=txt");
    EXPECT_NE(a.body.find("message=\"could not find sub worker\""), std::string::npos);
    req("cmd=update&w=lb&sw=m*&vwd=4");
    EXPECT_EQ(member(0)->distance, 4);
    EXPECT_EQ(member(1)->distance, 4);
    EXPECT_EQ(member(2)->distance, 0);

    // All three values arrive in one request and raise the sequence once. The factors 3, 1 and 6
    // have the least common multiple 6, so m2 with factor 1 gets the multiplier 6.
    unsigned seq = lb()->sequence;
    req("cmd=update&w=lb&att=vwf&val0=3&val1=1&val2=6");
    EXPECT_EQ(member(0)->lbfactor, 3);
    EXPECT_EQ(member(1)->lbfactor, 1);
    EXPECT_EQ(member(2)->lbfactor, 6);
    EXPECT_EQ(member(1)->lbmult, 6u);
    EXPECT_EQ(lb()->sequence, seq + 1);
    // Only val1 is sent. Members without a value in the request keep what they have.
    req("cmd=update&w=lb&att=vart&val1=555");
    EXPECT_EQ(morx(1)->settings.reply_timeout, 555);
    EXPECT_EQ(qv_shm_load(osh(1)->reply_timeout), 555);
    EXPECT_NE(morx(0)->settings.reply_timeout, 555);
}

TEST_F(StatusWorkers, ResetClearsCounters) {
    create_workers();
    // Gives the members counters of both sorts: totals such as used and errors, and present levels
    // such as busy and connected. The reset has to tell them apart.
    for (int i = 0; i < 3; i++) {
        qv_shm_store(osh(i)->used, 9u);
        qv_shm_store(osh(i)->errors, 4u);
        qv_shm_store(osh(i)->busy, 2);
        qv_shm_store(osh(i)->max_busy, 5);
        qv_shm_store(osh(i)->connected, 3);
        qv_shm_store(msh(i)->errors, 6u);
    }
    qv_shm_store(msh(1)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(1)->error_time, fixed_now - 5);
    qv_shm_store(lb()->shared->max_busy, 7);
    // Resetting one member ends its error: the state goes back to idle and the error time to 0.
    // Its traffic count is cleared, and m1 next to it keeps its 9.
    Answer a = req("cmd=reset&w=lb&sw=m2&mime=txt");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    EXPECT_EQ(qv_shm_load(msh(1)->state), QV_LB_STATE_IDLE);
    EXPECT_EQ(qv_shm_load(msh(1)->error_time), 0);
    EXPECT_EQ(qv_shm_load(osh(1)->used), 0u);
    EXPECT_EQ(qv_shm_load(osh(1)->errors), 4u) << "a member reset leaves the worker's own errors";
    EXPECT_EQ(qv_shm_load(osh(0)->used), 9u);
    req("cmd=reset&w=lb");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(qv_shm_load(osh(i)->used), 0u);
        EXPECT_EQ(qv_shm_load(osh(i)->max_busy), 0);
        // Busy and connected describe requests and connections that exist right now. Clearing them
        // would make them wrong as soon as one of these ended, so they survive the reset.
        EXPECT_EQ(qv_shm_load(osh(i)->busy), 2);
        EXPECT_EQ(qv_shm_load(osh(i)->connected), 3);
        EXPECT_EQ(qv_shm_load(msh(i)->errors), 0u);
        EXPECT_EQ(qv_shm_load(osh(i)->last_reset), fixed_now);
    }
    EXPECT_EQ(qv_shm_load(lb()->shared->max_busy), 0);
    EXPECT_EQ(qv_shm_load(lb()->shared->last_reset), fixed_now);
    a = req("cmd=show&w=lb&mime=txt");
    // Four times, for the balancer and its three members, all reset at the same fixed second.
    EXPECT_EQ(count_of(a.body, "last_reset_ago=0"), 4u) << a.body;
    qv_shm_store(orx(solo)->shared->errors, 3u);
    req("cmd=reset&w=solo");
    EXPECT_EQ(qv_shm_load(orx(solo)->shared->errors), 0u);
}

TEST_F(StatusWorkers, RecoverMarksAnErroredMember) {
    create_workers();
    // Only a member in an error state can be marked for recovery. A healthy one is refused, and
    // the log names the state that stood in the way. Without a member the command is refused as
    // well.
    Answer a = req("cmd=recover&w=lb&sw=m1");
    EXPECT_NE(a.body.find("Result: ERROR - Marking worker for recovery failed"), std::string::npos);
    EXPECT_TRUE(
        log.contains("could not mark worker 'lb' sub worker 'm1' for recovery - state OK/IDLE "
                     "is not an error state"));
    a = req("cmd=recover&w=lb&mime=txt");
    EXPECT_NE(a.body.find("Marking worker for recovery failed"), std::string::npos) << a.body;
    EXPECT_TRUE(log.contains("Status worker 'status' NULL or EMPTY sub_worker param"));

    // The load value of m2 is 2^32, which does not fit into 32 bits. The recovering m1 takes over
    // the highest value of the members, so 3 has to become exactly that number; a 32-bit copy on
    // the way would give 0. The count of reply timeouts is cleared too.
    qv_shm_store(msh(0)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(0)->lbvalue, 3u);
    qv_shm_store(msh(1)->lbvalue, 0x100000000ull);
    qv_shm_store(osh(0)->reply_timeouts, 8u);
    req("cmd=recover&w=lb&sw=m1");
    EXPECT_EQ(qv_shm_load(msh(0)->state), QV_LB_STATE_RECOVER);
    EXPECT_EQ(qv_shm_load(msh(0)->lbvalue), 0x100000000ull);
    EXPECT_EQ(qv_shm_load(osh(0)->reply_timeouts), 0u);

    // With the busyness method the load value is not raised on recovery: node3 keeps its 1
    // although m2 has a much higher one.
    lb()->method = QV_LB_METHOD_BUSYNESS;
    qv_shm_store(msh(2)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(2)->lbvalue, 1u);
    req("cmd=recover&w=lb&sw=node3");
    EXPECT_EQ(qv_shm_load(msh(2)->state), QV_LB_STATE_RECOVER);
    EXPECT_EQ(qv_shm_load(msh(2)->lbvalue), 1u);
}

// Views run on other request threads while an update changes the settings they show.
TEST_F(StatusWorkers, ViewsWhileUpdating) {
    create_workers();
    std::atomic<bool> stop{false};
    // The thread uses the same status worker, rules and logger as the main one, but each request
    // has its own client and endpoint. It captures by reference, so it must be joined before the
    // test returns.
    std::thread viewer([&] {
        while (!stop.load()) {
            Answer a = req("cmd=show&w=lb&mime=txt");
            EXPECT_NE(a.body.find("Result: type=OK"), std::string::npos);
        }
    });
    // The values cycle with different periods, so factor, activation, retries and method change
    // against each other while the view reads them.
    for (int i = 0; i < 200; i++) {
        std::string q = "cmd=update&w=lb&sw=m1&vwf=" + std::to_string(1 + i % 3) +
                        "&vart=" + std::to_string(1000 + i) + "&vwa=" + std::to_string(i % 2);
        Answer a = req(q);
        EXPECT_NE(a.body.find("redirected"), std::string::npos);
        req("cmd=update&w=lb&vlr=" + std::to_string(1 + i % 5) + "&vlm=" + std::to_string(i % 4));
    }
    stop.store(true);
    viewer.join();
    // The last round has i = 199 and sets 1000 + 199, so no update was lost on the way.
    EXPECT_EQ(morx(0)->settings.reply_timeout, 1199);
}

TEST_F(StatusWorkers, VirtualHostsShareOneRuleCounter) {
    create_workers();
    // A host with two virtual servers. They are walked like a linked list: next(nullptr) gives the
    // first, the first gives the second, and the second gives null, which ends the walk.
    struct Hosts {
        static void *next(void *d) {
            static int hosts[2];
            if (!d)
                return &hosts[0];
            return d == &hosts[0] ? &hosts[1] : nullptr;
        }
        static void name(void *d, char *buf, size_t len) {
            snprintf(buf, len, "%s", d == next(nullptr) ? "one.example" : "two.example");
        }
        // A local class cannot have static data members, so the map sits in a function's static
        // variable and is reached through a reference.
        static qv_uri_map_t *&current() {
            static qv_uri_map_t *m = nullptr;
            return m;
        }
        static qv_uri_map_t *map(void *) { return current(); }
    };
    Hosts::current() = map;
    StatusClient f;
    f.has_query = true;
    f.query = "cmd=show&w=lb&mime=prop";
    f.fill();
    // Set after fill(), which initialises the record. The request is served by hand here because
    // request() has no way to add these callbacks.
    f.s.next_virtual_host = Hosts::next;
    f.s.virtual_host_name = Hosts::name;
    f.s.virtual_host_uri_map = Hosts::map;
    qv_endpoint_t *e = nullptr;
    ASSERT_TRUE(sw->get_endpoint(sw, &e, log.get()));
    int err = 0;
    e->service(e, &f.s, log.get(), &err);
    e->done(&e, log.get());
    bool ok;
    auto m = parse_props(f.body, &ok);
    // Both hosts use the same map, in which lb has two rules. The numbering goes on from one host
    // to the next, giving 1 to 4; starting again for each host would write the same keys twice in
    // the properties form.
    EXPECT_EQ(m["worker.lb.map_count"], "4");
    EXPECT_EQ(m["worker.lb.map.1.server"], "one.example");
    EXPECT_EQ(m["worker.lb.map.4.server"], "two.example");
}

// ---------------------------------------------------------------------------------------
// Answers a monitor or a script can act on, and changes only the console itself can make.

TEST_F(StatusService, RefusalsHaveTheirStatus) {
    set("worker.status.user", "admin");
    set("worker.status.read_only", "true");
    make_status();
    // 403 is for requests that are understood but not allowed, 400 for those that make no sense,
    // and 404 for a worker that does not exist. The last row shows that an allowed user still gets
    // a normal answer in read-only mode.
    struct {
        const char *query, *user;
        int status;
        const char *text;
    } cases[] = {
        {"mime=txt", nullptr, 403, "Access denied."},
        {"mime=txt", "bob", 403, "Access denied."},
        {"mime=txt&cmd=reset&w=status", "admin", 403,
         "This command is not allowed in read only mode."},
        {"mime=yaml", "admin", 400, "Invalid mime type."},
        {"mime=txt&cmd=nope", "admin", 400, "Invalid command."},
        {"mime=txt&cmd=show&w=nope", "admin", 404, "Could not find given worker"},
        {"mime=txt", "admin", 200, "Action finished"},
    };
    for (auto &c : cases) {
        Answer a = request(c.query, c.user);
        EXPECT_EQ(a.status, c.status) << c.query << " " << (c.user ? c.user : "-");
        EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    }
    // A user the server let in but the console does not: logged by name and address.
    EXPECT_TRUE(log.contains(
        "Status worker 'status' service denied for user 'bob' [(null)] from 127.0.0.1 [127.0.0.1]"))
        << log.text();
}

TEST_F(StatusWorkers, FormsSwitchCheckboxesOffAndEditAllMembers) {
    create_workers();
    lb()->sticky_session = 1;
    lb()->sticky_session_force = 1;
    Answer a = req("cmd=edit&w=lb");
    // Both boxes are set, so each must come with its hidden 0 in front and be ticked. The order in
    // the page is the order a browser sends, and the last value counts.
    for (const char *code : {"vls", "vlf"})
        EXPECT_NE(a.body.find(std::string("<input name=\"") + code +
                              "\" type=\"hidden\" value=\"0\"/><input name=\"" + code +
                              "\" type=\"checkbox\" checked=\"checked\"/>"),
                  std::string::npos)
            << code << a.body;
    // An unchecked box sends only the hidden 0; a checked one sends both, the box last.
    req("cmd=update&w=lb&vls=0&vlf=0&vlf=on");
    EXPECT_EQ(lb()->sticky_session, 0);
    EXPECT_EQ(lb()->sticky_session_force, 1);

    // The single member's page offers the all-members form without the member.
    a = req("cmd=show&w=lb&sw=m2");
    // Finds the form by its caption and goes back to the nearest "<form " before it. The piece in
    // between holds the hidden fields; "sw" among them would narrow the edit to the single member
    // being shown.
    size_t form = a.body.find("<b>E</b>dit this attribute for all members:");
    ASSERT_NE(form, std::string::npos) << a.body;
    size_t start = a.body.rfind("<form ", form);
    std::string all = a.body.substr(start, form - start);
    EXPECT_EQ(all.find("name=\"sw\""), std::string::npos) << all;
    EXPECT_NE(all.find("name=\"w\" value=\"lb\""), std::string::npos) << all;
    // Activation Stopped and reset ask first.
    a = req("cmd=edit&w=lb&sw=m1");
    EXPECT_NE(a.body.find("value=\"2\" data-confirm=\"Stop this member?"), std::string::npos)
        << a.body;
    a = req("cmd=list");
    EXPECT_NE(a.body.find("name=\"tok\" value=\"" + token() +
                          "\"/><button type=\"submit\" class=\"link\" data-confirm=\"Reset the "
                          "counters of this worker?\">R</button></form>"),
              std::string::npos)
        << a.body;
    // The pages have no inline handlers; their one script carries the answer's nonce.
    EXPECT_EQ(a.body.find("onclick"), std::string::npos);
    std::string csp = a.headers["Content-Security-Policy"];
    // The text searched for has 18 characters, so the nonce starts at offset 18 and is 32
    // characters long. The same value has to stand in the script tag of this very page, or a
    // browser would not run the script.
    size_t at = csp.find("script-src 'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    std::string nonce = csp.substr(at + 18, 32);
    EXPECT_NE(a.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos) << a.body;
    EXPECT_NE(req("cmd=list").headers["Content-Security-Policy"], csp) << "a nonce used twice";
}

TEST_F(StatusWorkers, AllMembersAttributeMustBeKnown) {
    create_workers();
    struct {
        const char *query, *message;
    } cases[] = {
        {"cmd=update&w=lb&att=zz&val0=3&mime=txt", "unknown attribute 'zz'"},
        {"cmd=update&w=lb&att=&val0=3&mime=txt", "missing request parameter 'att'"},
        {"cmd=edit&w=lb&att=zz&mime=txt", "unknown attribute 'zz'"},
    };
    // An empty att counts as missing, an unknown one is named in the message. The check covers the
    // edit page as well as the update, and the value sent along is not stored anywhere.
    for (auto &c : cases) {
        Answer a = req(c.query);
        EXPECT_EQ(a.status, 400) << c.query;
        EXPECT_NE(a.body.find(std::string("Result: type=ERROR message=\"") + c.message + "\""),
                  std::string::npos)
            << a.body;
    }
    EXPECT_EQ(member(0)->distance, 0);
}

TEST_F(StatusWorkers, QuestionMarkMatchesOneCharacter) {
    create_workers();
    // The '?' reaches the matcher because the query parser leaves it alone while it replaces
    // quotes and angle brackets.
    Answer a = req("cmd=update&w=lb&sw=m?&vwd=7&mime=txt");
    EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    EXPECT_EQ(member(0)->distance, 7);
    EXPECT_EQ(member(1)->distance, 7);
    EXPECT_EQ(member(2)->distance, 0) << "node3 has more than one character after 'm'";
}

TEST_F(StatusWorkers, MarkupOfTablesAndTheMappingWarning) {
    create_workers();
    Answer a = req("cmd=show&w=lb");
    EXPECT_EQ(a.body.find("]</td></tr>"), std::string::npos) << "a heading cell closed as data";
    EXPECT_NE(a.body.find("Max Packet Size (bytes)</th><th>\n[<a href"), std::string::npos);
    // A host that routes by worker name has no rules at all: no warning there.
    a = request("cmd=show&w=solo", nullptr, nullptr);
    EXPECT_EQ(a.body.find("Warning: No URI Mappings"), std::string::npos);
    qv_uri_map_t *only_lb = nullptr;
    ASSERT_TRUE(uri_worker_map_alloc(&only_lb, nullptr, log.get()));
    ASSERT_TRUE(uri_worker_map_add(only_lb, "/app/*", "lb", QV_SOURCE_WORKERDEF, log.get()));
    uri_worker_map_ext(only_lb, log.get());
    uri_worker_map_switch(only_lb, log.get());
    a = request("cmd=show&w=solo", nullptr, only_lb);
    EXPECT_NE(a.body.find("<hr/><h3>Warning: No URI Mappings defined for solo !</h3>"),
              std::string::npos);
    // This map belongs to the test. It is not the fixture's, so TearDown() does not know about it.
    uri_worker_map_free(&only_lb, log.get());
}

TEST_F(StatusWorkers, EightBitTextsKeepTheXmlWellFormed) {
    create_workers();
    req("cmd=update&w=lb&sw=m1&vwn=caf\xe9&vwr=\xc3\xa9t\xc3\xa9");
    // A control character cannot come in through the console; the properties may hold one.
    qv_lb_set_member_text(lb(), member(0)->domain, "a\x01z");
    // A lone byte 0xE9 is not valid UTF-8, so it is written as the character reference &#xE9;. The
    // two bytes C3 A9 are valid and pass unchanged. A control character such as 0x01 is not
    // allowed in XML 1.0 in any form and becomes '?'.
    Answer a = req("cmd=show&w=lb&mime=xml");
    std::string why;
    EXPECT_TRUE(xml_well_formed(a.body, &why)) << why << a.body;
    EXPECT_NE(a.body.find("route=\"caf&#xE9;\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("redirect=\"\xc3\xa9t\xc3\xa9\""), std::string::npos) << "UTF-8 stays";
    EXPECT_NE(a.body.find("domain=\"a?z\""), std::string::npos);
}

TEST_F(StatusWorkers, ChangesNeedTheTokenOrTheScriptHeader) {
    create_workers();
    // Makes a `prep` for request() that looks like a browser: no script header, a chosen method
    // and a form body. Method and form are captured by value, because the function is called after
    // this one has returned.
    auto browser = [](const std::string &method, const std::string &form) {
        return [method, form](StatusClient &f) {
            f.header_names.clear();
            f.header_values.clear();
            f.method = method;
            f.form = form;
        };
    };
    struct {
        std::string method, query, form;
        bool script;
        int status, distance;
    } cases[] = {
        // Another site's <img> or link: no token, no header; a GET never changes anything.
        {"GET", "cmd=update&w=lb&sw=m1&vwd=1&mime=txt", "", false, 405, 0},
        {"GET", "cmd=update&w=lb&sw=m1&vwd=2&tok=guess&mime=txt", "", false, 405, 0},
        {"GET", "cmd=update&w=lb&sw=m1&vwd=2&mime=txt&tok=" + token(), "", false, 405, 0},
        {"POST", "", "cmd=update&w=lb&sw=m1&vwd=3&mime=txt", false, 403, 0},
        // A token in the URL does not count, not even with a POST.
        {"POST", "tok=" + token(), "cmd=update&w=lb&sw=m1&vwd=3&mime=txt", false, 403, 0},
        {"POST", "", "cmd=update&w=lb&sw=m1&vwd=3&mime=txt&tok=" + token().substr(1), false, 403,
         0},
        {"POST", "", "cmd=update&w=lb&sw=m1&vwd=3&mime=txt&tok=" + token("alice"), false, 403, 0},
        // The console's own form, posted with its token in the body.
        {"POST", "", "cmd=update&w=lb&sw=m1&vwd=4&mime=txt&tok=" + token(), false, 200, 4},
        {"POST", "mime=txt", "cmd=update&w=lb&sw=m1&vwd=5&tok=" + token(), false, 200, 5},
        // A script with the header, by GET (the documented curl lines) or POST.
        {"GET", "cmd=update&w=lb&sw=m1&vwd=7&mime=txt", "", true, 200, 7},
        {"POST", "", "cmd=update&w=lb&sw=m1&vwd=8&mime=txt", true, 200, 8},
    };
    // The distance column is the state of m1 after the row. Refused rows leave it at 0, and each
    // accepted one sets a new number, so a change that slips through a refusal shows at once. The
    // order of the rows matters for this.
    for (auto &c : cases) {
        std::function<void(StatusClient &)> prep = browser(c.method, c.form);
        // Script rows replace the browser's `prep` by one that leaves the headers alone, so the
        // client's default script header stays in place.
        if (c.script)
            prep = [m = c.method, fm = c.form](StatusClient &f) {
                f.method = m;
                f.form = fm;
            };
        // An empty query column is sent as no query at all, which is how a form posted to the
        // plain address looks.
        Answer a = request(c.query.empty() ? nullptr : c.query.c_str(), nullptr, map, prep);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.query << " " << c.form << a.body;
        EXPECT_EQ(member(0)->distance, c.distance) << c.query << c.form;
        if (c.status == 403) {
            EXPECT_NE(a.body.find("needs the token of the console's own pages or the request "
                                  "header 'X-Tarnel-Console'"),
                      std::string::npos)
                << a.body;
        }
        // The refused method comes with an Allow header naming the one that works, as HTTP asks
        // for with 405.
        if (c.status == 405) {
            EXPECT_NE(a.body.find("must be POSTed by the console's own forms"), std::string::npos)
                << a.body;
            EXPECT_EQ(a.headers["Allow"], "POST");
        }
    }
    // Reset and recover change state as well, so a plain GET for them is refused in the same way
    // as an update.
    for (const char *q : {"cmd=reset&w=lb&mime=txt", "cmd=recover&w=lb&sw=m1&mime=txt"})
        EXPECT_EQ(request(q, nullptr, map, browser("GET", "")).status, 405) << q;
    // Who changed what: "anonymous" without authentication, and from where.
    EXPECT_TRUE(
        log.contains("Status worker 'status' update of worker 'lb' sub worker 'm1' by "
                     "anonymous from 127.0.0.1"))
        << log.text();
    EXPECT_TRUE(
        log.contains("refused a change without the console's token by anonymous from "
                     "127.0.0.1"));
    EXPECT_TRUE(log.contains("refused a change by anonymous from 127.0.0.1: not a POST"));
    EXPECT_FALSE(log.contains("user '(null)' from")) << log.text();
    // Sent with the script header and a user, so the log has to name "alice" where the requests
    // above were logged as anonymous.
    request("cmd=update&w=lb&sw=m1&vwd=9&mime=txt", "alice", map);
    EXPECT_TRUE(
        log.contains("update of worker 'lb' sub worker 'm1' by user 'alice' from "
                     "127.0.0.1"));
}

// Every answer keeps itself out of other sites' frames and referrers.
TEST_F(StatusWorkers, AnswersCarryTheBrowserSecurityHeaders) {
    create_workers();
    // Four sorts of answer: a list, a machine format, an error and a form. The headers have to be
    // the same on all of them, and Allow belongs to the 405 answers alone.
    for (const char *q : {"", "mime=xml", "cmd=show&w=nope", "cmd=edit&w=lb"}) {
        Answer a = req(q);
        EXPECT_EQ(a.headers["X-Frame-Options"], "DENY") << q;
        EXPECT_EQ(a.headers["Referrer-Policy"], "same-origin") << q;
        EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff") << q;
        const std::string &csp = a.headers["Content-Security-Policy"];
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'nonce-"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-inline'; script"), std::string::npos) << csp;
        EXPECT_EQ(a.headers.count("Allow"), 0u) << q;
    }
}

// A control character in a name or value would start a line of its own in the text and
// properties answers (and did in the log): refused, and nothing changes.
TEST_F(StatusWorkers, ControlCharactersInEditsAreRefused) {
    create_workers();
    // A complete view taken before the refused requests. It can be compared as text afterwards
    // because the fixture's clock stands still, so the ages in it do not move.
    const std::string before = req("cmd=show&w=lb&mime=prop").body;
    // The characters are placed in member values, in a host, in an all-members value, in the
    // worker name, in a parameter name and in a show command. So the check has to cover names as
    // well as values, for commands that only read too.
    for (const char *q : {"cmd=update&w=lb&sw=m1&vwn=r1\nworker.m1.activation=STP",
                          "cmd=update&w=lb&sw=m1&vwr=a\rb", "cmd=update&w=lb&sw=m1&vwc=d\tx",
                          "cmd=update&w=lb&sw=m1&vahst=h\x7f", "cmd=update&w=lb&att=vwn&val0=a\nb",
                          "cmd=update&w=lb\n&sw=m1&vwd=3", "cmd=update&w=lb&sw=m1&v\x01=1",
                          "cmd=show&w=lb&sw=m1\x1b"}) {
        for (const char *mime : {"txt", "prop", "html"}) {
            std::string query = std::string(q) + "&mime=" + mime;
            Answer a = req(query.c_str());
            EXPECT_EQ(a.status, 400) << q;
            EXPECT_NE(a.body.find("holds a control character"), std::string::npos) << a.body;
            EXPECT_EQ(a.body.find("activation=STP"), std::string::npos) << a.body;
            // Looks at each byte of the answer. The newline is the one control character allowed,
            // since it separates the lines; anything else below 0x20, or 0x7F, would be an echo of
            // the input.
            for (char c : a.body) {
                auto u = static_cast<unsigned char>(c);
                EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7f)
                    << "a control character echoed: " << a.body;
            }
        }
    }
    EXPECT_EQ(req("cmd=show&w=lb&mime=prop").body, before);
    EXPECT_EQ(member(0)->distance, 0);
}

TEST_F(StatusWorkers, TheTokenCheckCanBeSwitchedOff) {
    set("worker.status.csrf_check", "false");
    create_workers();
    // A browser-like GET with neither token nor script header, which the default setting answers
    // with 405. With the check off it goes through, and the distance shows that the change was
    // made.
    Answer a = request("cmd=update&w=lb&sw=m1&vwd=3&mime=txt", nullptr, map, [](StatusClient &f) {
        f.header_names.clear();
        f.header_values.clear();
    });
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(member(0)->distance, 3);
}

// Both machine answers as sorted "path key=value" lines (python3: its own XML and JSON
// readers); empty when python3 is missing.
std::string flatten(const std::string &xml, const std::string &json, std::string *why) {
    // Turns both answers into lists of lines and has Python compare them. The lists are sorted, so
    // the order of elements and attributes does not matter. The result is "SAME", or both lists
    // one after the other, which makes a difference easy to see in the test's output.
    tarnel::testfile::TempDir tmp("qv_status_json");
    if (tmp.path().empty())
        return "";
    const std::string &d = tmp.path();
    auto put = [&](const std::string &name, const std::string &text) {
        FILE *f = fopen((d + "/" + name).c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    };
    put("a.xml", xml);
    put("a.json", json);
    // The XML walk drops the namespace from each tag. The JSON text has no name for its outermost
    // object, so its path starts with "/status" by hand. Python's str() turns true into "True" and
    // a number into its digits, which are the texts the XML form uses, so typed and untyped values
    // can be compared.
    put("flat.py", R"PY(
import json, sys, xml.etree.ElementTree as ET
def local(tag): return tag.split('}')[-1]
def walk_xml(e, path, out):
    path = path + '/' + local(e.tag)
    for k, v in e.attrib.items():
        out.append(path + ' ' + k + '=' + v)
    for c in e: walk_xml(c, path, out)
def walk_json(o, path, out):
    for k, v in o.items():
        if isinstance(v, dict): walk_json(v, path + '/' + k, out)
        elif isinstance(v, list):
            for i in v: walk_json(i, path + '/' + k, out)
        else: out.append(path + ' ' + k + '=' + str(v))
a, b = [], []
walk_xml(ET.parse(sys.argv[1]).getroot(), '', a)
walk_json(json.load(open(sys.argv[2], encoding='utf-8')), '/status', b)
a.sort(); b.sort()
sys.stdout.write('SAME\n' if a == b else 'XML\n' + '\n'.join(a) + '\nJSON\n' + '\n'.join(b) + '\n')
)PY");
    std::string cmd = "python3 " + d + "/flat.py " + d + "/a.xml " + d + "/a.json 2>&1";
    // Errors of the script are read along with its output, so a document that cannot be parsed
    // appears as a traceback in `why`.
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    *why = out;
    return out;
}

TEST_F(StatusWorkers, JsonCarriesTheValuesOfTheXml) {
    if (system("python3 -c 'import json, xml' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed: the JSON answers are not compared";
    create_workers();
    // Some traffic, a member in error and a route with an eight-bit character give the answers
    // values of different sorts, so that the comparison covers more than defaults.
    qv_shm_store(osh(0)->used, 500u);
    qv_shm_store(msh(1)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(1)->error_time, fixed_now - 20);
    req("cmd=update&w=lb&sw=m1&vwn=caf\xe9&vwr=a\"b");
    for (const char *q :
         {"", "cmd=show&w=lb", "cmd=show&w=lb&sw=m2", "cmd=show&w=solo", "cmd=version", "cmd=dump",
          "cmd=show&w=nope", "cmd=LIST", "cmd=reset&w=solo", "opt=24"}) {
        // The format is appended with '&' only if there is something before it, so the empty query
        // becomes plain "mime=xml". Both formats are fetched one after the other under the fixed
        // clock, which keeps their times equal.
        std::string base = std::string(q) + (*q ? "&" : "");
        Answer x = req(base + "mime=xml");
        Answer j = req(base + "mime=json");
        EXPECT_EQ(j.status, x.status) << q;
        EXPECT_EQ(j.headers["Content-Type"], "application/json");
        std::string why;
        EXPECT_EQ(flatten(x.body, j.body, &why), "SAME\n") << q << "\n" << why << j.body;
    }
    // Numbers are numbers, booleans true and false, texts stay texts (also when they look
    // like numbers or booleans).
    req("cmd=update&w=lb&sw=m2&vwn=42&vwr=True");
    // The member m1 is used for the absence checks below, because m2 has just been given the text
    // "True" as its redirect and would match them.
    Answer j = req("cmd=show&w=lb&sw=m1&mime=json");
    EXPECT_NE(j.body.find("\"elected\": 500,"), std::string::npos) << j.body;
    EXPECT_NE(j.body.find("\"sticky_session\": true,"), std::string::npos) << j.body;
    EXPECT_NE(j.body.find("\"sticky_session_force\": false,"), std::string::npos) << j.body;
    EXPECT_NE(j.body.find("\"port\": 8080"), std::string::npos) << j.body;
    EXPECT_EQ(j.body.find("\"True\""), std::string::npos) << j.body;
    EXPECT_EQ(j.body.find("\"False\""), std::string::npos) << j.body;
    EXPECT_EQ(j.body.find('\x01'), std::string::npos);
    EXPECT_EQ(j.body.find('\x02'), std::string::npos);
    // "42" and "True" were typed in as route and redirect. They must stay in quotes: the type
    // follows from the field and not from what the value looks like.
    Answer j2 = req("cmd=show&w=lb&sw=m2&mime=json");
    EXPECT_NE(j2.body.find("\"route\": \"42\","), std::string::npos) << j2.body;
    EXPECT_NE(j2.body.find("\"redirect\": \"True\","), std::string::npos) << j2.body;
    // The other formats write the booleans as they did.
    EXPECT_NE(req("cmd=show&w=lb&mime=xml").body.find("sticky_session=\"True\""),
              std::string::npos);
    EXPECT_NE(req("cmd=show&w=lb&mime=txt").body.find(" sticky_session=True "), std::string::npos);
    bool ok = false;
    EXPECT_EQ(parse_props(req("cmd=show&w=lb&mime=prop").body, &ok)["worker.lb.sticky_session"],
              "True");
    // The single Latin-1 byte comes out as the UTF-8 pair C3 A9, since JSON is UTF-8. The quote in
    // the redirect had already become '@' when the query was parsed.
    EXPECT_NE(j.body.find("\"route\": \"caf\xc3\xa9\","), std::string::npos) << j.body;
    EXPECT_NE(j.body.find("\"redirect\": \"a@b\","), std::string::npos) << j.body;
    EXPECT_NE(j.body.find("\"member\": ["), std::string::npos);
}

// "Now" is the rate of the minute before the view, from the traffic itself: below one
// request a second with no view in between, after a quiet minute, and after a reset.
TEST_F(StatusWorkers, NowIsTheRateOfTheLastMinuteWheneverViewed) {
    create_workers();
    // The one cell of the member's row that is a rate per second ("Acc" says "/sec").
    auto now_cell = [&] {
        // The pattern accepts a number followed by "/s" and the end of the cell, or a lone "-". If
        // nothing fits, the whole page is returned, so the failed comparison prints it.
        std::string b = req("cmd=show&w=lb&sw=m1").body;
        std::smatch m;
        return std::regex_search(b, m, std::regex("<td>([-0-9.]+/s|-)</td>")) ? m[1].str() : b;
    };
    // The clock is the suite's: put back whatever happens.
    struct keep_clock {
        // The destructor runs on each way out, also when an ASSERT ends the test early. Without it
        // the moved clock would leak into the tests that follow.
        time_t saved = fixed_now;
        ~keep_clock() { fixed_now = saved; }
    } keep;
    // Views at the end of a 5 s step's second half: the window is the whole minute then.
    const time_t t0 = fixed_now - fixed_now % 10 + 19;
    // Two minutes of one request every 3 s, and never a page in between.
    for (time_t t = t0 - 117; t <= t0; t += 3) {
        // The loop makes 40 requests in two minutes. The last 60 s hold 20 of them, and 20/60 is
        // 0.33, shown as 0.3/s; counting both minutes would give the same rate, so the next step
        // adds a burst.
        fixed_now = t;
        qv_shm_count_recent_request(osh(0), fixed_now);
    }
    EXPECT_EQ(now_cell(), "0.3/s");
    // A busy last 10 s: 150 more.
    for (int i = 0; i < 150; i++)
        qv_shm_count_recent_request(osh(0), fixed_now - i % 10);
    // 20 + 150 requests in the window make 170/60 = 2.83, shown as 2.8/s.
    EXPECT_EQ(now_cell(), "2.8/s");
    // A quiet minute after it.
    fixed_now = t0 + 70;
    EXPECT_EQ(now_cell(), "0.0/s");
    // After a reset: the requests since, over the time since.
    for (int i = 0; i < 10; i++)
        qv_shm_count_recent_request(osh(0), fixed_now);
    // The ten requests counted just before must be wiped by the reset, so the rate right after it
    // is zero.
    ASSERT_EQ(req("cmd=reset&w=lb&sw=m1&mime=txt").status, 200);
    EXPECT_EQ(now_cell(), "0.0/s");
    fixed_now += 4;
    for (int i = 0; i < 10; i++)
        qv_shm_count_recent_request(osh(0), fixed_now);
    // Ten requests at 2.0 a second means the span is taken as 5 s: the second of the reset and the
    // four after it.
    EXPECT_EQ(now_cell(), "2.0/s");
}

// Seconds and milliseconds side by side say which they are, in the HTML only; the machine
// formats keep their keys and plain numbers. Wide tables scroll in their own box.
TEST_F(StatusWorkers, HtmlHeadingsCarryTheirUnits) {
    create_workers();
    Answer a = req("cmd=show&w=lb");
    for (const char *head :
         {"<th>Connection Pool Timeout (s)</th>", "<th>Connect Timeout (ms)</th>",
          "<th>Reply Timeout (ms)</th>", "<th>Recover Wait Time (s)</th>",
          "<th>Error Escalation Time (s)</th>", "<th>Next Maintenance (min/max s)</th>",
          "<th>Last Reset (s ago)</th>"})
        EXPECT_NE(a.body.find(head), std::string::npos) << head << a.body;
    EXPECT_NE(a.body.find("<div class=\"scroll\" style=\"overflow-x:auto\"><table><tr><th>&nbsp;"
                          "</th>"),
              std::string::npos)
        << a.body;
    a = req("cmd=edit&w=lb&sw=m1");
    EXPECT_NE(a.body.find("<td>Connect Timeout (ms):</td>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<td>Connection Pool Timeout (s):</td>"), std::string::npos);
    a = req("cmd=edit&w=lb");
    EXPECT_NE(a.body.find("<td>Recover Wait Time (s):</td>"), std::string::npos) << a.body;
    Answer t = req("cmd=show&w=lb&mime=txt");
    EXPECT_NE(t.body.find(" connect_timeout="), std::string::npos);
    // Units must not leak into the machine formats, where scripts compare keys literally. The
    // properties check looks for "(s", which would catch a heading in seconds.
    EXPECT_EQ(t.body.find("(ms)"), std::string::npos) << t.body;
    EXPECT_EQ(req("cmd=show&w=lb&mime=prop").body.find("(s"), std::string::npos);
    EXPECT_EQ(req("cmd=show&w=lb&mime=xml").body.find("(ms)"), std::string::npos);
}

// Scripts read the status tables' cells by position: the columns keep their order, and
// columns added later stand at the end of each row.
TEST_F(StatusWorkers, StatusTablesKeepTheirColumnOrder) {
    create_workers();
    auto heads = [](const std::string &body, const std::string &start) {
        std::vector<std::string> out;
        // Cuts out the first row after the given start and collects its headings. If the start is
        // not found the row is empty, and so is the result, which then fails the comparison.
        size_t at = body.find(start);
        size_t end = body.find("</tr>", at);
        std::regex th("<th[^>]*>([^<]*)</th>");
        // The row needs a variable of its own: the regex iterators below keep pointers into the
        // string, so a temporary would be gone while they are still in use.
        std::string row = at == std::string::npos ? "" : body.substr(at, end - at);
        for (auto it = std::sregex_iterator(row.begin(), row.end(), th);
             it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1].str());
        }
        return out;
    };
    // The order is fixed on purpose. A new column goes to the end of the list and of the table
    // row; one in the middle would shift the cells for scripts that count them.
    const std::vector<std::string> member = {"&nbsp;", "Name", "Act", "State", "D",  "F",  "M",
                                             "V",      "Acc",  "Err", "CE",    "RE", "Wr", "Rd",
                                             "Busy",   "Max",  "Con", "Route", "RR", "Cd", "Rs",
                                             "LR",     "LE",   "Now", "BT"};
    EXPECT_EQ(heads(req("cmd=show&w=lb").body, "<table><tr><th>&nbsp;</th><th"), member);
    const std::vector<std::string> worker = {"State", "Acc", "Err", "CE", "RE", "Wr", "Rd",
                                             "Busy",  "Max", "Con", "LR", "LE", "Now"};
    std::string solo_page = req("cmd=show&w=solo").body;
    EXPECT_EQ(heads(solo_page, "<table><tr><th title=\"Worker error status"), worker) << solo_page;
}

TEST_F(StatusWorkers, TheLookOfTheMemberTable) {
    create_workers();
    Answer a = req("cmd=show&w=lb");
    // The console's own style when the css key names none.
    EXPECT_NE(a.body.find("<style type=\"text/css\">\nbody{"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("tr.st-err td{background:"), std::string::npos);
    EXPECT_NE(a.body.find("<th title=\"Number of failed requests\">Err</th>"), std::string::npos);
    struct {
        int activation, state;
        const char *row, *act_cell, *state_cell;
    } cases[] = {
        {QV_LB_ACTIVATION_ACTIVE, QV_LB_STATE_OK, "member st-ok act-act", "act-act", "st-ok"},
        {QV_LB_ACTIVATION_ACTIVE, QV_LB_STATE_ERROR, "member st-err act-act", "act-act", "st-err"},
        {QV_LB_ACTIVATION_DISABLED, QV_LB_STATE_BUSY, "member st-busy act-dis", "act-dis",
         "st-busy"},
        {QV_LB_ACTIVATION_STOPPED, QV_LB_STATE_RECOVER, "member st-rec act-stp", "act-stp",
         "st-rec"},
        {QV_LB_ACTIVATION_ACTIVE, QV_LB_STATE_PROBE, "member st-rec act-act", "act-act", "st-rec"},
    };
    // Each row sets activation and state directly and checks the class in three places: the table
    // row, the activation cell and the state cell. Recover and probe share the class st-rec.
    for (auto &c : cases) {
        member(0)->activation = c.activation;
        qv_shm_store(msh(0)->state, c.state);
        a = req("cmd=show&w=lb&sw=m1");
        EXPECT_NE(a.body.find(std::string("<tr class=\"") + c.row + "\">\n<td>["),
                  std::string::npos)
            << c.row << a.body;
        EXPECT_NE(a.body.find(std::string("<td>m1</td><td class=\"") + c.act_cell + "\">"),
                  std::string::npos)
            << c.row;
        EXPECT_NE(a.body.find(std::string("</td><td class=\"") + c.state_cell + "\">"),
                  std::string::npos)
            << c.row;
    }
    // The rate over the last minute beside the total, and the mean back-end time.
    fixed_now += 29;
    // The clock has moved on by 29 s, so the last reset is 129 s back and 400/129 gives 3 a
    // second. The 400 requests all fall into the last 30 s, so the rate of the last minute is
    // 400/60 = 6.7. The mean of 10000 and 30000 microseconds is 20.0 ms.
    qv_shm_store(osh(0)->used, 400u);
    for (int i = 0; i < 400; i++)
        qv_shm_count_recent_request(osh(0), fixed_now - i % 30);
    for (uint64_t us : {10000u, 30000u})
        qv_shm_observe_backend_time(msh(0), us);
    a = req("cmd=show&w=lb&sw=m1");
    // Put back by hand, since fixed_now is shared with the other tests. The steps in between have
    // no ASSERT that could leave the test before this line.
    fixed_now -= 29;
    // Both stand at the end of the row.
    EXPECT_NE(a.body.find("<td>400 (3/sec)</td><td>0</td>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("</td><td>6.7/s</td><td>20.0 ms</td></tr>"), std::string::npos) << a.body;

    // A configured style sheet replaces the built-in one.
    Answer css;
    {
        set("worker.status2.type", "status");
        set("worker.status2.css", "/s.css");
        // A second status worker with its own css key. It takes the place of `sw` for one request,
        // because req() sends to `sw`, and then gives it back, so that TearDown() destroys the
        // right one and this one is destroyed here.
        qv_worker_t *s2 = nullptr;
        ASSERT_EQ(status_worker_factory(&s2, "status2", log.get()), QV_STATUS_WORKER_TYPE);
        ASSERT_TRUE(s2->init(s2, props, &env, log.get()));
        std::swap(sw, s2);
        css = req("cmd=list");
        std::swap(sw, s2);
        s2->destroy(&s2, log.get());
    }
    EXPECT_NE(css.body.find("<link rel=\"stylesheet\" type=\"text/css\" href=\"/s.css\" />"),
              std::string::npos);
    EXPECT_EQ(css.body.find("<style"), std::string::npos);
}

// Request threads select by session route and the console shows the members while it changes
// a member's route, redirect and domain: no race for the thread sanitizer, and a route that
// did not change always finds its member.
TEST_F(StatusWorkers, RouteChangesUnderTraffic) {
    create_workers();
    // All threads and the updating loop watch this one flag. They capture local variables by
    // reference, so the joins at the end must come before those variables go.
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0}, picks{0};
    auto select = [&] {
        while (!stop) {
            qv_ws_service_t s;
            qv_init_ws_service(&s);
            // One state for each member and one to spare, all OK, so the choice cannot fall on
            // another member because of a bad state.
            std::vector<int> st(lb()->member_count + 1, QV_LB_STATE_OK);
            // The part after the dot is the route. It names m2, whose route is never changed here,
            // so each selection has to return m2 whatever happens to m1; anything else counts as
            // lost.
            char id[] = "S.m2";
            lb_sub_worker_t *m = get_most_suitable_worker(&s, lb(), id, st.data(), nullptr);
            if (!m || strcmp(m->name, "m2") != 0)
                lost++;
            picks++;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back(select);
    threads.emplace_back([&] {
        while (!stop)
            req("cmd=show&w=lb&mime=txt");
    });
    // Route, redirect and domain change together in each round, and the redirect alternates
    // between m1 and m2. The last round is i = 59, which gives the final values checked below.
    for (int i = 0; i < 60; i++) {
        std::string n = std::to_string(i);
        Answer a = req("cmd=update&w=lb&sw=m1&vwn=r" + n + ".x&vwr=m" + std::to_string(i % 2 + 1) +
                       "&vwc=d" + n + "&mime=txt");
        EXPECT_NE(a.body.find("type=OK"), std::string::npos) << a.body;
    }
    // The updates may be over before the selecting threads have done much. Waiting for 100
    // selections makes sure that the result for `lost` rests on a real number of them.
    while (picks < 100)
        std::this_thread::yield();
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(lost, 0);
    EXPECT_STREQ(member(0)->route, "r59.x");
    EXPECT_STREQ(member(0)->domain, "d59");
}

}  // namespace
