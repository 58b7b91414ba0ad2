/*
 * Holds one body at a time, in memory while it fits the limit and in a temporary file from then
 * on. begin() comes first and sets the limits, append() adds bytes and moves everything to the
 * file once the limit would be passed, and read() serves any offset from whichever place holds the
 * data. File bytes are charged to an optional counter shared through an atomic, and clear() gives
 * the charge back.
 */
#include "nshost_body_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nshost {

namespace {

// What a connection keeps of its memory buffer between bodies.
constexpr size_t kKeptCapacity = 64 << 10;

// A file no other process can open: unnamed where the file system allows it, else removed
// as soon as it is made.
int temp_file(const std::string &dir, std::string *err) {
    // With O_TMPFILE, O_EXCL means that the file can never be linked into a directory later.
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        return fd;
    }
    std::string name = dir + "/nshost-body-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot make a temporary file in " + dir + ": " + std::strerror(errno);
        return -1;
    }
    // mkostemp has put the real name into the string; the open descriptor keeps the data until it
    // is closed.
    unlink(name.c_str());
    return fd;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

BodyBuffer::~BodyBuffer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void BodyBuffer::begin(size_t memory_limit, const std::string &temp_dir,
                       std::atomic<uint64_t> *budget, uint64_t budget_limit, uint64_t declared) {
    // Must run before budget_ changes, so that an earlier body's charge returns to the counter it
    // was taken from.
    clear();
    memory_limit_ = memory_limit;
    declared_ = declared;
    budget_ = budget;
    budget_limit_ = budget_limit;
    temp_dir_ = temp_dir;
    if (temp_dir_.empty()) {
        const char *t = std::getenv("TMPDIR");
        temp_dir_ = t && *t ? t : "/tmp";
    }
}

bool BodyBuffer::charge(uint64_t n) {
    if (!budget_) {
        return true;
    }
    // Taken only when it fits: an add undone after the check would refuse a body of another
    // thread that fits.
    uint64_t cur = budget_->load(std::memory_order_relaxed);
    // Testing cur first keeps the subtraction from wrapping. A failed exchange reloads cur; a
    // successful one leaves the old value there, so the test after the loop passes.
    while (cur <= budget_limit_ && n <= budget_limit_ - cur &&
           !budget_->compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) {
    }
    if (cur > budget_limit_ || n > budget_limit_ - cur) {
        full_ = true;
        error_ = "temporary files of request bodies hold BodyTempTotal (" +
                 std::to_string(budget_limit_) + " bytes) already";
        return false;
    }
    charged_ += n;
    return true;
}

bool BodyBuffer::spill() {
    // Charging the declared length up front means later appends pay only beyond it: with 1000
    // declared, growing to 1200 charges 200 more.
    if (!charge(std::max<uint64_t>(declared_, mem_.size()))) {
        return false;
    }
    fd_ = temp_file(temp_dir_, &error_);
    if (fd_ < 0) {
        return false;
    }
    if (!write_all(fd_, mem_.data(), mem_.size())) {
        error_ = "cannot write a temporary file in " + temp_dir_ + ": " + std::strerror(errno);
        return false;
    }
    mem_.clear();
    return true;
}

bool BodyBuffer::append(const char *p, size_t n) {
    // A body of exactly memory_limit_ bytes stays in memory.
    if (fd_ < 0 && size_ + n > memory_limit_ && !spill()) {
        return false;
    }
    if (fd_ >= 0) {
        if (size_ + n > charged_ && !charge(size_ + n - charged_)) {
            return false;
        }
        if (!write_all(fd_, p, n)) {
            error_ = "cannot write a temporary file in " + temp_dir_ + ": " + std::strerror(errno);
            return false;
        }
    } else {
        mem_.insert(mem_.end(), p, p + n);
    }
    size_ += n;
    return true;
}

long BodyBuffer::read(uint64_t offset, char *buf, size_t n) const {
    if (offset >= size_) {
        return 0;
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (fd_ < 0) {
        std::memcpy(buf, mem_.data() + offset, n);
        return static_cast<long>(n);
    }
    // pread leaves the file position alone, so a later append still writes at the end. The result
    // may be short, or -1 with errno set.
    for (;;) {
        ssize_t r = pread(fd_, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

void BodyBuffer::clear() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    mem_.clear();
    if (mem_.capacity() > kKeptCapacity) {
        mem_.shrink_to_fit();
    }
    if (budget_ && charged_ > 0) {
        budget_->fetch_sub(charged_, std::memory_order_relaxed);
    }
    charged_ = 0;
    full_ = false;
    size_ = 0;
    error_.clear();
}

}  // namespace nshost
