// The status worker: configuration, endpoints, the request grammar, the lookups of the
// named worker and member, and the service that frames every answer.
#include "status/qv_status.h"

#include <strings.h>
#include <sys/random.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/qv_key_catalogue.h"
#include "core/qv_match.h"
#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_worker.h"
#include "orx14/qv_md5.h"
#include "shm/qv_shm.h"
#include "status/qv_status_internal.h"

// The position of each text is its command code (QV_STATUS_CMD_*): "show" stands at 2, which is
// QV_STATUS_CMD_SHOW. Texts and codes must change together, and the closing null is what ends the
// search in status_cmd_int.
const char *const cmd_type[] = {"unknown", "list",    "show",    "edit", "update",
                                "reset",   "version", "recover", "dump", nullptr};

// Indexed by the QV_STATUS_MIME_* codes in the same way: "json" stands at 5, QV_STATUS_MIME_JSON.
// The closing null ends the search in status_mime_int.
const char *const mime_type[] = {"unknown", "html", "xml", "txt", "prop", "json", nullptr};

const char *const headers_names[] = {"Content-Type", "Cache-Control", "Pragma", nullptr};

namespace {

// Passing a null pointer to a %s conversion is undefined, so log arguments that may be null go
// through here.
const char *nn(const char *s) {
    return s ? s : "(null)";
}

// The way back from the generic worker to the structure that contains it: status_worker_factory
// stored that address in private_data. A null worker gives null, which init and get_endpoint check
// for.
qv_status_worker_t *status_of(qv_worker_t *w) {
    return w ? static_cast<qv_status_worker_t *>(w->private_data) : nullptr;
}

// Texts from the configuration live as long as the properties; the worker keeps copies.
const char *keep(qv_status_worker_t *w, const char *v) {
    // A setting that is absent stays null instead of becoming an empty text, so init can still
    // tell it apart and put a default in its place.
    return v ? qv_pool_strdup(&w->pool, v) : nullptr;
}

// Checks just that the factory's structure is attached; the properties are first read in init.
int validate(qv_worker_t *pThis, qv_map_t *, qv_worker_env_t *, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!pThis || !pThis->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Builds the bit mask of the states that count as good (or bad) from the configured list of rating
// texts.
uint32_t rating_mask(qv_status_worker_t *p, qv_map_t *props, bool good, qv_logger_t *l) {
    char **list = nullptr;
    unsigned num = 0;
    int ok = good ? qv_get_worker_good_rating(props, p->name, &list, &num)
                  : qv_get_worker_bad_rating(props, p->name, &list, &num);
    // A missing or empty list selects the default mask. A configured list replaces that default as
    // a whole; it is not added to it.
    if (!ok || !list || num == 0) {
        return good ? QV_STATUS_DEF_GOOD_MASK : QV_STATUS_DEF_BAD_MASK;
    }
    uint32_t mask = 0;
    for (unsigned i = 0; i < num; i++) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG,
                   good ? "Status worker '%s' rating as good: '%s'"
                        : "Status worker '%s' rating as bad: '%s'",
                   p->name, list[i]);
        }
        // The bits of the texts are joined: one giving 0x1 and another giving 0x4 make 0x5.
        mask |= status_get_rating(list[i], l);
    }
    return mask;
}

}  // namespace

