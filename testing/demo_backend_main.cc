// tarnel-demo-backend: the demo application served over orx13 and over HTTP/1.1.
//   tarnel-demo-backend --orx13-port P --http-port Q --route NAME [--bind ADDR]
//                       [--context PATH] (--help)
// A port of 0 picks a free one; the ports in use are printed on standard output. ADDR (an
// IPv4 address, 127.0.0.1 unless given) is where both ports listen. PATH ("/app") is where
// the application is mounted, as a servlet container serves one under its context path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "orx/qv_orx_common.h"
#include "testing/demo_app.h"
#include "testing/loopback.h"
#include "testing/orx13_wire.h"

using namespace tarnel;

namespace {

constexpr size_t kChunkData = 8184;  // the most a chunk may carry in an 8192-byte packet
constexpr size_t kFlushAt = 64 * 1024;

// Gives each accepted connection a detached thread that owns the descriptor: serve must leave it
// open, and it is closed once serve returns. The loop itself does not return, so its caller gives
// up its thread to it.
template <class Fn>
void accept_loop(int lfd, Fn serve) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Other errors, such as running out of descriptors, can last; the pause keeps the loop
            // from spinning meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, serve] {
            serve(fd);
            close(fd);
        }).detach();
    }
}

// ---- orx13

bool read_body_packet(int fd, std::string *payload, std::string *body, bool *empty) {
    // A failed read and a packet that does not parse both return false, and the callers then drop
    // the connection. An empty packet is a success that reports the end of the body through empty.
    if (peer::read_packet(fd, peer::kRequestMagic, peer::kMaxPayload, payload) !=
        peer::ReadStatus::kOk) {
        return false;
    }
    peer::BodyPacket bp;
    std::string error;
    if (!peer::parse_body_packet(*payload, &bp, &error))
        return false;
    *empty = bp.data.empty();
    body->append(bp.data);
    return true;
}

// Cuts data into chunk packets: 20,000 bytes become 8184, 8184 and 3632. What stays below kFlushAt
// is left in out for the caller to send, and a failed write clears *ok, which ends this loop and
// the caller's.
void append_chunks(std::string *out, int fd, std::string_view data, bool *ok) {
    while (!data.empty() && *ok) {
        std::string_view piece = data.substr(0, kChunkData);
        out->append(peer::frame(peer::kReplyMagic, peer::chunk_payload(piece)));
        data.remove_prefix(piece.size());
        if (out->size() >= kFlushAt) {
            *ok = peer::write_all(fd, *out);
            out->clear();
        }
    }
}

