// Request and worker memory pool: a bump allocator over a caller-supplied first block,
// with malloc'd overflow blocks, all released in one step.
#pragma once

#include <cstddef>

struct qv_pool_t {
    size_t size;          // bytes in the first block
    size_t pos;           // bytes of the first block handed out so far
    char *buf;            // first block, owned by the caller
    size_t dyn_capacity;  // slots in dyn_blocks
    size_t dyn_count;     // overflow blocks held
    void **dyn_blocks;    // malloc'd overflow blocks
};

void qv_open_pool(qv_pool_t *p, void *buf, size_t size);
void *qv_pool_alloc(qv_pool_t *p, size_t size);
void *qv_pool_realloc(qv_pool_t *p, size_t sz, const void *old, size_t old_sz);
char *qv_pool_strdup(qv_pool_t *p, const char *s);
void qv_reset_pool(qv_pool_t *p);
void qv_close_pool(qv_pool_t *p);
