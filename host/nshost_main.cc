// nshost: a small NSAPI 3.0 web server that loads plug-ins named in magnus.conf and serves
// HTTP/1.1 on 127.0.0.1 with a thread pool and, optionally, several processes.
#include <http_parser.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nshost_conf.h"
#include "nshost_http.h"
#include "nshost_log.h"
#include "nshost_nsapi.h"
#include "nshost_pblock.h"
#include "nshost_server.h"

using namespace nshost;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: nshost [-t] -c CONFDIR [-p PORT] [--processes N] [--threads M] "
                 "[--port-file FILE]\n");
}

bool parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

[[noreturn]] void fail_startup(const std::string &what, bool after_init) {
    host_log("error", "%s", what.c_str());
    std::fprintf(stderr, "nshost: %s\n", what.c_str());
    // Ends like a stop: the plug-ins shut down and the threads they ended are reaped.
    if (after_init) {
        run_restart_functions();
        join_finished_threads();
    }
    std::exit(1);
}

// The spread of connections over every process, in memory the children inherit.
ServerShare *make_share(int processes, int threads) {
    const size_t size =
        sizeof(ServerShare) + sizeof(ServerShare::Slot) * static_cast<size_t>(processes);
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return nullptr;
    }
    auto *share = new (mem) ServerShare;
    share->processes = processes;
    share->threads = threads;
    auto *slots =
        reinterpret_cast<ServerShare::Slot *>(static_cast<char *>(mem) + sizeof(ServerShare));
    for (size_t i = 0; i < static_cast<size_t>(processes); i++) {
        new (&slots[i]) ServerShare::Slot;
    }
    share->slots = slots;
    return share;
}

// A process that ended holds no connection and waits on nothing any more.
void clear_slot(const ServerContext &ctx, size_t i) {
    if (ctx.share && i < static_cast<size_t>(ctx.share->processes)) {
        ctx.share->slots[i].conns.store(0);
        ctx.share->slots[i].listeners.store(0);
    }
}

pid_t spawn_child(ServerContext ctx, size_t slot, int listen_fd, int threads) {
    ctx.share_slot = static_cast<int>(slot);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t master = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A child without its master would serve on unsupervised: it stops as the master
        // would have stopped it (the signal is taken by the serving loop), also when the
        // master was gone before this line ran.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != master) {
            _exit(0);
        }
        reset_restart_state_after_fork();
        serve_process(ctx, listen_fd, threads);
        run_restart_functions();
        join_finished_threads();
        std::fflush(stdout);
        _exit(0);
    }
    if (pid < 0) {
        host_log("error", "fork: %s", std::strerror(errno));
    }
    return pid;
}

// The master of several processes: keeps N children serving, stops them on a signal.
void supervise(const ServerContext &ctx, int listen_fd, int threads, int processes) {
    join_finished_threads();
    std::vector<pid_t> kids(static_cast<size_t>(processes), -1);
    std::vector<time_t> started(kids.size(), 0);
    for (size_t i = 0; i < kids.size(); i++) {
        kids[i] = spawn_child(ctx, i, listen_fd, threads);
        started[i] = time(nullptr);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    for (;;) {
        struct timespec ts = {1, 0};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT) {
            break;
        }
        pid_t pid;
        int status;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (size_t i = 0; i < kids.size(); i++) {
                if (kids[i] != pid) {
                    continue;
                }
                host_log("error", "process %d ended (status %d): starting another", pid, status);
                kids[i] = -1;
            }
        }
        for (size_t i = 0; i < kids.size(); i++) {
            // A child that keeps dying is restarted at most once a second.
            if (kids[i] < 0 && time(nullptr) > started[i]) {
                clear_slot(ctx, i);
                kids[i] = spawn_child(ctx, i, listen_fd, threads);
                started[i] = time(nullptr);
            }
        }
    }
    host_log("info", "stopping %d processes", processes);
    for (pid_t k : kids) {
        if (k > 0) {
            kill(k, SIGTERM);
        }
    }
    for (pid_t k : kids) {
        if (k <= 0) {
            continue;
        }
        int status;
        while (waitpid(k, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

struct Args {
    std::string conf_dir, port_file;
    int port = -1, processes = -1, threads = -1;
    bool check_only = false;
};

// The command line into `a_out`; an exit status when nshost is to end now, else -1.
int parse_args(int argc, char **argv, Args *a_out) {
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (a == "-t") {
            a_out->check_only = true;
            i--;
            continue;
        }
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (a == "-c") {
            if (ok) {
                a_out->conf_dir = v;
            }
        } else if (a == "-p") {
            ok = ok && parse_int(v, 0, 65535, &a_out->port);
        } else if (a == "--processes") {
            ok = ok && parse_int(v, 1, 256, &a_out->processes);
        } else if (a == "--threads") {
            ok = ok && parse_int(v, 1, 4096, &a_out->threads);
        } else if (a == "--port-file") {
            if (ok) {
                a_out->port_file = v;
            }
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "nshost: bad argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (a_out->conf_dir.empty()) {
        usage();
        return 2;
    }
    return -1;
}

std::string absolute_path(const std::string &path) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real)) {
        return real;
    }
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// -t: reads both files and runs the Init lines in the plug-ins' check mode (config_check),
// which opens no connection and leaves no file; messages go to standard error.
int check_configuration(const std::string &conf_dir, const Args &args) {
    auto *conf = new HostConfig;
    std::string err;
    bool ok = load_config(conf_dir, conf, &err) && open_error_log("", &err);
    if (args.processes > 0) {
        conf->processes = args.processes;
    }
    if (args.threads > 0) {
        conf->threads = args.threads;
    }
    if (ok && chdir(conf_dir.c_str()) != 0) {
        err = "cannot enter " + conf_dir + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok) {
        static conf_global_vars_s globals;
        globals.Vport = conf->port;
        globals.Vserver_hostname = const_cast<char *>(conf->server_name.c_str());
        globals.Vprocesses = conf->processes;
        globals.Vpool_maxthreads = conf->threads;
        set_globals(&globals);
        for (Directive &d : conf->inits) {
            if (d.fn_name != "load-modules") {
                pb_insert(d.pb, "config_check", "true");
            }
        }
        ok = run_inits(*conf, &err) && resolve_directives(*conf, &err);
    }
    if (ok) {
        std::fprintf(stderr, "nshost: configuration in %s is ok\n", conf_dir.c_str());
    } else {
        std::fprintf(stderr, "nshost: %s\n", err.c_str());
        std::fprintf(stderr, "nshost: configuration in %s has errors\n", conf_dir.c_str());
    }
    // A check ends like a stop: the plug-ins shut down and their threads are reaped.
    run_restart_functions();
    join_finished_threads();
    return ok ? 0 : 1;
}

// Signals are taken with sigtimedwait by one thread; every other thread inherits the mask.
void prepare_process() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Many keep-alive clients need many descriptors: take all the system allows.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
}