// The length of `expected` is taken before any check, so it must not be null; `given` may be, and
// then does not match.
bool status_token_matches(const char *given, const char *expected) {
    size_t n = strlen(expected);
    if (!given || strlen(given) != n) {
        return false;  // the length of a token is no secret
    }
    unsigned char diff = 0;
    // The loop runs over the full length even after a difference, so the time taken does not tell
    // how many leading characters of a guess were right.
    for (size_t i = 0; i < n; i++) {
        // XOR gives 0 for equal bytes alone, and OR keeps whatever was once set: 'a' (0x61)
        // against 'b' (0x62) leaves 0x03 in diff, and no later byte can clear it.
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    // Without the test for n, an empty expected token would be matched by an empty given one.
    return n > 0 && diff == 0;
}

// 32 random hex digits and a NUL.
bool status_random_hex(char *out) {
    unsigned char raw[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the rest is requested until all 16 are
    // there. An error ends the attempt with `out` still unwritten.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof raw; i++) {
        // The high half of the byte comes first: 0x3f becomes "3f". 16 bytes fill out[0] to
        // out[31], so the caller's buffer needs 33 characters with the NUL.
        out[2 * i] = hex[raw[i] >> 4];
        out[2 * i + 1] = hex[raw[i] & 15];
    }
    out[32] = '\0';
    return true;
}

namespace {

// Replaces the factory's defaults with the configured values. It fails when the user list cannot
// be stored or no random key can be made; what was copied by then stays in the worker's pool until
// destroy closes it.
int init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *p = status_of(pThis);
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    p->env = we;
    p->css = keep(p, qv_get_worker_style_sheet(props, p->name, nullptr));
    p->prefix = keep(p, qv_get_worker_prop_prefix(props, p->name, qv_key_text_default("prefix")));
    p->ns = keep(p, qv_get_worker_name_space(props, p->name, qv_key_text_default("ns")));
    p->xmlns = keep(p, qv_get_worker_xmlns(props, p->name, QV_STATUS_DEF_XMLNS));
    p->doctype = keep(p, qv_get_worker_xml_doctype(props, p->name, nullptr));
    p->read_only = qv_get_is_read_only(props, p->name);
    p->user_case_insensitive = qv_get_worker_user_case_insensitive(props, p->name);
    // From here on prefix, ns and xmlns are not null, whatever the configuration held or the
    // copying gave.
    if (!p->prefix) {
        p->prefix = qv_key_text_default("prefix");
    }
    // A value that starts with '-' switches the name space off: both "-" and "-x" end up as an
    // empty text. The same holds for xmlns below.
    if (!p->ns || p->ns[0] == '-') {
        p->ns = "";
    }
    if (!p->xmlns || p->xmlns[0] == '-') {
        p->xmlns = "";
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' is %s and has css '%s', prefix '%s', name space '%s', xml "
               "name space '%s', document type '%s'",
               p->name, p->read_only ? "read-only" : "read/write", nn(p->css), nn(p->prefix),
               nn(p->ns), nn(p->xmlns), nn(p->doctype));
    }

    char **users = nullptr;
    unsigned num_users = 0;
    if (qv_get_worker_user_list(props, p->name, &users, &num_users) && users && num_users) {
        p->users = static_cast<char **>(qv_pool_alloc(&p->pool, sizeof(char *) * num_users));
        if (p->users) {
            for (unsigned i = 0; i < num_users; i++) {
                p->users[i] = qv_pool_strdup(&p->pool, users[i]);
                if (!p->users[i]) {
                    break;
                }
                // The count grows after a copy has succeeded, so each entry below num_users is a
                // valid text even when the loop stops early.
                p->num_users = i + 1;
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG,
                           "Status worker '%s' restricting access to user '%s' case %s", p->name,
                           p->users[i], p->user_case_insensitive ? "insensitive" : "sensitive");
                }
            }
        }
        // Catches a failed array allocation as well as a failed copy: with three users and the
        // second copy failing, num_users is 1, less than 3, and init fails.
        if (p->num_users < num_users) {
            // A user list that cannot be kept whole must not turn into "everybody".
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not store its user list", p->name);
            return QV_FALSE;
        }
    }
    char key[256];
    snprintf(key, sizeof key, "worker.%s.csrf_check", p->name);
    // A worker named "status" reads "worker.status.csrf_check"; without that key the check is on.
    p->csrf_check = qv_map_get_bool(props, key, 1);
    // The secret behind the console's tokens: random per start-up (processes forked after
    // start-up share it).
    if (!status_random_hex(p->token_key)) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not make its change token", p->name);
        return QV_FALSE;
    }
    p->good_mask = rating_mask(p, props, true, l);
    p->bad_mask = rating_mask(p, props, false, l);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' has good rating for '%08x' and bad rating for '%08x'", p->name,
               p->good_mask, p->bad_mask);
    }
    // An overlap is reported but both masks stay as they are. The defaults 0x0000000F and
    // 0x00FF1010 share no bit; a good mask of 0x1F against that default bad mask would share 0x10.
    if (p->good_mask & p->bad_mask) {
        qv_log(l, QV_LOG_WARNING,
               "Status worker '%s' has non empty intersection '%08x' between good rating for "
               "'%08x' and bad rating for '%08x'",
               p->name, p->good_mask & p->bad_mask, p->good_mask, p->bad_mask);
    }
    return QV_TRUE;
}

