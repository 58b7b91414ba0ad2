/* A web server of the test's own, in C and built only from the published interface
 * (nsapi/nsapi30.h), none of nshost's code: it fills __nsapi30_table in published order, with a
 * trap that names itself in every slot it does not provide, exports no 3.2 table (a server of
 * level 3.0), hands the plug-in records in published layout and drives it: qv_init with a
 * balancer over two demo back-ends and a status worker, then a GET, a POST of 20,000 bytes,
 * sticky requests and a console page through qv_service, and qv_term through the function
 * qv_init registered with magnus_atrestart. Before that, once as a server of several
 * processes: qv_init in a first process that forks the serving one, which serves and runs
 * qv_term as it ends, while the first process ends without any restart function; no segment
 * file may be left.
 *
 * published_layout_host BIN_DIR LIB_DIR: exit 0 when every check held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The host calls its own functions; it needs no public names. */
#define NSAPI_NO_PUBLIC_NAMES
#include "nsapi/nsapi30.h"

nsapi30_dispatch_t *__nsapi30_table;

static int failures;

#define CHECK(cond, ...)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr,                                                                  \
                    "published_layout_host: check failed: " #cond " (line %d): ", __LINE__); \
            fprintf(stderr, __VA_ARGS__);                                                    \
            fprintf(stderr, "\n");                                                           \
            failures++;                                                                      \
        }                                                                                    \
    } while (0)

/* ---- traps: one function per slot, named after it */

static void trap_called(const char *name) {
    fprintf(stderr,
            "published_layout_host: trap: the plug-in called %s, which this host does "
            "not provide\n",
            name);
    abort();
}

#define TRAP(name)                  \
    static void trap_##name(void) { \
        trap_called(#name);         \
    }
NSAPI30_SLOTS(TRAP)
#undef TRAP

/* ---- parameter blocks: hsize buckets of entry chains, each bucket in insertion order */

static pblock *pb_new(int hsize) {
    pblock *pb = calloc(1, sizeof *pb);
    pb->hsize = hsize;
    pb->ht = calloc((size_t)hsize, sizeof *pb->ht);
    return pb;
}

static int pb_bucket(const pblock *pb, const char *name) {
    unsigned h = 0;
    for (const char *p = name; *p; p++) {
        h = h * 31 + (unsigned char)*p;
    }
    return (int)(h % (unsigned)pb->hsize);
}

static void param_release(pb_param *pp) {
    free(pp->name);
    free(pp->value);
    free(pp);
}

static void pb_delete(pblock *pb) {
    for (int i = 0; pb && i < pb->hsize; i++) {
        for (pb_entry *e = pb->ht[i]; e;) {
            pb_entry *next = e->next;
            param_release(e->param);
            free(e);
            e = next;
        }
    }
    if (pb) {
        free(pb->ht);
        free(pb);
    }
}

static char *h_pblock_findval(const char *name, const pblock *pb) {
    if (!name || !pb) {
        return NULL;
    }
    for (pb_entry *e = pb->ht[pb_bucket(pb, name)]; e; e = e->next) {
        if (strcmp(e->param->name, name) == 0) {
            return e->param->value;
        }
    }
    return NULL;
}

static pb_param *h_pblock_nvinsert(const char *name, const char *value, pblock *pb) {
    pb_param *pp = malloc(sizeof *pp);
    pp->name = strdup(name);
    pp->value = strdup(value ? value : "");
    pb_entry *e = calloc(1, sizeof *e);
    e->param = pp;
    pb_entry **at = &pb->ht[pb_bucket(pb, name)];
    while (*at) {
        at = &(*at)->next;
    }
    *at = e;
    return pp;
}

static pb_param *h_pblock_fr(const char *name, pblock *pb, int remove) {
    if (!name || !pb) {
        return NULL;
    }
    for (pb_entry **at = &pb->ht[pb_bucket(pb, name)]; *at; at = &(*at)->next) {
        if (strcmp((*at)->param->name, name) == 0) {
            pb_entry *e = *at;
            pb_param *pp = e->param;
            if (remove) {
                *at = e->next;
                free(e);
            }
            return pp;
        }
    }
    return NULL;
}

static int h_param_free(pb_param *pp) {
    if (!pp) {
        return 0;
    }
    param_release(pp);
    return 1;
}

/* ---- one request: what the client sent and what the plug-in answered */

struct exchange {
    const char *body;
    size_t body_len, body_pos;
    int status;
    int started;
    char *out;
    size_t out_len;
    char set_cookie[256];
};

static struct exchange *exchange_of(SYS_NETFD sd) {
    return (struct exchange *)sd;
}

