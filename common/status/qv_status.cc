// The status worker: configuration, endpoints, the request grammar, the lookups of the
// named worker and member, and the service that frames every answer.
#include "status/qv_status.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/qv_config_keys.h"
#include "core/qv_match.h"
#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"
#include "status/qv_status_internal.h"

const char *const cmd_type[] = {"unknown", "list",    "show",    "edit", "update",
                                "reset",   "version", "recover", "dump", nullptr};

const char *const mime_type[] = {"unknown", "html", "xml", "txt", "prop", nullptr};

const char *const headers_names[] = {"Content-Type", "Cache-Control", "Pragma", nullptr};

namespace {

time_t system_clock() {
    return time(nullptr);
}

std::atomic<qv_status_clock_fn> status_clock{system_clock};

constexpr int cmd_props[] = {0x003, 0x7CE, 0x7FF, 0x011, 0x801, 0x001, 0x176, 0x001, 0x076};

const char *const content_types[] = {"text/plain", "text/html", "text/xml", "text/plain",
                                     "text/plain"};

const char *nn(const char *s) {
    return s ? s : "(null)";
}

qv_status_worker_t *status_of(qv_worker_t *w) {
    return w ? static_cast<qv_status_worker_t *>(w->private_data) : nullptr;
}

// Texts from the configuration live as long as the properties; the worker keeps copies.
const char *keep(qv_status_worker_t *w, const char *v) {
    return v ? qv_pool_strdup(&w->pool, v) : nullptr;
}

int validate(qv_worker_t *pThis, qv_map_t *, qv_worker_env_t *, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!pThis || !pThis->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

uint32_t rating_mask(qv_status_worker_t *p, qv_map_t *props, bool good, qv_logger_t *l) {
    char **list = nullptr;
    unsigned num = 0;
    int ok = good ? qv_get_worker_good_rating(props, p->name, &list, &num)
                  : qv_get_worker_bad_rating(props, p->name, &list, &num);
    if (!ok || !list || num == 0)
        return good ? QV_STATUS_DEF_GOOD_MASK : QV_STATUS_DEF_BAD_MASK;
    uint32_t mask = 0;
    for (unsigned i = 0; i < num; i++) {
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG,
                   good ? "Status worker '%s' rating as good: '%s'"
                        : "Status worker '%s' rating as bad: '%s'",
                   p->name, list[i]);
        mask |= status_get_rating(list[i], l);
    }
    return mask;
}

int init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *p = status_of(pThis);
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    p->env = we;
    p->css = keep(p, qv_get_worker_style_sheet(props, p->name, nullptr));
    p->prefix = keep(p, qv_get_worker_prop_prefix(props, p->name, QV_STATUS_DEF_PREFIX));
    p->ns = keep(p, qv_get_worker_name_space(props, p->name, QV_STATUS_DEF_NS));
    p->xmlns = keep(p, qv_get_worker_xmlns(props, p->name, QV_STATUS_DEF_XMLNS));
    p->doctype = keep(p, qv_get_worker_xml_doctype(props, p->name, nullptr));
    p->read_only = qv_get_is_read_only(props, p->name);
    p->user_case_insensitive = qv_get_worker_user_case_insensitive(props, p->name);
    if (!p->prefix)
        p->prefix = QV_STATUS_DEF_PREFIX;
    if (!p->ns || p->ns[0] == '-')
        p->ns = "";
    if (!p->xmlns || p->xmlns[0] == '-')
        p->xmlns = "";
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' is %s and has css '%s', prefix '%s', name space '%s', xml "
               "name space '%s', document type '%s'",
               p->name, p->read_only ? "read-only" : "read/write", nn(p->css), nn(p->prefix),
               nn(p->ns), nn(p->xmlns), nn(p->doctype));

    char **users = nullptr;
    unsigned num_users = 0;
    if (qv_get_worker_user_list(props, p->name, &users, &num_users) && users && num_users) {
        p->users = static_cast<char **>(qv_pool_alloc(&p->pool, sizeof(char *) * num_users));
        if (p->users) {
            for (unsigned i = 0; i < num_users; i++) {
                p->users[i] = qv_pool_strdup(&p->pool, users[i]);
                if (!p->users[i])
                    break;
                p->num_users = i + 1;
                if (QV_IS_DEBUG_LEVEL(l))
                    qv_log(l, QV_LOG_DEBUG,
                           "Status worker '%s' restricting access to user '%s' case %s", p->name,
                           p->users[i], p->user_case_insensitive ? "insensitive" : "sensitive");
            }
        }
        if (p->num_users < num_users) {
            // A user list that cannot be kept whole must not turn into "everybody".
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not store its user list", p->name);
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
    }
    p->good_mask = rating_mask(p, props, true, l);
    p->bad_mask = rating_mask(p, props, false, l);
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' has good rating for '%08x' and bad rating for '%08x'", p->name,
               p->good_mask, p->bad_mask);
    if (p->good_mask & p->bad_mask)
        qv_log(l, QV_LOG_WARNING,
               "Status worker '%s' has non empty intersection '%08x' between good rating for "
               "'%08x' and bad rating for '%08x'",
               p->name, p->good_mask & p->bad_mask, p->good_mask, p->bad_mask);
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *is_error);