// Ends what get_endpoint began: releases the request's parameters and the endpoint, and clears the
// caller's pointer, which would otherwise point into freed memory.
int done(qv_endpoint_t **e, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_status_endpoint_t *p = static_cast<qv_status_endpoint_t *>((*e)->private_data);
    // The map exists once status_parse_uri had something to parse. The parameter texts, form_token
    // among them, were made in this map's pool, so none may be used after this.
    if (p->req_params) {
        qv_map_free(&p->req_params);
    }
    // The allocated block is the whole qv_status_endpoint_t. *e points to a member inside it and
    // must not be passed to free itself.
    free(p);
    *e = nullptr;
    return QV_TRUE;
}

// Hands out the generic endpoint embedded in a newly allocated status endpoint. The caller gives
// it back through its `done` function.
int get_endpoint(qv_worker_t *pThis, qv_endpoint_t **pend, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = status_of(pThis);
    if (!w || !pend) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    // The zeroed block is what marks a request as having no query string, no parameters and no
    // form token yet.
    auto *p = static_cast<qv_status_endpoint_t *>(calloc(1, sizeof(qv_status_endpoint_t)));
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    // The endpoint borrows the worker, so it has to be given back before the worker is destroyed.
    p->worker = w;
    p->msg = "";
    p->endpoint.private_data = p;
    p->endpoint.service = status_service;
    p->endpoint.done = done;
    *pend = &p->endpoint;
    return QV_TRUE;
}

// Undoes status_worker_factory in reverse order: pool, object, memory.
int destroy(qv_worker_t **pThis, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!pThis || !*pThis || !(*pThis)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_status_worker_t *p = status_of(*pThis);
    // The pool goes first because both its record and its first buffer are members of the
    // structure freed below. The name, the kept settings and the user list came from it and end
    // here.
    qv_close_pool(&p->pool);
    // The object was built by placement new in calloc memory, so its destructor is called by hand
    // and the memory goes to free, not delete.
    p->~qv_status_worker_t();
    free(p);
    *pThis = nullptr;
    return QV_TRUE;
}

}  // namespace

// Returns the worker type code on success and 0 on failure. *w receives the address of the
// qv_worker_t embedded in the status structure and is left untouched on failure.
int status_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return 0;
    }
    void *mem = calloc(1, sizeof(qv_status_worker_t));
    if (!mem) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return 0;
    }
    auto *p = new (mem) qv_status_worker_t();
    // The pool works on a buffer inside this same structure, so the structure must not be copied
    // or moved afterwards. The pool has to be open before the name is copied into it.
    qv_open_pool(&p->pool, p->pool_buf, sizeof p->pool_buf);
    p->name = qv_pool_strdup(&p->pool, name);
    // These defaults point to constant texts, not to pool copies, and hold until init reads the
    // properties.
    p->prefix = qv_key_text_default("prefix");
    p->ns = qv_key_text_default("ns");
    p->xmlns = QV_STATUS_DEF_XMLNS;
    p->good_mask = QV_STATUS_DEF_GOOD_MASK;
    p->bad_mask = QV_STATUS_DEF_BAD_MASK;
    p->worker.private_data = p;
    p->worker.validate = validate;
    p->worker.init = init;
    p->worker.get_endpoint = get_endpoint;
    p->worker.destroy = destroy;
    p->worker.maintain = nullptr;
    *w = &p->worker;
    return QV_STATUS_WORKER_TYPE;
}

// Request grammar.

