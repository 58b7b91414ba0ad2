/*
 * Stores and looks up name and value pairs in hashed chains whose memory comes from the block's
 * arena. Insert, find and remove pick the chain with the same bucket_of, and inserts append
 * through the block's tail pointers, so a lookup returns the oldest of several equal names.
 * Nothing is freed singly, and no lock is taken here.
 */
#include "nshost_pblock.h"

#include <cstring>

namespace nshost {

using pb_detail::bucket_of;
using pb_detail::Cell;
using pb_detail::link_cell;

namespace {

// Whether the parameter's name is `name`, without measuring the parameter's name first; names
// of one chain mostly differ in their first letter, which spares the call.
bool named(const pb_param *p, std::string_view name) {
    if (!name.empty() && p->name[0] != name[0]) {
        return false;
    }
    // The second test rejects longer names: looking for "uri" in "uri-x" matches three letters,
    // but the fourth is '-' rather than the terminator.
    return std::strncmp(p->name, name.data(), name.size()) == 0 && p->name[name.size()] == '\0';
}

}  // namespace

pblock *pb_create(Arena *arena, int hsize) {
    pblock *out = nullptr;
    return pb_create_each(arena, std::span<const int>(&hsize, 1), std::span<pblock *>(&out, 1))
               ? out
               : nullptr;
}

void pb_clear(pblock *pb) {
    // Heads and tails lie side by side, hence twice hsize. A tail left behind would make link_cell
    // append to the old chain, out of reach of the heads.
    std::memset(pb->ht, 0, 2 * static_cast<size_t>(pb->hsize) * sizeof(pb_entry *));
}

namespace {

// A cell with room for both texts after it; the caller copies them in.
Cell *text_cell(pblock *pb, size_t name_len, size_t value_len) {
    // The 2 is for the terminators: "ip" and "abc" take 7 bytes, with the value starting at offset
    // 3. The cast holds only for blocks made by pb_create_each.
    auto *c = static_cast<Cell *>(
        reinterpret_cast<HostPblock *>(pb)->arena->alloc(sizeof(Cell) + name_len + value_len + 2));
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
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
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
        // link is the address of the pointer that leads to e, either the bucket's head or the
        // previous entry's next, so unlinking needs no special case for the first.
        pb_entry *e = *link;
        if (e->param && named(e->param, name)) {
            *link = e->next;
            pb_entry **tails = reinterpret_cast<HostPblock *>(pb)->tails;
            // Removing the last entry moves the tail back to its predecessor, or to null when the
            // chain is now empty, so that the next insert starts at the head again.
            if (tails[b] == e) {
                tails[b] = prev;
            }
            return e->param;
        }
        prev = e;
    }
    return nullptr;
}

}  // namespace nshost
