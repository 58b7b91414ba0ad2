// The orx14 worker: creation and lifecycle on the shared orx engine, the login exchange
// on each new connection and the context discovery at initialisation.
#include "orx14/qv_orx14_worker.h"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/qv_guard.h"
#include "core/qv_worker_keys.h"
#include "net/qv_connect.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_conn.h"
#include "orx14/qv_context.h"
#include "orx14/qv_orx14.h"
#include "shm/qv_shm.h"
#include "urimap/qv_uri_worker_map.h"

namespace {

constexpr int kExchangeBufferSize = 8192;
constexpr size_t kMountPathSize = 512;

// The worker's login data and the lock that serialises replacing the engine name the
// back-end announces. login comes first: the worker's login_info points at it.
struct orx14_login_area_t {
    qv_login_service_t login;
    pthread_mutex_t lock;
};
static_assert(std::is_standard_layout_v<orx14_login_area_t>);
static_assert(offsetof(orx14_login_area_t, login) == 0);

orx_worker_t *worker_of(qv_worker_t *w) {
    return w ? static_cast<orx_worker_t *>(w->private_data) : nullptr;
}

orx14_login_area_t *area_of(orx_worker_t *aw) {
    return reinterpret_cast<orx14_login_area_t *>(aw->login_info);
}

// Random seed bytes made printable, so that they cannot break a log line.
void printable_seed(const char *entropy, char *shown) {
    size_t i = 0;
    for (; i < ORX14_ENTROPY_SEED_LEN && entropy[i] != '\0'; i++) {
        auto ch = static_cast<unsigned char>(entropy[i]);
        shown[i] = ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '.';
    }
    shown[i] = '\0';
}

// The login copy of one exchange: its seed and key are wiped when it ends.
struct ExchangeLogin {
    qv_login_service_t s{};
    ~ExchangeLogin() {
        free(s.servlet_engine_name);
        explicit_bzero(s.entropy, sizeof(s.entropy));
        explicit_bzero(s.computed_key, sizeof(s.computed_key));
    }
};

// Waits for the back-end's next packet at most the worker's connect time-out (when one
// is set), so that a back-end that accepts but never answers cannot hold the thread.
int receive(orx_endpoint_t *ae, qv_msg_buf_t *msg, const char *what, qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    if (qv_shm_load(aw->settings.connect_timeout) > 0 &&
        !qv_is_input_event(ae->socket, qv_shm_load(aw->settings.connect_timeout), l)) {
        qv_log(l, QV_LOG_ERROR, "(%s) no %s from the back-end within %d ms", aw->name, what,
               qv_shm_load(aw->settings.connect_timeout));
        // A silent back-end gets a plain close: draining it would only wait longer.
        qv_close_socket(ae->socket, l);
        orx_abort_endpoint(ae, 0, l);
        return QV_FALSE;
    }
    qv_b_reset(msg);
    return orx_connection_tcp_get_message(ae, msg, l) == QV_TRUE ? QV_TRUE : QV_FALSE;
}

qv_msg_buf_t *exchange_buffer(orx_endpoint_t *ae, qv_logger_t *l) {
    qv_msg_buf_t *msg = qv_b_new(&ae->pool);
    if (!msg || qv_b_set_buffer_size(msg, kExchangeBufferSize) != 0) {
        qv_log(l, QV_LOG_ERROR, "(%s) can't allocate a message buffer of %d bytes", ae->owner->name,
               kExchangeBufferSize);
        return nullptr;
    }
    return msg;
}

int orx14_validate(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!orx_validate(w, props, we, l, 14)) {
        return QV_FALSE;
    }
    const char *key = qv_get_worker_secret_key(props, worker_of(w)->name);
    if (!key || !*key) {
        qv_log(l, QV_LOG_ERROR, "validate error, empty or missing secretkey");
        return QV_FALSE;
    }
    return QV_TRUE;
}

