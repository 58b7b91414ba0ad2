// Request and worker memory pool.
#include "core/qv_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Shared answer for strdup of "": costs nothing and is never freed.
char empty_string[1] = {0};

}  // namespace

// A null buf gives a first block of size 0, so requests go to qv_pool_alloc_block. Blocks are cut
// from buf at multiples of QV_POOL_GRAIN, so they are only as well aligned as buf itself. The
// fields are overwritten unread: a pool that holds overflow blocks must be closed before it is
// opened again.
void qv_open_pool(qv_pool_t *p, void *buf, size_t size) {
    if (!p) {
        return;
    }
    p->size = buf ? size : 0;
    p->pos = 0;
    p->buf = static_cast<char *>(buf);
    p->dyn_capacity = 0;
    p->dyn_count = 0;
    p->dyn_blocks = nullptr;
}

void *qv_pool_alloc_block(qv_pool_t *p, size_t size) {
    if (!p) {
        return nullptr;
    }
    // The table grows before the block is allocated, so a block that malloc grants has a slot to
    // be freed from. Capacity runs 0, 10, 30, 70; when growth fails, the old table stays as it
    // was.
    if (p->dyn_count == p->dyn_capacity) {
        size_t new_capacity = p->dyn_capacity * 2 + 10;
        void **blocks = static_cast<void **>(malloc(new_capacity * sizeof(void *)));
        if (!blocks) {
            return nullptr;
        }
        if (p->dyn_count) {
            memcpy(blocks, p->dyn_blocks, p->dyn_count * sizeof(void *));
        }
        free(p->dyn_blocks);
        p->dyn_blocks = blocks;
        p->dyn_capacity = new_capacity;
    }
    // malloc(0) may give null; a zero-sized request still deserves a unique block.
    void *block = malloc(size ? size : QV_POOL_GRAIN);
    if (block) {
        p->dyn_blocks[p->dyn_count++] = block;
    }
    return block;
}

// The old block is not released: it stays readable, and its space stays taken, until the pool is
// reset.
void *qv_pool_realloc(qv_pool_t *p, size_t sz, const void *old, size_t old_sz) {
    if (!p || (!old && old_sz)) {
        return nullptr;
    }
    void *rc = qv_pool_alloc(p, sz);
    if (rc && old) {
        // Never copy more than the new block holds.
        memcpy(rc, old, old_sz < sz ? old_sz : sz);
    }
    return rc;
}

char *qv_pool_strdup(qv_pool_t *p, const char *s) {
    if (!p || !s) {
        return nullptr;
    }
    size_t len = strlen(s);
    if (len == 0) {
        return empty_string;
    }
    char *rc = static_cast<char *>(qv_pool_alloc(p, len + 1));
    if (rc) {
        memcpy(rc, s, len + 1);
    }
    return rc;
}

// Keeps the slot table and the first block for the next round; blocks handed out before must not
// be used afterwards.
void qv_reset_pool(qv_pool_t *p) {
    if (!p) {
        return;
    }
    for (size_t i = 0; i < p->dyn_count; i++) {
        free(p->dyn_blocks[i]);
        p->dyn_blocks[i] = nullptr;
    }
    p->dyn_count = 0;
    p->pos = 0;
}

void qv_close_pool(qv_pool_t *p) {
    if (!p) {
        return;
    }
    qv_reset_pool(p);
    free(p->dyn_blocks);
    p->dyn_blocks = nullptr;
    p->dyn_capacity = 0;
}
