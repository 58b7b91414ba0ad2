#include "core/qv_request_id.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/qv_header_name.h"
#include "core/qv_pool.h"

namespace {

// The process's prefix, 0 until drawn. The child of a fork clears it, so that each process
// draws its own without asking the kernel for its pid on every request.
std::atomic<uint64_t> id_prefix{0};
std::atomic<uint64_t> id_next{0};

void forget_prefix_in_child() {
    id_prefix.store(0, std::memory_order_relaxed);
}

uint64_t prefix_of_this_process() {
    uint64_t p = id_prefix.load(std::memory_order_relaxed);
    if (p != 0) {
        return p;
    }
    static std::once_flag at_fork;
    // Registered before this thread can store a prefix, so a fork that copies a drawn prefix also
    // runs the handler that clears it.
    std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, forget_prefix_in_child); });
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // The non-blocking draw fails while the kernel has no entropy yet; time, pid and a stack
        // address then stand in, with the pid moved to the upper half.
        r = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32) ^
            reinterpret_cast<uintptr_t>(&r);
    }
    // Zero means "not drawn", so a drawn zero becomes 1.
    r |= r == 0;
    // Threads that draw at once agree on the first stored value.
    return id_prefix.compare_exchange_strong(p, r, std::memory_order_relaxed) ? r : p;
}

// Two hexadecimal digits per byte: a table row per byte spares the loop per digit.
constexpr auto hex_pairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (size_t b = 0; b < 256; b++) {
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 0xf];
    }
    return t;
}();

void put_hex16(char *out, uint64_t v) {
    for (int i = 14; i >= 0; i -= 2, v >>= 8) {
        std::memcpy(out + i, &hex_pairs[2 * (v & 0xff)], 2);
    }
}

// The prefix's digits, as this thread last wrote them: the prefix changes only in a child of
// a fork, which the comparison with the current value sees.
struct prefix_text_t {
    uint64_t prefix = 0;
    char digits[16];
};
thread_local prefix_text_t prefix_text;

}  // namespace

bool qv_request_id_usable(const char *v) {
    size_t n = 0;
    for (; v[n]; n++) {
        unsigned char c = static_cast<unsigned char>(v[n]);
        // The length test runs only on a character that is there, so exactly QV_REQUEST_ID_MAX
        // characters pass.
        if (n >= QV_REQUEST_ID_MAX || c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    return n > 0;
}

void qv_request_id_new(char *buf) {
    uint64_t prefix = prefix_of_this_process();
    uint64_t n = id_next.fetch_add(1, std::memory_order_relaxed);
    if (prefix_text.prefix != prefix) {
        put_hex16(prefix_text.digits, prefix);
        prefix_text.prefix = prefix;
    }
    std::memcpy(buf, prefix_text.digits, 16);
    put_hex16(buf + 16, n);
    buf[32] = '\0';
}

namespace {

bool names_request_id(const char *name) {
    return name && qv_header_name_is(name, QV_REQUEST_ID_HEADER);
}

// The index of the first id header, after the others are dropped: only that one is checked,
// so a second one would reach the back-end as the client sent it.
int keep_first_id_header(qv_ws_service_t *s, qv_logger_t *l) {
    int at = -1;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->header_count; i++) {
        if (names_request_id(s->header_names[i])) {
            if (at >= 0) {
                continue;
            }
            at = static_cast<int>(kept);
        }
        s->header_names[kept] = s->header_names[i];
        s->header_values[kept] = s->header_values[i];
        kept++;
    }
    if (kept < s->header_count) {
        qv_log(l, QV_LOG_INFO, "dropped %u further %s headers of a request from %s",
               s->header_count - kept, QV_REQUEST_ID_HEADER,
               s->remote_addr ? s->remote_addr : "(null)");
        s->header_count = kept;
    }
    return at;
}

}  // namespace

bool qv_request_id_set(qv_ws_service_t *s, qv_logger_t *l) {
    int at = keep_first_id_header(s, l);
    if (at >= 0 && s->header_values[at] && qv_request_id_usable(s->header_values[at])) {
        s->request_id = s->header_values[at];
        qv_log_set_request_id(s->request_id);
        return true;
    }
    char *id = static_cast<char *>(qv_pool_alloc(s->pool, QV_REQUEST_ID_SIZE));
    if (!id) {
        return false;
    }
    qv_request_id_new(id);
    s->request_id = id;
    qv_log_set_request_id(id);
    if (at >= 0) {
        qv_log(l, QV_LOG_INFO, "replaced the unusable %s of a request from %s with %s",
               QV_REQUEST_ID_HEADER, s->remote_addr ? s->remote_addr : "(null)", id);
        s->header_values[at] = id;
    }
    return true;
}
