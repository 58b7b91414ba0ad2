// File-backed shared memory segment, record allocation and the global lock.
#include "shm/qv_shm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shm/qv_shm_guard.h"
#include "shm/qv_shm_stale.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr char kMemoryName[] = "memory";
// The header's counters are unsigned; the record area must be addressable through them.
constexpr uint64_t kMaxUsableSize = UINT32_MAX - QV_SHM_HEADER_SIZE - 2 * QV_SHM_ALIGNMENT;

// The process-local view of the segment.
struct qv_shm_t {
    size_t size;                     // mapped length
    char file_name[kNameSize];       // segment file name, "memory", or empty
    char lock_file_name[kNameSize];  // empty until the lock file exists
    int fd;
    int lock_fd;
    pid_t attached;  // pid of a process that attached, 0 for the creator
    pid_t creator;   // the process that made the files; only it removes them
    qv_shm_header_t *header;
    pthread_mutex_t mutex;
};

qv_shm_t qv_shmem = {0, {0}, {0}, -1, -1, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

qv_shm_time_t qv_workers_modified_time = 0;
qv_shm_time_t qv_workers_access_time = 0;

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) & ~(to - 1);
}

// A fresh file only this user can read or write. Whatever sits at the name (a stale segment
// of a former process with our pid, or a planted link) is removed first, and O_EXCL with
// O_NOFOLLOW refuses anything that appears in between: no other user ever holds the file.
int create_private_file(const char *name, int *fd) {
    if (unlink(name) != 0 && errno != ENOENT) {
        return errno;
    }
    *fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    return *fd < 0 ? errno : 0;
}

int do_shm_open_lock(const char *fname, bool attach, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (attach && qv_shmem.lock_file_name[0]) {
        int rc = 0;
        if (qv_shmem.lock_fd != -1) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "Duplicated shared memory lock %s",
                       qv_shmem.lock_file_name);
            }
        } else {
            rc = EINVAL;
        }
        return rc;
    }
    if (qv_shmem.lock_file_name[0]) {
        return 0;
    }
    char name[kNameSize];
    if (snprintf(name, sizeof(name), "%s.lock", fname) >= static_cast<int>(sizeof(name))) {
        return ENAMETOOLONG;
    }
    int fd = -1;
    int rc = create_private_file(name, &fd);
    if (rc != 0) {
        return rc;
    }
    snprintf(qv_shmem.lock_file_name, sizeof(qv_shmem.lock_file_name), "%s", name);
    if (ftruncate(fd, 1) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        rc = errno;
        close(fd);
        unlink(name);
        qv_shmem.lock_file_name[0] = '\0';
        qv_shmem.lock_fd = -1;
        return rc;
    }
    qv_shmem.lock_fd = fd;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Opened shared memory lock %s", qv_shmem.lock_file_name);
    }
    return 0;
}

unsigned free_bytes() {
    return qv_shmem.header->size - qv_shmem.header->pos;
}

// Sizes and names a segment about to be created. kMapIt when it is to be mapped; otherwise
// the result of the open (0 for process memory, an errno value for a bad size or name).
constexpr int kMapIt = -1;
int name_new_segment(const char *fname, size_t sz, qv_logger_t *l) {
    if (sz > kMaxUsableSize) {
        qv_log(l, QV_LOG_ERROR, "shared memory size %zu is too large", sz);
        return EINVAL;
    }
    qv_shmem.size = round_up(sz + 68, QV_SHM_ALIGNMENT);
    if (!fname) {
        if (!qv_shmem.file_name[0]) {
            snprintf(qv_shmem.file_name, sizeof(qv_shmem.file_name), "%s", kMemoryName);
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Using process memory as shared memory");
        }
        return 0;
    }
    if (!qv_shmem.file_name[0] || strcmp(qv_shmem.file_name, kMemoryName) == 0) {
        char name[kNameSize];
        int n = snprintf(name, sizeof(name), "%s.%ld", fname, static_cast<long>(getpid()));
        if (n < 0 || n > QV_SHM_MAX_NAME) {
            qv_log(l, QV_LOG_ERROR, "shared memory file name %s.%ld is too long", fname,
                   static_cast<long>(getpid()));
            qv_shmem.size = 0;
            return ENAMETOOLONG;
        }
        memcpy(qv_shmem.file_name, name, static_cast<size_t>(n) + 1);
    }
    return kMapIt;
}

// A server may end the process that made the segment without calling the plug-in's
// shutdown (heliod's primordial process runs the Init lines, forks the serving processes and
// leaves the restart functions to them): the files still go when that process exits. The
// pid check keeps processes forked from it off them; after a close there is nothing to do.
void remove_files_at_exit() {
    if (qv_shmem.creator != getpid()) {
        return;
    }
    if (qv_shmem.lock_file_name[0]) {
        unlink(qv_shmem.lock_file_name);
    }
    if (qv_shmem.file_name[0] && strcmp(qv_shmem.file_name, kMemoryName) != 0) {
        unlink(qv_shmem.file_name);
    }
}