int done(qv_endpoint_t **e, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    qv_status_endpoint_t *p = static_cast<qv_status_endpoint_t *>((*e)->private_data);
    if (p->req_params)
        qv_map_free(&p->req_params);
    free(p);
    *e = nullptr;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int get_endpoint(qv_worker_t *pThis, qv_endpoint_t **pend, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = status_of(pThis);
    if (!w || !pend) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    auto *p = static_cast<qv_status_endpoint_t *>(calloc(1, sizeof(qv_status_endpoint_t)));
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    p->worker = w;
    p->msg = "";
    p->endpoint.private_data = p;
    p->endpoint.service = service;
    p->endpoint.done = done;
    *pend = &p->endpoint;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int destroy(qv_worker_t **pThis, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!pThis || !*pThis || !(*pThis)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    qv_status_worker_t *p = status_of(*pThis);
    qv_close_pool(&p->pool);
    p->~qv_status_worker_t();
    free(p);
    *pThis = nullptr;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

}  // namespace

int status_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return 0;
    }
    void *mem = calloc(1, sizeof(qv_status_worker_t));
    if (!mem) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return 0;
    }
    auto *p = new (mem) qv_status_worker_t();
    qv_open_pool(&p->pool, p->pool_buf, sizeof p->pool_buf);
    p->name = qv_pool_strdup(&p->pool, name);
    p->prefix = QV_STATUS_DEF_PREFIX;
    p->ns = QV_STATUS_DEF_NS;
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
    QV_TRACE_EXIT(l);
    return QV_STATUS_WORKER_TYPE;
}

void qv_status_set_clock(qv_status_clock_fn clock) {
    status_clock.store(clock ? clock : system_clock);
}

time_t qv_status_now(void) {
    return status_clock.load()();
}

// Request grammar.

