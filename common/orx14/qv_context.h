// Contexts (web applications) and their URIs as an orx14 back-end announces them.
#pragma once

#include <cstdio>

#include "core/qv_pool.h"

#define QV_CONTEXT_POOL_SIZE 4096
// Arrays of contexts and of URIs grow by this many entries at a time.
#define QV_CONTEXT_GROWTH 8

struct qv_context_item_t {
    char *context_name;
    int status;  // state reported by the back-end, 0 when created
    int size;    // number of URIs
    int capacity;
    char **uris;
};

// Every text and array lives in the list's own pool. Items are held by pointer, so an
// item handed out stays valid while the list grows.
struct qv_context_t {
    qv_pool_t p;
    alignas(8) char buf[QV_CONTEXT_POOL_SIZE];
    char *virtual_host;  // null when none
    int size;            // number of contexts
    int capacity;
    qv_context_item_t **contexts;
};

// Results are QV_TRUE / QV_FALSE.
int context_alloc(qv_context_t **c, const char *virtual_host);
int context_free(qv_context_t **c);
int context_open(qv_context_t *c, const char *virtual_host);
int context_close(qv_context_t *c);
int context_set_virtual(qv_context_t *c, const char *virtual_host);

qv_context_item_t *context_find_base(qv_context_t *c, const char *cname);
char *context_item_find_uri(qv_context_item_t *ci, const char *uri);
// Writes "/<context>/<uri>" lines for one context; false when there is no such context.
int context_dump_uris(qv_context_t *c, const char *cname, FILE *f);
// The context of that name, added (status 0, no URIs) if missing; null when out of memory.
qv_context_item_t *context_add_base(qv_context_t *c, const char *cname);
// Adds the URI to the context (found or added) unless it is there already.
int context_add_uri(qv_context_t *c, const char *cname, const char *uri);
