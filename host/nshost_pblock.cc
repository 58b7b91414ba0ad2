/*
 * Keeps name and value pairs in hash buckets whose memory comes from an arena, so nothing is freed
 * one by one. Each bucket has a head for lookups and a tail for appends, and insert, remove and
 * clear must keep the two in step. Duplicate names are allowed and stay in insertion order.
 */
#include "nshost_pblock.h"

#include <cstring>

namespace nshost {

namespace {

unsigned bucket_of(const pblock *pb, std::string_view name) {
    if (pb->hsize == 1) {  // headers and log items: no hash to take
        return 0;
    }
    unsigned h = 2166136261u;
    for (char c : name) {
        // The cast keeps bytes above 127 from being sign-extended, so the hash does not depend on
        // whether char is signed.
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return h % static_cast<unsigned>(pb->hsize);
}

// Valid only for blocks made by pb_create, since a bare pblock has no arena behind it.
Arena *arena_of(const pblock *pb) {
    return reinterpret_cast<const HostPblock *>(pb)->arena;
}

pb_entry **tails_of(pblock *pb) {
    return reinterpret_cast<HostPblock *>(pb)->tails;
}

}  // namespace

pblock *pb_create(Arena *arena, int hsize) {
    if (hsize < 1) {
        hsize = 1;
    }
    auto *hp = static_cast<HostPblock *>(arena->alloc(sizeof(HostPblock)));
    // Heads, then tails.
    const size_t n = static_cast<size_t>(hsize);
    // With hsize 4, slots 0 to 3 are heads and 4 to 7 are tails. pb_clear relies on this single
    // array.
    auto **ht = static_cast<pb_entry **>(arena->alloc(2 * n * sizeof(pb_entry *)));
    if (!hp || !ht) {
        return nullptr;
    }
    std::memset(ht, 0, 2 * n * sizeof(pb_entry *));
    hp->pb.hsize = hsize;
    hp->pb.ht = ht;
    hp->arena = arena;
    hp->tails = ht + n;
    return &hp->pb;
}

// Tails are zeroed too: a stale one would link new entries behind an old entry that no head
// reaches.
void pb_clear(pblock *pb) {
    std::memset(pb->ht, 0, 2 * static_cast<size_t>(pb->hsize) * sizeof(pb_entry *));
}

// Appends even when the name exists. Lookups then keep returning the earlier value.
pb_param *pb_insert_ref(pblock *pb, char *name, char *value) {
    Arena *a = arena_of(pb);
    // Entry and parameter in one allocation.
    struct Cell {
        pb_entry e;
        pb_param p;
    };
    auto *c = static_cast<Cell *>(a->alloc(sizeof(Cell)));
    if (!c) {
        return nullptr;
    }
    c->p.name = name;
    c->p.value = value;
    c->e.param = &c->p;
    c->e.next = nullptr;
    const unsigned b = bucket_of(pb, name);
    pb_entry **tails = tails_of(pb);
    pb_entry **link = tails[b] ? &tails[b]->next : &pb->ht[b];
    while (*link) {  // only when a chain was changed behind the block's back
        link = &(*link)->next;
    }
    *link = &c->e;
    tails[b] = &c->e;
    return &c->p;
}

pb_param *pb_insert(pblock *pb, std::string_view name, std::string_view value) {
    Arena *a = arena_of(pb);
    char *n = a->strndup(name.data(), name.size());
    char *v = a->strndup(value.data(), value.size());
    if (!n || !v) {
        return nullptr;
    }
    return pb_insert_ref(pb, n, v);
}

pb_param *pb_find(const pblock *pb, std::string_view name) {
    for (pb_entry *e = pb->ht[bucket_of(pb, name)]; e && e->param; e = e->next) {
        if (name == e->param->name) {
            return e->param;
        }
    }
    return nullptr;
}

const char *pb_findval(const pblock *pb, std::string_view name) {
    pb_param *p = pb_find(pb, name);
    return p ? p->value : nullptr;
}

// Unlinks only the first match, so a duplicate becomes visible. The returned parameter stays
// readable in the arena.
pb_param *pb_remove(pblock *pb, std::string_view name) {
    const unsigned b = bucket_of(pb, name);
    pb_entry *prev = nullptr;
    for (pb_entry **link = &pb->ht[b]; *link; link = &(*link)->next) {
        pb_entry *e = *link;
        if (e->param && name == e->param->name) {
            *link = e->next;
            if (tails_of(pb)[b] == e) {
                // Removing the last entry moves the tail back to `prev`, or to null when the
                // bucket is now empty, which sends the next insert to the head.
                tails_of(pb)[b] = prev;
            }
            return e->param;
        }
        prev = e;
    }
    return nullptr;
}

}  // namespace nshost