static int h_request_header(char *name, char **value, Session *sn, Request *rq) {
    (void)sn;
    *value = h_pblock_findval(name, rq->headers);
    return REQ_PROCEED;
}

static char *h_session_dns_lookup(Session *sn, int verify) {
    (void)sn;
    (void)verify;
    return NULL;
}

static conf_global_vars_s globals;

static conf_global_vars_s *h_conf_getglobals(void) {
    return &globals;
}

static char *h_system_version(void) {
    return "published-layout-host/1.0";
}

static int h_shexp_cmp(const char *str, const char *exp) {
    return fnmatch(exp, str, 0) == 0 ? 0 : 1;
}

static void h_http_status(Session *sn, Request *rq, int n, const char *r) {
    (void)rq;
    (void)r;
    exchange_of(sn->csd)->status = n;
}

static int h_http_start_response(Session *sn, Request *rq) {
    struct exchange *ex = exchange_of(sn->csd);
    ex->started = 1;
    rq->senthdrs = 1;
    const char *cookie = h_pblock_findval("set-cookie", rq->srvhdrs);
    if (!cookie) {
        cookie = h_pblock_findval("Set-Cookie", rq->srvhdrs);
    }
    snprintf(ex->set_cookie, sizeof ex->set_cookie, "%s", cookie ? cookie : "");
    return REQ_PROCEED;
}

static int h_netbuf_getbytes(netbuf *buf, char *buffer, int size) {
    struct exchange *ex = exchange_of(buf->sd);
    if (ex->body_pos >= ex->body_len) {
        return NETBUF_EOF;
    }
    size_t n = ex->body_len - ex->body_pos;
    if (n > (size_t)size) {
        n = (size_t)size;
    }
    memcpy(buffer, ex->body + ex->body_pos, n);
    ex->body_pos += n;
    return (int)n;
}

static int h_net_write(SYS_NETFD sd, const void *buf, int sz) {
    struct exchange *ex = exchange_of(sd);
    ex->out = realloc(ex->out, ex->out_len + (size_t)sz + 1);
    memcpy(ex->out + ex->out_len, buf, (size_t)sz);
    ex->out_len += (size_t)sz;
    ex->out[ex->out_len] = '\0';
    return sz;
}

struct thread_start {
    void (*fn)(void *);
    void *arg;
};

static void *thread_main(void *p) {
    struct thread_start start = *(struct thread_start *)p;
    free(p);
    start.fn(start.arg);
    return NULL;
}

static pthread_t threads[8];
static int thread_count;

static SYS_THREAD h_systhread_start(int prio, int stksz, void (*fn)(void *), void *arg) {
    (void)prio;
    (void)stksz;
    struct thread_start *start = malloc(sizeof *start);
    start->fn = fn;
    start->arg = arg;
    if (thread_count == 8 || pthread_create(&threads[thread_count], NULL, thread_main, start)) {
        free(start);
        return NULL;
    }
    return &threads[thread_count++];
}

static void h_systhread_sleep(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void (*restart_fn)(void *);
static void *restart_data;
static int restart_registrations;

static void h_magnus_atrestart(void (*fn)(void *), void *data) {
    restart_fn = fn;
    restart_data = data;
    restart_registrations++;
}

static int h_log_error(int degree, const char *func, Session *sn, Request *rq, const char *fmt,
                       ...) {
    (void)sn;
    (void)rq;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "[error log] degree %d %s: ", degree, func ? func : "-");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    return 0;
}

static nsapi30_dispatch_t table;

static void fill_table(void) {
    /* Every slot in order gets its trap; then the functions this host provides. */
#define SET_TRAP(name) table.f_##name = (__typeof__(table.f_##name))trap_##name;
    NSAPI30_SLOTS(SET_TRAP)
#undef SET_TRAP
    table.f_system_version = h_system_version;
    table.f_magnus_atrestart = h_magnus_atrestart;
    table.f_pblock_findval = h_pblock_findval;
    table.f_pblock_nvinsert = h_pblock_nvinsert;
    table.f_pblock_fr = h_pblock_fr;
    table.f_param_free = h_param_free;
    table.f_request_header = h_request_header;
    table.f_session_dns_lookup = h_session_dns_lookup;
    table.f_conf_getglobals = h_conf_getglobals;
    table.f_shexp_cmp = h_shexp_cmp;
    table.f_http_status = h_http_status;
    table.f_http_start_response = h_http_start_response;
    table.f_netbuf_getbytes = h_netbuf_getbytes;
    table.f_net_write = h_net_write;
    table.f_systhread_start = h_systhread_start;
    table.f_systhread_sleep = h_systhread_sleep;
    table.f_log_error = h_log_error;
    __nsapi30_table = &table;
}