namespace {

// Parameters are echoed into links and tags: nothing in them may open markup or a quote.
void clean_params(char *text) {
    // Characters are replaced one for one in place, so the length stays the same and the '&' and
    // '=' that add_params splits at are kept: a"b> becomes a@b@.
    for (char *c = text; *c; c++) {
        if (*c == '<' || *c == '>' || *c == '"') {
            *c = '@';
        }
    }
}

// "name=value&..." into the request parameters; a later value of a name replaces an earlier
// one (a form's hidden 0 before its checkbox). `from_body`: the text is a POSTed form's.
int add_params(qv_status_endpoint_t *p, const char *text, bool from_body, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    qv_pool_t *mp = &p->req_params->pool;
    // strtok_r writes NULs into the text it splits. Working on a copy keeps p->query_string whole.
    // The copy comes from the map's pool, so req_params must be allocated before this call.
    char *query = qv_pool_strdup(mp, text);
    if (!query) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy query string", w->name);
        return QV_FALSE;
    }
    char *lasts = nullptr;
    // strtok_r skips empty pieces, so "a=1&&b=2" gives two parameters. Names and values are stored
    // as they were sent, with no decoding of %xx.
    for (char *piece = strtok_r(query, "&", &lasts); piece;
         piece = strtok_r(nullptr, "&", &lasts)) {
        char *param = qv_pool_strdup(mp, piece);
        if (!param) {
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy string", w->name);
            return QV_FALSE;
        }
        // The first '=' separates name and value: "a=b=c" stores "b=c" under a. A piece without
        // '=' or without a name is passed over, so "cmd=show&w=&x&=5" stores cmd as "show" and w
        // as an empty text, and drops the other two.
        char *value = strchr(param, '=');
        if (!value) {
            continue;
        }
        *value++ = '\0';
        if (!param[0]) {
            continue;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' adding request param '%s' with value '%s'",
                   w->name, param, value);
        }
        if (!qv_map_put(p->req_params, param, value, nullptr)) {
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy string", w->name);
            return QV_FALSE;
        }
        // The field is set from the body alone; a token in the query reaches the map like any
        // other parameter but not form_token. With several in one body, the last one counts.
        if (from_body && !strcmp(param, QV_STATUS_TOKEN_PARAM)) {
            p->form_token = value;
        }
    }
    return QV_TRUE;
}

// The form body of a POST, read whole (bounded) into the request's pool; null when none.
char *read_form_body(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    // Null covers several cases: no POST, no way to read, a body that is too large, or no memory.
    // status_parse_uri then goes on with the query string alone.
    if (!s->method || strcmp(s->method, "POST") != 0 || !s->read || !s->pool) {
        return nullptr;
    }
    qv_status_worker_t *w = p->worker;
    // The limit comes before the allocation, so a request cannot claim more than 65537 bytes here
    // and want + 1 cannot overflow.
    if (s->content_length > QV_STATUS_BODY_MAX) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' form body of %llu bytes is too large", w->name,
               static_cast<unsigned long long>(s->content_length));
        return nullptr;
    }
    size_t want = static_cast<size_t>(s->content_length);
    char *body = static_cast<char *>(qv_pool_alloc(s->pool, want + 1));
    if (!body) {
        return nullptr;
    }
    size_t got = 0;
    while (got < want) {
        unsigned n = 0;
        // One read may deliver just a part. A failed read or one of zero bytes ends the loop,
        // which keeps it from spinning when the client stops sending.
        if (!s->read(s, body + got, static_cast<unsigned>(want - got), &n) || n == 0) {
            break;
        }
        got += n;
    }
    // The text ends at what arrived, not at what was announced: 40 bytes read out of 100 put the
    // NUL at body[40], and those 40 bytes are still parsed.
    body[got] = '\0';
    return body;
}

}  // namespace

