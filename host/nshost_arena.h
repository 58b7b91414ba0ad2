// Bump allocator for per-request and per-configuration data: reset in one step, blocks kept
// for reuse so that a warm server allocates nothing per request.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nshost {

class Arena {
  public:
    explicit Arena(size_t first_block = 16384) : first_size_(first_block) {}
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena() {
        Block *b = head_;
        while (b) {
            Block *next = b->next;
            std::free(b);
            b = next;
        }
    }

    // Returns `n` bytes aligned to 8, or null when memory is exhausted.
    void *alloc(size_t n) {
        n = (n + 7) & ~size_t{7};
        if (!cur_ || cur_->size - pos_ < n) {
            if (!next_block(n)) {
                return nullptr;
            }
        }
        void *p = cur_->data() + pos_;
        pos_ += n;
        return p;
    }

    char *strndup(const char *s, size_t n) {
        char *p = static_cast<char *>(alloc(n + 1));
        if (!p) {
            return nullptr;
        }
        if (n) {
            std::memcpy(p, s, n);
        }
        p[n] = '\0';
        return p;
    }
    char *strdup(const char *s) { return s ? strndup(s, std::strlen(s)) : nullptr; }

    // Makes every block free again; keeps at most `keep` bytes of blocks for reuse.
    void reset(size_t keep = 1 << 20) {
        size_t kept = 0;
        Block **link = &head_;
        while (*link) {
            Block *b = *link;
            if (kept + b->size <= keep || b == head_) {
                kept += b->size;
                link = &b->next;
            } else {
                *link = b->next;
                std::free(b);
            }
        }
        cur_ = head_;
        pos_ = 0;
    }

  private:
    struct Block {
        Block *next;
        size_t size;
        char *data() { return reinterpret_cast<char *>(this + 1); }
    };
    static_assert(sizeof(Block) % 8 == 0);

    bool next_block(size_t n) {
        // Reuse the following kept block when it is big enough.
        Block *b = cur_ ? cur_->next : head_;
        if (b && b->size >= n) {
            cur_ = b;
            pos_ = 0;
            return true;
        }
        size_t size = n > first_size_ ? n : first_size_;
        Block *nb = static_cast<Block *>(std::malloc(sizeof(Block) + size));
        if (!nb) {
            return false;
        }
        nb->size = size;
        if (!cur_) {
            nb->next = head_;
            head_ = nb;
        } else {
            nb->next = cur_->next;
            cur_->next = nb;
        }
        cur_ = nb;
        pos_ = 0;
        return true;
    }

    size_t first_size_;
    Block *head_ = nullptr;
    Block *cur_ = nullptr;
    size_t pos_ = 0;
};

}  // namespace nshost