// Creates the segment file and maps it; 0 or an errno value.
int create_mapping(size_t sz, qv_logger_t *l) {
    qv_shmem.attached = 0;
    int fd = -1;
    int rc = create_private_file(qv_shmem.file_name, &fd);
    if (rc != 0) {
        qv_shmem.size = 0;
        return rc;
    }
    void *base = MAP_FAILED;
    off_t length = lseek(fd, 0, SEEK_END);
    bool ok = length >= 0;
    if (ok && static_cast<size_t>(length) < qv_shmem.size) {
        ok = ftruncate(fd, static_cast<off_t>(qv_shmem.size)) == 0;
        if (ok && QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Truncated shared memory to %u",
                   static_cast<unsigned>(qv_shmem.size));
        }
    }
    ok = ok && lseek(fd, 0, SEEK_SET) == 0;
    if (ok) {
        base = mmap(nullptr, qv_shmem.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (base == MAP_FAILED) {
        rc = errno;
        close(fd);
        unlink(qv_shmem.file_name);
        qv_shmem.size = 0;
        return rc;
    }
    qv_shmem.fd = fd;
    qv_shmem.creator = getpid();
    static bool removal_registered = false;  // on the start-up thread only
    if (!removal_registered) {
        removal_registered = std::atexit(remove_files_at_exit) == 0;
    }
    qv_shmem.header = static_cast<qv_shm_header_t *>(base);
    qv_shm_guard_mapping(base, qv_shmem.size, fd, qv_shmem.file_name);
    memset(base, 0, qv_shmem.size);
    memcpy(qv_shmem.header->magic, QV_SHM_MAGIC, QV_SHM_MAGIC_SIZE);
    qv_shmem.header->size = static_cast<unsigned>(sz);
    qv_shmem.header->attached_count = 1;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Initialized shared memory %s size=%u free=%u addr=%#lx",
               qv_shmem.file_name, static_cast<unsigned>(qv_shmem.size), free_bytes(),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(base)));
    }
    return 0;
}

void count_attach(qv_logger_t *l) {
    unsigned count = qv_shm_add(qv_shmem.header->attached_count, 1u);
    qv_shmem.attached = getpid();
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Attached shared memory %s [%d] size=%u free=%u addr=%#lx",
               qv_shmem.file_name, static_cast<int>(count), static_cast<unsigned>(qv_shmem.size),
               free_bytes(),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(qv_shmem.header)));
        if (count > 1) {
            qv_log(l, QV_LOG_DEBUG, "Resetting the shared memory for child %d",
                   static_cast<int>(getpid()));
        }
    }
}

int do_shm_open(const char *fname, bool attach, size_t sz, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (qv_shmem.header) {
        // Already mapped (by this process or the parent it was forked from): attach to it, with
        // the length it was mapped with.
        attach = true;
    } else if (attach) {
        return 0;
    } else {
        int rc = name_new_segment(fname, sz, l);
        if (rc != kMapIt) {
            return rc;
        }
        // What a killed server left behind would otherwise pile up, one pair per start.
        qv_shm_remove_stale(fname, l);
    }
    if (!attach) {
        int rc = create_mapping(sz, l);
        if (rc != 0) {
            return rc;
        }
    } else {
        count_attach(l);
    }
    // An attaching process creates its workers again in the same order and so is handed
    // the same records, at the same offsets and with the same ids, as its creator.
    qv_shmem.header->pos = 0;
    qv_shmem.header->workers = 0;

    int rc = do_shm_open_lock(qv_shmem.file_name, attach, l);
    if (rc != 0) {
        if (!attach) {
            munmap(qv_shmem.header, qv_shmem.size);
            close(qv_shmem.fd);
            unlink(qv_shmem.file_name);
        } else {
            qv_shm_sub(qv_shmem.header->attached_count, 1u);
        }
        qv_shmem.header = nullptr;
        qv_shmem.fd = -1;
        qv_shmem.size = 0;
        return rc;
    }
    return 0;
}