int status_parse_uri(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    if (!s->query_string) {
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' query string is empty", w->name);
        QV_TRACE_EXIT(l);
        return QV_TRUE;
    }
    p->query_string = s->pool ? qv_pool_strdup(s->pool, s->query_string) : nullptr;
    if (!p->query_string) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy query string", w->name);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    // The query is echoed into links and tags: nothing in it may open markup or a quote.
    for (char *c = p->query_string; *c; c++) {
        if (*c == '<' || *c == '>' || *c == '?' || *c == '"')
            *c = '@';
    }
    if (!qv_map_alloc(&p->req_params)) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not alloc map for request parameters",
               w->name);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    qv_pool_t *mp = &p->req_params->pool;
    char *query = qv_pool_strdup(mp, p->query_string);
    if (!query) {
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy query string", w->name);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    char *lasts = nullptr;
    for (char *piece = strtok_r(query, "&", &lasts); piece;
         piece = strtok_r(nullptr, "&", &lasts)) {
        char *param = qv_pool_strdup(mp, piece);
        if (!param) {
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy string", w->name);
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
        char *value = strchr(param, '=');
        if (!value)
            continue;
        *value++ = '\0';
        if (!param[0])
            continue;
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' adding request param '%s' with value '%s'",
                   w->name, param, value);
        if (!qv_map_put(p->req_params, param, value, nullptr)) {
            qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not copy string", w->name);
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int status_get_string(qv_status_endpoint_t *p, const char *param, const char *def,
                      const char **result, qv_logger_t *l) {
    const char *v = nullptr;
    if (p && p->req_params)
        v = static_cast<const char *>(qv_map_get(p->req_params, param, nullptr));
    int found = v != nullptr;
    *result = found ? v : def;
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "retrieved string arg '%s' as '%s'%s", param, nn(*result),
               found ? "" : " (default)");
    return found ? QV_TRUE : QV_FALSE;
}

int status_get_int(qv_status_endpoint_t *p, const char *param, int def, qv_logger_t *l) {
    const char *v;
    if (status_get_string(p, param, nullptr, &v, l) && v)
        return atoi(v);
    return def;
}

int status_get_bool(qv_status_endpoint_t *p, const char *param, int def, qv_logger_t *l) {
    const char *v;
    if (status_get_string(p, param, nullptr, &v, l) && v)
        return qv_get_bool_code(v, def);
    return def;
}

int status_cmd_int(const char *cmd) {
    if (!cmd)
        return QV_STATUS_CMD_LIST;
    for (int i = 1; cmd_type[i]; i++) {
        if (!strcmp(cmd, cmd_type[i]))
            return i;
    }
    return QV_STATUS_CMD_UNKNOWN;
}

const char *status_cmd_text(int cmd) {
    if (cmd < 0 || cmd > QV_STATUS_CMD_MAX)
        cmd = QV_STATUS_CMD_UNKNOWN;
    return cmd_type[cmd];
}

int status_cmd_props(int cmd) {
    if (cmd < 0 || cmd > QV_STATUS_CMD_MAX)
        cmd = QV_STATUS_CMD_UNKNOWN;
    return cmd_props[cmd];
}

int status_mime_int(const char *mime) {
    if (!mime)
        return QV_STATUS_MIME_HTML;
    for (int i = 1; mime_type[i]; i++) {
        if (!strcmp(mime, mime_type[i]))
            return i;
    }
    return QV_STATUS_MIME_UNKNOWN;
}

const char *status_mime_text(int mime) {
    if (mime < 0 || mime > QV_STATUS_MIME_MAX)
        mime = QV_STATUS_MIME_UNKNOWN;
    return mime_type[mime];
}

int status_current_cmd(qv_status_endpoint_t *p, qv_logger_t *l) {
    const char *v;
    status_get_string(p, "cmd", nullptr, &v, l);
    return status_cmd_int(v);
}

int status_current_mime(qv_status_endpoint_t *p, qv_logger_t *l) {
    const char *v;
    status_get_string(p, "mime", nullptr, &v, l);
    return status_mime_int(v);
}

unsigned status_current_opt(qv_status_endpoint_t *p, qv_logger_t *l) {
    return static_cast<unsigned>(status_get_int(p, "opt", 0, l));
}

int status_is_read_only(qv_status_endpoint_t *p, qv_logger_t *l) {
    return p->worker->read_only || (status_current_opt(p, l) & QV_STATUS_OPT_READ_ONLY);
}

int status_has_wildcard(const char *s) {
    return s && (strchr(s, '*') || strchr(s, '?'));
}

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
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    status_get_string(p, "w", nullptr, worker, l);
    status_get_string(p, "sw", nullptr, sub_worker, l);
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s worker '%s' sub worker '%s'", w->name,
               operation, nn(*worker), nn(*sub_worker));
    if (!*worker || !**worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' NULL or EMPTY worker param", w->name);
        p->msg = "NULL or EMPTY worker param";
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (*sub_worker && !**sub_worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' EMPTY sub worker param", w->name);
        p->msg = "EMPTY sub worker param";
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int search_worker(qv_ws_service_t *, qv_status_endpoint_t *p, qv_worker_t **jwp, const char *worker,
                  qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    *jwp = nullptr;
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' searching worker '%s'", w->name, nn(worker));
    if (!worker || !*worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' NULL or EMPTY worker param", w->name);
        p->msg = "NULL or EMPTY worker param";
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    *jwp = wc_get_worker_for_name(worker, l);
    if (!*jwp) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' could not find worker '%s'", w->name, worker);
        p->msg = "Could not find given worker";
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    p->msg = "OK";
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int check_valid_lb(qv_ws_service_t *, qv_status_endpoint_t *p, qv_worker_t *jw, const char *worker,
                   lb_worker_t **lbp, int implemented, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    *lbp = nullptr;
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
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    *lbp = static_cast<lb_worker_t *>(jw->private_data);
    if (!*lbp) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' lb structure of worker '%s' is (null)",
               w->name, worker);
        p->msg = "lb structure is (null)";
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    p->msg = "OK";
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int search_sub_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw,
                      const char *worker, lb_sub_worker_t **wrp, const char *sub_worker,
                      unsigned int *idx, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    *wrp = nullptr;
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' searching sub worker '%s' of worker '%s'",
               w->name, nn(sub_worker), nn(worker));
    if (!sub_worker || !*sub_worker) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' NULL or EMPTY sub_worker param", w->name);
        p->msg = "NULL or EMPTY sub_worker param";
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_worker_t *lb = nullptr;
    if (!check_valid_lb(s, p, jw, worker, &lb, 1, l)) {
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    for (unsigned i = idx ? *idx : 0; i < lb->member_count; i++) {
        lb_sub_worker_t *wr = &lb->members[i];
        bool match = idx ? qv_wildchar_match(wr->name, sub_worker, 0) == 0
                         : strcmp(sub_worker, wr->name) == 0;
        if (match) {
            if (idx)
                *idx = i + 1;
            *wrp = wr;
            p->msg = "OK";
            QV_TRACE_EXIT(l);
            return QV_TRUE;
        }
    }
    if (idx)
        *idx = lb->member_count;
    qv_log(l, QV_LOG_WARNING, "Status worker '%s' could not find sub worker '%s' of worker '%s'",
           w->name, sub_worker, worker);
    p->msg = "could not find sub worker";
    QV_TRACE_EXIT(l);
    return QV_FALSE;
}

int check_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, uint32_t allow_wildchars,
                 qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    const char *worker;
    const char *sub_worker;
    qv_worker_t *jw = nullptr;
    if (!fetch_worker_and_sub_worker(p, "checking", &worker, &sub_worker, l) ||
        !search_worker(s, p, &jw, worker, l)) {
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (sub_worker && *sub_worker) {
        if (!allow_wildchars && status_has_wildcard(sub_worker)) {
            qv_log(l, QV_LOG_ERROR,
                   "Status worker '%s' wildcards in sub worker '%s' of worker '%s' not allowed "
                   "for this command",
                   w->name, sub_worker, worker);
            p->msg = "wildcard not allowed in sub worker for this command";
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
        unsigned idx = 0;
        lb_sub_worker_t *wr = nullptr;
        if (!search_sub_worker(s, p, jw, worker, &wr, sub_worker,
                               status_has_wildcard(sub_worker) ? &idx : nullptr, l)) {
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

// The answer to one request.

namespace {

void write_html_preamble(qv_ws_service_t *s) {
    qv_puts(s,
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">"
            "<head><title>QV Status Manager</title>");
}

// The query without any "re=" parameter, for the link that stops the refresh.
void write_query_without_refresh(qv_ws_service_t *s, const char *q) {
    bool copied = false;
    while (q && *q) {
        const char *end = strchr(q, '&');
        size_t len = end ? static_cast<size_t>(end - q) : strlen(q);
        if (!(len >= 3 && q[0] == 'r' && q[1] == 'e' && q[2] == '=')) {
            if (copied)
                status_write(s, "&", 1);
            status_write(s, q, len);
            copied = true;
        }
        q = end ? end + 1 : nullptr;
    }
}

bool query_without_refresh_empty(const char *q) {
    while (q && *q) {
        const char *end = strchr(q, '&');
        size_t len = end ? static_cast<size_t>(end - q) : strlen(q);
        if (len > 0 && !(len >= 3 && q[0] == 'r' && q[1] == 'e' && q[2] == '='))
            return false;
        q = end ? end + 1 : nullptr;
    }
    return true;
}

struct page_info {
    int cmd;
    int cmd_props;
    int mime;
    int refresh;
    int read_only;
    time_t now;
    bool show_time;
    char time_buf[QV_STATUS_TIME_BUF_SIZE];
    char tz_buf[QV_STATUS_TIME_BUF_SIZE];
};

void write_page_head(qv_ws_service_t *s, qv_status_endpoint_t *p, page_info &pi, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    bool server_info = pi.cmd_props & QV_STATUS_CMD_PROP_SERVER_INFO;
    if (pi.mime == QV_STATUS_MIME_XML) {
        qv_print_xml_start_elt(s, w, 0, 0, "server");
        qv_print_xml_att_string(s, 2, "name", s->server_name);
        qv_print_xml_att_int(s, 2, "port", static_cast<int>(s->server_port));
        qv_print_xml_stop_elt(s, 0, 1);
        if (server_info) {
            if (pi.show_time) {
                qv_print_xml_start_elt(s, w, 0, 0, "time");
                qv_print_xml_att_string(s, 2, "datetime", pi.time_buf);
                qv_print_xml_att_string(s, 2, "tz", pi.tz_buf);
                qv_print_xml_att_long(s, 2, "unix", static_cast<long>(pi.now));
                qv_print_xml_stop_elt(s, 0, 1);
            }
            qv_print_xml_start_elt(s, w, 0, 0, "software");
            qv_print_xml_att_string(s, 2, "web_server", s->server_software);
            qv_print_xml_att_string(s, 2, "qv_version", QV_STATUS_VERSION);
            qv_print_xml_stop_elt(s, 0, 1);
        }
    } else if (pi.mime == QV_STATUS_MIME_TXT) {
        qv_puts(s, "Server:");
        qv_printf(s, " name=%s", nn(s->server_name));
        qv_printf(s, " port=%d", static_cast<int>(s->server_port));
        qv_puts(s, "\n");
        if (server_info) {
            if (pi.show_time) {
                qv_puts(s, "Time:");
                qv_printf(s, " datetime=%s", pi.time_buf);
                qv_printf(s, " tz=%s", pi.tz_buf);
                qv_printf(s, " unix=%ld", static_cast<long>(pi.now));
                qv_puts(s, "\n");
            }
            qv_puts(s, "Software:");
            qv_printf(s, " web_server=\"%s\"", nn(s->server_software));
            qv_printf(s, " qv_version=%s", QV_STATUS_VERSION);
            qv_puts(s, "\n");
        }
    } else if (pi.mime == QV_STATUS_MIME_PROP) {
        qv_print_prop_att_string(s, w, nullptr, "server_name", s->server_name);
        qv_print_prop_att_int(s, w, nullptr, "server_port", static_cast<int>(s->server_port));
        if (server_info) {
            if (pi.show_time) {
                qv_print_prop_att_string(s, w, nullptr, "time_datetime", pi.time_buf);
                qv_print_prop_att_string(s, w, nullptr, "time_tz", pi.tz_buf);
                qv_print_prop_att_long(s, w, nullptr, "time_unix", static_cast<long>(pi.now));
            }
            qv_print_prop_att_string(s, w, nullptr, "web_server", s->server_software);
            qv_print_prop_att_string(s, w, nullptr, "qv_version", QV_STATUS_VERSION);
        }
    } else if (pi.mime == QV_STATUS_MIME_HTML) {
        if ((pi.cmd_props & QV_STATUS_CMD_PROP_REFRESH) && pi.refresh > 0)
            qv_printf(s, "\n<meta http-equiv=\"Refresh\" content=\"%d;url=%s?%s\">", pi.refresh,
                      nn(s->request_uri), p->query_string ? p->query_string : "");
        if (w->css)
            qv_putv(s, "\n<link rel=\"stylesheet\" type=\"text/css\" href=\"", w->css, "\" />\n",
                    nullptr);
        qv_puts(s, "</head>\n<body>\n");
        qv_puts(s, "<h1>QV Status Manager for ");
        qv_puts(s, s->server_name);
        qv_printf(s, ":%d", static_cast<int>(s->server_port));
        if (pi.read_only)
            qv_puts(s, " (read only)");
        qv_puts(s, "</h1>\n\n");
        if (server_info) {
            qv_putv(s, "<table><tr><td>Server Version:</td><td>", nn(s->server_software),
                    "</td><td>&nbsp;&nbsp;&nbsp;</td><td>", nullptr);
            if (pi.show_time)
                qv_putv(s, "Server Time:</td><td>", pi.time_buf, nullptr);
            qv_puts(s, "</td></tr>\n");
            qv_putv(s, "<tr><td>QV Version:</td><td>", QV_STATUS_VERSION, "</td><td></td><td>",
                    nullptr);
            qv_printf(s, "Unix Seconds:</td><td>%d", static_cast<int>(pi.now));
            qv_puts(s, "</td></tr></table>\n<hr/>\n");
        }
        qv_puts(s, "<table><tbody valign=\"baseline\"><tr>\n");
        if (pi.cmd_props & QV_STATUS_CMD_PROP_REFRESH) {
            qv_puts(s, "<td>");
            if (pi.refresh < 1) {
                status_start_form(s, p, "get", QV_STATUS_CMD_UNKNOWN, "re");
                qv_puts(s, "<input type=\"submit\" value=\"Start auto refresh\"/>\n");
                qv_putv(s, "(every ", "<input name=\"", "re",
                        "\" type=\"text\" size=\"3\" value=\"", "10\"/> ", "seconds)", "</form>\n",
                        nullptr);
            } else {
                qv_putv(s, "[<a href=\"", nn(s->request_uri), nullptr);
                if (!query_without_refresh_empty(p->query_string)) {
                    qv_puts(s, "?");
                    write_query_without_refresh(s, p->query_string);
                }
                qv_puts(s, "\">Stop auto refresh</a>]");
            }
            qv_puts(s, "</td><td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n");
        }
        if (pi.cmd_props & QV_STATUS_CMD_PROP_FORMAT_CHOICE) {
            qv_puts(s, "<td>\n");
            status_start_form(s, p, "get", QV_STATUS_CMD_UNKNOWN, "mime");
            qv_puts(s, "<input type=\"submit\" value=\"Change format\"/>\n");
            qv_putv(s, "<select name=\"", "mime", "\" size=\"1\">\n", nullptr);
            qv_putv(s, "<option value=\"", "xml", "\">XML</option>", nullptr);
            qv_putv(s, "<option value=\"", "prop", "\">Properties</option>", nullptr);
            qv_putv(s, "<option value=\"", "txt", "\">Text</option>", nullptr);
            qv_puts(s, "</select></form>\n");
            qv_puts(s, "</td>\n");
        }
        qv_puts(s, "</tr></table>\n");
        qv_puts(s, "<table><tbody valign=\"baseline\"><tr>\n");
        if (pi.cmd_props & QV_STATUS_CMD_PROP_BACK_LINK) {
            const char *from;
            status_get_string(p, "from", nullptr, &from, l);
            qv_puts(s, "<td>\n");
            qv_puts(s, "[");
            if ((pi.cmd_props & QV_STATUS_CMD_PROP_BACK_TO_LIST) ||
                status_cmd_int(from) == QV_STATUS_CMD_LIST) {
                status_write_uri(s, p, "Back to worker list", QV_STATUS_CMD_LIST,
                                 QV_STATUS_MIME_UNKNOWN, "", "", 0, 0, "", l);
            } else {
                status_write_uri(s, p, "Back to worker view", QV_STATUS_CMD_SHOW,
                                 QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0, 0, "", l);
            }
            qv_puts(s, "]&nbsp;&nbsp;");
            qv_puts(s, "</td>\n");
        }
        if (pi.cmd_props & QV_STATUS_CMD_PROP_RW_SWITCH) {
            qv_puts(s, "<td>\n");
            if (!w->read_only) {
                qv_puts(s, "[");
                if (pi.read_only)
                    status_write_uri(s, p, "Read/Write", QV_STATUS_CMD_UNKNOWN,
                                     QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0,
                                     QV_STATUS_OPT_READ_ONLY, nullptr, l);
                else
                    status_write_uri(s, p, "Read Only", QV_STATUS_CMD_UNKNOWN,
                                     QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                                     QV_STATUS_OPT_READ_ONLY, 0, nullptr, l);
                qv_puts(s, "]&nbsp;&nbsp;\n");
            }
            qv_puts(s, "</td>\n");
        }
        if (pi.cmd_props & QV_STATUS_CMD_PROP_DUMP_LINK) {
            qv_puts(s, "<td>\n");
            qv_puts(s, "[");
            status_write_uri(s, p, "Dump", QV_STATUS_CMD_DUMP, QV_STATUS_MIME_UNKNOWN, nullptr,
                             nullptr, 0, 0, nullptr, l);
            qv_puts(s, "]&nbsp;&nbsp;\n");
            qv_puts(s, "</td>\n");
        }
        if ((pi.cmd_props & QV_STATUS_CMD_PROP_ACTION_LEGEND) &&
            (pi.cmd == QV_STATUS_CMD_LIST || !pi.read_only)) {
            qv_puts(s, "<td>\n");
            qv_puts(s, "[");
            if (pi.cmd == QV_STATUS_CMD_LIST)
                qv_puts(s, "<b>S</b>=Show only this worker, ");
            qv_puts(s,
                    "<b>E</b>=Edit worker, <b>R</b>=Reset worker state, <b>T</b>=Try worker "
                    "recovery");
            qv_puts(s, "]<br/>\n");
            qv_puts(s, "</td>\n");
        }
        qv_puts(s, "</tr></table>\n");
    }
}

void write_result(qv_ws_service_t *s, qv_status_endpoint_t *p, int mime, const char *err,
                  qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    const char *type = err ? "ERROR" : "OK";
    const char *message = err ? err : "Action finished";
    if (err)
        qv_log(l, QV_LOG_WARNING, "Status worker '%s': %s", w->name, err);
    switch (mime) {
        case QV_STATUS_MIME_HTML:
            if (err)
                qv_putv(s, "<p><b>Result: ERROR - ", err, "</b><br/>", nullptr);
            else
                qv_puts(s, "<p>");
            qv_putv(s, "<a href=\"", nn(s->request_uri), "\">QV Status Manager Start Page</a></p>",
                    nullptr);
            break;
        case QV_STATUS_MIME_XML:
            qv_print_xml_start_elt(s, w, 2, 0, "result");
            qv_print_xml_att_string(s, 4, "type", type);
            qv_print_xml_att_string(s, 4, "message", message);
            qv_print_xml_stop_elt(s, 2, 1);
            break;
        case QV_STATUS_MIME_TXT:
            qv_puts(s, "Result:");
            qv_printf(s, " type=%s", type);
            qv_printf(s, " message=\"%s\"", message);
            qv_puts(s, "\n");
            break;
        default:
            qv_print_prop_att_string(s, w, "result", "type", type);
            qv_print_prop_att_string(s, w, "result", "message", message);
            break;
    }
}

void write_closing(qv_ws_service_t *s, qv_status_endpoint_t *p, int mime) {
    qv_status_worker_t *w = p->worker;
    static const char notice[] = "tarnel status manager - " QV_STATUS_VERSION;
    if (mime == QV_STATUS_MIME_HTML) {
        if (w->css)
            qv_putv(s, "<hr/><div class=\"footer\">", notice, "</div>\n", nullptr);
        else
            qv_putv(s, "<hr/><p align=\"center\"><small>", notice, "</small></p>\n", nullptr);
        qv_puts(s, "</body>\n</html>\n");
    } else if (mime == QV_STATUS_MIME_XML) {
        qv_print_xml_close_elt(s, w, 0, "status");
    }
}

// Commands that change shared state run under the shared-memory lock.
int run_locked(int (*handler)(qv_ws_service_t *, qv_status_endpoint_t *, qv_logger_t *),
               qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    if (!qv_shm_lock()) {
        // A failed lock still holds its mutex part and must be released.
        qv_shm_unlock();
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not take the shared memory lock",
               p->worker->name);
        return QV_FALSE;
    }
    int rc = handler(s, p, l);
    qv_shm_unlock();
    return rc;
}

int service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *is_error) {
    QV_TRACE_ENTER(l);
    if (!e || !e->private_data || !s || !is_error) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        if (is_error)
            *is_error = 500;
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    *is_error = 200;
    qv_status_endpoint_t *p = static_cast<qv_status_endpoint_t *>(e->private_data);
    qv_status_worker_t *w = p->worker;
    qv_status_output output(s);

    // Access is decided before parsing and reported after the headers are out.
    int denied = 0;  // 1: user not listed, 2: no user
    if (w->num_users) {
        if (!s->remote_user) {
            denied = 2;
        } else {
            denied = 1;
            for (unsigned i = 0; i < w->num_users; i++) {
                int diff = w->user_case_insensitive ? strcasecmp(s->remote_user, w->users[i])
                                                    : strcmp(s->remote_user, w->users[i]);
                if (!diff) {
                    denied = 0;
                    break;
                }
            }
        }
    }

    const char *err = nullptr;
    if (!status_parse_uri(s, p, l))
        err = "Error during parsing of URI";

    page_info pi{};
    pi.cmd = status_current_cmd(p, l);
    pi.cmd_props = status_cmd_props(pi.cmd);
    pi.mime = status_current_mime(p, l);
    pi.refresh = status_get_int(p, "re", 0, l);
    pi.read_only = status_is_read_only(p, l);

    const char *values[3] = {
        content_types[pi.mime >= 0 && pi.mime <= QV_STATUS_MIME_MAX ? pi.mime : 0], "no-cache",
        "no-cache"};
    if (s->start_response)
        s->start_response(s, 200, "OK", headers_names, values, 3);

    if (pi.mime == QV_STATUS_MIME_HTML) {
        write_html_preamble(s);
    } else if (pi.mime == QV_STATUS_MIME_XML) {
        qv_puts(s, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
        if (w->doctype)
            qv_putv(s, w->doctype, "\n", nullptr);
        qv_print_xml_start_elt(s, w, 0, 0, "status");
        if (w->xmlns && w->xmlns[0])
            qv_putv(s, "  ", w->xmlns, nullptr);
        qv_print_xml_stop_elt(s, 0, 0);
    }

    if (denied) {
        err = "Access denied.";
        if (denied == 1)
            qv_log(l, QV_LOG_WARNING,
                   "Status worker '%s' service denied for user '%s' [%s] from %s [%s]", w->name,
                   nn(s->remote_user), nn(s->auth_type), nn(s->remote_addr), nn(s->remote_host));
        else
            qv_log(l, QV_LOG_WARNING,
                   "Status worker '%s' service denied (no user) [%s] from %s [%s]", w->name,
                   nn(s->auth_type), nn(s->remote_addr), nn(s->remote_host));
    } else if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' service allowed for user '%s' [%s] from %s [%s]", w->name,
               nn(s->remote_user), nn(s->auth_type), nn(s->remote_addr), nn(s->remote_host));
    }

    if (!err && pi.read_only && !(pi.cmd_props & QV_STATUS_CMD_PROP_READ_ONLY_OK))
        err = "This command is not allowed in read only mode.";
    if (!err) {
        if (pi.cmd == QV_STATUS_CMD_UNKNOWN)
            err = "Invalid command.";
        else if (pi.mime == QV_STATUS_MIME_UNKNOWN)
            err = "Invalid mime type.";
        else if ((pi.cmd_props & QV_STATUS_CMD_PROP_NEEDS_WORKER) &&
                 !check_worker(s, p, pi.cmd_props & QV_STATUS_CMD_PROP_WILDCARD_OK, l))
            err = p->msg;
    }

    if (!err) {
        pi.now = qv_status_now();
        pi.show_time = status_strftime(pi.now, pi.mime, pi.time_buf, pi.tz_buf, l) > 0;
        if (pi.cmd == QV_STATUS_CMD_UPDATE || pi.cmd == QV_STATUS_CMD_RESET ||
            pi.cmd == QV_STATUS_CMD_RECOVER) {
            if (pi.cmd == QV_STATUS_CMD_UPDATE) {
                if (!run_locked(update_worker, s, p, l))
                    err = strcmp(p->msg, "OK") ? p->msg : "Update failed";
            } else if (pi.cmd == QV_STATUS_CMD_RESET) {
                if (!run_locked(reset_worker, s, p, l))
                    err = "Reset failed";
            } else if (!run_locked(recover_worker, s, p, l)) {
                err = "Marking worker for recovery failed";
            }
            if (pi.mime == QV_STATUS_MIME_HTML && !err)
                write_html_refresh_response(s, p, l);
        } else {
            write_page_head(s, p, pi, l);
            if (pi.cmd == QV_STATUS_CMD_LIST) {
                if (!list_workers(s, p, l))
                    err = "Error in listing the workers.";
            } else if (pi.cmd == QV_STATUS_CMD_SHOW) {
                if (!show_worker(s, p, l))
                    err = "Error in showing this worker.";
            } else if (pi.cmd == QV_STATUS_CMD_EDIT && pi.mime == QV_STATUS_MIME_HTML) {
                if (!edit_worker(s, p, l))
                    err = "Error in generating this worker's configuration form.";
            }
            if (pi.cmd == QV_STATUS_CMD_DUMP && !dump_config(s, p, pi.mime, l))
                err = "Dumping configuration failed";
            if (pi.cmd_props & QV_STATUS_CMD_PROP_LEGEND)
                display_legend(s, p, l);
        }
    }

    write_result(s, p, pi.mime, err, l);
    write_closing(s, p, pi.mime);
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

}  // namespace

void write_html_refresh_response(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    qv_puts(s, "\n<meta http-equiv=\"Refresh\" content=\"3;url=");
    status_write_uri(s, p, nullptr, QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                     0, 0, nullptr, l);
    qv_puts(s, "\">");
    qv_puts(s, "<p><b>Result: OK - You will be redirected in 3 seconds.</b><p/>");
}
