#include "core/qv_request_id.h"

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/qv_pool.h"

namespace {

struct request_ids_t {
    std::mutex mu;
    std::atomic<pid_t> pid{0};
    uint64_t prefix = 0;  // written before `pid` is released
    std::atomic<uint64_t> next{0};
};
request_ids_t request_ids;

uint64_t prefix_of_this_process() {
    pid_t me = getpid();
    if (request_ids.pid.load(std::memory_order_acquire) != me) {
        std::lock_guard<std::mutex> g(request_ids.mu);
        if (request_ids.pid.load(std::memory_order_relaxed) != me) {
            uint64_t r = 0;
            if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
                r = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(me) << 32) ^
                    reinterpret_cast<uintptr_t>(&r);
            }
            request_ids.prefix = r;
            request_ids.pid.store(me, std::memory_order_release);
        }
    }
    return request_ids.prefix;
}

}  // namespace

bool qv_request_id_usable(const char *v) {
    size_t n = 0;
    for (; v[n]; n++) {
        unsigned char c = static_cast<unsigned char>(v[n]);
        if (n >= QV_REQUEST_ID_MAX || c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    return n > 0;
}

void qv_request_id_new(char *buf) {
    uint64_t prefix = prefix_of_this_process();
    uint64_t n = request_ids.next.fetch_add(1, std::memory_order_relaxed);
    snprintf(buf, QV_REQUEST_ID_SIZE, "%016llx%016llx", static_cast<unsigned long long>(prefix),
             static_cast<unsigned long long>(n));
}

bool qv_request_id_set(qv_ws_service_t *s, qv_logger_t *l) {
    int at = -1;
    for (uint32_t i = 0; i < s->header_count && at < 0; i++) {
        if (s->header_names[i] && strcasecmp(s->header_names[i], QV_REQUEST_ID_HEADER) == 0) {
            at = static_cast<int>(i);
        }
    }
    if (at >= 0 && s->header_values[at] && qv_request_id_usable(s->header_values[at])) {
        s->request_id = s->header_values[at];
        return true;
    }
    char *id = static_cast<char *>(qv_pool_alloc(s->pool, QV_REQUEST_ID_SIZE));
    if (!id) {
        return false;
    }
    qv_request_id_new(id);
    if (at >= 0) {
        qv_log(l, QV_LOG_INFO, "replaced the unusable %s of a request from %s with %s",
               QV_REQUEST_ID_HEADER, s->remote_addr ? s->remote_addr : "(null)", id);
        s->header_values[at] = id;
    }
    s->request_id = id;
    return true;
}
