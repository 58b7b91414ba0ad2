// The load-balancing worker: creation, configuration of its members, its endpoints and
// the names and codes of its settings.

#include "lb/qv_lb_worker.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>

#include "core/qv_clock.h"
#include "core/qv_key_catalogue.h"
#include "core/qv_map.h"
#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_internal.h"
#include "lb/qv_lb_shared.h"

// Builds a balancer and carries it through its life. The factory allocates a zeroed record and
// fills its operation table; validate then creates the members and their workers, and init reads
// the remaining settings and pushes them to shared memory. That order matters, since init counts
// up the members validate made and get_endpoint sizes its state array by their number. Endpoints
// circulate between get_endpoint and done through an idle list guarded by `cache_lock`, until
// destroy frees them. The rest turns setting codes into names and back, and derives from the
// members' factors the multiplicities that weight their load.
const char *const lb_state_type[] = {"OK/IDLE", "OK",      "ERR/REC", "ERR/FRC", "OK/BUSY",
                                     "ERR",     "ERR/PRB", "unknown", nullptr};
const char *const lb_activation_type[] = {"ACT", "DIS", "STP", "unknown", nullptr};
const char *const *const lb_method_type = qv_lb_method_names.data();
const char *const lb_locking_type[] = {"Optimistic", "Pessimistic", "unknown", nullptr};

// Nine names before the null, as QV_LB_LOG_ITEMS counts them, in the same order as in the table
// for the last member, so one index means the same item in both.
const char *const lb_first_log_names[] = {"QV_LB_FIRST_NAME",        "QV_LB_FIRST_VALUE",
                                          "QV_LB_FIRST_ACCESSED",    "QV_LB_FIRST_READ",
                                          "QV_LB_FIRST_TRANSFERRED", "QV_LB_FIRST_ERRORS",
                                          "QV_LB_FIRST_BUSY",        "QV_LB_FIRST_ACTIVATION",
                                          "QV_LB_FIRST_STATE",       nullptr};
const char *const lb_last_log_names[] = {"QV_LB_LAST_NAME",        "QV_LB_LAST_VALUE",
                                         "QV_LB_LAST_ACCESSED",    "QV_LB_LAST_READ",
                                         "QV_LB_LAST_TRANSFERRED", "QV_LB_LAST_ERRORS",
                                         "QV_LB_LAST_BUSY",        "QV_LB_LAST_ACTIVATION",
                                         "QV_LB_LAST_STATE",       nullptr};

namespace {

// A balancer's packet size starts at the least a member can hold and grows to its largest.
constexpr unsigned kLeastPacketSize =
    static_cast<unsigned>(qv_key_least_held(*qv_conf_key_find("max_packet_size")));

using qv_lb::copy_name;
using qv_lb::rd;

// Counts of the real names, without "unknown" and the null. name_of uses the count as the index of
// "unknown", so a name added to a table must raise its count too.
constexpr int kStateNames = 7;
constexpr int kActivationNames = 3;
constexpr int kLockNames = 2;

// --- configuration and lifecycle -------------------------------------------------------

int validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l);
int done(qv_endpoint_t **e, qv_logger_t *l);

// The member records and their shared counterparts.
bool allocate_members(lb_worker_t *p, unsigned num, qv_logger_t *l) {
    // The array belongs to the balancer's pool and is released with it in destroy, so the failure
    // paths here free nothing.
    p->members =
        static_cast<lb_sub_worker_t *>(qv_pool_alloc(&p->pool, num * sizeof(lb_sub_worker_t)));
    if (!p->members) {
        return false;
    }
    // Later steps rely on the zeroes: derive_domains takes an empty domain as not configured, and
    // close_workers skips a null worker.
    memset(p->members, 0, num * sizeof(lb_sub_worker_t));
    for (unsigned i = 0; i < num; i++) {
        p->members[i].shared = qv_shm_alloc_lb_sub_worker(&p->pool);
        if (!p->members[i].shared) {
            qv_log(l, QV_LOG_ERROR, "allocating lb sub worker record from shared memory");
            return false;
        }
    }
    return true;
}