// Must run before the parameter getters can find anything. It fills the request map from the query
// string and the form body.
int status_parse_uri(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    char *body = read_form_body(s, p, l);
    // With nothing sent the map stays null, which status_get_string accepts. A POST of length 0
    // gives an empty text rather than null, so it passes this test and gets an empty map.
    if (!s->query_string && !body) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' query string is empty", w->name);
        }
        return QV_TRUE;
    }
    if (s->query_string) {
        // The copy is taken because clean_params changes the text in place; the web server's own
        // string keeps its characters.
        p->query_string = s->pool ? qv_pool_strdup(s->pool, s->query_string) : nullptr;
        if (!p->query_string) {
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy query string", w->name);
            return QV_FALSE;
        }
        // Cleaning comes before add_params copies the text, so the stored query string and the
        // parameters taken from it both have the characters replaced.
        clean_params(p->query_string);
    }
    if (!qv_map_alloc(&p->req_params)) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not alloc map for request parameters",
               w->name);
        return QV_FALSE;
    }
    int rc = QV_TRUE;
    // The query goes in before the body, so a form's value wins: "cmd=list" in the query and
    // "cmd=update" in the body leave update.
    if (p->query_string) {
        rc = add_params(p, p->query_string, false, l);
    }
    if (rc && body) {
        clean_params(body);
        rc = add_params(p, body, true, l);
    }
    return rc;
}

// *result is set in either case, to the value or to `def`; the return value tells which. A
// parameter with an empty value counts as found, so "w=" gives an empty text and not the default.
int status_get_string(qv_status_endpoint_t *p, const char *param, const char *def,
                      const char **result, qv_logger_t *l) {
    const char *v = nullptr;
    if (p && p->req_params) {
        v = static_cast<const char *>(qv_map_get(p->req_params, param, nullptr));
    }
    int found = v != nullptr;
    *result = found ? v : def;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "retrieved string arg '%s' as '%s'%s", param, nn(*result),
               found ? "" : " (default)");
    }
    return found ? QV_TRUE : QV_FALSE;
}

// The default applies when the parameter is absent. A value that is there goes through atoi: "12x"
// gives 12, and "abc" or an empty text gives 0.
int status_get_int(qv_status_endpoint_t *p, const char *param, int def, qv_logger_t *l) {
    const char *v;
    if (status_get_string(p, param, nullptr, &v, l) && v) {
        return atoi(v);
    }
    return def;
}

int status_get_bool(qv_status_endpoint_t *p, const char *param, int def, qv_logger_t *l) {
    const char *v;
    if (status_get_string(p, param, nullptr, &v, l) && v) {
        return qv_get_bool_code(v, def);
    }
    return def;
}

// No command at all means the list, while an empty or unmatched text is unknown. The comparison
// respects case, so "List" is unknown too.
int status_cmd_int(const char *cmd) {
    if (!cmd) {
        return QV_STATUS_CMD_LIST;
    }
    // The search starts at 1: index 0 holds the text for the unknown code, which is the result of
    // falling through anyway.
    for (int i = 1; cmd_type[i]; i++) {
        if (!strcmp(cmd, cmd_type[i])) {
            return i;
        }
    }
    return QV_STATUS_CMD_UNKNOWN;
}

const char *status_cmd_text(int cmd) {
    // The upper bound is the index of the last text, 8, which keeps the closing null at 9 from
    // being returned. Codes out of range read "unknown".
    if (cmd < 0 || cmd > QV_STATUS_CMD_MAX) {
        cmd = QV_STATUS_CMD_UNKNOWN;
    }
    return cmd_type[cmd];
}

// Without a format the answer is HTML; a text that is not in the table gives the unknown code and
// not HTML.
int status_mime_int(const char *mime) {
    if (!mime) {
        return QV_STATUS_MIME_HTML;
    }
    for (int i = 1; mime_type[i]; i++) {
        if (!strcmp(mime, mime_type[i])) {
            return i;
        }
    }
    return QV_STATUS_MIME_UNKNOWN;
}

const char *status_mime_text(int mime) {
    if (mime < 0 || mime > QV_STATUS_MIME_MAX) {
        mime = QV_STATUS_MIME_UNKNOWN;
    }
    return mime_type[mime];
}

int status_current_cmd(qv_status_endpoint_t *p, qv_logger_t *l) {
    const char *v;
    status_get_string(p, "cmd", nullptr, &v, l);
    return status_cmd_int(v);
}

