#include "nshost_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nshost {

namespace {

const char *kind_of(mode_t m) {
    return S_ISDIR(m)    ? "a directory"
           : S_ISFIFO(m) ? "a FIFO"
           : S_ISCHR(m)  ? "a character device"
           : S_ISBLK(m)  ? "a block device"
           : S_ISSOCK(m) ? "a socket"
                         : "not a regular file";
}

std::string limit_text(size_t limit) {
    return limit % (size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                          : std::to_string(limit) + " bytes";
}

// Reads what the descriptor holds, up to one byte past `limit` (which tells that it is larger:
// the file may still grow while it is read). -1 with errno on failure.
ssize_t read_bounded(int fd, size_t size_hint, size_t limit, std::string *text) {
    text->resize(std::min(limit, size_hint) + 1);
    size_t got = 0;
    for (;;) {
        if (got == text->size()) {
            if (got > limit) {
                return static_cast<ssize_t>(got);
            }
            text->resize(std::min(limit + 1, got * 2 + 4096));
        }
        ssize_t n = read(fd, text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            text->resize(got);
            return static_cast<ssize_t>(got);
        }
        got += static_cast<size_t>(n);
    }
}

}  // namespace

bool read_own_file(const std::string &path, std::string *text, std::string *err, size_t limit) {
    // Non-blocking: opening a FIFO would otherwise wait for a writer, with no time-out.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *err = path + ": cannot open (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st;
    ssize_t got = -1;
    if (fstat(fd, &st) != 0) {
        *err = path + ": cannot read (" + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        *err = path + ": cannot read " + kind_of(st.st_mode) + ", only a regular file";
    } else if (static_cast<uint64_t>(st.st_size) <= limit &&
               (got = read_bounded(fd, static_cast<size_t>(st.st_size), limit, text)) < 0) {
        *err = path + ": cannot read (" + std::strerror(errno) + ")";
    } else if (got < 0 || static_cast<size_t>(got) > limit) {
        *err = path + ": larger than " + limit_text(limit);
        got = -1;
    }
    close(fd);
    if (got < 0) {
        text->clear();
        return false;
    }
    return true;
}

bool read_own_lines(const std::string &path, std::vector<std::string> *lines, std::string *err,
                    size_t limit) {
    std::string text;
    if (!read_own_file(path, &text, err, limit)) {
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        size_t len = end - at;
        if (len > 0 && text[end - 1] == '\r') {
            len--;
        }
        lines->emplace_back(text, at, len);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return true;
}

bool is_regular_file(const std::string &path, std::string *err) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = path + ": cannot load " + kind_of(st.st_mode) + ", only a regular file";
        return false;
    }
    return true;
}

}  // namespace nshost
