// Ids of our own: unique within a process and across the processes a web server forks.
#include "core/qv_request_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string new_id() {
    char buf[QV_REQUEST_ID_SIZE];
    memset(buf, 'x', sizeof buf);
    qv_request_id_new(buf);
    return buf;
}

TEST(RequestId, OwnIdsAreHexCountedUnderOnePrefixAndUsable) {
    std::string a = new_id(), b = new_id();
    ASSERT_EQ(a.size(), QV_REQUEST_ID_SIZE - 1u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
    EXPECT_EQ(std::stoull(b.substr(16), nullptr, 16), std::stoull(a.substr(16), nullptr, 16) + 1);
    EXPECT_TRUE(qv_request_id_usable(a.c_str()));
}

// Each thread keeps its own copy of the prefix's digits: another thread's ids still carry the
// process's prefix and go on with the one counter.
TEST(RequestId, OtherThreadsShareThePrefixAndTheCounter) {
    std::string before = new_id(), other;
    std::thread([&] { other = new_id(); }).join();
    std::string after = new_id();
    EXPECT_EQ(other.substr(0, 16), before.substr(0, 16));
    uint64_t n = std::stoull(before.substr(16), nullptr, 16);
    EXPECT_EQ(std::stoull(other.substr(16), nullptr, 16), n + 1);
    EXPECT_EQ(std::stoull(after.substr(16), nullptr, 16), n + 2);
}

// A forked child must not go on with its parent's prefix, or two processes would hand out
// the same ids from their counters.
TEST(RequestId, ForkedChildDrawsItsOwnPrefix) {
    std::string parent = new_id();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string child = new_id();
        ssize_t w = write(fds[1], child.data(), child.size());
        _exit(w == static_cast<ssize_t>(child.size()) ? 0 : 1);
    }
    close(fds[1]);
    char buf[QV_REQUEST_ID_SIZE] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, QV_REQUEST_ID_SIZE - 1);
    EXPECT_NE(std::string(buf).substr(0, 16), parent.substr(0, 16));
    EXPECT_EQ(new_id().substr(0, 16), parent.substr(0, 16));
}

}  // namespace