int orx14_init(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!orx_init(w, props, we, l, 14)) {
        return QV_FALSE;
    }
    orx_worker_t *aw = worker_of(w);
    qv_login_service_t *login = aw->login_info;
    login->secret_key = qv_get_worker_secret_key(props, aw->name);
    if (!login->secret_key) {
        qv_log(l, QV_LOG_ERROR, "can't malloc secret_key");
        return QV_FALSE;
    }
    // Without a server name the login announces the null string.
    free(login->web_server_name);
    login->web_server_name = nullptr;
    if (we->server_name) {
        login->web_server_name = strdup(we->server_name);
        if (!login->web_server_name) {
            qv_log(l, QV_LOG_ERROR, "can't malloc web_server_name");
            return QV_FALSE;
        }
    }

    qv_endpoint_t *e = nullptr;
    if (!orx_get_endpoint(w, &e, l, 14)) {
        return QV_FALSE;
    }
    auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
    int rc = QV_TRUE;
    if (orx_connect_to_endpoint(ae, l)) {
        rc = discovery(ae, we, l);
    } else {
        qv_log(l, QV_LOG_INFO,
               "(%s) no logged-on connection to the back-end at start-up, contexts not discovered",
               aw->name);
    }
    // The connection is closed after discovery; the endpoint goes back to the cache.
    ae->reusable = 0;
    orx_done(&e, l);
    return rc;
}

int orx14_get_endpoint(qv_worker_t *w, qv_endpoint_t **e, qv_logger_t *l) {
    return orx_get_endpoint(w, e, l, 14);
}

int orx14_destroy(qv_worker_t **w, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = w ? worker_of(*w) : nullptr;
    if (!aw) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    if (orx14_login_area_t *area = area_of(aw)) {
        free(area->login.web_server_name);
        free(area->login.servlet_engine_name);
        pthread_mutex_destroy(&area->lock);
        delete area;
        aw->login_info = nullptr;
    }
    int rc = orx_destroy(w, l, 14);
    return rc;
}

}  // namespace

int orx14_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!orx_worker_factory(w, name, l)) {
        return 0;
    }
    orx_worker_t *aw = worker_of(*w);
    aw->version = 14;
    auto *area = new (std::nothrow) orx14_login_area_t{};
    if (!area) {
        qv_log(l, QV_LOG_ERROR, "malloc failed for login area");
        orx_destroy(w, l, 14);
        return 0;
    }
    pthread_mutex_init(&area->lock, nullptr);
    area->login.negotiation = ORX14_DEFAULT_NEGOTIATION;
    area->login.web_server_name = nullptr;
    aw->login_info = &area->login;
    aw->base.validate = orx14_validate;
    aw->base.init = orx14_init;
    aw->base.get_endpoint = orx14_get_endpoint;
    aw->base.destroy = orx14_destroy;
    aw->logon_op = logon;
    return QV_ORX14_WORKER_TYPE;
}

int logon(orx_endpoint_t *ae, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_msg_buf_t *msg = exchange_buffer(ae, l);
    int rc = msg ? handle_logon(ae, msg, l) : QV_FALSE;
    return rc;
}

