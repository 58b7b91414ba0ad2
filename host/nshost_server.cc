#include "nshost_server.h"

#include "nshost_nsapi.h"
#include "nshost_signals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nshost_fdlimit.h"
#include "nshost_log.h"
#include "nshost_nsapi.h"

namespace nshost {

namespace {

constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;
constexpr uint64_t kShareTag = ~uint64_t{0} - 2;
constexpr uint64_t kStealTag = ~uint64_t{0} - 3;
// Events taken from a thread's set per wait.
constexpr int kEventBatch = 16;
// How long a thread out of the listener's queue lets a pending connection wait for another
// thread before it takes it itself: the others may all be held by slow requests.
constexpr int kShareWaitMs = 5;
// A thread that has been serving this long leaves the requests that arrive on its other
// connections to a free thread, and the process looks for such requests this often.
constexpr int kStealAfterMs = 50;
constexpr int kStealTickMs = 25;

// A connection's ownership word: generation << 8 | state. Only the thread that moves it
// from Idle to Active may touch the connection; the generation tells stale epoll events
// from current ones.
enum : uint64_t { kFree = 0, kIdle = 1, kActive = 2, kSweep = 3 };

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One request thread's epoll set. A connection is registered in the set of the thread that
// owns it and stays there for its life: no set is shared by threads, so no wake-up contends
// on a set's lock or lands on another thread's CPU, and a kept-alive connection needs no
// re-arming between its requests.
struct Loop {
    int epfd = -1;
    std::atomic<int> owned{0};  // open connections of this thread (the sweeper may close one)
    std::atomic<int64_t> busy_since{0};  // when its thread began serving; 0 while it waits
    bool listening = false;              // touched by the owning thread only, after the start
};

struct Conn {
    std::atomic<uint64_t> word{0};
    std::atomic<int64_t> idle_since{0};
    // What shedding and the sweep read without owning the connection.
    std::atomic<int64_t> head_deadline{0};  // 0: no head in progress
    std::atomic<bool> kept_alive{false};    // idle between two requests
    std::atomic<bool> in_body{false};       // a request's body is arriving: never shed
    std::atomic<int> fd{-1};
    // Set while the thread that made the connection idle is still inside epoll_ctl; the next
    // owner waits for it, so that the hand-over is ordered after that call.
    std::atomic<bool> arming{false};
    uint32_t index = 0;
    bool registered = false;
    Loop *loop = nullptr;  // the owning thread's set
    FdTransport transport;
    ConnState state;
};

class Server {
  public:
    Server(const ServerContext &ctx, int listen_fd) : ctx_(ctx), listen_fd_(listen_fd) {
        ctx_.stopping = &stopping_;
    }

    bool start(int threads, std::string *err);
    void run_until_signal();
    void stop_and_join();

  private:
    void wait_or_exit();
    void worker_main(Loop *self);
    void accept_one(Exchange &ex, Loop *self);
    bool listen_in(Loop *loop);
    void keep_share(Loop *self);
    bool connection_pending() const;
    bool park(Conn *c, uint64_t w);
    Conn *claim(uint64_t tag);
    void serve_conn(Exchange &ex, Conn *c);
    void close_conn(Conn *c);
    Conn *alloc_conn();
    bool shed_idle();
    void sweep_idle();
    void call_for_stranded();
    void serve_stranded(Exchange &ex, Loop *self);
    uint64_t tag_of(const Conn *c, uint64_t word) const { return (word >> 8) << 32 | c->index; }

    ServerContext ctx_;
    int listen_fd_;
    std::vector<std::unique_ptr<Loop>> loops_;
    int wake_fd_ = -1;
    int steal_fd_ = -1;  // wakes one waiting thread to serve requests stranded on busy ones
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    // Request threads still running, for the stop's deadline.
    std::mutex running_lock_;
    std::condition_variable running_cv_;
    int running_ = 0;

