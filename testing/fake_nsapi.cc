// The fake server keeps its blocks as std::vector-backed chains; one bucket per block, so
// iteration order is insertion order, as the adapter's header walk expects.
// The server's side calls its own functions; no public names.
#define NSAPI_NO_PUBLIC_NAMES
#include "testing/fake_nsapi.h"

#include <strings.h>

#include <fnmatch.h>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <thread>

// Stands in for the web server's side of the plug-in interface, entirely in process. Constructing
// a FakeNsapi publishes the dispatch table, run() builds the session and request blocks and calls
// the service function, and the functions in the table answer its calls. They reach the request
// being served and its reply through the thread-local `current`, and per-server state through
// `the_server`. Both tables, the block list and `the_server` are process-wide, so one FakeNsapi
// can live at a time.
nsapi30_dispatch_t *__nsapi30_table = nullptr;
// A server of interface level 3.0 unless a test installs the 3.2 table.
nsapi302_dispatch_t *__nsapi302_table = nullptr;

namespace testing_nsapi {
namespace {

// `pb` must stay the first member, since block_of() casts a pblock pointer straight back to its
// Block. `pb.ht` points at `head` in the same object, so a Block must never move; the list
// therefore holds it through a unique_ptr.
struct Block {
    pblock pb;
    pb_entry *head = nullptr;
};

std::vector<std::unique_ptr<Block>> *blocks = nullptr;

pblock *new_block() {
    auto b = std::make_unique<Block>();
    b->pb.hsize = 1;
    b->pb.ht = &b->head;
    pblock *pb = &b->pb;
    blocks->push_back(std::move(b));
    return pb;
}

Block *block_of(pblock *pb) {
    return reinterpret_cast<Block *>(pb);
}

// Walks to the tail so that entries keep their order. Duplicates are kept, and findval() then
// returns the oldest. A null value is stored as an empty string.
pb_param *nvinsert(const char *name, const char *value, pblock *pb) {
    auto *p = new pb_param{strdup(name), strdup(value ? value : "")};
    auto *e = new pb_entry{p, nullptr};
    pb_entry **tail = &block_of(pb)->head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return p;
}

char *findval(const char *name, const pblock *pb) {
    for (pb_entry *e = pb->ht[0]; e; e = e->next) {
        if (strcasecmp(e->param->name, name) == 0)
            return e->param->value;
    }
    return nullptr;
}

// `pe` points at the link that leads to the entry, so removing the head needs no special case.
// With `remove` set, the parameter leaves the block and the caller owns it until free_param();
// otherwise the block keeps it.
pb_param *find_or_remove(const char *name, pblock *pb, int remove) {
    for (pb_entry **pe = &block_of(pb)->head; *pe; pe = &(*pe)->next) {
        if (strcasecmp((*pe)->param->name, name) == 0) {
            if (!remove)
                return (*pe)->param;
            pb_entry *e = *pe;
            *pe = e->next;
            pb_param *p = e->param;
            delete e;
            return p;
        }
    }
    return nullptr;
}

// Pairs with nvinsert(): strings from strdup go to free, the struct from new goes to delete.
int free_param(pb_param *p) {
    if (!p)
        return 0;
    free(p->name);
    free(p->value);
    delete p;
    return 1;
}

void free_block(Block *b) {
    for (pb_entry *e = b->head; e;) {
        pb_entry *n = e->next;
        free_param(e->param);
        delete e;
        e = n;
    }
    b->head = nullptr;
}

// Lives on the stack of run(), so it is valid only during that call.
struct Current {
    const FakeRequest *req;
    FakeReply *reply;
    size_t body_pos;
    int writes;
    FakeNsapi *server;
};
// A thread begun by thread_start() sees null here, so the reply, body and write functions work
// only on the thread that called run().
thread_local Current *current = nullptr;
FakeNsapi *the_server = nullptr;

// A missing header still yields REQ_PROCEED; the caller recognises it by the null *value.
int fake_request_header(char *name, char **value, Session *, Request *rq) {
    *value = findval(name, rq->headers);
    return REQ_PROCEED;
}

char *dns_lookup(Session *, int) {
    return nullptr;
}
conf_global_vars_s *getglobals() {
    return &the_server->globals;
}
char *version() {
    return const_cast<char *>("fake-nsapi/1.0");
}
// The arguments are swapped for fnmatch, which takes the pattern first; 0 means a match.
int shexp(const char *str, const char *exp) {
    return fnmatch(exp, str, 0) == 0 ? 0 : 1;
}

void status(Session *, Request *, int n, const char *r) {
    current->reply->status = n;
    current->reply->reason = r ? r : "";
}

int start_response(Session *, Request *rq) {
    FakeReply *reply = current->reply;
    reply->start_calls++;
    reply->started = true;
    // A repeated start replaces the recorded headers instead of adding to them, while
    // `start_calls` still counts it.
    reply->headers.clear();
    for (pb_entry *e = rq->srvhdrs->ht[0]; e; e = e->next) {
        reply->headers.emplace_back(e->param->name, e->param->value);
    }
    return REQ_PROCEED;
}

// A 10-byte body read with size 4 gives 4, 4, 2 and then NETBUF_EOF. `body_fails` is tested first,
// so it fails even an empty body.
int getbytes(netbuf *, char *buffer, int size) {
    if (current->req->body_fails)
        return NETBUF_ERROR;
    const std::string &body = current->req->body;
    if (current->body_pos >= body.size())
        return NETBUF_EOF;
    size_t n = std::min(body.size() - current->body_pos, static_cast<size_t>(size));
    memcpy(buffer, body.data() + current->body_pos, n);
    current->body_pos += n;
    return static_cast<int>(n);
}

// The limit counts calls, not bytes: with 2, two writes succeed and the third fails. A failed
// write is not counted, so later ones fail too.
int fake_net_write(SYS_NETFD, const void *buf, int sz) {
    int limit = current->req->write_fails_after;
    if (limit >= 0 && current->writes >= limit)
        return IO_ERROR;
    current->writes++;
    current->reply->body.append(static_cast<const char *>(buf), static_cast<size_t>(sz));
    return sz;
}

int fake_net_flush(SYS_NETFD) {
    current->reply->flushed_at.push_back(current->reply->body.size());
    return 0;
}
nsapi302_dispatch_t table302{};

SYS_THREAD thread_start(int, int, void (*fn)(void *), void *arg) {
    std::thread(fn, arg).detach();
    return reinterpret_cast<SYS_THREAD>(1);
}

// Really sleeps besides adding to the total, so a test takes as long as the plug-in waits.
void thread_sleep(int ms) {
    the_server->slept_ms += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void atrestart(void (*fn)(void *), void *data) {
    the_server->restart_functions.emplace_back(fn, data);
}

int fake_log_error(int, const char *, Session *, Request *, const char *, ...) {
    return 0;
}

// The slots the adapter calls, in their published places; the others stay null.
nsapi30_dispatch_t make_table() {
    nsapi30_dispatch_t t{};
    t.f_system_version = version;
    t.f_magnus_atrestart = atrestart;
    t.f_pblock_findval = findval;
    t.f_pblock_nvinsert = nvinsert;
    t.f_pblock_fr = find_or_remove;
    t.f_param_free = free_param;
    t.f_request_header = fake_request_header;
    t.f_session_dns_lookup = dns_lookup;
    t.f_conf_getglobals = getglobals;
    t.f_shexp_cmp = shexp;
    t.f_http_status = status;
    t.f_http_start_response = start_response;
    t.f_netbuf_getbytes = getbytes;
    t.f_net_write = fake_net_write;
    t.f_systhread_start = thread_start;
    t.f_systhread_sleep = thread_sleep;
    t.f_log_error = fake_log_error;
    return t;
}
nsapi30_dispatch_t table = make_table();

}  // namespace

FakeNsapi::FakeNsapi() {
    globals.Vport = 8080;
    globals.Vserver_hostname = const_cast<char *>("localhost");
    blocks = new std::vector<std::unique_ptr<Block>>();
    the_server = this;
    __nsapi30_table = &table;
}

FakeNsapi::~FakeNsapi() {
    // The entries are released by hand because destroying a Block frees only the Block itself.
    // Blocks handed out by params() end here too.
    for (auto &b : *blocks)
        free_block(b.get());
    delete blocks;
    blocks = nullptr;
    __nsapi30_table = nullptr;
    __nsapi302_table = nullptr;
    the_server = nullptr;
}

void FakeNsapi::set_level_32(bool on) {
    table302.f_net_flush = fake_net_flush;
    __nsapi302_table = on ? &table302 : nullptr;
}

pblock *FakeNsapi::params(const std::vector<std::pair<std::string, std::string>> &pairs) {
    pblock *pb = new_block();
    for (const auto &[n, v] : pairs)
        nvinsert(n.c_str(), v.c_str(), pb);
    return pb;
}

// The blocks built here stay allocated until the server is destroyed. The reply is not cleared
// first, and log items are appended, so each call needs a fresh FakeReply.
int FakeNsapi::run(int (*fn)(pblock *, Session *, Request *), pblock *params,
                   const FakeRequest &req, FakeReply *reply) {
    Session sn{};
    Request rq{};
    sn.client = new_block();
    nvinsert("ip", req.remote_ip.c_str(), sn.client);
    rq.vars = new_block();
    rq.reqpb = new_block();
    nvinsert("method", req.method.c_str(), rq.reqpb);
    nvinsert("uri", req.uri.c_str(), rq.reqpb);
    nvinsert("protocol", req.protocol.c_str(), rq.reqpb);
    if (!req.query.empty())
        nvinsert("query", req.query.c_str(), rq.reqpb);
    rq.headers = new_block();
    for (const auto &[n, v] : req.headers)
        nvinsert(n.c_str(), v.c_str(), rq.headers);
    rq.loadhdrs = 1;
    rq.srvhdrs = new_block();
    // Present before the service function runs, so it shows up in the reply headers unless the
    // function removes it.
    nvinsert("content-type", "application/octet-stream", rq.srvhdrs);

    Current cur{&req, reply, 0, 0, this};
    current = &cur;
    int rc = fn(params, &sn, &rq);
    // The adapter's access-log items are the request variables it added.
    for (pb_entry *e = rq.vars->ht[0]; e; e = e->next) {
        reply->log_items.emplace_back(e->param->name, e->param->value);
    }
    current = nullptr;
    return rc;
}

}  // namespace testing_nsapi
