// The web server of a whole-stack test, chosen by name: nshost (ours) or heliod (a real NSAPI
// server built from its source beside the repository). Both take the plug-in with the same
// workers, the same URL mappings and the same qv_init parameters, so one case runs on each.
#pragma once

#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/stack.h"

namespace e2e {

// A URL pattern served by a worker. `named` ones are mapped by name where the server can
// (heliod: NameTrans assign-name to an object of their own); the others, and every one in
// nshost, by a Service line with the plug-in's own `path` filter.
struct Mapping {
    std::string path;
    std::string worker;
    bool named = false;
};

class WebHost {
  public:
    explicit WebHost(const TempDir &dir) : dir_(dir) {}
    virtual ~WebHost() = default;
    WebHost(const WebHost &) = delete;
    WebHost &operator=(const WebHost &) = delete;

    virtual std::string name() const = 0;
    // Writes the server's configuration; `processes` server processes share the listener.
    virtual void configure(const std::string &workers, const std::vector<Mapping> &maps,
                           int processes = 1, const std::string &log_level = "info") = 0;
    // Starts the server; its port, or -1 when it did not come up (the reason in errors()).
    virtual int start() = 0;
    // Stops it, expecting a clean stop with no process left behind.
    virtual void stop() = 0;
    // The server's own error log (for heliod also what the plug-in reports through it).
    virtual std::string errors() const = 0;
    // Every process of the server that serves requests.
    virtual std::vector<pid_t> serving_pids() const = 0;

    std::string url(const std::string &target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }
    int port() const { return port_; }
    std::string log() const { return read_file(dir_ / "tarnel.log"); }
    std::string shm_file() const { return dir_ / "tarnel.shm"; }
    // The segment files present now, named after the process that made them; with
    // `and_locks` also their lock files.
    std::vector<std::string> segment_files(bool and_locks = false) const {
        std::vector<std::string> out;
        glob_t g;
        if (::glob((shm_file() + ".*").c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; i++) {
                std::string f = g.gl_pathv[i];
                if (and_locks ||
                    f.find_first_not_of("0123456789", shm_file().size() + 1) == std::string::npos)
                    out.push_back(f);
            }
        }
        globfree(&g);
        return out;
    }

    std::string segment_list() const {
        std::string out;
        for (const std::string &f : segment_files(true))
            out += f + "\n";
        return out;
    }

  protected:
    // The published interface does not tell a plug-in how many processes serve, so the
    // Init line does.
    std::string init_params(const std::string &log_level, int processes) const {
        return "worker_file=\"" + (dir_ / "workers.properties") + "\" log_file=\"" +
               (dir_ / "tarnel.log") + "\" log_level=\"" + log_level + "\" shm_file=\"" +
               shm_file() + "\"" +
               (processes > 1 ? " server_processes=\"" + std::to_string(processes) + "\""
                              : std::string());
    }
    static std::string service_line(const Mapping &m, bool with_path,
                                    const std::string &extra = "") {
        return "Service fn=\"qv_service\"" +
               (with_path ? " path=\"" + m.path + "\"" : std::string()) + " worker=\"" + m.worker +
               "\"" + extra + "\n";
    }

    const TempDir &dir_;
    int port_ = -1;
};

class NshostHost : public WebHost {
  public:
    explicit NshostHost(const TempDir &dir) : WebHost(dir), ns_(dir) {}
    std::string name() const override { return "nshost"; }
    void configure(const std::string &workers, const std::vector<Mapping> &maps, int processes,
                   const std::string &log_level) override {
        processes_ = processes;
        std::string services;
        for (const Mapping &m : maps)
            services += service_line(m, true);
        const std::string params = init_params(log_level, processes);
        ns_.configure(workers, services, log_level, &params, "KeepAliveTimeout 600\n");
    }
    int start() override {
        std::vector<std::string> args;
        if (processes_ > 1)
            args = {"--processes", std::to_string(processes_)};
        port_ = ns_.start(args);
        return port_;
    }
    void stop() override { ns_.stop(); }
    std::string errors() const override { return ns_.err() + read_file(dir_ / "errors.log"); }
    std::vector<pid_t> serving_pids() const override {
        std::vector<pid_t> kids = child_pids(ns_.pid());
        return kids.empty() ? std::vector<pid_t>{ns_.pid()} : kids;
    }