    std::mutex conns_lock_;
    std::vector<std::unique_ptr<Conn>> conns_;  // owned here, under the lock
    // The same connections by index, read without a lock on every event.
    std::unique_ptr<std::atomic<Conn *>[]> table_;
    std::vector<uint32_t> free_;
    std::atomic<size_t> conn_count_{0};
    // MaxConnections, within what the descriptor limit leaves.
    unsigned max_conns_ = 0;
    std::atomic<int> streaming_{0};        // see ServerContext::streaming
    std::atomic<uint64_t> temp_bytes_{0};  // see ServerContext::temp_bytes
    // The spread of connections over the threads of every process (see keep_share).
    ServerShare own_share_;
    ServerShare::Slot own_slot_;
    ServerShare *share_ = &own_share_;
    ServerShare::Slot *mine_ = &own_slot_;
    int share_of_server() const;
    int listening_in_server() const;
};

bool Server::start(int threads, std::string *err) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    steal_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0 || steal_fd_ < 0) {
        *err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (ctx_.share && ctx_.share_slot < ctx_.share->processes) {
        share_ = ctx_.share;
        mine_ = &share_->slots[ctx_.share_slot];
    } else {
        own_share_.processes = 1;
        own_share_.threads = threads;
        own_share_.slots = &own_slot_;
    }
    for (int i = 0; i < threads; i++) {
        auto loop = std::make_unique<Loop>();
        loop->epfd = epoll_create1(EPOLL_CLOEXEC);
        if (loop->epfd < 0) {
            *err = std::string("epoll_create1: ") + std::strerror(errno);
            return false;
        }
        if (!listen_in(loop.get())) {
            *err = std::string("epoll_ctl(listen): ") + std::strerror(errno);
            close(loop->epfd);
            return false;
        }
        loop->listening = true;
        mine_->listeners.fetch_add(1);
        struct epoll_event ev {};
        ev.events = EPOLLIN;  // level-triggered and never read: wakes every worker at the stop
        ev.data.u64 = kWakeTag;
        epoll_ctl(loop->epfd, EPOLL_CTL_ADD, wake_fd_, &ev);
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;  // one waiting thread answers a call
        ev.data.u64 = kStealTag;
        epoll_ctl(loop->epfd, EPOLL_CTL_ADD, steal_fd_, &ev);
        if (ctx_.share_fd >= 0) {
            ev.events = EPOLLIN | EPOLLET;  // each write wakes every set once; never read
            ev.data.u64 = kShareTag;
            epoll_ctl(loop->epfd, EPOLL_CTL_ADD, ctx_.share_fd, &ev);
        }
        loops_.push_back(std::move(loop));
    }
    std::string warning;
    max_conns_ = connection_budget(ctx_.conf->max_connections, threads, &warning);
    if (!warning.empty()) {
        host_log("warning", "%s", warning.c_str());
    }
    conns_.reserve(max_conns_);
    ctx_.streaming = &streaming_;
    ctx_.temp_bytes = &temp_bytes_;
    ctx_.streaming_limit =
        std::max(1, threads * static_cast<int>(ctx_.conf->streamed_body_threads) / 100);
    table_ = std::make_unique<std::atomic<Conn *>[]>(max_conns_);
    for (unsigned i = 0; i < max_conns_; i++) {
        table_[i].store(nullptr);
    }
    running_ = threads;
    for (auto &loop : loops_) {
        threads_.emplace_back([this, l = loop.get()] {
            worker_main(l);
            std::lock_guard<std::mutex> g(running_lock_);
            if (--running_ == 0) {
                running_cv_.notify_all();
            }
        });
    }
    return true;
}

void Server::run_until_signal() {
    // Often enough for the shortest deadline the sweep enforces.
    const int ka = std::min({ctx_.conf->keepalive_timeout_ms, ctx_.conf->header_timeout_ms,
                             ctx_.conf->body_timeout_ms});
    int tick = ka / 4;
    if (tick < 20) {
        tick = 20;
    }
    if (tick > 1000) {
        tick = 1000;
    }
    int64_t last_sweep = now_ms();
    for (;;) {
        struct timespec ts = {0, static_cast<long>(kStealTickMs) * 1000000L};
        int sig = sigtimedwait(&server_signals(), nullptr, &ts);
        if (sig > 0 && take_signal(sig) == SignalAction::kStop) {
            host_log("info", "signal %d: stopping after the requests in progress", sig);
            return;
        }
        call_for_stranded();
        const int64_t now = now_ms();
        if (now - last_sweep >= tick) {
            last_sweep = now;
            sweep_idle();
        }
    }
}

void Server::stop_and_join() {
    stopping_.store(true);
    for (auto &loop : loops_) {
        epoll_ctl(loop->epfd, EPOLL_CTL_DEL, listen_fd_, nullptr);
    }
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
    }
    wait_or_exit();
    for (std::thread &t : threads_) {
        t.join();
    }
    threads_.clear();
    std::lock_guard<std::mutex> g(conns_lock_);
    for (auto &c : conns_) {
        int fd = c->fd.load();
        if (fd >= 0) {
            close(fd);
            c->fd.store(-1);
        }
    }
    for (auto &loop : loops_) {
        close(loop->epfd);
    }
    close(wake_fd_);
    close(steal_fd_);
}