// A member's settings from the properties, and its own worker.
bool configure_member(lb_worker_t *p, unsigned i, const char *mname, qv_map_t *props,
                      qv_worker_env_t *we, qv_logger_t *l) {
    lb_sub_worker_t *m = &p->members[i];
    m->index = static_cast<int>(i);
    // Copied before anything can fail, because validate names the failed member from this field.
    copy_name(m->name, mname);
    copy_name(m->shared->h.name, mname);
    // Equal counters mean there is nothing to sync. Both sides start at 0, and init later raises
    // only this process's side so that its push copies the member.
    m->sequence = 0;
    m->shared->h.sequence = 0;

    m->lbfactor = qv_get_lb_factor(props, mname);
    unsigned mps = static_cast<unsigned>(qv_get_max_packet_size(props, mname));
    if (mps > p->max_packet_size) {
        p->max_packet_size = mps;
    }
    m->distance = qv_get_distance(props, mname);
    // The member's own name is passed as the default route, so members without a configured route
    // still differ from each other.
    copy_name(m->route, qv_get_worker_route(props, mname, mname));
    const char *v = qv_get_worker_domain(props, mname, nullptr);
    if (v) {
        copy_name(m->domain, v);
    }
    v = qv_get_worker_redirect(props, mname, nullptr);
    if (v) {
        copy_name(m->redirect, v);
    }

    m->shared->lbvalue = 0;
    m->shared->state = QV_LB_STATE_IDLE;
    m->shared->error_time = 0;
    m->activation = qv_get_worker_activation(props, mname);

    // A missing creation hook, a failed call and a call that leaves no worker all count as
    // failure.
    if (!we->create_worker || !we->create_worker(mname, 0, props, &m->worker, we, l) ||
        !m->worker) {
        return false;
    }
    qv_backend_adopt_secret(m->worker, p->secret);
    // Has to follow both the activation setting, which it overrides, and the creation of the
    // worker it asks.
    if (qv_backend_contact_disabled(m->worker)) {
        m->activation = QV_LB_ACTIVATION_STOPPED;
    }
    return true;
}

// A member without a domain of its own takes the part of its route before the first dot.
void derive_domains(lb_worker_t *p, qv_logger_t *l) {
    for (unsigned i = 0; i < p->member_count; i++) {
        lb_sub_worker_t *m = &p->members[i];
        if (!m->domain[0]) {
            const char *dot = strchr(m->route, '.');
            if (dot) {
                // For the route "east.node1" the dot is at offset 4, so four characters are copied
                // and the domain becomes "east". A route without a dot leaves the domain empty.
                // Route and domain have the same size and the dot stands before the route's
                // terminator, so the copy and its own terminator fit.
                size_t n = static_cast<size_t>(dot - m->route);
                memcpy(m->domain, m->route, n);
                m->domain[n] = '\0';
            }
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Balanced worker %i has name %s and route %s in domain %s",
                   static_cast<int>(i), m->name, m->route, m->domain);
        }
    }
}

// Compares each pair once, as j stays below i: four members take six comparisons. The match is
// exact and case-sensitive. A route shared by two members would not tell which of them a session
// belongs to.
bool routes_unique(lb_worker_t *p, qv_logger_t *l) {
    for (unsigned i = 0; i < p->member_count; i++) {
        for (unsigned j = 0; j < i; j++) {
            if (strcmp(p->members[i].route, p->members[j].route) == 0) {
                qv_log(l, QV_LOG_ERROR,
                       "Balanced workers number %i (%s) and %i (%s) share the same route %s - "
                       "aborting configuration!",
                       static_cast<int>(i), p->members[i].name, static_cast<int>(j),
                       p->members[j].name, p->members[i].route);
                return false;
            }
        }
    }
    return true;
}

int validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!pThis || !pThis->private_data || !props) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(pThis->private_data);
    p->sticky_session = qv_get_is_sticky_session(props, p->name);
    p->sticky_session_force = qv_get_is_sticky_session_force(props, p->name);
    // Read before the members are configured, because configure_member hands it to each new
    // worker.
    p->secret = qv_get_worker_secret(props, p->name);

    char **names = nullptr;
    unsigned num = 0;
    if (!qv_get_lb_worker_list(props, p->name, &names, &num) || !names || num == 0) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }

    p->max_packet_size = kLeastPacketSize;
    if (!allocate_members(p, num, l)) {
        return QV_FALSE;
    }
    unsigned i = 0;
    while (i < num && configure_member(p, i, names[i], props, we, l)) {
        i++;
    }
    if (i < num) {
        qv_log(l, QV_LOG_ERROR, "Failed creating worker %s", p->members[i].name);
        // Closes just the members before the failed one: a failure at index 2 closes 0 and 1.
        // `member_count` has not been set yet, so a later destroy does not go over them again.
        close_workers(p, i, l);
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    // Set only once all members have their workers, and before the next three calls, which loop up
    // to it. If the route check then fails, destroy finds the full count and closes the members.
    p->member_count = num;
    derive_domains(p, l);
    update_mult(p, l);
    bool ok = routes_unique(p, l);
    return ok ? QV_TRUE : QV_FALSE;
}

int init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!pThis || !pThis->private_data || !props) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(pThis->private_data);
    pThis->env = we;

    p->retries = qv_get_worker_retries(props, p->name, qv_key_int_default("retries"));
    p->retry_interval =
        qv_get_worker_retry_interval(props, p->name, qv_key_int_default("retry_interval"));
    p->recover_time =
        qv_get_worker_recover_timeout(props, p->name, qv_key_int_default("recover_time"));
    // The default is half of the recover time just read, so the order of the two reads matters. A
    // recover time of 61 gives 30, as the division drops the remainder.
    p->error_escalation_time =
        qv_get_worker_error_escalation_time(props, p->name, p->recover_time / 2);
    p->max_reply_timeouts =
        qv_get_worker_max_reply_timeouts(props, p->name, qv_key_int_default("max_reply_timeouts"));
    // Read without the balancer's name, so it is not a setting of this one balancer.
    p->maintain_time = qv_get_worker_maintain_time(props);

    qv_shm_time_t now = qv_now();
    p->shared->last_maintained = now;
    p->shared->last_reset = now;

    p->method = qv_get_lb_method(props, p->name);
    p->lock = qv_get_lb_lock(props, p->name);
    copy_name(p->session_cookie,
              qv_get_lb_session_cookie(props, p->name, qv_key_text_default("session_cookie")));
    copy_name(p->session_path,
              qv_get_lb_session_path(props, p->name, qv_key_text_default("session_path")));
    copy_name(p->shared->session_cookie, p->session_cookie);
    copy_name(p->shared->session_path, p->session_path);

    int rc = pthread_mutex_init(&p->select_lock, nullptr);
    if (rc != 0) {
        // pthread_mutex_init returns its error code and does not set errno, so the returned value
        // is what gets logged.
        qv_log(l, QV_LOG_ERROR, "creating thread lock (errno=%d)", rc);
        return QV_FALSE;
    }
    // Tells destroy that there is a mutex to destroy, and qv_lb_pull that there is one to take.
    p->select_lock_ready = 1;

    // Members are counted too, so that the shared member records carry this
    // configuration and not just the balancer's.
    p->sequence++;
    for (unsigned i = 0; i < p->member_count; i++) {
        p->members[i].sequence++;
    }
    // On a first init each member's counter is now 1 against 0 in its shared record, so the push
    // copies them all and leaves the counters equal. QV_FALSE makes the push take the
    // shared-memory lock itself.
    qv_lb_push(p, QV_FALSE, l);
    return QV_TRUE;
}

// The endpoint must be off the idle list by now. Buffers that were never allocated are null, which
// free accepts.
void free_endpoint(lb_endpoint_t *ep) {
    free(ep->states);
    free(ep->recovery_data);
    free(ep);
}

