// URI-to-worker map: mount rules with their per-rule extensions in two generations, the
// lookup of a request URI, and the optional mapping file with its reload check.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <ctime>

#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "core/qv_service.h"

struct qv_map_t;

// Rule sources, indexes into uri_worker_map_source_type.
#define QV_SOURCE_UNKNOWN 0
#define QV_SOURCE_WORKERDEF 1
#define QV_SOURCE_MOUNT 2
#define QV_SOURCE_URIWORKERMAP 3
#define QV_SOURCE_ORX14 4

// Match type bits of a rule.
#define QV_MATCH_EXACT 0x0001
#define QV_MATCH_WILDCHAR 0x0040
#define QV_MATCH_NOMATCH 0x1000
#define QV_MATCH_DISABLED 0x2000

#define QV_URI_MAP_BLOCK_SIZE 8192
#define QV_URI_MAP_DEF_RELOAD 60
// Longest work text of a lookup (host prefix plus URI), without the NUL.
#define QV_URI_MAP_MAX_URI 4095
// Room needed by uri_worker_map_get_match ("Disabled Unmount Wildchar" and the NUL).
#define QV_URI_MAP_MATCH_TEXT_SIZE 32

extern const char *const uri_worker_map_source_type[];

struct qv_rule_extension_t {
    int reply_timeout;  // ms; -1 = the worker's own
    int activation_count;
    int *activation;  // one per balancer member: 0 active, 1 disabled, 2 stopped, 9 not set
    const char *active;
    const char *disabled;
    const char *stopped;
    int fail_on_status_count;
    int *fail_on_status;
    const char *fail_on_status_text;
    int use_server_errors;  // 0 = off, else status threshold
};

struct qv_uri_map_rule_t {
    const char *uri;
    const char *worker;
    const char *context;
    unsigned type;
    int source;
    unsigned len;
    qv_rule_extension_t extension;
    // Extensions are resolved once per rule: rules carried over into a new generation
    // are shared with the generation lookups are walking and must not be rewritten.
    int ext_resolved;
};

// How extension resolution reaches the workers; the registry hands it to the map. A null
// find uses the worker table (wc_get_worker_for_name). member_count / member_name resolve
// per-member activation overrides (active=, disabled=, stopped=) of a balancer; without them
// a balancer shows no members and every named member is reported missing.
struct uri_worker_map_workers_t {
    qv_worker_t *(*find)(const char *name, qv_logger_t *l);
    int (*member_count)(qv_worker_t *lb);
    const char *(*member_name)(qv_worker_t *lb, int index);
};

struct qv_uri_map_t {
    qv_pool_t pool;  // rules of every source but the mapping file; lives as long as the map
    alignas(8) char first_block[QV_URI_MAP_BLOCK_SIZE];
    int index;  // current generation; read and written atomically
    qv_pool_t gen_pools[2];
    alignas(8) char gen_blocks[2][QV_URI_MAP_BLOCK_SIZE];
    qv_uri_map_rule_t **rules[2];
    int size[2];
    int capacity[2];
    int nosize[2];
    pthread_mutex_t lock;  // serialises reloads
    int reject_unsafe;
    char *file;  // set by the owner of the map, must outlive it; null or "" for none
    int reload;  // seconds; 0 or less switches the checks off
    time_t modified;
    time_t checked;
    // Lookups walking each generation. A replaced generation keeps its storage until the
    // next reload reuses it, and that reuse waits until no lookup walks it any more.
    std::atomic<int> readers[2];
    uri_worker_map_workers_t workers;  // set on the start-up thread before the first ext
};

int uri_worker_map_alloc(qv_uri_map_t **uw_map, qv_map_t *init_data, qv_logger_t *l);
int uri_worker_map_free(qv_uri_map_t **uw_map, qv_logger_t *l);
int uri_worker_map_close(qv_uri_map_t *uw_map, qv_logger_t *l);
int uri_worker_map_open(qv_uri_map_t *uw_map, qv_map_t *init_data, qv_logger_t *l);
// Adds to the next generation: at start-up before the first switch, on reload after
// uri_worker_map_clear.
int uri_worker_map_add(qv_uri_map_t *uw_map, const char *puri, const char *worker, int source,
                       qv_logger_t *l);
void uri_worker_map_ext(qv_uri_map_t *uw_map, qv_logger_t *l);
void uri_worker_map_switch(qv_uri_map_t *uw_map, qv_logger_t *l);
void uri_worker_map_dump(qv_uri_map_t *uw_map, const char *reason, qv_logger_t *l);

// Lookups. The worker name and extension handed out point into the rule: rules from
// worker definitions, rule maps and orx14 live as long as the map; rules from the mapping
// file stay valid until the second reload after the lookup. A caller that keeps results
// longer pins a generation (uri_worker_map_acquire) and looks up in it with
// map_uri_to_worker_pinned, which runs no reload check.
const char *map_uri_to_worker_ext(qv_uri_map_t *uw_map, const char *uri, const char *vhost,
                                  qv_rule_extension_t **extensions, int *index, qv_logger_t *l);
const char *map_uri_to_worker(qv_uri_map_t *uw_map, const char *uri, const char *vhost,
                              qv_logger_t *l);
const char *map_uri_to_worker_pinned(qv_uri_map_t *uw_map, int gen, const char *uri,
                                     const char *vhost, qv_rule_extension_t **extensions,
                                     int *index, qv_logger_t *l);
// The extension of a rule of the current generation; null for an index out of range (an
// index from before a switch may no longer exist).
const qv_rule_extension_t *get_uri_to_worker_ext(qv_uri_map_t *uw_map, int index);

// buf needs QV_URI_MAP_MATCH_TEXT_SIZE bytes; returns buf.
const char *uri_worker_map_get_match(const qv_uri_map_rule_t *uwr, char *buf);
const char *uri_worker_map_get_source(const qv_uri_map_rule_t *uwr);

// Mapping file.
int uri_worker_map_load(qv_uri_map_t *uw_map, qv_logger_t *l);
int uri_worker_map_update(qv_uri_map_t *uw_map, int force, qv_logger_t *l);
int uri_worker_map_clear(qv_uri_map_t *uw_map, qv_logger_t *l);

// Readers outside this module (the status pages) that walk rules[gen] / size[gen] of the
// current generation pin it first, so that a reload cannot reuse its storage meanwhile.
// Do not run uri_worker_map_update while holding a pin, and release it before long
// client I/O where possible: a reload that needs the pinned generation waits for it.
int uri_worker_map_acquire(qv_uri_map_t *uw_map);
void uri_worker_map_release(qv_uri_map_t *uw_map, int gen);

// Installs the access used by later uri_worker_map_ext calls on this map (copied); null
// restores the defaults. Call on the start-up thread before the first uri_worker_map_ext.
void uri_worker_map_set_workers(qv_uri_map_t *uw_map, const uri_worker_map_workers_t *workers);
