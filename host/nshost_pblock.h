// Parameter blocks as this server builds them: buckets and entries carved from an arena.
#pragma once

#include <cstring>
#include <span>
#include <string_view>

#include "nsapi/nsapi30.h"
#include "nshost_arena.h"

namespace nshost {

// The server-side record behind every pblock it hands out; `pb` comes first so that a
// plug-in's pblock pointer leads back to the arena that owns the block.
struct HostPblock {
    pblock pb;
    Arena *arena;
    // The last entry of each bucket, so that an insert appends without walking the chain:
    // a reply's log items all land in one bucket.
    pb_entry **tails;
};

pblock *pb_create(Arena *arena, int hsize);

// A block of each size in `hsizes` into `out`, all in one allocation (the blocks of one
// request); false when memory is exhausted. Inline, so that a request's constant sizes fold.
inline bool pb_create_each(Arena *arena, std::span<const int> hsizes, std::span<pblock *> out) {
    // Each record is followed by its heads, then its tails.
    const auto record_size = [](int hsize) {
        return sizeof(HostPblock) +
               2 * static_cast<size_t>(hsize < 1 ? 1 : hsize) * sizeof(pb_entry *);
    };
    size_t total = 0;
    for (int h : hsizes) {
        total += record_size(h);
    }
    auto *at = static_cast<char *>(arena->alloc(total));
    if (!at) {
        return false;
    }
    std::memset(at, 0, total);
    for (size_t i = 0; i < hsizes.size() && i < out.size(); i++) {
        auto *hp = reinterpret_cast<HostPblock *>(at);
        auto **ht = reinterpret_cast<pb_entry **>(hp + 1);
        hp->pb.hsize = hsizes[i] < 1 ? 1 : hsizes[i];
        hp->pb.ht = ht;
        hp->arena = arena;
        hp->tails = ht + hp->pb.hsize;
        out[i] = &hp->pb;
        at += record_size(hsizes[i]);
    }
    return true;
}

// Empties the block (its memory stays in the arena until that is reset).
void pb_clear(pblock *pb);
pb_param *pb_insert(pblock *pb, std::string_view name, std::string_view value);
// pblock_nvinsert and pblock_findval themselves, which the dispatch table points at (a
// plug-in calls them dozens of times a request): null for a null name or block; a null value
// is inserted as an empty one. Each text is measured once.
pb_param *nsapi_pblock_nvinsert(const char *name, const char *value, pblock *pb);
char *nsapi_pblock_findval(const char *name, const pblock *pb);

namespace pb_detail {

// Length and the name's first and last letters: a few instructions whatever its length (a
// request inserts a few dozen names), and enough to spread the names one block holds (a
// middle letter spread a request's log items no better); names that still meet only share a
// chain.
inline unsigned bucket_of(const pblock *pb, std::string_view name) {
    const unsigned hsize = static_cast<unsigned>(pb->hsize);
    if (hsize == 1 || name.empty()) {  // headers and log items: no hash to take
        return 0;
    }
    const size_t n = name.size();
    const auto at = [&](size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(name[i]));
    };
    const unsigned h = static_cast<unsigned>(n) * 31u + at(0) * 7u + at(n - 1);
    return (hsize & (hsize - 1)) == 0 ? h & (hsize - 1) : h % hsize;
}

// Entry and parameter in one allocation (and the copied texts after them, for pb_insert).
struct Cell {
    pb_entry e;
    pb_param p;
};

inline pb_param *link_cell(pblock *pb, Cell *c, unsigned b) {
    c->e.param = &c->p;
    c->e.next = nullptr;
    pb_entry **tails = reinterpret_cast<HostPblock *>(pb)->tails;
    pb_entry **link = tails[b] ? &tails[b]->next : &pb->ht[b];
    while (*link) {  // only when a chain was changed behind the block's back
        link = &(*link)->next;
    }
    *link = &c->e;
    tails[b] = &c->e;
    return &c->p;
}

}  // namespace pb_detail

// Inserts without copying: name and value must outlive the block, and the name's terminator
// follows its last letter. Inline, so that a literal name's hash folds.
inline pb_param *pb_insert_ref(pblock *pb, std::string_view name, char *value) {
    auto *c = static_cast<pb_detail::Cell *>(
        reinterpret_cast<HostPblock *>(pb)->arena->alloc(sizeof(pb_detail::Cell)));
    if (!c) {
        return nullptr;
    }
    c->p.name = const_cast<char *>(name.data());
    c->p.value = value;
    return pb_detail::link_cell(pb, c, pb_detail::bucket_of(pb, name));
}

pb_param *pb_find(const pblock *pb, std::string_view name);
inline const char *pb_findval(const pblock *pb, std::string_view name) {
    const pb_param *p = pb_find(pb, name);
    return p ? p->value : nullptr;
}
pb_param *pb_remove(pblock *pb, std::string_view name);

// Calls fn(param) for every entry, bucket by bucket, each bucket in insertion order.
template <typename Fn>
void pb_each(const pblock *pb, Fn &&fn) {
    for (int i = 0; i < pb->hsize; i++) {
        for (pb_entry *e = pb->ht[i]; e && e->param; e = e->next) {
            fn(e->param);
        }
    }
}

}  // namespace nshost