int set_record_lock(short type) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc;
    do {
        rc = fcntl(qv_shmem.lock_fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

void qv_shm_plan_add(qv_shm_plan_t *plan, int kind, std::uint64_t size, std::uint64_t count) {
    if (kind >= 0 && kind < QV_SHM_RECORD_KINDS) {
        plan->records[kind] += count;
    }
    plan->bytes += size * count;
}

unsigned qv_shm_plan_size(const qv_shm_plan_t *plan, qv_logger_t *l) {
    if (plan->bytes > kMaxUsableSize) {
        qv_log(l, QV_LOG_ERROR, "shared memory for %llu bytes of worker records is too large",
               static_cast<unsigned long long>(plan->bytes));
        return 0;
    }
    return static_cast<unsigned>(plan->bytes);
}

int qv_shm_open(const char *file_name, size_t size, qv_logger_t *l) {
    return do_shm_open(file_name, false, size, l);
}

int qv_shm_attach(const char *file_name, size_t size, qv_logger_t *l) {
    return do_shm_open(file_name, true, size, l);
}

void qv_shm_close() {
    // Under the mutex, so that a late locker sees either the old descriptors or none.
    qv_mutex_guard g(&qv_shmem.mutex);
    if (qv_shmem.header) {
        qv_shm_sub(qv_shmem.header->attached_count, 1u);
        if (qv_shmem.creator == getpid()) {
            qv_shm_guard_mapping(nullptr, 0, -1, nullptr);
            munmap(qv_shmem.header, qv_shmem.size);
            if (qv_shmem.fd >= 0) {
                close(qv_shmem.fd);
            }
            if (qv_shmem.lock_fd >= 0) {
                close(qv_shmem.lock_fd);
            }
            if (qv_shmem.lock_file_name[0]) {
                unlink(qv_shmem.lock_file_name);
            }
            unlink(qv_shmem.file_name);
        } else {
            // Attached, or forked from the creator: the files belong to the creator, and the
            // mapping stays, as stray pointers into it may still be followed here. Only this
            // process's descriptors go (its record locks are dropped with them).
            if (qv_shmem.fd >= 0) {
                close(qv_shmem.fd);
            }
            if (qv_shmem.lock_fd >= 0) {
                close(qv_shmem.lock_fd);
            }
        }
    }
    qv_shmem.file_name[0] = '\0';
    qv_shmem.lock_file_name[0] = '\0';
    qv_shmem.size = 0;
    qv_shmem.header = nullptr;
    qv_shmem.fd = -1;
    qv_shmem.lock_fd = -1;
    qv_shmem.attached = 0;
    qv_shmem.creator = 0;
}

void *qv_shm_alloc(qv_pool_t *pool, size_t size) {
    if (qv_shmem.header) {
        size_t rounded = round_up(size, QV_SHM_ALIGNMENT);
        qv_shm_header_t *h = qv_shmem.header;
        if (size == 0 || h->pos > h->size || h->size - h->pos < rounded) {
            return nullptr;
        }
        void *rc = reinterpret_cast<char *>(h) + QV_SHM_HEADER_SIZE + h->pos;
        h->pos += static_cast<unsigned>(rounded);
        return rc;
    }
    if (!pool) {
        return nullptr;
    }
    // Counters are read and written as 64-bit atomics, so the record needs their alignment
    // whatever the pool's first block is aligned to.
    constexpr size_t align = alignof(std::uint64_t);
    void *p = qv_pool_alloc(pool, size + align - 1);
    if (!p) {
        return nullptr;
    }
    return reinterpret_cast<void *>(round_up(reinterpret_cast<uintptr_t>(p), align));
}

// The record's id and kind only mean something in a segment.
qv_shm_worker_header_t *qv_shm_alloc_record(qv_pool_t *pool, size_t size, int kind) {
    if (size < sizeof(qv_shm_worker_header_t)) {
        return nullptr;
    }
    auto *r = static_cast<qv_shm_worker_header_t *>(qv_shm_alloc(pool, size));
    if (!r) {
        return nullptr;
    }
    memset(static_cast<void *>(r), 0, size);
    if (qv_shmem.header) {
        r->id = static_cast<int>(++qv_shmem.header->workers);
        r->type = kind;
    } else {
        r->id = -1;
    }
    return r;
}

const char *qv_shm_name() {
    return qv_shmem.file_name[0] ? qv_shmem.file_name : nullptr;
}

int qv_shm_lock() {
    if (pthread_mutex_lock(&qv_shmem.mutex) != 0) {
        return 0;
    }
    if (qv_shmem.lock_fd != -1) {
        // On failure the mutex stays held: every caller pairs this with qv_shm_unlock.
        return set_record_lock(F_WRLCK) == 0 ? 1 : 0;
    }
    return 1;
}

int qv_shm_unlock() {
    int rc = 1;
    if (qv_shmem.lock_fd != -1 && set_record_lock(F_UNLCK) != 0) {
        rc = 0;
    }
    if (pthread_mutex_unlock(&qv_shmem.mutex) != 0) {
        rc = 0;
    }
    return rc;
}

qv_shm_time_t qv_shm_get_workers_time() {
    return qv_shmem.header ? qv_shm_load(qv_shmem.header->modified) : qv_workers_modified_time;
}

void qv_shm_set_workers_time(qv_shm_time_t t) {
    if (qv_shmem.header) {
        qv_shm_store(qv_shmem.header->modified, t);
    } else {
        qv_workers_modified_time = t;
    }
    qv_workers_access_time = t;
}

int qv_shm_is_modified() {
    return qv_shm_get_workers_time() != qv_workers_access_time ? 1 : 0;
}

void qv_shm_sync_access_time() {
    qv_workers_access_time = qv_shm_get_workers_time();
}
