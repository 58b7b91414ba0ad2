// The nshost test harness: the real binary over a configuration directory of its own, on an
// ephemeral port with the test plug-in, and a blocking HTTP client over a plain socket.
#pragma once

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/text_file.h"

namespace nshost_test {

// Runs the nshost binary as a child process and talks to it over loopback sockets. A Server makes
// a temporary directory, its write methods fill it, and start() forks, executes the binary and
// polls its captured stdout for the port, which a test hands to Client. Client::read() turns
// received bytes into a Response and keeps what it did not use in buf_ for the next call.
// Configuration must be written before start(); stop(), which the destructor also calls, ends the
// process and keeps its wait status.
inline const std::string kPlugin = std::string(TARNEL_LIB_DIR) + "/libnshost_test_plugin.so";
inline const std::string kNshost = std::string(TARNEL_BIN_DIR) + "/nshost";

using tarnel::testfile::count_of;
using tarnel::testfile::read_file;
using tarnel::testfile::write_file;

struct Response {
    // Stays 0 when the connection ends, times out or fails to parse before a whole reply head has
    // arrived.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;

    std::string header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second;
        // An absent header and an empty one both give "" here; has_header() tells them apart.
        return "";
    }
    bool has_header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
};

// A blocking client that reads replies with http_parser, one at a time (pipelining-safe).
class Client {
  public:
    // A failed connect leaves fd_ at -1, which ok() reports. Check the result of start() first:
    // the cast would turn its -1 into port 65535.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test process. The call may also take only part of the data,
            // hence the loop.
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one reply; `head` when it answers a HEAD request.
    Response read(bool head = false, int timeout_ms = 10000) {
        Response r;
        Parse ps{&r, head, false, "", ""};
        http_parser p;
        http_parser_init(&p, HTTP_RESPONSE);
        p.data = &ps;
        http_parser_settings s{};
        s.on_header_field = [](http_parser *hp, const char *at, size_t n) {
            auto *parse = static_cast<Parse *>(hp->data);
            // A name that follows a value begins a new header, so the finished one is stored
            // first. in_value covers a header with an empty value, which would otherwise run into
            // the next name.
            if (!parse->value.empty() || parse->in_value)
                parse->push();
            parse->field.append(at, n);
            return 0;
        };
        s.on_header_value = [](http_parser *hp, const char *at, size_t n) {
            auto *parse = static_cast<Parse *>(hp->data);
            parse->in_value = true;
            parse->value.append(at, n);
            return 0;
        };
        s.on_headers_complete = [](http_parser *hp) {
            auto *parse = static_cast<Parse *>(hp->data);
            // The last header has no name after it to trigger the push, so it is stored here.
            if (parse->in_value)
                parse->push();
            parse->r->status = static_cast<int>(hp->status_code);
            // 1 tells http_parser that no body follows. A HEAD reply can carry Content-Length: 21,
            // and the parser would otherwise wait for those bytes.
            return parse->head ? 1 : 0;
        };
        s.on_body = [](http_parser *hp, const char *at, size_t n) {
            static_cast<Parse *>(hp->data)->r->body.append(at, n);
            return 0;
        };
        s.on_message_complete = [](http_parser *hp) {
            static_cast<Parse *>(hp->data)->r->complete = true;
            // Pausing stops the parser at the end of this reply, so the count it returns leaves a
            // pipelined reply behind it in buf_.
            http_parser_pause(hp, 1);
            return 0;
        };
        for (;;) {
            if (!buf_.empty()) {
                size_t n = http_parser_execute(&p, &s, buf_.data(), buf_.size());
                buf_.erase(0, n);
                // This comes before the error test because the pause itself sets the parser's
                // error to HPE_PAUSED.
                if (r.complete)
                    return r;
                if (HTTP_PARSER_ERRNO(&p) != HPE_OK)
                    return r;
            }
            struct pollfd pfd = {fd_, POLLIN, 0};
            // The time-out starts anew with each wait, so a reply that trickles in can take longer
            // than timeout_ms in all. What was parsed so far is returned with complete still
            // false.
            if (poll(&pfd, 1, timeout_ms) <= 0)
                return r;
            char tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                http_parser_execute(&p, &s, nullptr, 0);  // end of a close-delimited body
                return r;
            }
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    // True when the server closes the connection within the time given.
    bool closed_within(int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) > 0) {
                char tmp[4096];
                ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
                if (n <= 0)
                    return true;
                // Kept so that raw_rest() or a later read() still sees what came before the close.
                buf_.append(tmp, static_cast<size_t>(n));
            }
        }
        return false;
    }

    std::string raw_rest() { return buf_; }
    // True when the server has sent something (or closed) by now.
    bool readable() const {
        struct pollfd pfd = {fd_, POLLIN, 0};
        return poll(&pfd, 1, 0) > 0;
    }

  private:
    struct Parse {
        Response *r;
        bool head;
        bool in_value;
        std::string field, value;
        void push() {
            r->headers.emplace_back(field, value);
            field.clear();
            value.clear();
            in_value = false;
        }
    };
    int fd_ = -1;
    std::string buf_;
};