// Takes the endpoint returned last, or allocates one when none is idle. A reused endpoint keeps
// its state array and recovery buffer from the request before; only the byte counters are reset
// here.
int get_endpoint(qv_worker_t *pThis, qv_endpoint_t **pend, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!pThis || !pThis->private_data || !pend) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(pThis->private_data);
    lb_endpoint_t *ep = nullptr;
    {
        // The lock covers just the unlinking, so a new endpoint is allocated without holding up
        // other threads.
        qv_mutex_guard g(&p->cache_lock);
        if (p->idle_endpoints) {
            ep = p->idle_endpoints;
            p->idle_endpoints = ep->next_idle;
            ep->next_idle = nullptr;
        }
    }
    if (!ep) {
        ep = static_cast<lb_endpoint_t *>(calloc(1, sizeof(lb_endpoint_t)));
        if (!ep) {
            qv_log(l, QV_LOG_ERROR, "Failed allocating private worker state memory");
            return QV_FALSE;
        }
        ep->worker = p;
        // Callers see only the embedded endpoint; this pointer leads done back to the whole
        // record.
        ep->endpoint.private_data = ep;
        ep->endpoint.service = qv_lb::service;
        ep->endpoint.done = done;
        // The extra entry also keeps the size above zero when there are no members, so a null
        // result can only mean that memory ran out.
        ep->states = static_cast<int *>(calloc(p->member_count + 1, sizeof(int)));
        if (!ep->states) {
            free(ep);
            qv_log(l, QV_LOG_ERROR, "Failed allocating private worker state memory");
            return QV_FALSE;
        }
    }
    ep->endpoint.bytes_read = 0;
    ep->endpoint.bytes_written = 0;
    *pend = &ep->endpoint;
    return QV_TRUE;
}

// Puts the endpoint at the head of the idle list and frees nothing. The caller's pointer is
// cleared, so a second call through it stops at the check below and cannot link the same endpoint
// twice.
int done(qv_endpoint_t **e, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    lb_endpoint_t *ep = static_cast<lb_endpoint_t *>((*e)->private_data);
    lb_worker_t *p = ep->worker;
    {
        qv_mutex_guard g(&p->cache_lock);
        ep->next_idle = p->idle_endpoints;
        p->idle_endpoints = ep;
    }
    *e = nullptr;
    return QV_TRUE;
}

// No request may still be running: the idle list is emptied without its lock, and an endpoint
// still in use would keep a pointer to the freed balancer.
int destroy(qv_worker_t **pThis, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!pThis || !*pThis || !(*pThis)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>((*pThis)->private_data);
    // Comes before the pool is closed, because the member array lives in the pool.
    close_workers(p, p->member_count, l);
    // init may have failed or never run, and then this mutex does not exist.
    if (p->select_lock_ready) {
        pthread_mutex_destroy(&p->select_lock);
    }
    lb_free_routes(p);
    while (p->idle_endpoints) {
        lb_endpoint_t *ep = p->idle_endpoints;
        p->idle_endpoints = ep->next_idle;
        free_endpoint(ep);
    }
    pthread_mutex_destroy(&p->cache_lock);
    qv_close_pool(&p->pool);
    // Comes last, since the pool's first buffer is part of this record.
    free(p);
    *pThis = nullptr;
    return QV_TRUE;
}

// Codes out of range on either side give the entry after the last name: with a count of 3, both -1
// and 7 yield table[3], "unknown".
const char *name_of(const char *const *table, int count, int code) {
    if (code < 0 || code >= count) {
        code = count;
    }
    return table[code];
}

}  // namespace

// --- public API ------------------------------------------------------------------------------

