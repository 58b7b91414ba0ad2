// The property map's typed getters on arbitrary values: numbers with suffixes, booleans, and
// string and integer lists of any shape.
#include <cstdint>
#include <string>

#include "core/qv_map.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_config.h"
#include "orx/qv_orx_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string value(reinterpret_cast<const char *>(data), size);
    // The map takes C strings, so the value ends at the first NUL; without one, find returns npos
    // and substr keeps everything.
    value = value.substr(0, value.find('\0'));
    qv_map_t *m = nullptr;
    if (!qv_map_alloc(&m))
        return 0;
    qv_map_put(m, "worker.w.v", value.c_str(), nullptr);
    (void)qv_map_get_int(m, "worker.w.v", -7);
    (void)qv_map_get_double(m, "worker.w.v", 1.5);
    (void)qv_map_get_bool(m, "worker.w.v", 1);
    (void)qv_get_bool_code(value.c_str(), 0);
    unsigned n = 0;
    char **list = qv_map_get_string_list(m, "worker.w.v", &n, nullptr);
    // A null list is accepted whatever the count says, but a list that is returned may not have a
    // null among its n entries.
    for (unsigned i = 0; list && i < n; i++) {
        if (!list[i])
            __builtin_trap();
    }
    int ints[4];
    // The result may not exceed the capacity offered, even when that is 0. The cast keeps the
    // comparison signed, so a negative result passes.
    for (unsigned cap : {0u, 1u, 4u}) {
        if (qv_map_get_int_list(m, "worker.w.v", ints, cap, nullptr) > static_cast<int>(cap)) {
            __builtin_trap();
        }
    }
    (void)qv_get_max_packet_size(m, "w");
    (void)qv_get_worker_ping_mode(m, "w", 0);
    (void)qv_get_lb_method(m, "w");
    (void)qv_get_worker_activation(m, "w");
    qv_map_free(&m);
    return 0;
}