/* ---- driving the plug-in */

typedef int (*service_fn)(pblock *, Session *, Request *);

struct reply {
    int rc;
    int status;
    char *body; /* NUL-terminated; owned */
    size_t body_len;
    char set_cookie[256];
};

/* One request through the service function; `headers` holds name, value pairs, null-ended. */
static struct reply serve(service_fn fn, const char *worker, const char *method, const char *uri,
                          const char *query, const char *const *headers, const char *body,
                          size_t body_len) {
    struct exchange ex = {0};
    ex.body = body;
    ex.body_len = body_len;
    netbuf *in = calloc(1, sizeof *in);
    in->sd = &ex;
    Session *sn = calloc(1, sizeof *sn);
    sn->client = pb_new(3);
    h_pblock_nvinsert("ip", "127.0.0.1", sn->client);
    sn->csd = &ex;
    sn->inbuf = in;
    sn->csd_open = 1;
    Request *rq = calloc(1, sizeof *rq);
    rq->vars = pb_new(5);
    rq->reqpb = pb_new(5);
    h_pblock_nvinsert("method", method, rq->reqpb);
    h_pblock_nvinsert("uri", uri, rq->reqpb);
    h_pblock_nvinsert("protocol", "HTTP/1.1", rq->reqpb);
    if (query) {
        h_pblock_nvinsert("query", query, rq->reqpb);
    }
    rq->loadhdrs = 1;
    rq->headers = pb_new(7);
    for (const char *const *h = headers; h && *h; h += 2) {
        h_pblock_nvinsert(h[0], h[1], rq->headers);
    }
    rq->srvhdrs = pb_new(5);
    h_pblock_nvinsert("content-type", "magnus-internal/default", rq->srvhdrs);
    pblock *params = pb_new(1);
    h_pblock_nvinsert("worker", worker, params);

    struct reply r = {0};
    r.rc = fn(params, sn, rq);
    r.status = ex.started ? ex.status : 0;
    r.body = ex.out ? ex.out : strdup("");
    r.body_len = ex.out_len;
    memcpy(r.set_cookie, ex.set_cookie, sizeof r.set_cookie);

    pb_delete(params);
    pb_delete(rq->vars);
    pb_delete(rq->reqpb);
    pb_delete(rq->headers);
    pb_delete(rq->srvhdrs);
    pb_delete(sn->client);
    free(rq);
    free(sn);
    free(in);
    return r;
}

/* Starts a demo back-end on an ephemeral port; its port, or -1. */
static int start_backend(const char *bin_dir, const char *route, pid_t *pid) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    *pid = fork();
    if (*pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        char prog[4096];
        snprintf(prog, sizeof prog, "%s/tarnel-demo-backend", bin_dir);
        execl(prog, prog, "--orx13-port", "0", "--route", route, (char *)NULL);
        _exit(127);
    }
    close(fds[1]);
    FILE *out = fdopen(fds[0], "r");
    char line[256];
    int port = -1;
    while (port < 0 && fgets(line, sizeof line, out)) {
        const char *at = strstr(line, "orx13 listening on ");
        const char *colon = at ? strrchr(line, ':') : NULL;
        if (colon) {
            port = atoi(colon + 1);
        }
    }
    fclose(out);
    return port;
}

static pid_t backends[2];

/* The back-ends go with the host, however it ends. */
static void stop_backends(void) {
    for (int i = 0; i < 2; i++) {
        if (backends[i] > 0) {
            kill(backends[i], SIGTERM);
            waitpid(backends[i], NULL, 0);
            backends[i] = 0;
        }
    }
}

/* Joins the threads the plug-in started in this process and that end within a few seconds,
 * as a server does before it forks or exits; one that would run on is left to the exit. */
static void reap_threads(void) {
    for (int i = 0; i < thread_count; i++) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 5;
        pthread_timedjoin_np(threads[i], NULL, &until);
    }
    thread_count = 0;
}

/* Runs qv_init in a process of its own with the segment `shm` (a path without the .PID). */
static int init_in(service_fn qv_init, const char *dir, const char *shm) {
    char path[4200];
    pblock *init = pb_new(5);
    snprintf(path, sizeof path, "%s/workers.properties", dir);
    h_pblock_nvinsert("worker_file", path, init);
    snprintf(path, sizeof path, "%s/tarnel.log", dir);
    h_pblock_nvinsert("log_file", path, init);
    h_pblock_nvinsert("shm_file", shm, init);
    h_pblock_nvinsert("log_level", "info", init);
    /* What the server itself adds to every Init line, as heliod does. */
    h_pblock_nvinsert("server-version", "published_layout_host/1.0", init);
    int rc = qv_init(init, NULL, NULL);
    pb_delete(init);
    return rc;
}

