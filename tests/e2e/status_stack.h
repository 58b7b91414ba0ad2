// Whole-stack fixture of the status console tests: the demo configuration (a balancer of
// three demo back-ends and the status worker) plus a protocol worker of its own, served by
// nshost, with helpers that read the console's answers.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/stack.h"

namespace e2e {

// Runs `cmd` through the shell; its exit status, with its output in `out`.
inline int run_shell(const std::string &cmd, std::string *out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    return pclose(p);
}

// True when xmllint finds `doc` well-formed; its complaints in `why` otherwise.
inline bool xml_ok(const std::string &doc, std::string *why) {
    TempDir d;
    write_file(d / "a.xml", doc);
    return run_shell("/usr/bin/xmllint --noout --nonet '" + (d / "a.xml") + "'", why) == 0;
}

// A properties answer as name -> value.
inline std::map<std::string, std::string> props(const std::string &body) {
    std::map<std::string, std::string> m;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

inline void replace_all(std::string *s, const std::string &from, const std::string &to) {
    for (size_t p = s->find(from); p != std::string::npos; p = s->find(from, p + to.size()))
        s->replace(p, from.size(), to);
}

// The nshost process (a child of `master` or `master` itself) whose socket serves the client
// connection from local port `client_port` to nshost's `server_port`; -1 when not found.
inline pid_t serving_pid(pid_t master, int server_port, long client_port) {
    // The server side of the connection in /proc/net/tcp: local :server_port, remote
    // :client_port, both on 127.0.0.1; its inode names the socket.
    std::istringstream tcp(read_file("/proc/net/tcp"));
    std::string line, inode;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, q, tm, retr, uid, timeout, ino;
        f >> sl >> local >> remote >> st >> q >> tm >> retr >> uid >> timeout >> ino;
        auto port_of = [](const std::string &a) {
            size_t c = a.find(':');
            return c == std::string::npos ? -1L : std::strtol(a.c_str() + c + 1, nullptr, 16);
        };
        if (port_of(local) == server_port && port_of(remote) == client_port) {
            inode = ino;
            break;
        }
    }
    if (inode.empty())
        return -1;
    const std::string want = "socket:[" + inode + "]";
    std::vector<pid_t> procs = child_pids(master);
    procs.push_back(master);
    for (pid_t p : procs) {
        std::string fds = "/proc/" + std::to_string(p) + "/fd";
        DIR *d = opendir(fds.c_str());
        if (!d)
            continue;
        bool found = false;
        while (struct dirent *e = readdir(d)) {
            char target[128];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) {
                found = true;
                break;
            }
        }
        closedir(d);
        if (found)
            return p;
    }
    return -1;
}

// The demo stack: three demo back-ends (node1..node3) behind the balancer "balancer", the
// status worker "status" and the protocol worker "solo" (to node1), all in worker.list.
// `extra_workers` is appended to workers.properties, `extra_list` to worker.list and
// `services` comes before the demo's own obj.conf lines.
// A request as a script sends it: changes need the console's header (or its token).
inline Reply console_get(Http &h, const std::string &url) {
    Request rq;
    rq.url = url;
    rq.headers.push_back("X-Tarnel-Console: 1");
    return h.run(rq);
}

class StatusStack {
  public:
    bool start(int processes, const std::string &extra_workers = "",
               const std::string &extra_list = "", const std::string &services = "",
               const std::string &path_checks = "") {
        std::string workers = read_file(kSourceDir + "/conf/workers.properties");
        // The example maintains and recovers every 5 s for the demo; these tests count on the
        // defaults (60 s), so that nothing changes a member's state while they look.
        replace_all(&workers, "worker.maintain=5\n", "");
        replace_all(&workers, "worker.balancer.recover_time=5\n", "");
        for (int n = 1; n <= 3; n++) {
            auto b = std::make_unique<DemoBackend>();
            if (!b->start(dir, "node" + std::to_string(n)))
                return false;
            // The example's back-ends are at 18001, 18003, 18005.
            replace_all(&workers, "port=" + std::to_string(17999 + 2 * n) + "\n",
                        "port=" + std::to_string(b->orx_port()) + "\n");
            backends.push_back(std::move(b));
        }
        const std::string list = "worker.list=balancer,status\n";
        size_t at = workers.find(list);
        if (at == std::string::npos) {
            ADD_FAILURE() << "conf/workers.properties has no line " << list;
            return false;
        }
        workers.replace(at, list.size(), "worker.list=balancer,status,solo" + extra_list + "\n");
        workers += "\n# A protocol worker of its own.\n" +
                   orx13_worker("solo", backends[0]->orx_port(), "reply_timeout=30000\n") +
                   extra_workers;
        ns = std::make_unique<Nshost>(dir);
        ns->configure(workers,
                      path_checks + services +
                          "Service fn=\"send-file\" path=\"/static/*\" prefix=\"/static\" "
                          "root=\"" +
                          kSourceDir +
                          "/conf/static\"\n"
                          "Service fn=\"qv_service\" path=\"/status*\" worker=\"status\"\n"
                          "Service fn=\"qv_service\" path=\"/solo/*\" worker=\"solo\"\n"
                          "Service fn=\"qv_service\" worker=\"balancer\"\n",
                      "info", nullptr,
                      // Tests hold connections across many requests and check that they
                      // are kept; on a loaded machine the default 15 s can pass between two.
                      "KeepAliveTimeout 600\n");
        std::vector<std::string> args;
        if (processes > 1)
            args = {"--processes", std::to_string(processes)};
        if (ns->start(args) <= 0) {
            ADD_FAILURE() << ns->err();
            return false;
        }
        return true;
    }

    // A fresh connection for each request, sent as a script's, with the console's header.
    Reply get(const std::string &target) const {
        Http h;
        return console_get(h, ns->url(target));
    }
    std::map<std::string, std::string> prop(const std::string &query) const {
        return props(get("/status?" + query + "&mime=prop").body);
    }
    // One member setting or counter as the properties answer shows it.
    std::string member(const std::string &name, const std::string &key) const {
        return prop("cmd=show&w=balancer&sw=" + name)["worker." + name + "." + key];
    }

    TempDir dir;
    std::vector<std::unique_ptr<DemoBackend>> backends;
    std::unique_ptr<Nshost> ns;
};

// A test suite over one demo stack, started once for all of its tests by the suite's own
// `static bool start_stack(StatusStack &)`.
template <typename Suite>
class StatusStackSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stack_ = new StatusStack;
        if (!Suite::start_stack(*stack_)) {
            delete stack_;
            stack_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(stack_, nullptr) << "the stack did not start"; }

    static inline StatusStack *stack_ = nullptr;
};

}  // namespace e2e