// The configuration with the command line's overrides, its logs open and the process in
// its folder; null (the reason on standard error) when it cannot start.
HostConfig *load_host_config(const std::string &conf_dir, const Args &args) {
    // Lives as long as the process: directives and plug-in state point into it.
    auto *conf = new HostConfig;
    std::string err;
    if (!load_config(conf_dir, conf, &err)) {
        std::fprintf(stderr, "nshost: %s\n", err.c_str());
        return nullptr;
    }
    if (args.port >= 0) {
        conf->port = args.port;
    }
    if (args.processes > 0) {
        conf->processes = args.processes;
    }
    if (args.threads > 0) {
        conf->threads = args.threads;
    }
    if (!open_error_log(conf->error_log, &err) || !open_access_log(conf->access_log, &err)) {
        std::fprintf(stderr, "nshost: %s\n", err.c_str());
        return nullptr;
    }
    if (chdir(conf_dir.c_str()) != 0) {
        std::fprintf(stderr, "nshost: cannot enter %s: %s\n", conf_dir.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    http_parser_set_max_header_size(static_cast<uint32_t>(conf->max_header_size + 1024));
    return conf;
}

const conf_global_vars_s &publish_globals(const HostConfig &conf, int bound) {
    static conf_global_vars_s globals;
    globals.Vport = bound;
    globals.Vserver_hostname = const_cast<char *>(conf.server_name.c_str());
    globals.Vsecurity_active = 0;
    globals.Vprocesses = conf.processes;
    globals.Vpool_maxthreads = conf.threads;
    set_globals(&globals);
    return globals;
}

// Tells the log, the port file and standard output where the server listens.
void announce(const HostConfig &conf, int bound, const std::string &port_file) {
    host_log("info", "nshost/1.0 listening on 127.0.0.1:%d (%d process%s, %d threads each)", bound,
             conf.processes, conf.processes == 1 ? "" : "es", conf.threads);
    if (!port_file.empty()) {
        FILE *f = std::fopen((port_file + ".tmp").c_str(), "w");
        if (!f || std::fprintf(f, "%d\n", bound) < 0 || std::fclose(f) != 0 ||
            std::rename((port_file + ".tmp").c_str(), port_file.c_str()) != 0) {
            fail_startup("cannot write " + port_file, true);
        }
    }
    std::printf("listening on 127.0.0.1:%d\n", bound);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    prepare_process();
    Args args;
    if (int rc = parse_args(argc, argv, &args); rc >= 0) {
        return rc;
    }
    // The server runs in its configuration folder, so that relative names in Init lines
    // mean the same wherever it was started from.
    const std::string conf_dir = absolute_path(args.conf_dir);
    const std::string port_file = args.port_file.empty() ? "" : absolute_path(args.port_file);
    if (args.check_only) {
        return check_configuration(conf_dir, args);
    }
    HostConfig *conf = load_host_config(conf_dir, args);
    if (!conf) {
        return 2;
    }

    std::string err;
    int bound = 0;
    int listen_fd = open_listener(conf->port, &bound, &err);
    if (listen_fd < 0) {
        fail_startup(err, false);
    }
    const conf_global_vars_s &globals = publish_globals(*conf, bound);
    if (!run_inits(*conf, &err)) {
        fail_startup(err, true);
    }
    if (!resolve_directives(*conf, &err)) {
        fail_startup(err, true);
    }

    ServerContext ctx;
    ctx.conf = conf;
    ctx.globals = globals;
    ctx.share = make_share(conf->processes, conf->threads);
    ctx.share_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    announce(*conf, bound, port_file);
    if (conf->processes == 1) {
        serve_process(ctx, listen_fd, conf->threads);
    } else {
        supervise(ctx, listen_fd, conf->threads, conf->processes);
    }
    run_restart_functions();
    join_finished_threads();
    host_log("info", "stopped");
    return 0;
}