  private:
    Nshost ns_;
    int processes_ = 1;
};

// Where the build put heliod, and whether it could: the first line of the state file is
// "ready", or the reason it is not.
inline const std::string kHeliodDir = TARNEL_HELIOD_DIR;
inline const std::string kHeliodBuild = TARNEL_HELIOD_BUILD;

// Empty when heliod is built and can run; otherwise why not ("failed: ..." when its build
// failed where it should have worked).
inline std::string heliod_unavailable() {
    std::string state = read_file(kHeliodBuild + "/state");
    state = state.substr(0, state.find('\n'));
    if (state.empty())
        return "no heliod build state in " + kHeliodBuild + " (the build did not run)";
    return state == "ready" ? "" : state;
}

// At the start of a test for `host`: fails it when heliod's build failed where it should
// have worked, skips it with the reason when heliod cannot run here.
#define REQUIRE_HOST_RUNS(host)                                 \
    do {                                                        \
        if ((host) == "heliod") {                               \
            const std::string why_ = heliod_unavailable();      \
            if (why_.rfind("failed", 0) == 0)                   \
                FAIL() << why_;                                 \
            if (!why_.empty())                                  \
                GTEST_SKIP() << "heliod unavailable: " << why_; \
        }                                                       \
    } while (0)

// A port on 127.0.0.1 that was free a moment ago, for a server that cannot be told to take
// any free port itself.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// heliod started through its run.sh in the foreground, over an instance folder of the test:
// config/ (server.xml, magnus.conf, obj.conf, mime.types), logs/, docs/ and tmp/ (mode 700,
// which heliod insists on). It runs as the user that starts it, root included.
class HeliodHost : public WebHost {
  public:
    explicit HeliodHost(const TempDir &dir) : WebHost(dir) {}
    ~HeliodHost() override { stop(); }
    std::string name() const override { return "heliod"; }

    void configure(const std::string &workers, const std::vector<Mapping> &maps, int processes,
                   const std::string &log_level) override {
        for (const char *sub : {"/heliod", "/heliod/config", "/heliod/logs", "/heliod/docs"})
            mkdir((dir_.path() + sub).c_str(), 0755);
        mkdir(inst("tmp").c_str(), 0700);
        write_file(dir_ / "workers.properties", workers);
        write_file(inst("config/mime.types"),
                   read_file(kHeliodBuild + "/work/src/templates/config/mime.types.template"));
        write_file(inst("docs/index.html"), "static file served by heliod\n");
        std::string magnus = processes > 1 ? "MaxProcs " + std::to_string(processes) + "\n" : "";
        magnus += "Init fn=\"load-modules\" shlib=\"" + kLibDir +
                  "/libtarnel_nsapi.so\" funcs=\"qv_init,qv_service,qv_term\"\n"
                  "Init fn=\"qv_init\" " +
                  init_params(log_level, processes) + "\n";
        write_file(inst("config/magnus.conf"), magnus);
        write_file(inst("config/obj.conf"), obj_conf(maps));
    }

    // The port is one that was free a moment ago; should another program take it first,
    // heliod fails to listen and is started again on another.
    int start() override {
        for (int attempt = 0; attempt < 3; attempt++) {
            int port = free_port();
            write_file(inst("logs/errors"), "");
            write_file(inst("config/server.xml"), server_xml(port));
            if (!proc_.spawn({"/bin/bash", kHeliodDir + "/run.sh", kHeliodBuild + "/work",
                              std::to_string(port), inst("config"), "--fg"},
                             inst("logs/run.out"), inst("logs/run.err")))
                return -1;
            eventually(
                [&] {
                    std::string e = read_file(inst("logs/errors"));
                    return !proc_.running() ||
                           e.find("successful server startup") != std::string::npos ||
                           e.find("CORE3260") != std::string::npos;
                },
                90000);
            if (proc_.running() && errors().find("successful server startup") != std::string::npos)
                return port_ = port;
            proc_.stop(SIGTERM, 30000);
            if (errors().find("Address already in use") == std::string::npos)
                break;
        }
        return -1;
    }

