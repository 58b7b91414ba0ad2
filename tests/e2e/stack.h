// Whole-stack test fixture: demo back-ends and nshost with the plug-in, started as real
// processes on 127.0.0.1 over a configuration folder of their own, and an HTTP client.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/qv_connect.h"
#include "testing/demo_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace e2e {

inline const std::string kBinDir = TARNEL_BIN_DIR;
inline const std::string kLibDir = TARNEL_LIB_DIR;
inline const std::string kSourceDir = TARNEL_SOURCE_DIR;

using tarnel::testfile::count_of;
using tarnel::testfile::read_file;
using tarnel::testfile::write_file;

// The first `n` bytes of what the demo's /bytes replies carry.
inline std::string pattern(size_t n) {
    std::string s;
    s.reserve(n);
    while (s.size() < n)
        s.append(tarnel::demo::pattern_bytes(s.size(), n - s.size()));
    return s;
}

// Polls `cond` every 10 ms for at most `timeout_ms`.
inline bool eventually(const std::function<bool()> &cond, int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A back-end connection given up mid-reply is drained before it is closed, for as long as
// the back-end still sends, up to the drain's own bound; what follows on that request thread
// (its access-log line, the next request it serves) can wait that long on a loaded machine.
inline constexpr int kDrainBoundMs = (QV_SHUTDOWN_MAX_SECS + 10) * 1000;

using tarnel::testfile::TempDir;

// Children of `parent` as /proc shows them now.
inline std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + rp + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// True once no process `pid` exists any more (a zombie still counts as existing).
inline bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// A program run with its standard output and error in files.
class Child {
  public:
    Child() = default;
    ~Child() { stop(SIGKILL, 5000); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // `env` entries "NAME=value" are added to the environment of the child.
    bool spawn(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path, const std::vector<std::string> &env = {}) {
        out_path_ = out_path;
        err_path_ = err_path;
        // Built before the fork: the child of a threaded process may not allocate.
        std::vector<char *> cargv, cenv;
        for (const std::string &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        for (const std::string &e : env)
            cenv.push_back(const_cast<char *>(e.c_str()));
        for (char **e = environ; *e; e++) {
            bool replaced = false;
            for (const std::string &x : env)
                replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
            if (!replaced)
                cenv.push_back(*e);
        }
        cenv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // A process group of its own, so that a terminal's Ctrl-C never reaches it.
            setpgid(0, 0);
            // Signals as a program started from a terminal gets them: none blocked, none
            // ignored (a shell cannot trap a signal that was ignored when it started).
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE})
                signal(sig, SIG_DFL);
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

    // Reaps the child if it has ended; true while it runs.
    bool running() {
        if (pid_ <= 0)
            return false;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits at most `timeout_ms` for the child to end; true when it has.
    bool wait_exit(int timeout_ms) {
        return eventually([this] { return !running(); }, timeout_ms);
    }

    // Sends `sig` and waits; SIGKILL after `timeout_ms`. False when SIGKILL was needed.
    bool stop(int sig = SIGTERM, int timeout_ms = 10000) {
        if (!running())
            return true;
        kill(pid_, sig);
        if (wait_exit(timeout_ms))
            return true;
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        status_ = status;
        pid_ = -1;
        return false;
    }

    // The wait status once the child has ended, else -1.
    int status() const { return status_; }

    // Waits for a whole line of standard output that starts with `prefix`; the rest of it.
    bool wait_line(const std::string &prefix, std::string *rest, int timeout_ms = 10000) {
        return eventually(
                   [&] {
                       std::string o = out();
                       for (size_t p = 0; p < o.size();) {
                           size_t nl = o.find('\n', p);
                           if (nl == std::string::npos)
                               break;
                           if (o.compare(p, prefix.size(), prefix) == 0) {
                               *rest = o.substr(p + prefix.size(), nl - p - prefix.size());
                               return true;
                           }
                           p = nl + 1;
                       }
                       return !running();
                   },
                   timeout_ms) &&
               pid_ > 0;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// tarnel-demo-backend on ephemeral ports.
class DemoBackend {
  public:
    // `orx_port` 0 picks a free port; a given one restarts a back-end where it was. A
    // `context` mounts the application under that path.
    bool start(const TempDir &dir, const std::string &route, int orx_port = 0,
               const std::string &context = "") {
        route_ = route;
        // A restart must not read the lines of the run before.
        unlink((dir / (route + ".out")).c_str());
        std::vector<std::string> argv = {kBinDir + "/tarnel-demo-backend",
                                         "--orx13-port",
                                         std::to_string(orx_port),
                                         "--http-port",
                                         "0",
                                         "--route",
                                         route};
        if (!context.empty())
            argv.insert(argv.end(), {"--context", context});
        if (!proc_.spawn(argv, dir / (route + ".out"), dir / (route + ".err"))) {
            return false;
        }
        std::string orx, http;
        if (!proc_.wait_line("orx13 listening on 127.0.0.1:", &orx) ||
            !proc_.wait_line("http listening on 127.0.0.1:", &http)) {
            return false;
        }
        orx_port_ = std::atoi(orx.c_str());
        http_port_ = std::atoi(http.c_str());
        return orx_port_ > 0 && http_port_ > 0;
    }
    bool stop(int sig = SIGTERM) { return proc_.stop(sig); }
    int orx_port() const { return orx_port_; }
    int http_port() const { return http_port_; }
    const std::string &route() const { return route_; }
    Child &proc() { return proc_; }

  private:
    Child proc_;
    std::string route_;
    int orx_port_ = 0, http_port_ = 0;
};

// One orx13 worker definition for workers.properties.
inline std::string orx13_worker(const std::string &name, int port,
                                const std::string &extra_keys = "") {
    std::string p = "worker." + name + ".";
    std::string s =
        p + "type=orx13\n" + p + "host=127.0.0.1\n" + p + "port=" + std::to_string(port) + "\n";
    std::istringstream extra(extra_keys);
    for (std::string line; std::getline(extra, line);)
        if (!line.empty())
            s += p + line + "\n";
    return s;
}

// nshost with the plug-in over a configuration folder written by the test.
class Nshost {
  public:
    explicit Nshost(const TempDir &dir) : dir_(dir) {}
    ~Nshost() { stop(); }

    std::string path(const std::string &name) const { return dir_ / name; }
    std::string log() const { return read_file(path("tarnel.log")); }
    std::string err() const { return proc_.err(); }
    std::string shm_file() const { return path("tarnel.shm"); }

    // Every item the plug-in hands to the access log, by the request variable it sets.
    static std::string access_format() {
        std::string f;
        for (const char *n :
             {"QV_REQUEST_ID", "QV_MEMBER", "QV_BACKEND", "QV_BACKEND_TIME", "QV_ATTEMPTS"})
            f += std::string(" ") + n + "=\"%Req->vars." + n + "%\"";
        for (const char *which : {"FIRST", "LAST"})
            for (const char *k : {"NAME", "VALUE", "ACCESSED", "READ", "TRANSFERRED", "ERRORS",
                                  "BUSY", "ACTIVATION", "STATE"}) {
                std::string n = std::string("QV_LB_") + which + "_" + k;
                f += " " + n + "=\"%Req->vars." + n + "%\"";
            }
        return f;
    }

    // The qv_init line's parameters; `init_params` replaces the default ones when given.
    void configure(const std::string &workers, const std::string &services,
                   const std::string &log_level = "info", const std::string *init_params = nullptr,
                   const std::string &magnus_extra = "") {
        std::string params = init_params
                                 ? *init_params
                                 : "worker_file=\"" + path("workers.properties") +
                                       "\" log_file=\"" + path("tarnel.log") + "\" log_level=\"" +
                                       log_level + "\" shm_file=\"" + shm_file() + "\"";
        write_file(path("magnus.conf"),
                   "ServerName localhost\n"
                   "ErrorLog " +
                       path("errors.log") + "\nAccessLog " + path("access.log") +
                       "\nAccessLogFormat" + access_format() + "\n" + magnus_extra +
                       "Init fn=\"load-modules\" shlib=\"" + kLibDir +
                       "/libtarnel_nsapi.so\" funcs=\"qv_init,qv_service,qv_term\"\n"
                       "Init fn=\"qv_init\" " +
                       params + "\n");
        write_file(path("obj.conf"), "<Object name=\"default\">\n" + services + "</Object>\n");
        write_file(path("workers.properties"), workers);
    }

    // Starts nshost on an ephemeral port; the port, or -1 when it did not come up.
    int start(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {kBinDir + "/nshost", "-c", dir_.path(), "-p", "0",
                                         "--threads",         "16"};
        argv.insert(argv.end(), args.begin(), args.end());
        started_ = std::chrono::steady_clock::now();
        if (!proc_.spawn(argv, path("nshost.out"), path("nshost.err")))
            return -1;
        std::string port;
        if (!proc_.wait_line("listening on 127.0.0.1:", &port, 90000))
            return -1;
        listening_ = std::chrono::steady_clock::now();
        port_ = std::atoi(port.c_str());
        return port_;
    }

    // How long nshost took from its start until it listened.
    double startup_seconds() const {
        return std::chrono::duration<double>(listening_ - started_).count();
    }

    // Runs nshost to its end (a start-up that is to fail); its wait status, -1 if it kept
    // running.
    int run_to_exit(int timeout_ms = 90000) {
        std::vector<std::string> argv = {kBinDir + "/nshost", "-c", dir_.path(), "-p", "0"};
        if (!proc_.spawn(argv, path("nshost.out"), path("nshost.err")))
            return -1;
        if (!proc_.wait_exit(timeout_ms)) {
            proc_.stop(SIGKILL);
            return -1;
        }
        return proc_.status();
    }

    // Stops nshost with SIGTERM and checks that it ended cleanly and left no process.
    void stop() {
        if (!proc_.running()) {
            if (proc_.status() != -1 &&
                !(WIFEXITED(proc_.status()) && WEXITSTATUS(proc_.status()) == 0) && port_ > 0)
                ADD_FAILURE() << "nshost ended by itself, wait status " << proc_.status() << "\n"
                              << err() << read_file(path("errors.log"));
            return;
        }
        std::vector<pid_t> kids = child_pids(proc_.pid());
        EXPECT_TRUE(proc_.stop(SIGTERM, 20000)) << "nshost did not stop on SIGTERM";
        EXPECT_TRUE(WIFEXITED(proc_.status()) && WEXITSTATUS(proc_.status()) == 0)
            << "nshost wait status " << proc_.status() << "\n"
            << err();
        for (pid_t k : kids)
            EXPECT_TRUE(eventually([k] { return process_gone(k); }, 10000))
                << "nshost process " << k << " left running";
    }

    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    std::string url(const std::string &target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

  private:
    const TempDir &dir_;
    Child proc_;
    int port_ = -1;
    std::chrono::steady_clock::time_point started_, listening_;
};

// ---- HTTP client (libcurl)

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string status_line;                                   // without CR LF
    std::vector<std::pair<std::string, std::string>> headers;  // of the final reply
    std::string body;
    long connects = 0;  // new connections this transfer opened (0: kept alive)
    long local_port = 0;

    std::string header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second;
        return "";
    }
    bool has_header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool has_body = false;
    bool chunked = false;         // send the body with chunked transfer coding
    size_t upload_piece = 65536;  // chunk size of a chunked upload
    long timeout_ms = 30000;
    // Called with every piece of body received; returning false aborts the transfer.
    std::function<bool(const std::string &received)> on_body;
};

// One client connection's worth of state: transfers on one Http reuse its connection.
class Http {
  public:
    Http() : h_(curl_easy_init()) {}
    ~Http() { curl_easy_cleanup(h_); }
    Http(const Http &) = delete;
    Http &operator=(const Http &) = delete;

    Reply get(const std::string &url) {
        Request r;
        r.url = url;
        return run(r);
    }

    Reply run(const Request &rq) {
        Reply r;
        State st{&r, &rq, 0};
        curl_easy_reset(h_);
        curl_easy_setopt(h_, CURLOPT_URL, rq.url.c_str());
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, rq.timeout_ms);
        curl_easy_setopt(h_, CURLOPT_PROXY, "");
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Http::on_header);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Http::on_write);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &st);
        // The client sees exactly what came: no decoding, no redirects followed.
        curl_easy_setopt(h_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
        struct curl_slist *hdrs = nullptr;
        for (const std::string &h : rq.headers)
            hdrs = curl_slist_append(hdrs, h.c_str());
        if (rq.method == "HEAD") {
            curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
        } else if (rq.chunked) {
            hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
            curl_easy_setopt(h_, CURLOPT_POST, 1L);
            curl_easy_setopt(h_, CURLOPT_READFUNCTION, &Http::on_read);
            curl_easy_setopt(h_, CURLOPT_READDATA, &st);
        } else if (rq.has_body || !rq.body.empty()) {
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, rq.body.data());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(rq.body.size()));
        }
        if (rq.method != "GET" && rq.method != "HEAD" && rq.method != "POST")
            curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
        // No "Expect: 100-continue" pause on larger bodies.
        hdrs = curl_slist_append(hdrs, "Expect:");
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdrs);
        r.code = curl_easy_perform(h_);
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.connects);
        curl_easy_getinfo(h_, CURLINFO_LOCAL_PORT, &r.local_port);
        curl_slist_free_all(hdrs);
        return r;
    }

  private:
    struct State {
        Reply *r;
        const Request *rq;
        size_t sent;
    };

    static size_t on_header(char *p, size_t size, size_t n, void *ud) {
        auto *st = static_cast<State *>(ud);
        std::string line(p, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            st->r->headers.clear();  // a new reply (after a 100 Continue)
            st->r->status_line = line;
        } else if (size_t colon = line.find(':'); colon != std::string::npos) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            st->r->headers.emplace_back(line.substr(0, colon),
                                        v == std::string::npos ? "" : line.substr(v));
        }
        return size * n;
    }
    static size_t on_write(char *p, size_t size, size_t n, void *ud) {
        auto *st = static_cast<State *>(ud);
        st->r->body.append(p, size * n);
        if (st->rq->on_body && !st->rq->on_body(st->r->body))
            return 0;
        return size * n;
    }
    static size_t on_read(char *p, size_t size, size_t n, void *ud) {
        auto *st = static_cast<State *>(ud);
        size_t left = st->rq->body.size() - st->sent;
        size_t k = std::min({left, size * n, st->rq->upload_piece});
        std::memcpy(p, st->rq->body.data() + st->sent, k);
        st->sent += k;
        return k;
    }

    CURL *h_;
};

// A bare client connection, for what libcurl hides: the exact bytes and the close.
class RawConn {
  public:
    explicit RawConn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConn() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;
    bool ok() const { return fd_ >= 0; }

    bool send(const std::string &s) {
        for (size_t off = 0; off < s.size();) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until the server closes (true) or nothing came for `idle_ms` (false), or until
    // `limit` bytes are at hand (false).
    bool read_to_close(std::string *out, int idle_ms = 10000, size_t limit = SIZE_MAX) {
        char buf[65536];
        while (out->size() < limit) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, idle_ms) <= 0)
                return false;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
            out->append(buf, static_cast<size_t>(n));
        }
        return false;
    }

    // Ends the connection with a reset, as a client that vanishes does.
    void reset() {
        struct linger lg = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// A port on 127.0.0.1 that refuses connections for as long as this lives: bound, never
// listening, so no other program can take it meanwhile.
class RefusedPort {
  public:
    RefusedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~RefusedPort() {
        if (fd_ >= 0)
            close(fd_);
    }
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// libcurl's global set-up, once per test binary.
class CurlEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
inline ::testing::Environment *const kCurlEnv =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace e2e