// Serves requests one after another on a connection until a read or write fails or a request
// packet does not parse; returning makes accept_loop close the descriptor. The buffers are
// declared outside the loop to keep their capacity between requests, so body, headers and out are
// cleared in each round.
void serve_orx13(demo::App *app, int fd) {
    std::string payload, out, body;
    demo::AppResponse resp;
    std::vector<std::pair<std::string, std::string>> headers;
    for (;;) {
        if (peer::read_packet(fd, peer::kRequestMagic, peer::kMaxPayload, &payload) !=
            peer::ReadStatus::kOk) {
            return;
        }
        if (payload.size() == 1 && payload[0] == ORX_MSG_PING) {
            if (!peer::write_all(fd, peer::frame(peer::kReplyMagic, peer::pong_payload())))
                return;
            continue;
        }
        if (payload.size() == 1 && payload[0] == ORX_MSG_SHUTDOWN)
            continue;
        peer::ForwardRequest fr;
        std::string error;
        if (!peer::parse_forward_request(payload, &fr, &error)) {
            fprintf(stderr, "demo back-end %s: bad request packet: %s\n", app->route().c_str(),
                    error.c_str());
            return;
        }
        body.clear();
        peer::Text te = fr.header("transfer-encoding");
        bool chunked = te && strcasestr(te->c_str(), "chunked");
        uint64_t length = fr.content_length();
        bool empty = false;
        // With a known length the first body packet is read without asking for it; each later one
        // is asked for, with no more than what is still missing. An empty packet ends the body
        // early, so body can stay shorter than length.
        if (!chunked && length > 0) {
            if (!read_body_packet(fd, &payload, &body, &empty))
                return;
            while (!empty && body.size() < length) {
                uint64_t want = std::min<uint64_t>(ORX_MAX_BODY_PIECE, length - body.size());
                if (!peer::write_all(
                        fd, peer::frame(peer::kReplyMagic,
                                        peer::get_body_payload(static_cast<uint16_t>(want)))) ||
                    !read_body_packet(fd, &payload, &body, &empty)) {
                    return;
                }
            }
        } else if (chunked) {
            // With no length to count down, each piece is asked for, the first included, until an
            // empty packet marks the end.
            while (!empty) {
                if (!peer::write_all(fd, peer::frame(peer::kReplyMagic,
                                                     peer::get_body_payload(ORX_MAX_BODY_PIECE))) ||
                    !read_body_packet(fd, &payload, &body, &empty)) {
                    return;
                }
            }
        }
        headers.clear();
        for (const auto &h : fr.headers) {
            if (h.name)
                headers.emplace_back(*h.name, h.value ? *h.value : "");
        }
        demo::AppRequest req;
        req.method = fr.method;
        // Views into fr: a conditional with a literal would make a temporary string.
        req.uri = fr.request_uri ? std::string_view(*fr.request_uri) : std::string_view("/");
        req.query = fr.query_string ? std::string_view(*fr.query_string) : std::string_view();
        req.headers = &headers;
        req.body = body;
        req.remote_addr = fr.remote_addr ? std::string_view(*fr.remote_addr) : std::string_view();
        app->handle(req, &resp);
        if (resp.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(resp.delay_ms));
        // Added before the HEAD test, so that a HEAD reply still carries the length of the body it
        // leaves out.
        resp.headers.emplace_back("Content-Length",
                                  std::to_string(resp.body.size() + resp.generated));
        out.clear();
        out.append(peer::frame(peer::kReplyMagic,
                               peer::headers_payload(resp.status, resp.reason, resp.headers)));
        bool ok = true;
        if (fr.method != "HEAD") {
            append_chunks(&out, fd, resp.body, &ok);
            for (size_t off = 0; ok && off < resp.generated;) {
                std::string_view piece =
                    demo::pattern_bytes(off, std::min(resp.generated - off, demo::kPatternPiece));
                append_chunks(&out, fd, piece, &ok);
                off += piece.size();
            }
        }
        // Packets go out as headers, chunks, end. Chunks that append_chunks left in out travel
        // with the end packet in one write.
        out.append(peer::frame(peer::kReplyMagic, peer::end_payload(true)));
        if (!ok || !peer::write_all(fd, out))
            return;
    }
}

// ---- HTTP/1.1

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One connection's read side: what has arrived and is not used yet.
struct HttpInput {
    int fd;
    std::string in;
    char buf[65536];
    bool fill() {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    }
};

// serve_http reuses one of these for a whole connection, so read_head must reset each field, or a
// length or chunked flag would carry over to the next request.
struct HttpHead {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t length = 0;
    bool chunked = false, keep_alive = true;
};