int lb_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    // Returns the worker type on success and 0 on failure, not QV_TRUE and QV_FALSE.
    QV_TRACE_SCOPE(l);
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return 0;
    }
    // Zeroed memory gives the idle list, the route table, the secret and `select_lock_ready` the
    // empty values that destroy and the other methods test for.
    lb_worker_t *p = static_cast<lb_worker_t *>(calloc(1, sizeof(lb_worker_t)));
    if (!p) {
        return 0;
    }
    qv_open_pool(&p->pool, p->pool_buf, sizeof(p->pool_buf));
    p->shared = qv_shm_alloc_lb_worker(&p->pool);
    if (!p->shared) {
        qv_close_pool(&p->pool);
        free(p);
        return 0;
    }
    // Created here and not in init, so that destroy can use it even when validate or init failed.
    pthread_mutex_init(&p->cache_lock, nullptr);
    copy_name(p->name, name);
    copy_name(p->shared->h.name, name);
    p->members = nullptr;
    p->member_count = 0;
    p->worker.private_data = p;
    p->worker.validate = validate;
    p->worker.init = init;
    p->worker.get_endpoint = get_endpoint;
    p->worker.destroy = destroy;
    p->worker.maintain = maintain_workers;
    // Stands in until init reads the configured values.
    p->recover_time = qv_key_int_default("recover_time");
    p->error_escalation_time = p->recover_time / 2;
    p->max_reply_timeouts = 0;
    p->sequence = 0;
    p->shared->h.sequence = 0;
    p->start_offset = 0;
    *w = &p->worker;
    return QV_LB_WORKER_TYPE;
}

const char *qv_lb_get_lock(lb_worker_t *lb, qv_logger_t *l) {
    (void)l;
    return name_of(lb_locking_type, kLockNames, rd(lb->lock));
}

const char *qv_lb_get_method(lb_worker_t *lb, qv_logger_t *l) {
    (void)l;
    return qv_lb_method(rd(lb->method)).name;
}

const char *qv_lb_get_state(lb_sub_worker_t *member, qv_logger_t *l) {
    (void)l;
    // The state is read from the shared record, while qv_lb_get_activation reads this process's
    // own copy, which can lag behind until the next pull.
    return name_of(lb_state_type, kStateNames, qv_shm_load(member->shared->state));
}

const char *qv_lb_get_activation(lb_sub_worker_t *member, qv_logger_t *l) {
    (void)l;
    return name_of(lb_activation_type, kActivationNames, rd(member->activation));
}

const char *qv_lb_get_activation_direct(int activation, qv_logger_t *l) {
    (void)l;
    return name_of(lb_activation_type, kActivationNames, activation);
}

int qv_lb_get_lock_code(const char *v) {
    return qv_lb_lock_of(v);
}

int qv_lb_get_method_code(const char *v) {
    return qv_lb_method_of(v);
}

// Only the first character counts. The digits 1 to 6 equal the state codes; null, an empty text
// and anything unlisted mean idle. The names in lb_state_type do not convert back one to one:
// "OK/BUSY" gives OK and "ERR/REC" gives ERROR.
int qv_lb_get_state_code(const char *v) {
    if (!v) {
        return QV_LB_STATE_IDLE;
    }
    switch (*v) {
        case 'o':
        case 'O':
        case '1':
            return QV_LB_STATE_OK;
        case 'r':
        case 'R':
        case '2':
            return QV_LB_STATE_RECOVER;
        case 'f':
        case 'F':
        case '3':
            return QV_LB_STATE_FORCE;
        case 'b':
        case 'B':
        case '4':
            return QV_LB_STATE_BUSY;
        case 'e':
        case 'E':
        case '5':
            return QV_LB_STATE_ERROR;
        case 'p':
        case 'P':
        case '6':
            return QV_LB_STATE_PROBE;
        default:
            return QV_LB_STATE_IDLE;
    }
}

int qv_lb_get_activation_code(const char *v) {
    // The codes index lb_activation_type, so they have to keep the order ACT, DIS, STP.
    static_assert(QV_LB_ACTIVATION_ACTIVE == 0 && QV_LB_ACTIVATION_DISABLED == 1 &&
                  QV_LB_ACTIVATION_STOPPED == 2);
    return qv_lb_activation_of(v);
}

