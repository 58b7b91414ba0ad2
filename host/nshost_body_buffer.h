// A request body read whole before its request takes a thread: in memory up to a size, then
// in an unnamed temporary file, read back by the request as it asks for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nshost {

class BodyBuffer {
  public:
    BodyBuffer() = default;
    ~BodyBuffer();
    BodyBuffer(const BodyBuffer &) = delete;
    BodyBuffer &operator=(const BodyBuffer &) = delete;

    // Starts a body: memory up to `memory_limit` bytes, then a file in `temp_dir` (empty:
    // $TMPDIR, else /tmp). The bytes in files are counted in `budget` (shared by every body
    // of the process, null: none), which they may not take beyond `budget_limit`. A body of
    // `declared` length (0: unknown, as a chunked one) takes all of it from the budget when it
    // moves to a file, so that of two bodies that cannot both fit one is served whole.
    void begin(size_t memory_limit, const std::string &temp_dir, std::atomic<uint64_t> *budget,
               uint64_t budget_limit, uint64_t declared = 0);
    // False when the file cannot be made or written, or the budget is spent (full()); error()
    // says why.
    bool append(const char *p, size_t n);
    bool full() const { return full_; }
    uint64_t size() const { return size_; }
    // Up to `n` bytes from `offset`; -1 on a read error.
    long read(uint64_t offset, char *buf, size_t n) const;
    // Drops the body (and its file); keeps a modest memory buffer for the next.
    void clear();
    const std::string &error() const { return error_; }

  private:
    bool spill();
    bool charge(uint64_t n);

    std::vector<char> mem_;
    size_t memory_limit_ = 0;
    std::string temp_dir_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::atomic<uint64_t> *budget_ = nullptr;
    uint64_t budget_limit_ = 0;
    uint64_t declared_ = 0;
    uint64_t charged_ = 0;
    bool full_ = false;
    std::string error_;
};

}  // namespace nshost
