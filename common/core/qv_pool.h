// Request and worker memory pool: a bump allocator over a caller-supplied first block,
// with malloc'd overflow blocks, all released in one step.
#pragma once

#include <cstddef>
#include <cstdint>

struct qv_pool_t {
    size_t size;          // bytes in the first block
    size_t pos;           // bytes of the first block handed out so far
    char *buf;            // first block, owned by the caller
    size_t dyn_capacity;  // slots in dyn_blocks
    size_t dyn_count;     // overflow blocks held
    void **dyn_blocks;    // malloc'd overflow blocks
};

void qv_open_pool(qv_pool_t *p, void *buf, size_t size);
// Blocks are handed out in multiples of this, so that each is aligned for any field.
inline constexpr size_t QV_POOL_GRAIN = 8;
// The way out when the first block is full: a malloc'd block the pool keeps. `size` is a
// multiple of QV_POOL_GRAIN.
void *qv_pool_alloc_block(qv_pool_t *p, size_t size);
// Every request takes about a dozen blocks, nearly always from the first block: that step
// is defined here so that it costs no call.
inline void *qv_pool_alloc(qv_pool_t *p, size_t size) {
    if (!p || size > SIZE_MAX - (QV_POOL_GRAIN - 1)) {
        return nullptr;
    }
    size = (size + QV_POOL_GRAIN - 1) & ~(QV_POOL_GRAIN - 1);
    if (p->size - p->pos >= size && p->buf) {
        void *rc = p->buf + p->pos;
        p->pos += size;
        return rc;
    }
    return qv_pool_alloc_block(p, size);
}
void *qv_pool_realloc(qv_pool_t *p, size_t sz, const void *old, size_t old_sz);
char *qv_pool_strdup(qv_pool_t *p, const char *s);
void qv_reset_pool(qv_pool_t *p);
void qv_close_pool(qv_pool_t *p);
