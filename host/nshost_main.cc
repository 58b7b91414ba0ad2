// nshost: a small NSAPI 3.0 web server that loads plug-ins named in magnus.conf and serves
// HTTP/1.1 (on 127.0.0.1 unless told otherwise) with a thread pool and, optionally, several
// processes.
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
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nshost_conf.h"
#include "nshost_http.h"
#include "nshost_listen.h"
#include "nshost_log.h"
#include "nshost_nsapi.h"
#include "nshost_pblock.h"
#include "nshost_server.h"
#include "nshost_signals.h"

using namespace nshost;

namespace {

constexpr const char *kUsage =
    "usage: nshost [-t] -c CONFDIR [-p PORT] [-l ADDR] [--processes N] [--threads M]\n"
    "              [--port-file FILE] [--pid-file FILE]\n";

// Exit statuses: 0 stopped normally (or the check passed), 1 the configuration or the
// start-up failed (a start and -t alike), 2 the command line is wrong.
constexpr int kExitConfig = 1;
constexpr int kExitUsage = 2;

void help() {
    std::printf(
        "%s"
        "A small NSAPI 3.0 web server: loads the plug-ins named in CONFDIR/magnus.conf and\n"
        "serves CONFDIR/obj.conf's default object over HTTP/1.1.\n"
        "\n"
        "  -c CONFDIR         the folder of magnus.conf and obj.conf (required); nshost runs\n"
        "                     in it, so relative names in them mean files there\n"
        "  -t                 check the configuration and exit (0 fine, 1 errors)\n"
        "  -p PORT            the port, 0-65535, 0 for a free one (default: Port, else 8080)\n"
        "  -l ADDR            the IPv4 or IPv6 address to listen on (default: Listen, else\n"
        "                     127.0.0.1)\n"
        "  --processes N      serving processes, 1-256 (default: Processes, else 1)\n"
        "  --threads M        request threads per process, 1-4096 (default: Threads, else 64)\n"
        "  --port-file FILE   write the port bound to FILE once serving\n"
        "  --pid-file FILE    write the (master) process id to FILE, removed at the stop\n"
        "                     (default: PidFile, else none)\n"
        "  -h, --help         this text;  -V, --version  the version\n"
        "\n"
        "Signals: TERM, INT, HUP and QUIT stop gracefully; USR1 reopens the error and access\n"
        "logs in every process. Exit status: 0 stopped or checked fine, 1 configuration or\n"
        "start-up error, 2 command-line error.\n",
        kUsage);
}

[[noreturn]] void usage_error(const std::string &what) {
    std::fprintf(stderr, "nshost: %s\n%s(nshost --help for more)\n", what.c_str(), kUsage);
    std::exit(kExitUsage);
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
    // Once on standard error, with where the rest of the story is.
    echo_to_stderr(false);
    host_log("error", "%s", what.c_str());
    if (error_log_path().empty()) {
        std::fprintf(stderr, "nshost: %s\n", what.c_str());
    } else {
        std::fprintf(stderr, "nshost: %s (more in %s)\n", what.c_str(), error_log_path().c_str());
    }
    // Ends like a stop: the plug-ins shut down and the threads they ended are reaped.
    if (after_init) {
        run_restart_functions();
        join_finished_threads();
    }
    std::exit(kExitConfig);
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
    sigset_t set = server_signals();
    sigaddset(&set, SIGCHLD);
    for (;;) {
        struct timespec ts = {1, 0};
        int sig = sigtimedwait(&set, nullptr, &ts);
        const SignalAction action = sig > 0 ? take_signal(sig) : SignalAction::kNone;
        if (action == SignalAction::kStop) {
            break;
        }
        if (action == SignalAction::kReopen) {
            // Each child holds descriptors of its own on the old files.
            for (pid_t k : kids) {
                if (k > 0) {
                    kill(k, SIGUSR1);
                }
            }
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
    std::string conf_dir, port_file, pid_file, listen_address;
    int port = -1, processes = -1, threads = -1;
    bool check_only = false;
};

// A number option's value, or a usage error that names the value and the range.
int int_option(const char *opt, const char *v, int lo, int hi) {
    int n = 0;
    if (!parse_int(v, lo, hi, &n)) {
        usage_error(std::string(opt) + " needs a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not \"" + v + "\"");
    }
    return n;
}

// The command line into `a_out`; an exit status when nshost is to end now, else -1.
int parse_args(int argc, char **argv, Args *a_out) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-t") {
            a_out->check_only = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            help();
            return 0;
        }
        if (a == "-V" || a == "--version") {
            std::printf("nshost 1.0 (tarnel %s)\n", TARNEL_VERSION);
            return 0;
        }
        const bool known = a == "-c" || a == "-p" || a == "-l" || a == "--processes" ||
                           a == "--threads" || a == "--port-file" || a == "--pid-file";
        if (!known) {
            usage_error("unknown option \"" + a + "\"");
        }
        if (i + 1 >= argc) {
            usage_error(a + " needs a value");
        }
        const char *v = argv[++i];
        if (a == "-c") {
            a_out->conf_dir = v;
        } else if (a == "-p") {
            a_out->port = int_option("-p", v, 0, 65535);
        } else if (a == "-l") {
            if (!valid_listen_address(v)) {
                usage_error(std::string("-l needs a numeric IPv4 or IPv6 address, not \"") + v +
                            "\"");
            }
            a_out->listen_address = v;
        } else if (a == "--processes") {
            a_out->processes = int_option("--processes", v, 1, 256);
        } else if (a == "--threads") {
            a_out->threads = int_option("--threads", v, 1, 4096);
        } else if (a == "--port-file") {
            a_out->port_file = v;
        } else {
            a_out->pid_file = v;
        }
    }
    if (a_out->conf_dir.empty()) {
        usage_error("-c CONFDIR is required");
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
    // Kept to the exit, as when serving: the built-in directives' prepared state is owned by
    // nothing else (freed with the configuration, it would be left to the leak checker).
    static HostConfig *conf = nullptr;
    conf = new HostConfig;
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
    return ok ? 0 : kExitConfig;
}

// Signals are taken with sigtimedwait by one thread; every other thread inherits the mask.
void prepare_process() {
    sigset_t set = server_signals();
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
    // Lives as long as the process once it serves: directives and plug-in state point into
    // it (released below).
    auto conf = std::make_unique<HostConfig>();
    std::string err;
    if (!load_config(conf_dir, conf.get(), &err)) {
        std::fprintf(stderr, "nshost: %s\n", err.c_str());
        return nullptr;
    }
    if (args.port >= 0) {
        conf->port = args.port;
    }
    if (!args.listen_address.empty()) {
        conf->listen_address = args.listen_address;
    }
    if (!args.pid_file.empty()) {
        conf->pid_file = args.pid_file;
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
    return conf.release();
}

const conf_global_vars_s &publish_globals(const HostConfig &conf, int bound) {
    static conf_global_vars_s globals;
    globals.Vport = bound;
    globals.Vserver_hostname = const_cast<char *>(conf.server_name.c_str());
    globals.Vsecurity_active = 0;
    globals.Vpool_maxthreads = conf.threads;
    set_globals(&globals);
    return globals;
}

// FILE.tmp renamed to FILE, so that a reader never sees half a line.
bool write_number_file(const std::string &file, long n) {
    FILE *f = std::fopen((file + ".tmp").c_str(), "w");
    bool ok = f && std::fprintf(f, "%ld\n", n) > 0;
    ok = f && std::fclose(f) == 0 && ok;
    return ok && std::rename((file + ".tmp").c_str(), file.c_str()) == 0;
}

// Tells the log, the port and pid files and standard output where the server listens.
void announce(const HostConfig &conf, int bound, const std::string &port_file) {
    const std::string at = listen_endpoint(conf.listen_address, bound);
    host_log("info", "nshost/1.0 listening on %s (%d process%s, %d threads each)", at.c_str(),
             conf.processes, conf.processes == 1 ? "" : "es", conf.threads);
    if (!port_file.empty() && !write_number_file(port_file, bound)) {
        fail_startup("cannot write " + port_file + ": " + std::strerror(errno), true);
    }
    if (!conf.pid_file.empty() && !write_number_file(conf.pid_file, getpid())) {
        fail_startup("cannot write the pid file " + conf.pid_file + ": " + std::strerror(errno),
                     true);
    }
    // From here on the error log alone has the server's messages.
    echo_to_stderr(false);
    std::printf("listening on %s\n", at.c_str());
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
        return kExitConfig;
    }
    // Until it serves, what goes wrong also reaches whoever started it.
    echo_to_stderr(true);

    std::string err;
    int bound = 0;
    int listen_fd = open_listener(conf->listen_address, conf->port, &bound, &err);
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
    if (!conf->pid_file.empty()) {
        unlink(conf->pid_file.c_str());
    }
    host_log("info", "stopped");
    return 0;
}
