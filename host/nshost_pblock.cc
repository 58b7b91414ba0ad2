#include "nshost_pblock.h"

#include <cstring>

namespace nshost {

namespace {

// Length and three of the name's letters: a few instructions whatever its length (a request
// inserts a few dozen names), and enough to spread the names one block holds; names that
// still meet only share a chain.
unsigned bucket_of(const pblock *pb, std::string_view name) {
    const unsigned hsize = static_cast<unsigned>(pb->hsize);
    if (hsize == 1 || name.empty()) {  // headers and log items: no hash to take
        return 0;
    }
    const size_t n = name.size();
    const auto at = [&](size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(name[i]));
    };
    const unsigned h = static_cast<unsigned>(n) * 31u + at(0) * 7u + at(n / 2) * 131u + at(n - 1);
    return (hsize & (hsize - 1)) == 0 ? h & (hsize - 1) : h % hsize;
}

// Whether the parameter's name is `name`, without measuring the parameter's name first.
bool named(const pb_param *p, std::string_view name) {
    return std::strncmp(p->name, name.data(), name.size()) == 0 && p->name[name.size()] == '\0';
}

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

void pb_clear(pblock *pb) {
    std::memset(pb->ht, 0, 2 * static_cast<size_t>(pb->hsize) * sizeof(pb_entry *));
}

namespace {

// Entry and parameter in one allocation (and the copied texts after them, for pb_insert).
struct Cell {
    pb_entry e;
    pb_param p;
};

pb_param *link_cell(pblock *pb, Cell *c, unsigned b) {
    c->e.param = &c->p;
    c->e.next = nullptr;
    pb_entry **tails = tails_of(pb);
    pb_entry **link = tails[b] ? &tails[b]->next : &pb->ht[b];
    while (*link) {  // only when a chain was changed behind the block's back
        link = &(*link)->next;
    }
    *link = &c->e;
    tails[b] = &c->e;
    return &c->p;
}

}  // namespace

pb_param *pb_insert_ref(pblock *pb, char *name, char *value) {
    auto *c = static_cast<Cell *>(arena_of(pb)->alloc(sizeof(Cell)));
    if (!c) {
        return nullptr;
    }
    c->p.name = name;
    c->p.value = value;
    const unsigned b = pb->hsize == 1 ? 0 : bucket_of(pb, name);
    return link_cell(pb, c, b);
}

pb_param *pb_insert(pblock *pb, std::string_view name, std::string_view value) {
    const size_t nl = name.size(), vl = value.size();
    auto *c = static_cast<Cell *>(arena_of(pb)->alloc(sizeof(Cell) + nl + vl + 2));
    if (!c) {
        return nullptr;
    }
    char *n = reinterpret_cast<char *>(c + 1);
    char *v = n + nl + 1;
    if (nl) {
        std::memcpy(n, name.data(), nl);
    }
    n[nl] = '\0';
    if (vl) {
        std::memcpy(v, value.data(), vl);
    }
    v[vl] = '\0';
    c->p.name = n;
    c->p.value = v;
    return link_cell(pb, c, bucket_of(pb, name));
}

pb_param *pb_find(const pblock *pb, std::string_view name) {
    for (pb_entry *e = pb->ht[bucket_of(pb, name)]; e && e->param; e = e->next) {
        if (named(e->param, name)) {
            return e->param;
        }
    }
    return nullptr;
}

const char *pb_findval(const pblock *pb, std::string_view name) {
    pb_param *p = pb_find(pb, name);
    return p ? p->value : nullptr;
}

pb_param *pb_remove(pblock *pb, std::string_view name) {
    const unsigned b = bucket_of(pb, name);
    pb_entry *prev = nullptr;
    for (pb_entry **link = &pb->ht[b]; *link; link = &(*link)->next) {
        pb_entry *e = *link;
        if (e->param && named(e->param, name)) {
            *link = e->next;
            if (tails_of(pb)[b] == e) {
                tails_of(pb)[b] = prev;
            }
            return e->param;
        }
        prev = e;
    }
    return nullptr;
}

}  // namespace nshost
