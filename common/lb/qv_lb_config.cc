// The balancer's own configuration codes and the keys that carry them.
#include "lb/qv_lb_config.h"

#include "core/qv_worker_keys.h"

int qv_lb_lock_of(const char *v) {
    if (v && (*v == 'p' || *v == 'P' || *v == '1')) {
        return QV_LB_LOCK_PESSIMISTIC;
    }
    return QV_LB_LOCK_OPTIMISTIC;
}

int qv_lb_activation_of(const char *v) {
    // Null and empty text both switch on '\0' and so end in the default, 0.
    switch (v ? *v : '\0') {
        case 'd':
        case 'D':
        case '1':
            return 1;
        case 's':
        case 'S':
        case '2':
            return 2;
        default:
            return 0;
    }
}

int qv_get_lb_method(qv_map_t *m, const char *wname) {
    return qv_lb_method_of(qv_get_worker_string(m, wname, "method", nullptr));
}

int qv_get_lb_lock(qv_map_t *m, const char *wname) {
    return qv_lb_lock_of(qv_get_worker_string(m, wname, "lock", nullptr));
}

int qv_get_worker_activation(qv_map_t *m, const char *wname) {
    const char *v = qv_get_worker_string(m, wname, "activation", nullptr);
    // The older flags count only when the key is missing: "activation" set to an unknown word
    // gives 0 even if "stopped" is set.
    if (!v) {
        // Stopped is tested first because it is the stronger of the two: with both flags set the
        // member gets 2, not 1.
        if (qv_get_is_worker_stopped(m, wname)) {
            return 2;
        }
        return qv_get_is_worker_disabled(m, wname) ? 1 : 0;
    }
    return qv_lb_activation_of(v);
}
