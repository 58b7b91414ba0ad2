// A warm balancer serves requests without heap allocation on the request thread: its
// endpoints, state snapshots and recovery buffers are reused, the rest lives in the
// request pool.
#include "tests/support/lb_test_support.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LB_TEST_SANITIZED 1
#endif
#endif

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// The sanitizers bring their own allocator; the count is taken in plain builds only.
#ifndef LB_TEST_SANITIZED
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    if (counting)
        allocations++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    if (counting)
        allocations++;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    if (counting)
        allocations++;
    return __libc_realloc(p, n);
}
void free(void *p) {
    __libc_free(p);
}
}
#endif

using namespace lbtest;

namespace {

class LbAlloc : public LbFixture {
  protected:
    // One request; only the balancer's part is counted, not the fake client's.
    long counted_request(const char *cookie) {
        Client c;
        if (cookie)
            c.headers.emplace_back("Cookie", cookie);
        qv_ws_service_t s;
        c.fill(&s);
        s.add_log_items = nullptr;
        int status = 500;
        allocations = 0;
        counting = true;
        qv_endpoint_t *e = nullptr;
        int rc = w_->get_endpoint(w_, &e, l()) ? e->service(e, &s, l(), &status) : -100;
        if (e)
            e->done(&e, l());
        counting = false;
        c.close();
        EXPECT_EQ(rc, QV_TRUE);
        return allocations;
    }
};

TEST(LbAllocCounter, SeesAllocations) {
#ifdef LB_TEST_SANITIZED
    GTEST_SKIP() << "allocation counts need the plain allocator";
#endif
    allocations = 0;
    counting = true;
    void *volatile p = malloc(16);
    void *volatile q = calloc(2, 8);
    counting = false;
    free(p);
    free(q);
    EXPECT_EQ(allocations, 2);
}

TEST_F(LbAlloc, WarmRequestsAllocateNothing) {
#ifdef LB_TEST_SANITIZED
    GTEST_SKIP() << "allocation counts need the plain allocator";
#endif
    members({"a", "b"});
    ASSERT_TRUE(create());
    log_.get()->level = QV_LOG_ERROR_LEVEL;
    for (int i = 0; i < 10; i++)
        counted_request(i % 2 ? "JSESSIONID=x.b" : nullptr);
    long total = 0;
    for (int i = 0; i < 40; i++)
        total += counted_request(i % 2 ? "JSESSIONID=x.b" : nullptr);
    EXPECT_EQ(total, 0);
}

}  // namespace