// A request that never ends (a back-end that does not answer) must not hold the stop for
// ever: after the deadline the clients are cut off, and if a thread is still stuck inside a
// plug-in the process ends at once, since the plug-in cannot be shut down under it.
void Server::wait_or_exit() {
    std::unique_lock<std::mutex> lk(running_lock_);
    auto deadline = std::chrono::milliseconds(ctx_.conf->stop_timeout_ms);
    if (running_cv_.wait_for(lk, deadline, [this] { return running_ == 0; })) {
        return;
    }
    int busy = running_;
    lk.unlock();
    host_log("warning", "stop: %d request thread%s still busy after %.3g s: closing what is left",
             busy, busy == 1 ? "" : "s", ctx_.conf->stop_timeout_ms / 1000.0);
    {
        std::lock_guard<std::mutex> g(conns_lock_);
        for (auto &c : conns_) {
            int fd = c->fd.load();
            if (fd >= 0) {
                shutdown(fd, SHUT_RDWR);
            }
        }
    }
    lk.lock();
    if (running_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return running_ == 0; })) {
        return;
    }
    host_log("warning",
             "stop: %d request thread%s stuck in a plug-in: exiting without its "
             "shutdown",
             running_, running_ == 1 ? "" : "s");
    lk.unlock();
    // What has ended is reaped, so that only the stuck threads are left behind by the exit.
    for (std::thread &t : threads_) {
        t.detach();
    }
    join_finished_threads();
    std::fflush(stdout);
    _exit(0);
}

Conn *Server::alloc_conn() {
    std::lock_guard<std::mutex> g(conns_lock_);
    if (!free_.empty()) {
        uint32_t i = free_.back();
        free_.pop_back();
        return conns_[i].get();
    }
    if (conns_.size() >= max_conns_) {
        return nullptr;
    }
    auto c = std::make_unique<Conn>();
    c->index = static_cast<uint32_t>(conns_.size());
    c->state.transport = &c->transport;
    conns_.push_back(std::move(c));
    table_[conns_.back()->index].store(conns_.back().get(), std::memory_order_release);
    return conns_.back().get();
}

void Server::close_conn(Conn *c) {
    int fd = c->fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    c->registered = false;
    if (c->loop) {
        c->loop->owned.fetch_sub(1, std::memory_order_relaxed);
        mine_->conns.fetch_sub(1, std::memory_order_relaxed);
    }
    c->loop = nullptr;
    c->state.release_input();
    uint64_t w = c->word.load(std::memory_order_relaxed);
    c->word.store(((w >> 8) + 1) << 8 | kFree, std::memory_order_release);
    conn_count_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(conns_lock_);
    free_.push_back(c->index);
}

