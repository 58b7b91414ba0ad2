// Socket layer against real peers on 127.0.0.1: options, connect time-outs, exact
// transfers, input waits, reuse checks and the draining close.
#include "net/qv_connect.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_clock.h"
#include "core/qv_log.h"
#include "core/qv_result.h"
#include "testing/refused_port.h"
#include "tests/support/file_log.h"

namespace {

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included:
// with only 0, 1 and 2 open it returns 6. That surplus is the same on each call, so callers
// compare a count taken before with one taken after and never use the number alone.
int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        return -1;
    }
    while (readdir(d)) {
        n++;
    }
    closedir(d);
    return n;
}

// Asks about the number, not the socket: if another open has reused the number since the close,
// this answers true.
bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Binds to port 0, so the kernel picks a free port and tests running side by side do not collide.
// The caller owns the returned descriptor.
int listen_loopback(int backlog, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GT(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    EXPECT_EQ(0, listen(fd, backlog));
    socklen_t len = sizeof(a);
    // Overwrites the address with the bound one; until here its port is still the 0 passed to
    // bind.
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len));
    *port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    EXPECT_EQ(QV_TRUE, qv_resolve("127.0.0.1", port, &a, nullptr));
    return a;
}

// A back-end on an ephemeral loopback port that accepts one connection and runs a script
// on it (a script that closes the connection itself sets it to -1); stopped (and joined)
// by the destructor.
class loopback_peer {
  public:
    explicit loopback_peer(std::function<void(int &)> script) {
        // Listening starts before the thread does, so a client can connect at once: the connection
        // waits in the backlog until accept takes it, and port_ is already set.
        lfd_ = listen_loopback(8, &port_);
        // The script is copied into the thread, but what it captured by reference is not. Gates
        // and flags must therefore be declared before the peer, so that they are destroyed only
        // after the join.
        thread_ = std::thread([this, script] {
            int c = accept(lfd_, nullptr, nullptr);
            if (c >= 0) {
                script(c);
                if (c >= 0) {
                    close(c);
                }
            }
        });
    }
    ~loopback_peer() {
        shutdown(lfd_, SHUT_RDWR);  // wakes an accept still waiting
        // Waits for the script to return, so a test must open each gate its script waits on before
        // the peer goes out of scope.
        thread_.join();
        // Closed only after the join, so the accepting thread cannot call accept on a number that
        // has been reused.
        close(lfd_);
    }
    sockaddr_in address() const { return loopback(port_); }
    int port() const { return port_; }

