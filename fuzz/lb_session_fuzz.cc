// Session identifiers from request URIs and cookie headers, and the member selection that
// follows them, over arbitrary client input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_pool.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"

namespace {

constexpr unsigned kMembers = 4;

// The object points into itself: lb.shared, lb.members and each member's shared refer to its own
// arrays, so it must stay where it was built; a copy would still point at the original.
struct Balancer {
    lb_worker_t lb{};
    lb_sub_worker_t members[kMembers]{};
    qv_shm_lb_sub_worker_t shared[kMembers]{};
    qv_shm_lb_worker_t lb_shared{};

    Balancer() {
        pthread_mutex_init(&lb.select_lock, nullptr);
        lb.shared = &lb_shared;
        lb.members = members;
        lb.member_count = kMembers;
        lb.sticky_session = 1;
        strcpy(lb.session_cookie, "JSESSIONID");
        strcpy(lb.session_path, ";jsessionid");
        const char *routes[kMembers] = {"n1", "n2", "a.b", "c"};
        for (unsigned i = 0; i < kMembers; i++) {
            members[i].shared = &shared[i];
            members[i].index = static_cast<int>(i);
            members[i].lbfactor = 1;
            members[i].lbmult = 1;
            snprintf(members[i].name, sizeof members[i].name, "m%u", i);
            strcpy(members[i].route, routes[i]);
        }
        // Members 2 and 3 share domain "a", which is also the text before the dot in route "a.b";
        // member 1 redirects to "c", the route of member 3.
        strcpy(members[2].domain, "a");
        strcpy(members[3].domain, "a");
        strcpy(members[1].redirect, "c");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once per process, so whatever the selection writes into it is still there for the next
    // input; the force flag is therefore set anew each time.
    static Balancer b;
    if (size < 2)
        return 0;
    // First byte: member states and flags; the rest: URI, then cookie headers, split at NUL.
    uint8_t ctl = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> parts;
    size_t at = 0;
    // Stops at four parts, the URI and up to three cookie headers; text behind a fourth NUL is
    // dropped. A NUL at the very end of a shorter list adds an empty part, since substr accepts a
    // start equal to the length.
    while (parts.size() < 4) {
        size_t nul = rest.find('\0', at);
        parts.push_back(rest.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos)
            break;
        at = nul + 1;
    }
    b.lb.sticky_session_force = ctl & 1;
    int states[kMembers + 1];
    // Bit 0 is the force flag, so member i takes bit i + 1: a control byte of 0x06 puts members 0
    // and 1 in error.
    for (unsigned i = 0; i < kMembers; i++)
        states[i] = (ctl >> (i + 1)) & 1 ? QV_LB_STATE_ERROR : QV_LB_STATE_OK;
    int activation[kMembers] = {QV_LB_ACTIVATION_UNSET, QV_LB_ACTIVATION_STOPPED,
                                QV_LB_ACTIVATION_UNSET, QV_LB_ACTIVATION_DISABLED};

    alignas(8) char block[4096];
    qv_pool_t pool;
    qv_open_pool(&pool, block, sizeof block);
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    s.pool = &pool;
    s.request_uri = parts[0].c_str();
    // These arrays hold bare pointers into cookie and parts, which must stay unchanged until the
    // selection has returned.
    std::vector<char *> names, values;
    std::string cookie = "Cookie";
    for (size_t i = 1; i < parts.size(); i++) {
        names.push_back(cookie.data());
        values.push_back(parts[i].data());
    }
    s.header_names = names.data();
    s.header_values = values.data();
    s.header_count = static_cast<uint32_t>(names.size());
    if (ctl & 0x40)
        s.extension.activation = activation;

    char *id = get_sessionid(&s, &b.lb, nullptr);
    if (id && strlen(id) > size)
        __builtin_trap();  // an id is always a piece of the input
    get_most_suitable_worker(&s, &b.lb, id, states, nullptr);
    qv_close_pool(&pool);
    return 0;
}