/* A server that runs its Init lines in a first process, forks the serving process from it,
 * and ends that first process with exit() without calling any restart function, which the
 * serving process alone runs (heliod does this). 0 when the serving process served and left
 * the segment to the first one; the caller checks that no segment file outlives them. */
static int run_as_forking_server(service_fn qv_init, service_fn qv_service, const char *dir,
                                 const char *shm) {
    fflush(NULL);
    pid_t first = fork();
    if (first < 0) {
        return -1;
    }
    if (first == 0) {
        /* The back-ends belong to the host's own process. */
        backends[0] = backends[1] = 0;
        if (init_in(qv_init, dir, shm) != REQ_PROCEED) {
            exit(10);
        }
        reap_threads();
        fflush(NULL);
        pid_t serving = fork();
        if (serving == 0) {
            const char *plain[] = {"host", "localhost", NULL};
            struct reply r = serve(qv_service, "balancer", "GET", "/", NULL, plain, NULL, 0);
            int served = r.rc == REQ_PROCEED && r.status == 200;
            free(r.body);
            if (restart_fn) {
                restart_fn(restart_data);
            }
            reap_threads();
            exit(served ? 0 : 11);
        }
        int status = 0;
        if (serving < 0 || waitpid(serving, &status, 0) != serving || !WIFEXITED(status)) {
            exit(12);
        }
        if (WEXITSTATUS(status) != 0) {
            exit(WEXITSTATUS(status));
        }
        char segment[4300];
        snprintf(segment, sizeof segment, "%s.%ld", shm, (long)getpid());
        exit(access(segment, F_OK) == 0 ? 0 : 13);
    }
    int status = 0;
    if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

static void write_file(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    fputs(text, f);
    fclose(f);
}

/* Two demo back-ends and the worker file: a balancer over them and a status worker. */
static void start_backends(const char *bin_dir, const char *dir) {
    int ports[2];
    const char *routes[2] = {"node1", "node2"};
    atexit(stop_backends);
    for (int i = 0; i < 2; i++) {
        ports[i] = start_backend(bin_dir, routes[i], &backends[i]);
        CHECK(ports[i] > 0, "back-end %s did not start", routes[i]);
    }
    char path[4200], text[2048];
    snprintf(text, sizeof text,
             "worker.list=balancer,status\n"
             "worker.node1.type=orx13\nworker.node1.host=127.0.0.1\nworker.node1.port=%d\n"
             "worker.node1.route=node1\nworker.node1.reply_timeout=60000\n"
             "worker.node1.socket_connect_timeout=5000\n"
             "worker.node2.type=orx13\nworker.node2.host=127.0.0.1\nworker.node2.port=%d\n"
             "worker.node2.route=node2\nworker.node2.reply_timeout=60000\n"
             "worker.node2.socket_connect_timeout=5000\n"
             "worker.balancer.type=lb\nworker.balancer.balance_workers=node1,node2\n"
             "worker.balancer.sticky_session=true\n"
             "worker.status.type=status\n",
             ports[0], ports[1]);
    snprintf(path, sizeof path, "%s/workers.properties", dir);
    write_file(path, text);
}

static const char *const plain_headers[] = {"host", "localhost", NULL};

static void get_and_post(service_fn qv_service) {
    struct reply r = serve(qv_service, "balancer", "GET", "/", NULL, plain_headers, NULL, 0);
    CHECK(r.rc == REQ_PROCEED && r.status == 200, "GET /: rc %d status %d", r.rc, r.status);
    CHECK(strstr(r.body, "Served by back-end") != NULL, "GET / body: %s", r.body);
    free(r.body);

    enum { kPost = 20000 };
    char *post = malloc(kPost);
    for (int i = 0; i < kPost; i++) {
        post[i] = (char)('a' + i % 26);
    }
    const char *post_headers[] = {"host",  "localhost",    "content-length",
                                  "20000", "content-type", "application/octet-stream",
                                  NULL};
    r = serve(qv_service, "balancer", "POST", "/echo", NULL, post_headers, post, kPost);
    CHECK(r.rc == REQ_PROCEED && r.status == 200, "POST: rc %d status %d", r.rc, r.status);
    CHECK(strstr(r.body, "body-length: 20000\n") != NULL, "POST body: %.300s", r.body);
    CHECK(r.body_len >= kPost && memcmp(r.body + r.body_len - kPost, post, kPost) == 0,
          "the echo ends with the 20,000 bytes sent");
    free(r.body);
    free(post);
}

/* A session started on one member stays there. */
static void sticky_session(service_fn qv_service) {
    struct reply r = serve(qv_service, "balancer", "GET", "/session", NULL, plain_headers, NULL, 0);
    CHECK(r.status == 200 && strncmp(r.set_cookie, "JSESSIONID=", 11) == 0, "cookie: %s",
          r.set_cookie);
    char cookie[256], first_backend[64] = "";
    snprintf(cookie, sizeof cookie, "%.*s", (int)strcspn(r.set_cookie, ";"), r.set_cookie);
    sscanf(r.body, "backend: %63s", first_backend);
    free(r.body);
    const char *sticky_headers[] = {"host", "localhost", "cookie", cookie, NULL};
    for (int i = 2; i <= 5; i++) {
        r = serve(qv_service, "balancer", "GET", "/session", NULL, sticky_headers, NULL, 0);
        char want[128], visits[32];
        snprintf(want, sizeof want, "backend: %s\n", first_backend);
        snprintf(visits, sizeof visits, "visits: %d\n", i);
        CHECK(r.status == 200 && strstr(r.body, want) && strstr(r.body, visits),
              "sticky request %d (%s): %s", i, cookie, r.body);
        free(r.body);
    }
}

static void console_page(service_fn qv_service) {
    struct reply r =
        serve(qv_service, "status", "GET", "/status", "mime=txt", plain_headers, NULL, 0);
    CHECK(r.rc == REQ_PROCEED && r.status == 200, "console: rc %d status %d", r.rc, r.status);
    CHECK(strstr(r.body, "balancer") && strstr(r.body, "node1") && strstr(r.body, "node2"),
          "console page: %.400s", r.body);
    free(r.body);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: published_layout_host BIN_DIR LIB_DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    fill_table();
    globals.Vport = 8080;
    globals.Vserver_hostname = "localhost";
    globals.Vpool_maxthreads = 4;

    char dir[] = "/tmp/published_layout_host.XXXXXX";
    if (!mkdtemp(dir)) {
        return 2;
    }
    start_backends(argv[1], dir);
    char path[4200];
    snprintf(path, sizeof path, "%s/libtarnel_nsapi.so", argv[2]);
    void *lib = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        fprintf(stderr, "published_layout_host: %s\n", dlerror());
        return 1;
    }
    service_fn qv_init = (service_fn)dlsym(lib, "qv_init");
    service_fn qv_service = (service_fn)dlsym(lib, "qv_service");
    CHECK(qv_init && qv_service && dlsym(lib, "qv_term"), "the plug-in's functions");
    if (!qv_init || !qv_service) {
        return 1;
    }

    /* 10 qv_init failed, 11 the request failed, 12 the serving process crashed, 13 the
     * segment was gone before the process that made it ended. */
    snprintf(path, sizeof path, "%s/forked.shm", dir);
    int rc = run_as_forking_server(qv_init, qv_service, dir, path);
    CHECK(rc == 0, "the forking server's processes ended with %d", rc);
    snprintf(path, sizeof path, "%s/forked.shm.*", dir);
    glob_t left;
    CHECK(glob(path, 0, NULL, &left) == GLOB_NOMATCH, "segment files left: %s",
          left.gl_pathc ? left.gl_pathv[0] : "");
    globfree(&left);

    /* magnus.conf: Init fn="qv_init" worker_file=... log_file=... shm_file=... */
    snprintf(path, sizeof path, "%s/tarnel.shm", dir);
    rc = init_in(qv_init, dir, path);
    CHECK(rc == REQ_PROCEED, "qv_init returned %d", rc);
    CHECK(restart_registrations == 1 && restart_fn, "qv_init registered its restart function");

    get_and_post(qv_service);
    sticky_session(qv_service);
    console_page(qv_service);

    /* The server stops: the function qv_init registered (qv_term) runs once. */
    if (restart_fn) {
        restart_fn(restart_data);
    }
    for (int i = 0; i < thread_count; i++) {
        pthread_join(threads[i], NULL);
    }
    stop_backends();
    char cmd[4300];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (failures == 0 && system(cmd) != 0) {
        fprintf(stderr, "published_layout_host: could not remove %s\n", dir);
    }
    if (failures) {
        fprintf(stderr, "published_layout_host: %d checks failed; the plug-in's log is in %s\n",
                failures, dir);
        return 1;
    }
    printf(
        "published_layout_host: a forking server's processes, qv_init, GET, POST of 20000 "
        "bytes, sticky requests, console page and qv_term through the published layout\n");
    return 0;
}