// Exclusive: a new connection wakes one thread that is waiting (in any process), not every
// one, and never a thread busy with a request. Registered anew after each accept, a set
// goes to the back of the listener's queue, so that idle threads take turns.
bool Server::listen_in(Loop *loop) {
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenTag;
    return epoll_ctl(loop->epfd, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
}

bool Server::connection_pending() const {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    return !stopping_.load(std::memory_order_relaxed) && poll(&p, 1, 0) == 1;
}

// Connections per thread, rounded up, over every process.
int Server::share_of_server() const {
    int all = 0;
    for (int i = 0; i < share_->processes; i++) {
        all += share_->slots[i].conns.load(std::memory_order_relaxed);
    }
    const int threads = std::max(1, share_->processes * share_->threads);
    return (std::max(all, 0) + threads - 1) / threads;
}

int Server::listening_in_server() const {
    int n = 0;
    for (int i = 0; i < share_->processes; i++) {
        n += share_->slots[i].listeners.load();
    }
    return n;
}

// A thread that holds more than its share of the server's connections leaves the
// listener's queue until it is back within it, so that a burst of new connections spreads
// over the threads of every process: the scheduler shares the cores among threads, not
// connections, and a thread with twice the connections serves each at half the pace. The
// last thread in the queue stays, so that the server always takes connections.
void Server::keep_share(Loop *self) {
    const bool want = self->owned.load(std::memory_order_relaxed) <= share_of_server();
    if (want == self->listening || stopping_.load(std::memory_order_relaxed)) {
        return;
    }
    if (want) {
        if (listen_in(self)) {
            self->listening = true;
            mine_->listeners.fetch_add(1);
        }
        return;
    }
    // Of two threads leaving at once, one sees the other gone and stays.
    mine_->listeners.fetch_sub(1);
    if (listening_in_server() > 0) {
        epoll_ctl(self->epfd, EPOLL_CTL_DEL, listen_fd_, nullptr);
        self->listening = false;
    } else {
        mine_->listeners.fetch_add(1);
    }
}

// Takes one pending connection, which this thread then owns, and serves it.
void Server::accept_one(Exchange &ex, Loop *self) {
    struct sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr *>(&peer), &plen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    int accept_errno = errno;
    if (fd < 0 && (accept_errno == EMFILE || accept_errno == ENFILE) && shed_idle()) {
        // Descriptors ran out below the connection limit (the plug-in holds more than was
        // kept for it): an idle connection makes room, as at the limit.
        plen = sizeof peer;
        fd = accept4(listen_fd_, reinterpret_cast<struct sockaddr *>(&peer), &plen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        accept_errno = errno;
    }
    if (fd < 0 && (accept_errno == EMFILE || accept_errno == ENFILE)) {
        // Out of descriptors: the pending connection stays queued; wait a little rather
        // than spin on it, and say so once a second at most.
        static std::atomic<int64_t> last_report{0};
        int64_t now = now_ms();
        if (now - last_report.exchange(now) >= 1000) {
            host_log("error", "accept: %s (connections wait in the queue)",
                     std::strerror(accept_errno));
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    if (fd >= 0 && self->listening && !stopping_.load(std::memory_order_relaxed)) {
        epoll_ctl(self->epfd, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listen_in(self);
    }
    if (fd < 0) {
        return;
    }
    Conn *c = alloc_conn();
    // A connection that could make room may be in a thread's hands for a moment (reading
    // what just arrived on it): wait for it a little before the new client is turned away.
    for (int tries = 0, pauses = 0; !c && tries < 8; tries++) {
        if (!shed_idle()) {
            if (++pauses > 20) {
                break;
            }
            struct timespec ts = {0, 1000 * 1000};
            nanosleep(&ts, nullptr);
            tries--;
        }
        c = alloc_conn();
    }
    if (!c) {
        host_log("warning", "connection limit %u reached: closing a new connection", max_conns_);
        close(fd);
        return;
    }
    conn_count_.fetch_add(1, std::memory_order_relaxed);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd.store(fd);
    c->transport.fd = fd;
    c->state.peer = peer;
    c->state.peer_len = plen;
    c->state.requests = 0;
    c->state.peer_ip[0] = '\0';
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr,
                  c->state.peer_ip, sizeof c->state.peer_ip);
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr,
                  c->state.peer_ip, sizeof c->state.peer_ip);
    }
    c->loop = self;
    const int owned = self->owned.fetch_add(1, std::memory_order_relaxed) + 1;
    mine_->conns.fetch_add(1, std::memory_order_relaxed);
    if (ctx_.share_fd >= 0 && owned > share_of_server() + 1) {
        // The other threads left the queue while they were over their share and sleep:
        // without a call they would leave the rest of a burst to this one.
        const uint64_t call = 1;
        if (write(ctx_.share_fd, &call, sizeof call) < 0) {
        }
    }
    uint64_t w = c->word.load(std::memory_order_relaxed);
    c->word.store((w >> 8) << 8 | kActive, std::memory_order_release);
    serve_conn(ex, c);
}

// Makes an active connection idle in its owner's set: true once it is there (another
// thread may own it from then on), false when it could not be registered and is still ours.
bool Server::park(Conn *c, uint64_t w) {
    uint64_t idle = (w >> 8) << 8 | kIdle;
    c->idle_since.store(now_ms(), std::memory_order_relaxed);
    c->head_deadline.store(c->state.head_deadline_ms, std::memory_order_relaxed);
    c->kept_alive.store(c->state.requests > 0 && c->state.head_deadline_ms == 0,
                        std::memory_order_relaxed);
    c->in_body.store(c->state.head.active && c->state.head.body_end != 0,
                     std::memory_order_relaxed);
    if (c->registered) {
        // Registered level-triggered: the owner's next wait reports any input.
        c->word.store(idle, std::memory_order_release);
        return true;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = tag_of(c, w);
    int fd = c->transport.fd;
    c->registered = true;
    c->arming.store(true, std::memory_order_relaxed);
    c->word.store(idle, std::memory_order_release);
    // Once registered, another worker may own the connection: only `arming` is touched.
    int rc = epoll_ctl(c->loop->epfd, EPOLL_CTL_ADD, fd, &ev);
    c->arming.store(false, std::memory_order_release);
    if (rc == 0) {
        return true;
    }
    // Not registered: take it back (the sweeper may hold it for a moment).
    for (;;) {
        uint64_t expect = idle;
        if (c->word.compare_exchange_strong(expect, (w >> 8) << 8 | kActive)) {
            return false;
        }
        if ((expect & 0xff) != kSweep) {
            return true;  // shed by another thread, which closes it
        }
        sched_yield();
    }
}

void Server::serve_conn(Exchange &ex, Conn *c) {
    ConnResult r = ex.serve(c->state);
    if (r == ConnResult::Idle && !stopping_.load(std::memory_order_relaxed) &&
        park(c, c->word.load(std::memory_order_relaxed))) {
        return;
    }
    close_conn(c);
}

// Claims an idle connection for the event tagged `tag`: null when the event is stale (the
// connection was closed, reused or is served already).
Conn *Server::claim(uint64_t tag) {
    uint32_t index = static_cast<uint32_t>(tag);
    uint64_t gen = tag >> 32;
    Conn *c = index < max_conns_ ? table_[index].load(std::memory_order_acquire) : nullptr;
    if (!c) {
        return nullptr;
    }
    for (;;) {
        uint64_t w = c->word.load(std::memory_order_acquire);
        if (((w >> 8) & 0xffffffffu) != gen) {
            return nullptr;
        }
        uint64_t st = w & 0xff;
        if (st == kSweep) {
            sched_yield();
            continue;
        }
        if (st != kIdle) {
            return nullptr;
        }
        if (c->word.compare_exchange_weak(w, (w >> 8) << 8 | kActive, std::memory_order_acquire)) {
            break;
        }
    }
    while (c->arming.load(std::memory_order_acquire)) {
        sched_yield();
    }
    return c;
}

void Server::worker_main(Loop *self) {
    Exchange ex(ctx_);
    struct epoll_event evs[kEventBatch];
    for (;;) {
        keep_share(self);
        // Buffered log lines go out once the thread has had nothing to do for a moment.
        int wait_ms = ex.logs_pending() ? 100 : -1;
        if (!self->listening) {
            wait_ms = wait_ms < 0 ? kShareWaitMs : std::min(wait_ms, kShareWaitMs);
        }
        self->busy_since.store(0, std::memory_order_relaxed);
        int n = epoll_wait(self->epfd, evs, kEventBatch, wait_ms);
        self->busy_since.store(now_ms(), std::memory_order_relaxed);
        if (n == 0) {
            ex.flush_logs();
            if (!self->listening && connection_pending()) {
                accept_one(ex, self);
            }
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            host_log("error", "epoll_wait: %s", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; i++) {
            const uint64_t tag = evs[i].data.u64;
            if (stopping_.load(std::memory_order_relaxed) || tag == kWakeTag) {
                ex.flush_logs();
                return;
            }
            if (tag == kShareTag) {
                continue;  // the next round of the loop looks at the share
            }
            if (tag == kStealTag) {
                serve_stranded(ex, self);
            } else if (tag == kListenTag) {
                accept_one(ex, self);
            } else if (Conn *c = claim(tag)) {
                serve_conn(ex, c);
            }
        }
    }
    ex.flush_logs();
}

// Whether `loop`'s thread has been serving long enough that requests waiting on its other
// connections go to a free thread.
bool held_long(const Loop &loop, int64_t now) {
    const int64_t since = loop.busy_since.load(std::memory_order_relaxed);
    return since != 0 && now - since >= kStealAfterMs;
}

// Tags at and above kStealTag are the listener's and the wake-ups', the rest connections'.
bool is_conn_tag(uint64_t tag) {
    return tag < kStealTag;
}

// A thread serves its connections one request at a time, so a request that arrives on one
// of them while the thread is held by a long one (a slow back-end) would wait for it. Those
// requests are left to a free thread: the process looks for them, and one waiting thread
// is called to serve them.
void Server::call_for_stranded() {
    const int64_t now = now_ms();
    struct epoll_event evs[kEventBatch];
    for (auto &loop : loops_) {
        if (!held_long(*loop, now)) {
            continue;
        }
        // Level-triggered: looking leaves the events in the set for whoever serves them.
        const int n = epoll_wait(loop->epfd, evs, kEventBatch, 0);
        for (int i = 0; i < n; i++) {
            if (is_conn_tag(evs[i].data.u64)) {
                const uint64_t call = 1;
                if (write(steal_fd_, &call, sizeof call) < 0) {
                }
                return;
            }
        }
    }
}

// Serves, on this thread, the requests waiting on the connections of threads that have been
// busy for a while. The connections stay with their threads.
void Server::serve_stranded(Exchange &ex, Loop *self) {
    uint64_t calls;
    if (read(steal_fd_, &calls, sizeof calls) < 0) {
    }
    struct epoll_event evs[kEventBatch];
    for (auto &loop : loops_) {
        if (loop.get() == self || stopping_.load(std::memory_order_relaxed) ||
            !held_long(*loop, now_ms())) {
            continue;
        }
        const int n = epoll_wait(loop->epfd, evs, kEventBatch, 0);
        for (int i = 0; i < n; i++) {
            if (!is_conn_tag(evs[i].data.u64)) {
                continue;  // the listener and the wake-ups are the owner's
            }
            if (Conn *c = claim(evs[i].data.u64)) {
                serve_conn(ex, c);
            }
        }
    }
}

// At the connection limit a new client is served in place of an idle one: a connection kept
// alive between requests first, then one whose head is still coming (or that has sent
// nothing yet), the oldest first in each kind; never one whose body is arriving.
bool Server::shed_idle() {
    Conn *best = nullptr;
    uint64_t best_word = 0;
    int64_t best_key = INT64_MAX;
    const int64_t ht = ctx_.conf->header_timeout_ms;
    for (unsigned i = 0; i < max_conns_; i++) {
        Conn *c = table_[i].load(std::memory_order_acquire);
        if (!c) {
            break;
        }
        uint64_t w = c->word.load(std::memory_order_acquire);
        // A body being read in the event loop is a request under way, as one on a thread is.
        if ((w & 0xff) != kIdle || c->in_body.load(std::memory_order_relaxed)) {
            continue;
        }
        const int64_t hd = c->head_deadline.load(std::memory_order_relaxed);
        const int64_t since = hd ? hd - ht : c->idle_since.load(std::memory_order_relaxed);
        // Kept-alive connections rank before all others.
        const int64_t key =
            c->kept_alive.load(std::memory_order_relaxed) ? since - (INT64_MAX / 2) : since;
        if (key < best_key) {
            best = c;
            best_word = w;
            best_key = key;
        }
    }
    if (!best || !best->word.compare_exchange_strong(best_word, (best_word >> 8) << 8 | kActive,
                                                     std::memory_order_acquire)) {
        return best != nullptr;  // another worker took it: look again
    }
    while (best->arming.load(std::memory_order_acquire)) {
        sched_yield();
    }
    static std::atomic<int64_t> last_report{0};
    int64_t now = now_ms();
    if (now - last_report.exchange(now) >= 1000) {
        host_log("warning",
                 "connection limit %u reached: closing an idle connection from %s "
                 "to serve a new one",
                 max_conns_, best->state.peer_ip);
    }
    close_conn(best);
    return true;
}

void Server::sweep_idle() {
    const int64_t now = now_ms();
    const int64_t limit = now - ctx_.conf->keepalive_timeout_ms;
    std::vector<Conn *> snapshot;
    {
        std::lock_guard<std::mutex> g(conns_lock_);
        snapshot.reserve(conns_.size());
        for (auto &c : conns_) {
            snapshot.push_back(c.get());
        }
    }
    for (Conn *c : snapshot) {
        uint64_t w = c->word.load(std::memory_order_acquire);
        // A body being read in the event loop is a request under way, as one on a thread is.
        if ((w & 0xff) != kIdle || c->in_body.load(std::memory_order_relaxed)) {
            continue;
        }
        const int64_t hd = c->head_deadline.load(std::memory_order_relaxed);
        if (c->idle_since.load(std::memory_order_relaxed) > limit && (hd == 0 || hd > now)) {
            continue;
        }
        if (!c->word.compare_exchange_strong(w, (w >> 8) << 8 | kSweep)) {
            continue;
        }
        int fd = c->fd.load();
        // A kept-alive connection whose next request has arrived is not idle: its thread is
        // still busy with another connection's request and serves this one next. Closing it
        // would reset the client and lose the request.
        int pending = 0;
        const bool head_late = hd != 0 && hd <= now;
        if (!head_late && fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
            c->word.store(w, std::memory_order_release);
            continue;
        }
        // The worker that picks up the resulting event answers a head in progress (408)
        // and closes.
        c->state.timed_out = true;
        if (fd >= 0) {
            shutdown(fd, SHUT_RD);
        }
        c->word.store(w, std::memory_order_release);
    }
}

}  // namespace

void serve_process(const ServerContext &ctx, int listen_fd, int threads) {
    Server s(ctx, listen_fd);
    std::string err;
    if (!s.start(threads, &err)) {
        host_log("error", "cannot start serving: %s", err.c_str());
        return;
    }
    s.run_until_signal();
    s.stop_and_join();
}

}  // namespace nshost