int handle_logon(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = ae->owner;
    orx14_login_area_t *area = area_of(aw);
    // Several threads may log on at once: each exchange works on its own copy, and only
    // the announced engine name goes back into the worker's login data.
    ExchangeLogin own;
    own.s.web_server_name = area->login.web_server_name;
    own.s.secret_key = area->login.secret_key;
    own.s.negotiation = area->login.negotiation;

    auto fail = [&] { return QV_FALSE; };

    if (!orx14_marshal_login_init_into_msgb(msg, &own.s, l)) {
        return fail();
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "send init");
    }
    if (orx_connection_tcp_send_message(ae, msg, l) != QV_TRUE) {
        return fail();
    }

    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "wait init reply");
    }
    if (!receive(ae, msg, "login seed", l)) {
        return fail();
    }
    int cmd = qv_b_get_byte(msg);
    if (cmd != ORX14_MSG_LOGIN_SEED) {
        qv_log(l, QV_LOG_ERROR, "awaited command %d, received %d", ORX14_MSG_LOGIN_SEED, cmd);
        return fail();
    }
    if (!orx14_unmarshal_login_seed(msg, &own.s, l)) {
        return fail();
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        char shown[ORX14_ENTROPY_SEED_LEN + 1];
        printable_seed(own.s.entropy, shown);
        qv_log(l, QV_LOG_DEBUG, "received entropy %s", shown);
    }

    orx14_compute_md5(&own.s, l);
    if (!orx14_marshal_login_comp_into_msgb(msg, &own.s, l)) {
        return fail();
    }
    // The packet carries the key: it is never dumped into the log.
    if (orx_connection_tcp_send_secret_message(ae, msg, l) != QV_TRUE) {
        return fail();
    }
    // Receiving zeroes the buffer, so the key does not linger in the endpoint's pool.
    if (!receive(ae, msg, "login reply", l)) {
        return fail();
    }

    cmd = qv_b_get_byte(msg);
    if (cmd == ORX14_MSG_LOGIN_OK) {
        if (!orx14_unmarshal_log_ok(msg, &own.s, l)) {
            return fail();
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Successfully connected to servlet-engine %s",
                   own.s.servlet_engine_name);
        }
        {
            qv_mutex_guard g(&area->lock);
            std::swap(area->login.servlet_engine_name, own.s.servlet_engine_name);
        }
        // The old name is freed with the exchange's copy.
        return QV_TRUE;
    }
    if (cmd == ORX14_MSG_LOGIN_NOK) {
        orx14_unmarshal_log_nok(msg, l);
        return fail();
    }
    qv_log(l, QV_LOG_ERROR, "(%s) awaited command %d or %d, received %d", aw->name,
           ORX14_MSG_LOGIN_OK, ORX14_MSG_LOGIN_NOK, cmd);
    return fail();
}

int discovery(orx_endpoint_t *ae, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_msg_buf_t *msg = exchange_buffer(ae, l);
    int rc = msg ? handle_discovery(ae, we, msg, l) : QV_FALSE;
    return rc;
}

int handle_discovery(orx_endpoint_t *ae, qv_worker_env_t *we, qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = ae->owner;
    auto fail = [&] { return QV_FALSE; };
    const char *vhost = we ? we->virtual_host : nullptr;
    if (!orx14_marshal_context_query_into_msgb(msg, vhost, l)) {
        return fail();
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "send query");
    }
    if (orx_connection_tcp_send_message(ae, msg, l) != QV_TRUE) {
        return fail();
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "wait context reply");
    }
    if (!receive(ae, msg, "context reply", l)) {
        return fail();
    }
    int cmd = qv_b_get_byte(msg);
    if (cmd != ORX14_MSG_CONTEXT_INFO) {
        qv_log(l, QV_LOG_ERROR, "awaited command %d, received %d", ORX14_MSG_CONTEXT_INFO, cmd);
        return fail();
    }
    qv_context_t *c = nullptr;
    if (!context_alloc(&c, vhost)) {
        qv_log(l, QV_LOG_ERROR, "can't allocate context room");
        return fail();
    }
    if (!orx14_unmarshal_context_info(msg, c, l)) {
        qv_log(l, QV_LOG_ERROR, "can't get context reply");
        context_free(&c);
        return fail();
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "received context");
    }
    auto *buf = static_cast<char *>(malloc(kMountPathSize));
    if (!buf) {
        qv_log(l, QV_LOG_ERROR, "can't malloc buf");
        context_free(&c);
        return fail();
    }
    for (int i = 0; i < c->size; i++) {
        qv_context_item_t *ci = c->contexts[i];
        for (int j = 0; j < ci->size; j++) {
            // snprintf cuts the path to kMountPathSize - 1 characters.
            snprintf(buf, kMountPathSize, "/%s/%s", ci->context_name, ci->uris[j]);
            qv_log(l, QV_LOG_INFO, "worker %s will handle uri %s in context %s [%s]", aw->name,
                   ci->uris[j], ci->context_name, buf);
            // One rule the map refuses loses only that rule.
            if (!we || !we->uri_map) {
                qv_log(l, QV_LOG_ERROR, "(%s) no URI map to mount %s on", aw->name, buf);
            } else if (!uri_worker_map_add(we->uri_map, buf, aw->name, QV_SOURCE_ORX14, l)) {
                qv_log(l, QV_LOG_ERROR, "(%s) mounting %s announced by the back-end failed",
                       aw->name, buf);
            }
        }
    }
    free(buf);
    context_free(&c);
    return QV_TRUE;
}