// Takes the next request head off the input; false at the end of the connection or on a
// request line that cannot be read.
bool read_head(HttpInput &inp, HttpHead *h) {
    size_t end;
    while ((end = inp.in.find("\r\n\r\n")) == std::string::npos) {
        // Gives up once more than 65,536 bytes are waiting without a blank line, which bounds the
        // memory a head can take.
        if (inp.in.size() > 65536 || !inp.fill())
            return false;
    }
    // head points into inp.in, so nothing may fill or erase that string until the parsing below is
    // finished.
    std::string_view head(inp.in.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The first and the last space bound the target, so one with spaces in it survives; a line
    // with a single space has sp2 equal to sp1 and is refused.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1)
        return false;
    h->method.assign(line.substr(0, sp1));
    h->target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
    h->headers.clear();
    h->length = 0;
    h->chunked = false;
    h->keep_alive = line.substr(sp2 + 1) != "HTTP/1.0";
    // p stands on the line break before a header, hence the p + 2. With no headers, line_end is
    // npos and the loop is skipped.
    for (size_t p = line_end; p != std::string_view::npos && p < head.size();) {
        size_t q = head.find("\r\n", p + 2);
        std::string_view f =
            head.substr(p + 2, (q == std::string_view::npos ? head.size() : q) - p - 2);
        // Moves on before the colon test, because its continue would otherwise meet the same line
        // for ever.
        p = q;
        size_t colon = f.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view n = f.substr(0, colon), v = f.substr(colon + 1);
        while (!v.empty() && v.front() == ' ')
            v.remove_prefix(1);
        h->headers.emplace_back(std::string(n), std::string(v));
        if (iequals(n, "content-length"))
            std::from_chars(v.data(), v.data() + v.size(), h->length);
        if (iequals(n, "transfer-encoding") && strcasestr(std::string(v).c_str(), "chunked"))
            h->chunked = true;
        if (iequals(n, "connection")) {
            if (iequals(v, "close"))
                h->keep_alive = false;
            if (iequals(v, "keep-alive"))
                h->keep_alive = true;
        }
    }
    // Comes last, since head and its parts are views of these bytes; h holds its own copies. What
    // follows the head stays for read_body or the next request.
    inp.in.erase(0, end + 4);
    return true;
}

// Removes exactly the body from the input, so that a request sent right behind it is found at the
// start of inp.in.
bool read_body(HttpInput &inp, const HttpHead &h, std::string *body) {
    body->clear();
    if (!h.chunked) {
        while (inp.in.size() < h.length)
            if (!inp.fill())
                return false;
        body->assign(inp.in, 0, h.length);
        inp.in.erase(0, h.length);
        return true;
    }
    for (;;) {
        size_t le;
        while ((le = inp.in.find("\r\n")) == std::string::npos)
            if (!inp.fill())
                return false;
        size_t n = 0;
        std::from_chars(inp.in.data(), inp.in.data() + le, n, 16);
        // Waits for the size line, its line break, the data and the break after it: for "1a" that
        // is 2 + 2 + 26 + 2 = 32 bytes. The closing "0" chunk passes through the same sum, 1 + 2 +
        // 0 + 2 = 5, and is removed before the return.
        while (inp.in.size() < le + 2 + n + 2)
            if (!inp.fill())
                return false;
        body->append(inp.in, le + 2, n);
        inp.in.erase(0, le + 2 + n + 2);
        if (n == 0)
            return true;
    }
}

// Writes Content-Length itself, as App does not supply it. The head and a short body leave in one
// write; a HEAD reply stops after the head but keeps the length.
bool write_reply(int fd, const HttpHead &h, const demo::AppResponse &resp, std::string *out) {
    out->clear();
    out->append("HTTP/1.1 ").append(std::to_string(resp.status)).append(" ").append(resp.reason);
    out->append("\r\nContent-Length: ").append(std::to_string(resp.body.size() + resp.generated));
    for (const auto &[n, v] : resp.headers)
        out->append("\r\n").append(n).append(": ").append(v);
    if (!h.keep_alive)
        out->append("\r\nConnection: close");
    out->append("\r\n\r\n");
    if (h.method != "HEAD") {
        out->append(resp.body);
        for (size_t off = 0; off < resp.generated;) {
            // pattern_bytes cuts the view to 1 MiB: 3,000,000 bytes come as 1,048,576 twice and
            // then 902,848. The offset therefore moves by the size returned, not by the size asked
            // for.
            std::string_view piece = demo::pattern_bytes(off, resp.generated - off);
            out->append(piece);
            off += piece.size();
            if (out->size() >= kFlushAt) {
                if (!peer::write_all(fd, *out))
                    return false;
                out->clear();
            }
        }
    }
    return peer::write_all(fd, *out);
}

void serve_http(demo::App *app, int fd) {
    auto inp = std::make_unique<HttpInput>();
    inp->fd = fd;
    HttpHead h;
    std::string out, body;
    demo::AppResponse resp;
    while (read_head(*inp, &h) && read_body(*inp, h, &body)) {
        // The uri, query and body given to the application are views into h and body, which stay
        // unchanged until the next read_head.
        std::string_view t(h.target);
        size_t qm = t.find('?');
        demo::AppRequest req;
        req.method = h.method;
        req.uri = t.substr(0, qm);
        req.query = qm == std::string_view::npos ? std::string_view() : t.substr(qm + 1);
        req.headers = &h.headers;
        req.body = body;
        req.remote_addr = "127.0.0.1";
        app->handle(req, &resp);
        if (resp.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(resp.delay_ms));
        if (!write_reply(fd, h, resp, &out) || !h.keep_alive)
            return;
    }
}

constexpr const char *kUsage =
    "usage: tarnel-demo-backend --orx13-port P [--http-port Q] [--route NAME] [--bind ADDR]\n"
    "                           [--context PATH]\n";

void help() {
    printf(
        "%s"
        "The demo application (/, /echo, /digest, /session, /bytes?n=, /slow?ms=,\n"
        "/status?code=)\n"
        "served over orx13 and, with --http-port, over HTTP/1.1.\n"
        "\n"
        "  --orx13-port P   the orx13 port, 0-65535, 0 for a free one (required)\n"
        "  --http-port Q    the HTTP port, 0-65535, 0 for a free one (default: none)\n"
        "  --route NAME     the back-end's name, in pages and session ids (default: node1)\n"
        "  --bind ADDR      the IPv4 address both ports listen on (default: 127.0.0.1)\n"
        "  --context PATH   serve the application under PATH, e.g. /app (default: at /)\n"
        "  -h, --help       this text;  -V, --version  the version\n"
        "\n"
        "The ports in use are printed as \"orx13 listening on ADDR:P\" and \"http listening\n"
        "on ADDR:Q\". Exit status: 1 a port cannot be opened, 2 command-line error.\n",
        kUsage);
}

[[noreturn]] void usage_error(const std::string &what) {
    fprintf(stderr, "tarnel-demo-backend: %s\n%s(tarnel-demo-backend --help for more)\n",
            what.c_str(), kUsage);
    exit(2);
}

int port_arg(const char *opt, const char *v) {
    int p = -1;
    auto r = std::from_chars(v, v + strlen(v), p);
    // The end pointer check refuses trailing text such as "80x", and the range check refuses "-1",
    // the value main uses for a port that was not given.
    if (r.ec != std::errc() || r.ptr != v + strlen(v) || p < 0 || p > 65535)
        usage_error(std::string(opt) + " needs a port from 0 to 65535, not \"" + v + "\"");
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    int orx_port = -1, http_port = -1;
    std::string route = "node1";
    std::string bind_to = "127.0.0.1";
    std::string context;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help();
            return 0;
        }
        if (a == "-V" || a == "--version") {
            printf("tarnel-demo-backend (tarnel %s)\n", TARNEL_VERSION);
            return 0;
        }
        if (a != "--orx13-port" && a != "--http-port" && a != "--route" && a != "--bind" &&
            a != "--context")
            usage_error("unknown option \"" + a + "\"");
        if (i + 1 >= argc)
            usage_error(a + " needs a value");
        const char *v = argv[++i];
        if (a == "--orx13-port") {
            orx_port = port_arg("--orx13-port", v);
        } else if (a == "--http-port") {
            http_port = port_arg("--http-port", v);
        } else if (a == "--route") {
            route = v;
        } else if (a == "--bind") {
            bind_to = v;
        } else {
            context = v;
        }
    }
    if (orx_port < 0)
        usage_error("--orx13-port is required");
    // App::handle compares the context as a prefix and expects '/' right after it. With "/app/" a
    // request for "/app/echo" would find 'e' there and get a 404.
    if (!context.empty() && (context[0] != '/' || context.back() == '/'))
        usage_error("--context needs a path that starts with / and does not end with one");
    in_addr addr{};
    if (inet_pton(AF_INET, bind_to.c_str(), &addr) != 1) {
        fprintf(stderr, "tarnel-demo-backend %s: --bind needs an IPv4 address, not '%s'\n",
                route.c_str(), bind_to.c_str());
        return 2;
    }
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with an error
    // instead of ending the whole process.
    signal(SIGPIPE, SIG_IGN);
    // Static, so that the lambdas below can use it without a capture and it stays valid for the
    // detached threads. They share it without a lock because handle only reads its members.
    static demo::App app(route, context);
    int orx_bound = 0, http_bound = 0;
    int orx_fd = tarnel::peer::listen_tcp(addr.s_addr, orx_port, 1024, &orx_bound);
    if (orx_fd < 0) {
        fprintf(stderr, "tarnel-demo-backend %s: cannot listen on orx13 port %d: %s\n",
                route.c_str(), orx_port, strerror(errno));
        return 1;
    }
    int http_fd = -1;
    if (http_port >= 0) {
        http_fd = tarnel::peer::listen_tcp(addr.s_addr, http_port, 1024, &http_bound);
        if (http_fd < 0) {
            fprintf(stderr, "tarnel-demo-backend %s: cannot listen on http port %d: %s\n",
                    route.c_str(), http_port, strerror(errno));
            return 1;
        }
    }
    // Printed once the requested ports are open, so a reader of these lines can connect at once.
    // With port 0 they are the way to learn which port was chosen.
    printf("orx13 listening on %s:%d\n", bind_to.c_str(), orx_bound);
    if (http_fd >= 0)
        printf("http listening on %s:%d\n", bind_to.c_str(), http_bound);
    // main does not return from its accept loop, and output to a pipe is buffered in blocks, so
    // without the flush a waiting parent process might not see the lines.
    fflush(stdout);
    if (http_fd >= 0) {
        // accept_loop does not return, so HTTP needs its own thread while orx13 keeps the main
        // one.
        std::thread([http_fd] {
            accept_loop(http_fd, [](int fd) { serve_http(&app, fd); });
        }).detach();
    }
    accept_loop(orx_fd, [](int fd) { serve_orx13(&app, fd); });
}
