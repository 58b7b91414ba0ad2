// Properties files: reading, substitution, merging, reference inheritance and the typed
// configuration accessors and the start-up check over whatever the file produced.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/qv_conf_check.h"
#include "core/qv_map.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_config.h"
#include "orx/qv_orx_state.h"

namespace {

std::string &input_path() {
    // A file in memory, named through /proc: nothing is left behind however the run ends.
    static std::string path = [] {
        int fd = memfd_create("properties_fuzz", 0);
        if (fd < 0) {
            abort();
        }
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void read_accessors(qv_map_t *m, const char *w) {
    int codes[8];
    char **list;
    unsigned n;
    (void)qv_get_worker_type(m, w);
    (void)qv_get_worker_port(m, w, 8009);
    (void)qv_get_worker_route(m, w, nullptr);
    (void)qv_get_worker_cache_size(m, w, 1);
    (void)qv_get_worker_cache_timeout(m, w, 0);
    (void)qv_get_worker_socket_buffer(m, w, 8192);
    (void)qv_get_worker_ping_mode(m, w, 0);
    (void)qv_get_worker_retries(m, w, 2);
    (void)qv_get_max_packet_size(m, w);
    (void)qv_get_worker_fail_on_status(m, w, codes, 8);
    (void)qv_get_lb_worker_list(m, w, &list, &n);
    (void)qv_get_lb_method(m, w);
    (void)qv_get_lb_lock(m, w);
    (void)qv_get_worker_activation(m, w);
    (void)qv_get_is_sticky_session(m, w);
    (void)qv_get_worker_mount_list(m, w, &list, &n);
    (void)qv_get_worker_name_space(m, w, "qv");
    double d = qv_map_get_double(m, "worker.x.d", 0.5);
    (void)d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) {
        return 0;
    }
    const std::string &path = input_path();
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        return 0;
    }
    // The first byte picks the duplicate treatment of the two file kinds.
    int treatment = size > 0 && (data[0] & 1) ? QV_MAP_DUPLICATES_REPLACE : QV_MAP_DUPLICATES_MERGE;
    if (size > 0 && (data[0] & 2)) {
        treatment |= QV_MAP_REPORT_SKIPPED_LINES;
    }
    fwrite(data, 1, size, f);
    fclose(f);

    qv_map_t *m = nullptr;
    if (!qv_map_alloc(&m)) {
        return 0;
    }
    qv_map_read_properties(m, nullptr, path.c_str(), nullptr, treatment, nullptr);
    // The start-up check runs on what was read, before and after the references resolve.
    qv_conf_check_references(m, path.c_str(), nullptr);
    qv_map_resolve_references(m, "worker.", 1, 1, nullptr);
    qv_conf_check(m, path.c_str(), nullptr);
    (void)qv_conf_has_balancer(m);
    qv_map_dump(m, nullptr);

    char **names = nullptr;
    unsigned count = 0;
    if (qv_get_worker_list(m, &names, &count)) {
        for (unsigned i = 0; i < count && i < 16; i++) {
            read_accessors(m, names[i]);
        }
    }
    (void)qv_get_worker_maintain_time(m);

    qv_map_t *copy = nullptr;
    if (qv_map_alloc(&copy)) {
        qv_map_copy(m, copy);
        qv_map_free(&copy);
    }
    qv_map_free(&m);
    return 0;
}