  private:
    int lfd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Closes with a reset instead of the orderly end of stream.
void reset_connection(int &s) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger li{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
    close(s);
    // Tells loopback_peer that the socket is gone; a second close could hit a descriptor that has
    // since been given the same number.
    s = -1;
}

// Blocks the peer's script until the test lets it go on.
struct gate {
    // Opens once and is not closed again. What one thread wrote before setting it is visible to
    // the other after wait returns.
    std::atomic<bool> open{false};
    void wait() {
        while (!open.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

using tarnel::testlog::captured_log;

TEST(Connect, ResolveTakesDottedTextAsIsAndNamesThroughTheResolver) {
    struct {
        const char *host;
        int result;
        // Expected even on failure: the address is then zero, but family and port are still filled
        // in.
        const char *text;
    } cases[] = {
        {"127.0.0.1", QV_TRUE, "127.0.0.1:8009"},
        {"10.1.2.3", QV_TRUE, "10.1.2.3:8009"},
        {"localhost", QV_TRUE, "127.0.0.1:8009"},
        // Digits and dots that are no address must not pass as 255.255.255.255.
        {"1.2.3.4.5", QV_FALSE, "0.0.0.0:8009"},
        {"300.1.1.1", QV_FALSE, "0.0.0.0:8009"},
        {"", QV_FALSE, "0.0.0.0:8009"},
    };
    for (const auto &c : cases) {
        sockaddr_in a;
        // Fills the struct with junk so that a field left unwritten shows up; an untouched address
        // would print as 90.90.90.90.
        memset(&a, 0x5A, sizeof(a));
        EXPECT_EQ(c.result, qv_resolve(c.host, 8009, &a, nullptr)) << c.host;
        EXPECT_EQ(AF_INET, a.sin_family) << c.host;
        char buf[QV_DUMP_INFO_LEN];
        EXPECT_STREQ(c.text, qv_dump_hinfo(&a, buf)) << c.host;
    }
    EXPECT_EQ(QV_FALSE, qv_resolve(nullptr, 1, nullptr, nullptr));
}

TEST(Connect, OpenSocketSetsTheOptionsAndLeavesItBlocking) {
    struct {
        int keepalive;
        int connect_timeout;
        int sock_buf;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 500, 16384}, {1, 500, 65536}};
    for (const auto &c : cases) {
        gate done;
        // Keeps the accepted end open while the options are read.
        loopback_peer peer([&](int &) { done.wait(); });
        sockaddr_in a = peer.address();
        qv_socket_t sd =
            qv_open_socket(&a, c.keepalive, 10, c.connect_timeout, c.sock_buf, nullptr);
        ASSERT_GT(sd, 0);
        int v = 0;
        socklen_t len = sizeof(v);
        EXPECT_EQ(0, getsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &v, &len));
        EXPECT_NE(0, v);
        EXPECT_EQ(0, getsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &v, &len));
        EXPECT_EQ(c.keepalive, v != 0);
        if (c.sock_buf > 0) {
            EXPECT_EQ(0, getsockopt(sd, SOL_SOCKET, SO_SNDBUF, &v, &len));
            EXPECT_GE(v, c.sock_buf);  // the kernel doubles what it is given
            EXPECT_EQ(0, getsockopt(sd, SOL_SOCKET, SO_RCVBUF, &v, &len));
            EXPECT_GE(v, c.sock_buf);
        }
        linger li{};
        // getsockopt takes the buffer size in and writes the used size back, so len still holds
        // the size of an int and must be raised for the larger linger struct.
        len = sizeof(li);
        EXPECT_EQ(0, getsockopt(sd, SOL_SOCKET, SO_LINGER, &li, &len));
        EXPECT_EQ(0, li.l_onoff);
        EXPECT_TRUE(fcntl(sd, F_GETFD) & FD_CLOEXEC);
        // Must hold in the rows with a connect time-out too: the socket is handed over in blocking
        // mode whichever way it was connected.
        EXPECT_FALSE(fcntl(sd, F_GETFL) & O_NONBLOCK);

        char buf[QV_DUMP_INFO_LEN];
        std::string info = qv_dump_sinfo(sd, buf);
        std::string peer_end = "-> 127.0.0.1:" + std::to_string(peer.port());
        EXPECT_EQ(0u, info.find("127.0.0.1:")) << info;
        EXPECT_EQ(info.size() - peer_end.size(), info.find(peer_end)) << info;
        done.open = true;
        EXPECT_EQ(0, qv_close_socket(sd, nullptr));
    }
}

TEST(Connect, RefusedConnectLeavesNoSocketOpen) {
    tarnel::peer::RefusedPort refused;
    ASSERT_GT(refused.port(), 0);
    int port = refused.port();
    sockaddr_in a = loopback(port);
    // The error number, the log line and the descriptor count must be the same without a connect
    // time-out and with one.
    for (int timeout : {0, 300}) {
        captured_log log(QV_LOG_INFO_LEVEL);
        // Taken after the log is set up, so a descriptor held by the log would be in both counts.
        int before = open_fd_count();
        errno = 0;
        EXPECT_EQ(-1, qv_open_socket(&a, 0, 0, timeout, 0, log.l));
        // Read before open_fd_count runs, whose directory calls may change errno.
        EXPECT_EQ(ECONNREFUSED, errno) << timeout;
        EXPECT_EQ(before, open_fd_count());
        std::string want = "connect to 127.0.0.1:" + std::to_string(port) +
                           " failed (errno=" + std::to_string(ECONNREFUSED) + ")";
        EXPECT_NE(std::string::npos, log.text().find(want)) << log.text();
    }
}

// A listener that never accepts and whose accept queue is full drops further SYNs, so a
// connect to it can only end by the time-out.
TEST(Connect, ConnectTimesOutAgainstAFullAcceptQueue) {
    int port = 0;
    int lfd = listen_loopback(0, &port);
    sockaddr_in a = loopback(port);
    std::vector<int> fillers;
    bool stalled = false;
    // How many connections fit for a given backlog is up to the kernel, so fillers are added until
    // one stalls.
    for (int i = 0; i < 16 && !stalled; i++) {
        // Non-blocking, so connect returns at once and the poll below decides whether the
        // handshake finished.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GT(fd, 0);
        fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        pollfd p{fd, POLLOUT, 0};
        // A completed connection is writable and poll returns 1, so another filler follows; 0
        // means 200 ms went by without an answer and the queue is full.
        stalled = poll(&p, 1, 200) == 0;
    }
    ASSERT_TRUE(stalled) << "the accept queue never filled";

    int before = open_fd_count();
    errno = 0;
    EXPECT_EQ(-1, qv_open_socket(&a, 0, 0, 100, 0, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(before, open_fd_count());
    // The fillers stay open until now because they are what keeps the queue full during the timed
    // connect.
    for (int fd : fillers) {
        close(fd);
    }
    close(lfd);
}

TEST(Connect, InvalidHandlesAreRefusedAndNothingIsClosed) {
    // Descriptor 0 is valid to the system but counts as no socket here. Equal flags before and
    // after show that the refused calls did not close standard input.
    int stdin_flags = fcntl(0, F_GETFD);
    for (qv_socket_t sd : {0, -1}) {
        EXPECT_EQ(-1, qv_close_socket(sd, nullptr));
        EXPECT_EQ(-1, qv_shutdown_socket(sd, nullptr));
        EXPECT_EQ(QV_FALSE, qv_is_input_event(sd, 0, nullptr));
        EXPECT_EQ(QV_FALSE, qv_is_socket_connected(sd, nullptr));
        unsigned char b[1] = {0};
        EXPECT_LT(qv_tcp_socket_sendfull(sd, b, 1, nullptr), 0);
        EXPECT_LT(qv_tcp_socket_recvfull(sd, b, 1, nullptr), 0);
    }
    EXPECT_EQ(stdin_flags, fcntl(0, F_GETFD));
    char buf[QV_DUMP_INFO_LEN];
    EXPECT_STREQ(("error=" + std::to_string(EBADF)).c_str(), qv_dump_sinfo(-1, buf));
}

TEST(Connect, FullTransfersMoveEveryByte) {
    std::vector<unsigned char> sent(1 << 20);
    for (size_t i = 0; i < sent.size(); i++) {
        // The low byte of i * 7 repeats every 256 bytes, and i >> 11 shifts it by one every 2048:
        // byte 256 is 0 like byte 0, but byte 2048 is 1. A block that is lost or moved by a
        // multiple of 256 therefore still shows.
        sent[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    }
    // The peer echoes everything, in pieces of its own size.
    loopback_peer peer([](int &c) {
        unsigned char b[3000];
        ssize_t n;
        while ((n = recv(c, b, sizeof(b), 0)) > 0) {
            if (send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
    });
    sockaddr_in a = peer.address();
    qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
    ASSERT_GT(sd, 0);
    std::vector<unsigned char> got(sent.size());
    int received = 0;
    // Reads while the main thread sends. With one thread doing both in turn, the echo could fill
    // the buffers in both directions and leave each end blocked in send.
    std::thread reader([&] {
        received = qv_tcp_socket_recvfull(sd, got.data(), static_cast<int>(got.size()), nullptr);
    });
    EXPECT_EQ(static_cast<int>(sent.size()),
              qv_tcp_socket_sendfull(sd, sent.data(), static_cast<int>(sent.size()), nullptr));
    // Must come before received and got are read, since the reader thread writes both.
    reader.join();
    EXPECT_EQ(static_cast<int>(got.size()), received);
    EXPECT_EQ(sent, got);
    EXPECT_EQ(0, qv_close_socket(sd, nullptr));
}

TEST(Connect, ReceiveOfAPacketCutShortReportsClosedAndCloses) {
    loopback_peer peer([](int &c) { send(c, "abc", 3, MSG_NOSIGNAL); });
    sockaddr_in a = peer.address();
    qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
    ASSERT_GT(sd, 0);
    unsigned char b[10];
    // Three of ten bytes arrive before the end of stream. The result is the closed code, not 3,
    // though the bytes are already in the buffer; the socket is closed by the call, so the test
    // does not close it.
    EXPECT_EQ(QV_SOCKET_CLOSED, qv_tcp_socket_recvfull(sd, b, 10, nullptr));
    EXPECT_EQ(0, memcmp(b, "abc", 3));
    EXPECT_FALSE(fd_is_open(sd));
}

// A peer that reset the connection: the send fails with the negated error number, no
// SIGPIPE ends the process, and the socket is gone.
TEST(Connect, SendToAResetPeerReturnsTheNegatedErrorAndCloses) {
    gate connected, reset;
    loopback_peer peer([&](int &c) {
        // A reset that overtakes the connect's own wake-up fails the connect instead.
        connected.wait();
        reset_connection(c);
        reset.open = true;
    });
    sockaddr_in a = peer.address();
    qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
    connected.open = true;
    ASSERT_GT(sd, 0);
    reset.wait();
    std::vector<unsigned char> data(1 << 16, 'x');
    int rc = 0;
    // A send may still succeed before the reset is noticed, so it is retried with short pauses.
    // The loop must stop at the first negative result, because the socket is closed by then.
    for (int i = 0; i < 100 && rc >= 0; i++) {
        rc = qv_tcp_socket_sendfull(sd, data.data(), static_cast<int>(data.size()), nullptr);
        if (rc > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(rc == -EPIPE || rc == -ECONNRESET) << rc;
    EXPECT_FALSE(fd_is_open(sd));
}

TEST(Connect, InputEventTellsDataEndOfStreamTimeoutAndReset) {
    enum { data, close_peer, reset_peer, silent };
    struct {
        const char *name;
        int peer_does;
        int result;
        // -1 marks the row where errno carries poll event bits instead of an error number.
        int err;
    } cases[] = {
        {"data", data, QV_TRUE, 0},
        {"end of stream", close_peer, QV_TRUE, 0},
        {"reset", reset_peer, QV_FALSE, -1},
        {"time-out", silent, QV_FALSE, ETIMEDOUT},
    };
    for (const auto &c : cases) {
        gate connected, acted, finish;
        loopback_peer peer([&](int &s) {
            connected.wait();
            if (c.peer_does == data) {
                send(s, "x", 1, MSG_NOSIGNAL);
            } else if (c.peer_does == close_peer) {
                // Ends only the sending direction. The end of stream counts as input, since a read
                // would return at once.
                shutdown(s, SHUT_WR);
            } else if (c.peer_does == reset_peer) {
                reset_connection(s);
            }
            acted.open = true;
            // Keeps the peer's socket from closing early, which would add an end of stream to the
            // data and time-out cases.
            finish.wait();
        });
        sockaddr_in a = peer.address();
        qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
        connected.open = true;
        ASSERT_GT(sd, 0);
        acted.wait();
        // The silent case has to wait its time out, so it is short; elsewhere 2000 is only a
        // ceiling for a slow machine.
        int timeout = c.peer_does == silent ? 20 : 2000;
        EXPECT_EQ(c.result, qv_is_input_event(sd, timeout, nullptr)) << c.name;
        if (c.err >= 0) {
            EXPECT_EQ(c.err, errno) << c.name;
        } else {
            EXPECT_NE(0, errno & (POLLERR | POLLHUP)) << c.name;
        }
        finish.open = true;
        // Unlike a failed transfer, a failed wait leaves the socket open, so the caller closes it
        // in all four cases.
        EXPECT_EQ(0, qv_close_socket(sd, nullptr));
    }
}

TEST(Connect, ReuseCheckKeepsLiveConnectionsAndClosesDeadOnes) {
    enum { idle, waiting_data, peer_closed };
    struct {
        const char *name;
        int state;
        int result;
    } cases[] = {
        {"idle", idle, QV_TRUE},
        // Bytes on an idle connection are a stale reply: it must not serve the next client.
        {"data waiting", waiting_data, QV_FALSE},
        {"peer closed", peer_closed, QV_FALSE},
    };
    for (const auto &c : cases) {
        gate acted, finish;
        loopback_peer peer([&](int &s) {
            if (c.state == waiting_data) {
                send(s, "z", 1, MSG_NOSIGNAL);
            } else if (c.state == peer_closed) {
                shutdown(s, SHUT_RDWR);
            }
            acted.open = true;
            finish.wait();
        });
        sockaddr_in a = peer.address();
        qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
        ASSERT_GT(sd, 0);
        acted.wait();
        // The gate only tells that the peer has acted, not that the result has reached this end.
        // An idle connection has nothing to wait for.
        if (c.state != idle) {
            ASSERT_EQ(QV_TRUE, qv_is_input_event(sd, 2000, nullptr));  // it has arrived
        }
        EXPECT_EQ(c.result, qv_is_socket_connected(sd, nullptr)) << c.name;
        EXPECT_EQ(c.result == QV_TRUE, fd_is_open(sd)) << c.name;
        finish.open = true;
        // A false result means the check has already closed the socket.
        if (c.result == QV_TRUE) {
            EXPECT_EQ(0, qv_close_socket(sd, nullptr));
        }
    }
}

TEST(Connect, GracefulCloseDrainsWhatThePeerStillSends) {
    struct {
        const char *name;
        int peer_sends;
    } cases[] = {{"peer already closed", 0}, {"unread reply", 5000}};
    for (const auto &c : cases) {
        // -2 stands for "recv has not returned yet", as recv itself gives -1, 0 or a byte count.
        std::atomic<ssize_t> peer_saw{-2};
        gate sent;
        loopback_peer peer([&](int &s) {
            std::vector<char> b(static_cast<size_t>(c.peer_sends), 'r');
            if (!b.empty()) {
                send(s, b.data(), b.size(), MSG_NOSIGNAL);
            }
            shutdown(s, SHUT_WR);
            sent.open = true;
            char x;
            peer_saw = recv(s, &x, 1, 0);  // 0: a clean end of stream, not a reset
        });
        sockaddr_in a = peer.address();
        captured_log log(QV_LOG_DEBUG_LEVEL);
        qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
        ASSERT_GT(sd, 0);
        sent.wait();
        // Closing a socket with unread bytes would send a reset, and the peer's recv would fail
        // with -1. Reading the 5000 bytes first is what lets it see 0.
        EXPECT_EQ(0, qv_shutdown_socket(sd, log.l)) << c.name;
        EXPECT_FALSE(fd_is_open(sd));
        std::string text = log.text();
        std::string prefix = "socket " + std::to_string(sd) + " [";
        EXPECT_NE(std::string::npos, text.find("About to shutdown " + prefix)) << text;
        EXPECT_NE(std::string::npos, text.find("shutting down the read side of " + prefix)) << text;
        std::string summary = "and read " + std::to_string(c.peer_sends) + " lingering bytes in ";
        EXPECT_NE(std::string::npos, text.find(summary)) << text;
        EXPECT_NE(std::string::npos, text.find("Shutdown " + prefix)) << text;
        while (peer_saw == -2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(0, peer_saw) << c.name;
    }
}

// Each reading of the clock moves it on by ten seconds.
std::atomic<time_t> fake_now{1000};
time_t fake_clock() {
    // Returns the value before the addition: 1000, then 1010. Nothing puts it back, so another
    // test using this clock could not count on starting at 1000.
    return fake_now.fetch_add(10);
}

TEST(Connect, GracefulCloseOfAPeerThatNeverStopsEndsAtTheTimeBound) {
    std::atomic<bool> stop{false};
    loopback_peer peer([&](int &s) {
        std::vector<char> b(1 << 16, 'f');
        // A send blocked on full buffers fails once the other end is closed, which lets the thread
        // be joined; stop covers the moment between two sends.
        while (!stop && send(s, b.data(), b.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    sockaddr_in a = peer.address();
    qv_socket_t sd = qv_open_socket(&a, 0, 0, 0, 0, nullptr);
    ASSERT_GT(sd, 0);
    ASSERT_EQ(QV_TRUE, qv_is_input_event(sd, 2000, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the buffers fill
    captured_log log(QV_LOG_DEBUG_LEVEL);
    // Installed only now, so that the calls above cannot use up readings and shift the sums below.
    qv_set_clock(fake_clock);
    EXPECT_EQ(0, qv_shutdown_socket(sd, log.l));
    qv_set_clock(nullptr);
    stop = true;
    // Start at 1000; passes end at 1010, 1020 and 1030, the last reaching the bound.
    std::string text = log.text();
    // The three passes read 512 bytes each, giving 1536. The 40 comes from one more reading for
    // the message, 1040 less 1000.
    EXPECT_NE(std::string::npos, text.find("and read 1536 lingering bytes in 40 sec.")) << text;
    // That line belongs to a drain that met the end of stream, as in the test above; its absence
    // shows that the time bound ended this one.
    EXPECT_EQ(std::string::npos, text.find("shutting down the read side")) << text;
}

TEST(Connect, TracingAndDebugLinesKeepErrno) {
    captured_log log(QV_LOG_TRACE_LEVEL);
    tarnel::peer::RefusedPort refused;
    ASSERT_GT(refused.port(), 0);
    sockaddr_in a = loopback(refused.port());
    errno = 0;
    // The option lines are expected although the connect is refused, so the options have to be set
    // before connecting. The 5 and 8192 reappear in the logged text.
    EXPECT_EQ(-1, qv_open_socket(&a, 1, 5, 0, 8192, log.l));
    // Trace lines such as "exit" are written after the connect has failed, and must not replace
    // its error number. It is checked before log.text() can change it.
    EXPECT_EQ(ECONNREFUSED, errno);
    std::string text = log.text();
    for (const char *line :
         {"enter", "exit", "socket TCP_NODELAY set to On", "socket SO_KEEPALIVE set to On",
          "socket SO_SNDBUF and SO_RCVBUF set to 8192", "timeout 5 set for socket="}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
    EXPECT_NE(std::string::npos, text.find("trying to connect socket ")) << text;
}

}  // namespace