// The format as the client asked for it, with JSON still distinct; status_current_mime is the one
// that folds it into XML.
int status_requested_mime(qv_status_endpoint_t *p, qv_logger_t *l) {
    const char *v;
    status_get_string(p, "mime", nullptr, &v, l);
    return status_mime_int(v);
}

int status_current_mime(qv_status_endpoint_t *p, qv_logger_t *l) {
    int mime = status_requested_mime(p, l);
    // JSON is rendered as XML and converted later, so code that writes the page sees 2 where the
    // client asked for 5.
    return mime == QV_STATUS_MIME_JSON ? QV_STATUS_MIME_XML : mime;
}

unsigned status_current_opt(qv_status_endpoint_t *p, qv_logger_t *l) {
    // The number is a set of QV_STATUS_OPT_* bits: opt=33 is 0x21, which hides the members (0x001)
    // and asks for read-only (0x020).
    return static_cast<unsigned>(status_get_int(p, "opt", 0, l));
}

int status_is_read_only(qv_status_endpoint_t *p, qv_logger_t *l) {
    // The request can add the restriction but not lift it: a worker configured read-only stays so
    // whatever "opt" says.
    return p->worker->read_only || (status_current_opt(p, l) & QV_STATUS_OPT_READ_ONLY);
}

int status_has_wildcard(const char *s) {
    return s && (strchr(s, '*') || strchr(s, '?'));
}

// The text is built in the endpoint's own buffer, so it lasts as long as the endpoint and is
// overwritten by the next call. Longer messages are cut at 511 characters. No argument may point
// into msg_buf, and so not p->msg after an earlier call.
const char *status_set_msg(qv_status_endpoint_t *p, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    vsnprintf(p->msg_buf, sizeof p->msg_buf, fmt, va);
    va_end(va);
    p->msg = p->msg_buf;
    return p->msg;
}

// Lookups.

int fetch_worker_and_sub_worker(qv_status_endpoint_t *p, const char *operation, const char **worker,
                                const char **sub_worker, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    // Both results point to the request's parameter texts and are valid until the endpoint is
    // done. An absent parameter gives null, an empty one an empty text.
    status_get_string(p, "w", nullptr, worker, l);
    status_get_string(p, "sw", nullptr, sub_worker, l);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s worker '%s' sub worker '%s'", w->name,
               operation, nn(*worker), nn(*sub_worker));
    }
    if (!*worker || !**worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' NULL or EMPTY worker param", w->name);
        p->msg = "NULL or EMPTY worker param";
        return QV_FALSE;
    }
    // The member may be left out but not left empty: "w=lb1" passes with a null sub worker,
    // "w=lb1&sw=" is refused.
    if (*sub_worker && !**sub_worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' EMPTY sub worker param", w->name);
        p->msg = "EMPTY sub worker param";
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Finds a worker by its exact parameter text. On failure *jwp is null and p->msg holds the reason.
int search_worker(qv_ws_service_t *, qv_status_endpoint_t *p, qv_worker_t **jwp, const char *worker,
                  qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    *jwp = nullptr;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' searching worker '%s'", w->name, nn(worker));
    }
    if (!worker || !*worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' NULL or EMPTY worker param", w->name);
        p->msg = "NULL or EMPTY worker param";
        return QV_FALSE;
    }
    *jwp = wc_get_worker_for_name(worker, l);
    if (!*jwp) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' could not find worker '%s'", w->name, worker);
        p->msg = "Could not find given worker";
        return QV_FALSE;
    }
    p->msg = "OK";
    return QV_TRUE;
}