// One nshost process over a configuration directory of its own.
class Server {
  public:
    Server() {
        char tmpl[] = "/tmp/nshost_test_XXXXXX";
        // mkdtemp writes the chosen name into tmpl, so it has to be a writable array.
        dir_ = mkdtemp(tmpl);
        mkdir((dir_ + "/static").c_str(), 0755);
        mkdir((dir_ + "/static/sub").c_str(), 0755);
        // These are 21 bytes, the Content-Length that the HEAD test expects.
        write_file(dir_ + "/static/style.css", "body { color: red; }\n");
        write_file(dir_ + "/static/sub/index.html", "<p>index</p>\n");
        // Lies beside static, not in it: the tests ask for it as /static/../secret.txt and expect
        // 404.
        write_file(dir_ + "/secret.txt", "not for clients\n");
    }
    ~Server() {
        // The process has to end before its directory is removed, since its logs and output files
        // are there.
        stop();
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // The test plug-in's access-log items: QV_FIRST, QV_SECOND and QV_0 to QV_39.
    static std::string log_format() {
        std::string f = "AccessLogFormat";
        for (std::string n : {"FIRST", "SECOND"})
            f += " QV_" + n + "=\"%Req->vars.QV_" + n + "%\"";
        for (int i = 0; i < 40; i++)
            f += " QV_" + std::to_string(i) + "=\"%Req->vars.QV_" + std::to_string(i) + "%\"";
        return f + "\n";
    }

    // The standard magnus.conf plus `extra` lines.
    void write_magnus(const std::string &extra = "") {
        write_file(path("magnus.conf"),
                   "# test server\n"
                   "ServerName test.example\n"
                   "ErrorLog errors.log\n"
                   "AccessLog access.log\n" +
                       extra + log_format() + "Init fn=\"load-modules\" shlib=\"" + kPlugin +
                       "\" funcs=\"test_init,test_service,test_second\"\n"
                       "Init fn=test_init restart_file=\"" +
                       path("restarts.txt") + "\"\n");
    }
    void write_obj(const std::string &directives) {
        write_file(path("obj.conf"), "<Object name=\"default\">\n" + directives + "</Object>\n");
    }
    void write_default_obj() {
        write_obj(
            "PathCheck fn=\"basic-auth\" userfile=\"users\" path=\"/private/*\" realm=\"Test\"\n"
            "Service fn=\"send-file\" root=\"static\" prefix=\"/static\"\n"
            "Service fn=\"test_service\" path=\"(/echo|/headers|/chunked|/status|/abort*|/exit|"
            "/empty|/bad-header|/reply-head|/log|/info|/sleep|/thread|/missing|/uri/*)\"\n"
            "Service fn=\"test_service\" path=\"/private/*\"\n"
            "Service fn=\"test_second\" tag=\"chain\" path=\"/noaction*\"\n");
        // crypt_r needs its data zeroed before the first use. The hash it returns points into cd,
        // so cd must live until the file is written.
        struct crypt_data cd {};
        const char *hash = crypt_r("s3cret", "$5$saltsaltsalt$", &cd);
        write_file(path("users"), std::string("# users\nalice:") + hash + "\n");
    }

    // Starts nshost; the port it picked, or -1.
    int start(const std::vector<std::string> &args = {}) {
        // Port 0 lets the kernel choose a free port. args come after the defaults, so a test's own
        // --threads 2 follows --threads 8.
        std::vector<std::string> argv = {kNshost, "-c", dir_, "-p", "0", "--threads", "8"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // Set in the child only, so the test process keeps its own limit for its many clients.
            if (nofile_ > 0) {
                struct rlimit rl = {nofile_, nofile_};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            std::vector<char *> cargv;
            for (auto &a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            // Reached only if execv failed; _exit leaves without running the test process's exit
            // handlers in this copy.
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            std::string out = read_file(path("stdout.txt"));
            size_t p = out.find("listening on 127.0.0.1:");
            // The newline shows that the port is complete: a read in the middle of a write could
            // otherwise take 432 for 43210.
            if (p != std::string::npos && out.find('\n', p) != std::string::npos)
                return port_ = std::atoi(out.c_str() + p + std::strlen("listening on 127.0.0.1:"));
            int status;
            // The process ended before it listened, as with -t or a bad configuration. Clearing
            // pid_ once it is reaped keeps stop() from signalling a pid that may have been reused.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_status_ = status;
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // At least 10 s have passed without a port. pid_ stays set, so stop() or the destructor
        // still ends the process.
        return -1;
    }

    // The standard files plus `magnus_extra`, started with `args`; the port, or -1.
    int start_with(const std::string &magnus_extra, const std::vector<std::string> &args = {}) {
        write_magnus(magnus_extra);
        write_default_obj();
        return start(args);
    }

    // Stops it with `sig`; its wait status.
    int stop(int sig = SIGTERM) {
        // Nothing is running: gives the status kept from earlier, or -1 if no process has ended
        // yet. A test can thus call stop() before the destructor does.
        if (pid_ <= 0)
            return exit_status_;
        kill(pid_, sig);
        int status = -1;
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return exit_status_ = status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After at least 10 s the process is killed, so the blocking wait below can end, and the
        // test is marked as failed.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ADD_FAILURE() << "nshost did not stop on SIGTERM";
        return exit_status_ = status;
    }

    // Waits for a line containing `needle` in a file the server writes.
    bool wait_for(const std::string &file, const std::string &needle, int count = 1) {
        // Polls for about 5 s, since the server may write a log line some time after the client
        // has its reply.
        for (int i = 0; i < 500; i++) {
            if (count_of(read_file(path(file)), needle) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The open-file limit (soft and hard) of the servers started from now on; 0: inherited.
    void limit_open_files(rlim_t n) { nofile_ = n; }

    int port() const { return port_; }
    int exit_status() const { return exit_status_; }

    // The server's child processes.
    std::vector<pid_t> children() const {
        std::vector<pid_t> kids;
        // The kernel lists here the pids forked by the process's main thread, separated by spaces.
        std::istringstream in(read_file("/proc/" + std::to_string(pid_) + "/task/" +
                                        std::to_string(pid_) + "/children"));
        pid_t p;
        while (in >> p)
            kids.push_back(p);
        return kids;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
    // A raw wait status: exit code 1 is held as 256, so read it with WIFEXITED and WEXITSTATUS.
    // The initial -1 does not count as an exit.
    int exit_status_ = -1;
    rlim_t nofile_ = 0;
};

}  // namespace nshost_test