    void stop() override {
        if (!proc_.running()) {
            if (port_ > 0 && proc_.status() != -1)
                ADD_FAILURE() << "heliod ended by itself, wait status " << proc_.status() << "\n"
                              << errors();
            port_ = -1;
            return;
        }
        std::vector<pid_t> procs = descendants(proc_.pid());
        // The watchdog takes its server down; the server runs qv_term as it ends.
        EXPECT_TRUE(proc_.stop(SIGTERM, 30000)) << "heliod did not stop on SIGTERM";
        for (pid_t p : procs)
            EXPECT_TRUE(eventually([p] { return process_gone(p); }, 30000))
                << "heliod process " << p << " left running";
        EXPECT_EQ(errors().find("CORE3260"), std::string::npos) << errors();
        port_ = -1;
    }

    std::string errors() const override {
        return read_file(inst("logs/errors")) + read_file(inst("logs/run.err"));
    }

    // The watchdog's child is the primordial server process; the processes that serve are
    // its children.
    std::vector<pid_t> serving_pids() const override {
        std::vector<pid_t> out;
        for (pid_t primordial : child_pids(proc_.pid()))
            for (pid_t p : child_pids(primordial))
                out.push_back(p);
        return out;
    }

  private:
    std::string inst(const std::string &name) const { return dir_ / ("heliod/" + name); }

    static std::vector<pid_t> descendants(pid_t top) {
        std::vector<pid_t> out = child_pids(top);
        for (size_t i = 0; i < out.size(); i++)
            for (pid_t k : child_pids(out[i]))
                out.push_back(k);
        return out;
    }

    // heliod gives a chunked request body to a service function only once it has read all
    // of it into a buffer; larger ones it refuses with 411. The buffer's size (8 kB unless
    // set) is a parameter of the first Service directive that runs.
    static constexpr const char *kUnchunk = " ChunkedRequestBufferSize=\"1048576\"";

    std::string obj_conf(const std::vector<Mapping> &maps) const {
        std::string names, services, objects;
        for (const Mapping &m : maps) {
            if (m.named) {
                names += "NameTrans fn=\"assign-name\" from=\"" + m.path + "\" name=\"" + m.worker +
                         "\"\n";
                objects += "\n<Object name=\"" + m.worker + "\">\n" +
                           service_line(m, false, kUnchunk) + "</Object>\n";
            } else {
                services += service_line(m, true, kUnchunk);
            }
        }
        return "<Object name=\"default\">\n" + names +
               "PathCheck fn=\"uri-clean\"\n"
               "PathCheck fn=\"find-pathinfo\"\n"
               "PathCheck fn=\"find-index\" index-names=\"index.html\"\n"
               "ObjectType fn=\"type-by-extension\"\n"
               "ObjectType fn=\"force-type\" type=\"text/plain\"\n" +
               services +
               "Service method=\"(GET|HEAD)\" type=\"magnus-internal/directory\" "
               "fn=\"index-common\"\n"
               "Service method=\"(GET|HEAD|POST)\" type=\"*~magnus-internal/*\" "
               "fn=\"send-file\"\n"
               "AddLog fn=\"flex-log\"\n"
               "</Object>\n" +
               objects;
    }

    std::string server_xml(int port) const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<server>\n"
               "  <log><log-file>../logs/errors</log-file><log-level>info</log-level></log>\n"
               "  <temp-path>" +
               inst("tmp") + "</temp-path>\n  <user>" + user() +
               "</user>\n  <platform>64</platform>\n  <mime-file>mime.types</mime-file>\n"
               "  <access-log><file>../logs/access</file></access-log>\n"
               "  <http-listener>\n    <name>http-listener-1</name>\n    <ip>127.0.0.1</ip>\n"
               "    <port>" +
               std::to_string(port) +
               "</port>\n    <server-name>127.0.0.1</server-name>\n"
               "    <default-virtual-server-name>vs1</default-virtual-server-name>\n"
               "  </http-listener>\n  <virtual-server>\n    <name>vs1</name>\n"
               "    <http-listener-name>http-listener-1</http-listener-name>\n"
               "    <host>127.0.0.1</host>\n    <document-root>../docs</document-root>\n"
               "  </virtual-server>\n</server>\n";
    }

    static std::string user() {
        std::string out;
        FILE *p = popen("id -un", "r");
        char buf[256];
        if (p && std::fgets(buf, sizeof buf, p))
            out = buf;
        if (p)
            pclose(p);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    Child proc_;
};

inline std::unique_ptr<WebHost> make_host(const std::string &name, const TempDir &dir) {
    if (name == "heliod")
        return std::make_unique<HeliodHost>(dir);
    return std::make_unique<NshostHost>(dir);
}

}  // namespace e2e