// Gives access to the balancer behind a worker. `implemented` has no effect on the outcome; it
// selects which message a worker of another type gets.
int check_valid_lb(qv_ws_service_t *, qv_status_endpoint_t *p, qv_worker_t *jw, const char *worker,
                   lb_worker_t **lbp, int implemented, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    *lbp = nullptr;
    // The type has to be tested before the cast below, since what private_data points to depends
    // on the kind of worker.
    if (jw->type != QV_LB_WORKER_TYPE) {
        if (implemented) {
            qv_log(l, QV_LOG_WARNING,
                   "Status worker '%s' worker type of worker '%s' has no sub workers", w->name,
                   worker);
            p->msg = "worker type has no sub workers";
        } else {
            qv_log(l, QV_LOG_WARNING,
                   "Status worker '%s' worker type of worker '%s' not implemented", w->name,
                   worker);
            p->msg = "worker type not implemented";
        }
        return QV_FALSE;
    }
    *lbp = static_cast<lb_worker_t *>(jw->private_data);
    if (!*lbp) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' lb structure of worker '%s' is (null)",
               w->name, worker);
        p->msg = "lb structure is (null)";
        return QV_FALSE;
    }
    p->msg = "OK";
    return QV_TRUE;
}

int search_sub_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw,
                      const char *worker, lb_sub_worker_t **wrp, const char *sub_worker,
                      unsigned int *idx, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    *wrp = nullptr;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' searching sub worker '%s' of worker '%s'",
               w->name, nn(sub_worker), nn(worker));
    }
    if (!sub_worker || !*sub_worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' NULL or EMPTY sub_worker param", w->name);
        p->msg = "NULL or EMPTY sub_worker param";
        return QV_FALSE;
    }
    lb_worker_t *lb = nullptr;
    if (!check_valid_lb(s, p, jw, worker, &lb, 1, l)) {
        return QV_FALSE;
    }
    // A wildcard search resumes at *idx, an exact one starts at the first member. An index at or
    // past member_count finds nothing.
    for (unsigned i = idx ? *idx : 0; i < lb->member_count; i++) {
        lb_sub_worker_t *wr = &lb->members[i];
        // Both comparisons return 0 for a match.
        bool match = idx ? qv_wildchar_match(wr->name, sub_worker, 0) == 0
                         : strcmp(sub_worker, wr->name) == 0;
        if (match) {
            // The index moves one past the match, so repeated calls walk through the members. With
            // a1, b1, a2 and the pattern a*, the calls give a1 (index 1), then a2 (index 3), then
            // QV_FALSE.
            if (idx) {
                *idx = i + 1;
            }
            *wrp = wr;
            p->msg = "OK";
            return QV_TRUE;
        }
    }
    // The index is left at the end, so another call fails again at once. The call that ends a walk
    // also logs the warning and sets the message below, even when earlier calls found members.
    if (idx) {
        *idx = lb->member_count;
    }
    qv_log(l, QV_LOG_WARNING, "Status worker '%s' could not find sub worker '%s' of worker '%s'",
           w->name, sub_worker, worker);
    p->msg = "could not find sub worker";
    return QV_FALSE;
}

// Tells whether the request names an existing worker and, if given, member. What it finds is not
// handed out; the caller gets the verdict and the reason in p->msg.
int check_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, uint32_t allow_wildchars,
                 qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    const char *worker;
    const char *sub_worker;
    qv_worker_t *jw = nullptr;
    // The order matters: fetch_worker_and_sub_worker sets `worker`, which search_worker then
    // reads.
    if (!fetch_worker_and_sub_worker(p, "checking", &worker, &sub_worker, l) ||
        !search_worker(s, p, &jw, worker, l)) {
        return QV_FALSE;
    }
    // Without a member any type of worker passes. With one, search_sub_worker also demands a load
    // balancer.
    if (sub_worker && *sub_worker) {
        if (!allow_wildchars && status_has_wildcard(sub_worker)) {
            qv_log(l, QV_LOG_ERROR,
                   "Status worker '%s' wildcards in sub worker '%s' of worker '%s' not allowed "
                   "for this command",
                   w->name, sub_worker, worker);
            p->msg = "wildcard not allowed in sub worker for this command";
            return QV_FALSE;
        }
        unsigned idx = 0;
        lb_sub_worker_t *wr = nullptr;
        // The index is passed for a pattern alone, so a plain name is compared exactly. For a
        // pattern one matching member is enough.
        if (!search_sub_worker(s, p, jw, worker, &wr, sub_worker,
                               status_has_wildcard(sub_worker) ? &idx : nullptr, l)) {
            return QV_FALSE;
        }
    }
    return QV_TRUE;
}
