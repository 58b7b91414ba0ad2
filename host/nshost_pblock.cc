#include "nshost_pblock.h"

#include <cstring>

namespace nshost {

namespace {

// Length and the name's first and last letters: a few instructions whatever its length (a
// request inserts a few dozen names), and enough to spread the names one block holds (a
// middle letter spread a request's log items no better); names that still meet only share a
// chain.
unsigned bucket_of(const pblock *pb, std::string_view name) {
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

// Whether the parameter's name is `name`, without measuring the parameter's name first; names
// of one chain mostly differ in their first letter, which spares the call.
bool named(const pb_param *p, std::string_view name) {
    if (!name.empty() && p->name[0] != name[0]) {
        return false;
    }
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
    pblock *out = nullptr;
    return pb_create_each(arena, std::span<const int>(&hsize, 1), std::span<pblock *>(&out, 1))
               ? out
               : nullptr;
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

pb_param *pb_insert_ref(pblock *pb, std::string_view name, char *value) {
    auto *c = static_cast<Cell *>(arena_of(pb)->alloc(sizeof(Cell)));
    if (!c) {
        return nullptr;
    }
    c->p.name = const_cast<char *>(name.data());
    c->p.value = value;
    return link_cell(pb, c, bucket_of(pb, name));
}

namespace {

// A cell with room for both texts after it; the caller copies them in.
Cell *text_cell(pblock *pb, size_t name_len, size_t value_len) {
    auto *c = static_cast<Cell *>(arena_of(pb)->alloc(sizeof(Cell) + name_len + value_len + 2));
    if (c) {
        c->p.name = reinterpret_cast<char *>(c + 1);
        c->p.value = c->p.name + name_len + 1;
    }
    return c;
}

}  // namespace

pb_param *pb_insert(pblock *pb, std::string_view name, std::string_view value) {
    const size_t nl = name.size(), vl = value.size();
    Cell *c = text_cell(pb, nl, vl);
    if (!c) {
        return nullptr;
    }
    if (nl) {
        std::memcpy(c->p.name, name.data(), nl);
    }
    c->p.name[nl] = '\0';
    if (vl) {
        std::memcpy(c->p.value, value.data(), vl);
    }
    c->p.value[vl] = '\0';
    return link_cell(pb, c, bucket_of(pb, name));
}

pb_param *nsapi_pblock_nvinsert(const char *name, const char *value, pblock *pb) {
    if (!name || !pb) {
        return nullptr;
    }
    value = value ? value : "";
    const size_t nl = std::strlen(name), vl = std::strlen(value);
    Cell *c = text_cell(pb, nl, vl);
    if (!c) {
        return nullptr;
    }
    std::memcpy(c->p.name, name, nl + 1);  // with its terminator
    std::memcpy(c->p.value, value, vl + 1);
    return link_cell(pb, c, bucket_of(pb, std::string_view(c->p.name, nl)));
}

namespace {

// Inlined into both entry points: the plug-in's finds take no call between them.
[[gnu::always_inline]] inline pb_param *find_in(const pblock *pb, std::string_view name) {
    for (pb_entry *e = pb->ht[bucket_of(pb, name)]; e && e->param; e = e->next) {
        if (named(e->param, name)) {
            return e->param;
        }
    }
    return nullptr;
}

}  // namespace

pb_param *pb_find(const pblock *pb, std::string_view name) {
    return find_in(pb, name);
}

char *nsapi_pblock_findval(const char *name, const pblock *pb) {
    if (!name || !pb) {
        return nullptr;
    }
    const pb_param *p = find_in(pb, name);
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
