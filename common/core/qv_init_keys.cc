#include "core/qv_init_keys.h"

#include <cstring>

#include "core/qv_key_catalogue.h"

const char *const qv_init_keys[] = {"worker_file",   "log_file",         "log_level",   "shm_file",
                                    "reject_unsafe", "server_processes", "config_check"};
const size_t qv_init_key_count = sizeof(qv_init_keys) / sizeof(qv_init_keys[0]);

bool qv_init_key_known(const char *name) {
    if (!name) {
        return false;
    }
    // The server's own names in every Init line's parameters: "fn" names the function,
    // "server-version" is added by heliod (and the servers it comes from) before it calls
    // an Init function, and "LateInit" tells such a server to run the line after it forks.
    for (const char *server_key : {"fn", "server-version", "LateInit"}) {
        if (strcmp(name, server_key) == 0) {
            return true;
        }
    }
    for (size_t i = 0; i < qv_init_key_count; i++) {
        if (strcmp(name, qv_init_keys[i]) == 0) {
            return true;
        }
    }
    return false;
}

const char *qv_init_key_suggest(const char *name) {
    return qv_closest_name(name, qv_init_keys, qv_init_key_count);
}
