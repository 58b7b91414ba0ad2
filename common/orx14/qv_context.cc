// Context list: small arrays in a private pool, searched linearly (a back-end announces
// a handful of contexts, once, at start-up).
#include "orx14/qv_context.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/qv_result.h"

namespace {

// Grows a pool-held pointer array by QV_CONTEXT_GROWTH entries when it is full.
template <typename T>
bool make_room(qv_pool_t *p, T **&array, int size, int &capacity) {
    // Room for one more entry is all that is ensured; the caller stores it and raises size itself.
    if (size < capacity) {
        return true;
    }
    // Checks before growing that neither the new capacity nor its size in bytes exceeds INT_MAX.
    if (capacity > INT_MAX / static_cast<int>(sizeof(T *)) - QV_CONTEXT_GROWTH) {
        return false;
    }
    int grown = capacity + QV_CONTEXT_GROWTH;
    void *mem = qv_pool_realloc(p, sizeof(T *) * static_cast<size_t>(grown), array,
                                sizeof(T *) * static_cast<size_t>(capacity));
    if (mem == nullptr) {
        return false;
    }
    // Only the array of pointers may move. The items and strings it points to stay in place, so
    // pointers returned earlier remain valid. On failure array and capacity are unchanged.
    array = static_cast<T **>(mem);
    capacity = grown;
    return true;
}

}  // namespace

int context_alloc(qv_context_t **c, const char *virtual_host) {
    if (c == nullptr) {
        return QV_FALSE;
    }
    auto *ctx = static_cast<qv_context_t *>(calloc(1, sizeof(qv_context_t)));
    if (ctx == nullptr) {
        return QV_FALSE;
    }
    if (context_open(ctx, virtual_host) != QV_TRUE) {
        // context_open can fail after it has opened the pool, when the host name cannot be copied,
        // so the pool is closed before the record is freed. The caller's pointer is not touched on
        // failure.
        context_close(ctx);
        free(ctx);
        return QV_FALSE;
    }
    *c = ctx;
    return QV_TRUE;
}

int context_free(qv_context_t **c) {
    if (c == nullptr || *c == nullptr) {
        return QV_FALSE;
    }
    // Contexts, URIs and arrays all live in the pool, so this one call ends them; pointers from
    // the find and add functions must not be used afterwards.
    context_close(*c);
    free(*c);
    *c = nullptr;
    return QV_TRUE;
}

int context_open(qv_context_t *c, const char *virtual_host) {
    if (c == nullptr) {
        return QV_FALSE;
    }
    // The pool starts on the buffer inside the record, so the record must outlive it. An open
    // context must be closed before it is opened again, as the fields are overwritten without
    // releasing anything.
    qv_open_pool(&c->p, c->buf, sizeof(c->buf));
    c->virtual_host = nullptr;
    c->size = 0;
    c->capacity = 0;
    c->contexts = nullptr;
    return context_set_virtual(c, virtual_host);
}

int context_close(qv_context_t *c) {
    if (c == nullptr) {
        return QV_FALSE;
    }
    qv_close_pool(&c->p);
    c->virtual_host = nullptr;
    c->size = c->capacity = 0;
    c->contexts = nullptr;
    return QV_TRUE;
}

int context_set_virtual(qv_context_t *c, const char *virtual_host) {
    if (c == nullptr) {
        return QV_FALSE;
    }
    // A null name is no error and leaves the current one in place, which lets a context be opened
    // without a host.
    if (virtual_host == nullptr) {
        return QV_TRUE;
    }
    char *copy = qv_pool_strdup(&c->p, virtual_host);
    if (copy == nullptr) {
        return QV_FALSE;
    }
    c->virtual_host = copy;
    return QV_TRUE;
}

qv_context_item_t *context_find_base(qv_context_t *c, const char *cname) {
    if (c == nullptr || cname == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < c->size; i++) {
        if (strcmp(c->contexts[i]->context_name, cname) == 0) {
            return c->contexts[i];
        }
    }
    return nullptr;
}

char *context_item_find_uri(qv_context_item_t *ci, const char *uri) {
    if (ci == nullptr || uri == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < ci->size; i++) {
        if (strcmp(ci->uris[i], uri) == 0) {
            return ci->uris[i];
        }
    }
    return nullptr;
}

int context_dump_uris(qv_context_t *c, const char *cname, FILE *f) {
    qv_context_item_t *ci = context_find_base(c, cname);
    if (ci == nullptr || f == nullptr) {
        return QV_FALSE;
    }
    for (int i = 0; i < ci->size; i++) {
        fprintf(f, "/%s/%s\n", ci->context_name, ci->uris[i]);
    }
    fflush(f);
    return QV_TRUE;
}

qv_context_item_t *context_add_base(qv_context_t *c, const char *cname) {
    if (c == nullptr || cname == nullptr) {
        return nullptr;
    }
    // Adding a known name returns the existing item with its URIs, so names stay unique in the
    // list.
    if (qv_context_item_t *found = context_find_base(c, cname)) {
        return found;
    }
    if (!make_room(&c->p, c->contexts, c->size, c->capacity)) {
        return nullptr;
    }
    auto *ci = static_cast<qv_context_item_t *>(qv_pool_alloc(&c->p, sizeof(qv_context_item_t)));
    if (ci == nullptr) {
        return nullptr;
    }
    ci->context_name = qv_pool_strdup(&c->p, cname);
    if (ci->context_name == nullptr) {
        return nullptr;
    }
    ci->status = 0;
    ci->size = 0;
    ci->capacity = 0;
    ci->uris = nullptr;
    // Linked in last, once the item is complete, so a failed allocation never leaves a half-filled
    // entry for the searches to find.
    c->contexts[c->size++] = ci;
    return ci;
}

int context_add_uri(qv_context_t *c, const char *cname, const char *uri) {
    if (uri == nullptr) {
        return QV_FALSE;
    }
    // Creates the context if it is new. It stays in the list even when adding the URI fails below.
    qv_context_item_t *ci = context_add_base(c, cname);
    if (ci == nullptr) {
        return QV_FALSE;
    }
    // A duplicate URI counts as success and uses no further pool memory.
    if (context_item_find_uri(ci, uri) != nullptr) {
        return QV_TRUE;
    }
    if (!make_room(&c->p, ci->uris, ci->size, ci->capacity)) {
        return QV_FALSE;
    }
    char *copy = qv_pool_strdup(&c->p, uri);
    if (copy == nullptr) {
        return QV_FALSE;
    }
    ci->uris[ci->size++] = copy;
    return QV_TRUE;
}