// Euclid's method: 12 and 18 are swapped to 18 and 12, then the remainders 6 and 0 leave 6. If one
// argument is 0 the result is the other, and it is 0 only when both are.
uint64_t gcd(uint64_t a, uint64_t b) {
    if (b > a) {
        uint64_t t = a;
        a = b;
        b = t;
    }
    while (b > 0) {
        uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// For 4 and 6 this is 24 / 2 = 12. The product is formed before the division, so it must itself
// fit in 64 bits. Two zeroes give 0 without dividing.
uint64_t scm(uint64_t a, uint64_t b) {
    uint64_t g = gcd(a, b);
    return g ? a * b / g : 0;
}

// Gives each member the common multiple of all factors divided by its own factor. Factors 1, 2 and
// 3 have the multiple 6 and get 6, 3 and 2, so a larger factor means a smaller multiplicity.
void update_mult(lb_worker_t *lb, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    // A factor below 1 counts as 1, which also rules out a division by zero below.
    auto factor = [](const lb_sub_worker_t &w) {
        return static_cast<uint64_t>(w.lbfactor < 1 ? 1 : w.lbfactor);
    };
    uint64_t m = 1;
    bool exact = true;
    for (unsigned i = 0; i < lb->member_count && exact; i++) {
        uint64_t f = factor(lb->members[i]);
        // Dividing before multiplying keeps the running multiple as small as possible: from 4, a
        // factor of 6 adds a step of 3 and gives 12.
        uint64_t step = f / gcd(m, f);
        // The builtin returns true on overflow and leaves a wrapped value in m. The loop then
        // ends, and m is replaced below before it is used.
        exact = !__builtin_mul_overflow(m, step, &m);
    }
    if (!exact) {
        // Many distinct factors can have a common multiple beyond 64 bits. The largest
        // factor times 2^16 as numerator keeps every share within 2^-16 of its proportion
        // and leaves the load values room to grow.
        uint64_t largest = 1;
        for (unsigned i = 0; i < lb->member_count; i++) {
            largest = std::max(largest, factor(lb->members[i]));
        }
        // Cannot overflow, as a factor comes from an int and the shifted value stays below 2^47.
        // With a largest factor of 100, m is 6553600 and a factor of 3 gets 2184533, rounded down.
        m = largest << 16;
        qv_log(l, QV_LOG_WARNING,
               "lb worker %s: the common multiple of the lbfactors does not fit in 64 bits, "
               "using approximate multiplicities",
               lb->name);
    }
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *w = &lb->members[i];
        uint64_t mult = m / factor(*w);
        if (mult == 0) {
            mult = 1;
        }
        // Changes this process's copy only. It reaches the shared record with a push, which skips
        // a member whose change counter is equal on both sides.
        qv_shm_store(w->lbmult, mult);
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "worker %s gets multiplicity %llu", w->name,
                   static_cast<unsigned long long>(mult));
        }
    }
}

// `count` is separate from `member_count` because validate also closes a partly built set.
void close_workers(lb_worker_t *lb, unsigned count, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    for (unsigned i = 0; i < count; i++) {
        qv_worker_t *w = lb->members[i].worker;
        if (w && w->destroy) {
            w->destroy(&w, l);
        }
        // destroy was given the address of a local copy, so the member's own pointer has to be
        // cleared here. A repeated call then skips it.
        lb->members[i].worker = nullptr;
    }
}

int qv_lb_member_count(qv_worker_t *w) {
    // The type is set only once the registry has created the worker; the operation table
    // tells a balancer apart before that too.
    if (!w || !w->private_data || (w->type != QV_LB_WORKER_TYPE && w->validate != validate)) {
        return 0;
    }
    return static_cast<int>(static_cast<lb_worker_t *>(w->private_data)->member_count);
}

// A worker that is not a balancer counts 0 members, so every index is refused before the cast
// below. The returned text belongs to the balancer and lasts until it is destroyed.
const char *qv_lb_member_name(qv_worker_t *w, int index) {
    if (index < 0 || index >= qv_lb_member_count(w)) {
        return nullptr;
    }
    return static_cast<lb_worker_t *>(w->private_data)->members[index].name;
}
