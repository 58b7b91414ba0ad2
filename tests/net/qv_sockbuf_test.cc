#include "net/qv_sockbuf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected TCP pair on 127.0.0.1: `near` is the buffer's side, `far` plays the peer.
class TcpPair {
  public:
    TcpPair() {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(ls, 1), 0);
        EXPECT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
        near = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(near, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        far = accept(ls, nullptr, nullptr);
        EXPECT_GT(far, 0);
        close(ls);
    }
    ~TcpPair() {
        if (near >= 0)
            close(near);
        close_far();
    }
    void send_far(const std::string &s) {
        ASSERT_EQ(send(far, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    void close_far() {
        if (far >= 0)
            close(far);
        far = -1;
    }
    // Everything the peer has received so far, without waiting.
    std::string drain_far() {
        std::string got;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(far, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Exactly n bytes, waiting for them.
    std::string read_far(size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            ssize_t r = recv(far, buf, std::min(sizeof(buf), n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    int near = -1;
    int far = -1;
};

// Collects lines until qv_sb_gets fails; the bound guards against a buffer that loops.
std::vector<std::string> all_lines(qv_sockbuf_t *sb) {
    std::vector<std::string> lines;
    char *line = nullptr;
    while (lines.size() < 100 && qv_sb_gets(sb, &line))
        lines.emplace_back(line);
    return lines;
}

TEST(QvSockbuf, LinesFromAClosedStream) {
    struct Case {
        std::string stream;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb\r\nc", {"a", "b", "c"}},  // CR LF loses both, the unended last line is kept
        {"\r\n\n", {"", ""}},
        {"x\r\r\ny\r", {"x\r", "y\r"}},  // only the CR right before the LF goes
        {"Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n",
         {"Status: 200 OK", "Content-Type: text/plain", ""}},
        {"", {}},                      // closed with nothing sent: no line at all
        {"Status: 2", {"Status: 2"}},  // closed in the middle of the headers
    };
    for (const auto &c : cases) {
        TcpPair p;
        p.send_far(c.stream);
        p.close_far();
        qv_sockbuf_t sb;
        ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
        EXPECT_EQ(all_lines(&sb), c.lines) << "stream: " << c.stream;
    }
}

TEST(QvSockbuf, LinesStraddlingTheBufferEndAreReassembled) {
    TcpPair p;
    std::vector<std::string> want;
    std::string stream;
    // 8190 characters and CR LF fill the buffer exactly.
    for (size_t len : {3000u, 6000u, 8190u, 1u, 0u, 5000u, 7000u}) {
        std::string line(len, static_cast<char>('a' + want.size()));
        want.push_back(line);
        stream += line + "\r\n";
    }
    // The peer writes from its own thread, so the stream arrives in many receives.
    std::thread writer([&] {
        for (size_t i = 0; i < stream.size(); i += 1500) {
            std::string piece = stream.substr(i, 1500);
            send(p.far, piece.data(), piece.size(), 0);
        }
        p.close_far();
    });
    qv_sockbuf_t sb;
    ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
    auto got = all_lines(&sb);
    writer.join();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_TRUE(got[i] == want[i]) << "line " << i << " has " << got[i].size() << " bytes";
    }
}

TEST(QvSockbuf, LineLongerThanTheBufferFailsWithoutWaiting) {
    // 8191 characters and the LF fill the buffer exactly; one more cannot be held.
    for (size_t len : {8191u, 8192u, 9000u, 20000u}) {
        TcpPair p;
        // The peer stays connected: a buffer that kept receiving would block here.
        p.send_far(std::string(len, 'h') + "\nnext\n");
        qv_sockbuf_t sb;
        ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
        char *line = nullptr;
        if (len < QV_SOCKBUF_SIZE) {
            ASSERT_EQ(qv_sb_gets(&sb, &line), 1);
            EXPECT_EQ(strlen(line), len);
            ASSERT_EQ(qv_sb_gets(&sb, &line), 1);
            EXPECT_STREQ(line, "next");
        } else {
            EXPECT_EQ(qv_sb_gets(&sb, &line), 0) << "length " << len;
        }
        EXPECT_LE(sb.tail, sizeof(sb.data));
    }
}

TEST(QvSockbuf, BodyAfterHeadersAndEndOfStream) {
    TcpPair p;
    std::string body(20000, 'b');
    body[0] = '\n';  // a LF in the body is just a byte to qv_sb_read
    p.send_far("Status: 200 OK\n\n" + body);
    p.close_far();
    qv_sockbuf_t sb;
    ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
    char *line = nullptr;
    ASSERT_EQ(qv_sb_gets(&sb, &line), 1);
    EXPECT_STREQ(line, "Status: 200 OK");
    ASSERT_EQ(qv_sb_gets(&sb, &line), 1);
    EXPECT_STREQ(line, "");
    std::string got;
    for (int guard = 0; guard < 1000; guard++) {
        char *chunk = nullptr;
        unsigned n = 99;
        ASSERT_EQ(qv_sb_read(&sb, &chunk, 3000, &n), 1);
        ASSERT_LE(n, 3000u);
        if (n == 0)
            break;
        got.append(chunk, n);
    }
    EXPECT_EQ(got, body);
}

TEST(QvSockbuf, WritesCollectUntilFlushAndStayInOrder) {
    TcpPair p;
    qv_sockbuf_t sb;
    ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
    ASSERT_EQ(qv_sb_write(&sb, "\x01\x00\x03GET", 6), 1);
    ASSERT_EQ(qv_sb_write(&sb, "\xff\xff", 2), 1);
    EXPECT_EQ(p.drain_far(), "");  // nothing leaves before the flush
    ASSERT_EQ(qv_sb_flush(&sb), 1);
    EXPECT_EQ(p.read_far(8), std::string("\x01\x00\x03GET\xff\xff", 8));
    ASSERT_EQ(qv_sb_flush(&sb), 1);  // nothing to send is a success

    // A write that does not fit flushes first; one larger than the buffer goes directly.
    std::string small(5000, 's'), exact(8192, 'e'), large(9000, 'l');
    ASSERT_EQ(qv_sb_write(&sb, small.data(), small.size()), 1);
    ASSERT_EQ(qv_sb_write(&sb, exact.data(), exact.size()), 1);
    ASSERT_EQ(qv_sb_write(&sb, large.data(), large.size()), 1);
    ASSERT_EQ(qv_sb_write(&sb, "!", 1), 1);
    ASSERT_EQ(qv_sb_flush(&sb), 1);
    std::string want = small + exact + large + "!";
    EXPECT_EQ(p.read_far(want.size()), want);
}

TEST(QvSockbuf, RequestThenReplyOnOneBuffer) {
    TcpPair p;
    qv_sockbuf_t sb;
    ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
    std::string request(3000, 'r');
    ASSERT_EQ(qv_sb_write(&sb, request.data(), request.size()), 1);
    ASSERT_EQ(qv_sb_flush(&sb), 1);
    EXPECT_EQ(p.read_far(request.size()), request);
    // The bytes written must not be read back as part of the reply.
    p.send_far("Status: 404 Not Found\r\n\r\nbody");
    p.close_far();
    EXPECT_EQ(all_lines(&sb), (std::vector<std::string>{"Status: 404 Not Found", "", "body"}));
}

TEST(QvSockbuf, BadArgumentsAndAGonePeerFail) {
    qv_sockbuf_t sb;
    EXPECT_EQ(qv_sb_open(&sb, -1), 0);
    EXPECT_EQ(qv_sb_open(nullptr, 3), 0);
    TcpPair p;
    ASSERT_EQ(qv_sb_open(&sb, p.near), 1);
    EXPECT_EQ(qv_sb_write(&sb, nullptr, 3), 0);
    EXPECT_EQ(qv_sb_write(&sb, "x", 0), 0);
    EXPECT_EQ(qv_sb_write(nullptr, "x", 1), 0);

    // Writing to a peer that has closed fails; it must not kill the process by SIGPIPE.
    p.close_far();
    std::string big(100000, 'z');
    int rc = 1;
    for (int i = 0; i < 50 && rc == 1; i++) {
        rc = qv_sb_write(&sb, big.data(), big.size());
    }
    EXPECT_EQ(rc, 0);
}

}  // namespace
