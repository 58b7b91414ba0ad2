// Current rates for the pages: the counters are totals since the last reset, so the console
// keeps a few samples of each (taken when pages are shown) and answers the rate over about
// the last minute.
#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "core/qv_guard.h"
#include "status/qv_status_internal.h"

namespace {

constexpr int kSamples = 8;        // one per kSpacing at most: the window is always covered
constexpr time_t kSpacing = 8;     // s
constexpr time_t kWindow = 60;     // s
constexpr unsigned kSeries = 512;  // counters followed; more are shown without a rate

struct series {
    const void *key;
    unsigned n, head;  // samples held; the next slot
    time_t t[kSamples];
    uint64_t v[kSamples];
};

pthread_mutex_t rates_lock = PTHREAD_MUTEX_INITIALIZER;
series table[kSeries];

series *find(const void *key) {
    for (series &s : table) {
        if (s.key == key) {
            return &s;
        }
    }
    for (series &s : table) {
        if (!s.key) {
            s.key = key;
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

double status_recent_rate(const void *key, uint64_t total, time_t now) {
    qv_mutex_guard g(&rates_lock);
    series *s = find(key);
    if (!s) {
        return -1;
    }
    int last = (s->head + kSamples - 1) % kSamples;
    if (s->n && (total < s->v[last] || now < s->t[last])) {
        s->n = s->head = 0;  // the counter was reset, or the clock went back
    }
    if (!s->n || now - s->t[last] >= kSpacing) {
        s->t[s->head] = now;
        s->v[s->head] = total;
        s->head = (s->head + 1) % kSamples;
        if (s->n < kSamples) {
            s->n++;
        }
    }
    // The oldest sample inside the window.
    for (unsigned i = s->n; i > 0; i--) {
        int at = (static_cast<int>(s->head) + kSamples - static_cast<int>(i)) % kSamples;
        if (now - s->t[at] <= kWindow && s->t[at] < now) {
            return static_cast<double>(total - s->v[at]) / static_cast<double>(now - s->t[at]);
        }
    }
    return -1;
}
