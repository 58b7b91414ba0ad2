// The balancer's shared records: allocation and what a balancer takes from the segment.
#include "lb/qv_lb_shared.h"

#include "core/qv_worker_keys.h"

static_assert(offsetof(qv_shm_lb_worker_t, h) == 0);
static_assert(offsetof(qv_shm_lb_sub_worker_t, h) == 0);

qv_shm_lb_worker_t *qv_shm_alloc_lb_worker(qv_pool_t *pool) {
    return reinterpret_cast<qv_shm_lb_worker_t *>(
        qv_shm_alloc_record(pool, sizeof(qv_shm_lb_worker_t), QV_SHM_LB_RECORD_TYPE));
}

qv_shm_lb_sub_worker_t *qv_shm_alloc_lb_sub_worker(qv_pool_t *pool) {
    return reinterpret_cast<qv_shm_lb_sub_worker_t *>(
        qv_shm_alloc_record(pool, sizeof(qv_shm_lb_sub_worker_t), QV_SHM_LB_SUB_RECORD_TYPE));
}

void lb_plan_shared(qv_map_t *props, const char *name, qv_shm_plan_t *plan, qv_logger_t *l) {
    qv_shm_plan_add(plan, QV_SHM_LB_RECORD_TYPE, QV_SHM_LB_WORKER_SIZE, 1);
    char **names = nullptr;
    unsigned num_of_members = 0;
    if (!qv_get_lb_worker_list(props, name, &names, &num_of_members)) {
        qv_log(l, QV_LOG_ERROR, "Could not get member list for lb worker from map");
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "worker %s of type %s has %u members", name, "lb", num_of_members);
    }
    qv_shm_plan_add(plan, QV_SHM_LB_SUB_RECORD_TYPE,
                    QV_SHM_LB_SUB_WORKER_SIZE + QV_SHM_LB_MEMBER_WORKER_SIZE, num_of_members);
}
